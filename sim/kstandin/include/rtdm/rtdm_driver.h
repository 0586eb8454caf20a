/* Kernel stand-in: the RTDM driver interface of Xenomai 2.5 (the parts the
 * modules use). The host reaches a registered device through
 * kstandin_rt_open/ioctl/read/write/close; a caller in the real-time
 * (primary) domain gets the _rt handlers and, when one is missing or answers
 * -ENOSYS, is switched to the secondary domain for the _nrt handler. */
#ifndef KSTANDIN_RTDM_RTDM_DRIVER_H
#define KSTANDIN_RTDM_RTDM_DRIVER_H

#include "../linux/types.h"
#include "../linux/errno.h"
#include "../linux/kernel.h"
#include "../asm/uaccess.h"
#include "rtdm.h"

#define RTDM_EXCLUSIVE 0x0001
#define RTDM_NAMED_DEVICE 0x0010
#define RTDM_PROTOCOL_DEVICE 0x0020
#define RTDM_DEVICE_TYPE_MASK 0x00F0
#define RTDM_DEVICE_STRUCT_VER 5
#define RTDM_CONTEXT_STRUCT_VER 3

typedef void rtdm_user_info_t;
struct rtdm_dev_context;

typedef int (*rtdm_open_handler_t)(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, int oflag);
typedef int (*rtdm_close_handler_t)(struct rtdm_dev_context* context, rtdm_user_info_t* user_info);
typedef int (*rtdm_ioctl_handler_t)(struct rtdm_dev_context* context, rtdm_user_info_t* user_info,
                                    unsigned int request, void __user* arg);
typedef ssize_t (*rtdm_read_handler_t)(struct rtdm_dev_context* context, rtdm_user_info_t* user_info, void* buf,
                                       size_t nbyte);
typedef ssize_t (*rtdm_write_handler_t)(struct rtdm_dev_context* context, rtdm_user_info_t* user_info,
                                        const void* buf, size_t nbyte);

struct rtdm_operations {
  rtdm_close_handler_t close_rt;
  rtdm_close_handler_t close_nrt;
  rtdm_ioctl_handler_t ioctl_rt;
  rtdm_ioctl_handler_t ioctl_nrt;
  rtdm_read_handler_t read_rt;
  rtdm_read_handler_t read_nrt;
  rtdm_write_handler_t write_rt;
  rtdm_write_handler_t write_nrt;
};

struct rtdm_device {
  int struct_version;
  int device_flags;
  size_t context_size;
  char device_name[RTDM_MAX_DEVNAME_LEN + 1];
  int protocol_family;
  int socket_type;
  rtdm_open_handler_t open_rt;
  rtdm_open_handler_t open_nrt;
  void* socket_rt;
  void* socket_nrt;
  struct rtdm_operations ops;
  int device_class;
  int device_sub_class;
  int profile_version;
  const char* driver_name;
  int driver_version;
  const char* peripheral_name;
  const char* provider_name;
  const char* proc_name;
  int device_id;
  void* device_data;
  void* reserved; /* the stand-in's registration */
};

/* context_flags bit: the context is being closed (calls are refused). */
#define RTDM_CLOSING 1

struct rtdm_dev_context {
  unsigned long context_flags;
  int fd;
  int close_lock_count; /* calls running on the context */
  struct rtdm_operations* ops;
  struct rtdm_device* device;
  char dev_private[];
};

#define RTDM_DRIVER_VER(major, minor, patch) (((major & 0xFF) << 16) | ((minor & 0xFF) << 8) | (patch & 0xFF))

/* 0, -EEXIST for a taken name, -EINVAL for a bad record, -ENOMEM. */
int rtdm_dev_register(struct rtdm_device* device);
/* Waits (poll_delay ms per try; 0 does not wait) for open contexts to close:
 * 0, or -EAGAIN when one is still open and poll_delay is 0. */
int rtdm_dev_unregister(struct rtdm_device* device, unsigned int poll_delay);

/* Whether the caller runs in the real-time (primary) domain. */
int rtdm_in_rt_context(void);

#define rtdm_printk printk
#define rtdm_read_user_ok(ui, p, n) access_ok(VERIFY_READ, p, n)
#define rtdm_rw_user_ok(ui, p, n) access_ok(VERIFY_WRITE, p, n)
/* 0 or -EFAULT. */
int rtdm_copy_from_user(rtdm_user_info_t* ui, void* dst, const void __user* src, size_t size);
int rtdm_copy_to_user(rtdm_user_info_t* ui, void __user* dst, const void* src, size_t size);
int rtdm_safe_copy_from_user(rtdm_user_info_t* ui, void* dst, const void __user* src, size_t size);
int rtdm_safe_copy_to_user(rtdm_user_info_t* ui, void __user* dst, const void* src, size_t size);

/* Real-time interrupts. */
typedef struct rtdm_irq {
  unsigned int irq;
  int (*handler)(struct rtdm_irq* handle);
  void* arg;
  const char* name;
  int requested;
} rtdm_irq_t;
typedef int (*rtdm_irq_handler_t)(rtdm_irq_t* handle);
#define RTDM_IRQ_NONE 0x1
#define RTDM_IRQ_HANDLED 0x2
#define RTDM_IRQTYPE_SHARED 0x1
#define rtdm_irq_get_arg(handle, type) ((type*)(handle)->arg)
int rtdm_irq_request(rtdm_irq_t* handle, unsigned int irq, rtdm_irq_handler_t handler, unsigned long flags,
                     const char* name, void* arg);
int rtdm_irq_free(rtdm_irq_t* handle);
int rtdm_irq_enable(rtdm_irq_t* handle);
int rtdm_irq_disable(rtdm_irq_t* handle);

/* Real-time locks: the hard interrupt mask on the single processor, which
 * holds off real-time interrupts too (local_irq_save does not). */
typedef int rtdm_lock_t;
typedef unsigned long rtdm_lockctx_t;
#define RTDM_LOCK_UNLOCKED 0
#define rtdm_lock_init(l) (*(l) = 0)
#define rtdm_lock_get_irqsave(l, ctx) ((void)(l), (ctx) = kstandin_hard_irq_save())
#define rtdm_lock_put_irqrestore(l, ctx) ((void)(l), kstandin_hard_irq_restore(ctx))
unsigned long kstandin_hard_irq_save(void);
void kstandin_hard_irq_restore(unsigned long flags);

/* Events: a binary signal a real-time task waits for. */
typedef struct rtdm_event {
  int pending;
  int destroyed;
  void* impl;
} rtdm_event_t;
void rtdm_event_init(rtdm_event_t* event, unsigned long pending);
void rtdm_event_signal(rtdm_event_t* event);
/* 0, -ETIMEDOUT after `timeout` ns (0: no limit, < 0: do not wait, then
 * -EWOULDBLOCK), -EIDRM once destroyed. */
int rtdm_event_timedwait(rtdm_event_t* event, nanosecs_rel_t timeout, void* toseq);
int rtdm_event_wait(rtdm_event_t* event);
void rtdm_event_clear(rtdm_event_t* event);
void rtdm_event_destroy(rtdm_event_t* event);
#define EWOULDBLOCK EAGAIN
#define EIDRM 43

/* The virtual clock in ns; sleeping in the real-time domain. */
nanosecs_abs_t rtdm_clock_read(void);
int rtdm_task_sleep(nanosecs_rel_t delay);
void rtdm_task_busy_sleep(nanosecs_rel_t delay);

#endif
