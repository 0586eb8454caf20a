/*
 * Ties a file_operations table to a range of device numbers; cdev_init comes before cdev_add, and
 * cdev_del undoes the add.
 */
#ifndef KSTANDIN_LINUX_CDEV_H
#define KSTANDIN_LINUX_CDEV_H
#include "fs.h"
struct cdev {
  const struct file_operations* ops;
  struct module* owner;
  dev_t dev;
  unsigned count;
  int added;
};
void cdev_init(struct cdev* cdev, const struct file_operations* fops);
int cdev_add(struct cdev* cdev, dev_t dev, unsigned count);
void cdev_del(struct cdev* cdev);
#endif
