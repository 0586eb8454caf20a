/*
 * Readiness bits for a poll answer, and the call that names its wait queue.
 */
#ifndef KSTANDIN_LINUX_POLL_H
#define KSTANDIN_LINUX_POLL_H
#include "fs.h"
#define POLLIN 0x0001
#define POLLOUT 0x0004
#define POLLRDNORM 0x0040
#define POLLWRNORM 0x0100
typedef struct poll_table_struct poll_table;
void poll_wait(struct file* filp, wait_queue_head_t* q, poll_table* p);
#endif
