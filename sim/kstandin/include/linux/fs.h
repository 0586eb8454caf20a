/* Kernel stand-in: character devices. The host reaches a registered device
 * with kstandin_chr_open/read/write/ioctl/close by major and minor number. */
#ifndef KSTANDIN_LINUX_FS_H
#define KSTANDIN_LINUX_FS_H
#include "types.h"
#include "wait.h"

#define MINORBITS 20
/* A device number holds the minor in its low 20 bits and the major above them. */
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
/* The minor is not masked, so it must fit in 20 bits or it changes the major. MKDEV(4, 64) gives
   0x400040. */
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

/* Octal, that is 0x800. */
#define O_NONBLOCK 04000
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

struct module;
struct inode {
  dev_t i_rdev;
  void* i_private;
};
struct file {
  unsigned int f_flags;
  unsigned int f_mode;
  loff_t f_pos;
  void* private_data;
  const struct file_operations* f_op;
};
struct poll_table_struct;
struct fasync_struct;

/* The two ioctl entries differ in form: ioctl also gets the inode and returns int, unlocked_ioctl
   gets the file alone and returns long. */
struct file_operations {
  struct module* owner;
  ssize_t (*read)(struct file*, char __user*, size_t, loff_t*);
  ssize_t (*write)(struct file*, const char __user*, size_t, loff_t*);
  unsigned int (*poll)(struct file*, struct poll_table_struct*);
  int (*ioctl)(struct inode*, struct file*, unsigned int, unsigned long);
  long (*unlocked_ioctl)(struct file*, unsigned int, unsigned long);
  int (*open)(struct inode*, struct file*);
  int (*release)(struct inode*, struct file*);
  int (*fasync)(int, struct file*, int);
};

static inline unsigned iminor(const struct inode* inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode* inode) { return MAJOR(inode->i_rdev); }

/* major 0 asks for a free number, which is answered. */
int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops);
void unregister_chrdev(unsigned int major, const char* name);
/* Picks a free major and stores the first number in dev, whereas register_chrdev_region claims the
   numbers the caller chose. Both are given back with unregister_chrdev_region and the same count. */
int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name);
int register_chrdev_region(dev_t from, unsigned count, const char* name);
void unregister_chrdev_region(dev_t from, unsigned count);

/* Adds filp to the list at fapp, or removes it when on is 0; kill_fasync signals the files on that
   list. */
int fasync_helper(int fd, struct file* filp, int on, struct fasync_struct** fapp);
void kill_fasync(struct fasync_struct** fp, int sig, int band);
#define SIGIO 29
#define POLL_IN 1
#endif
