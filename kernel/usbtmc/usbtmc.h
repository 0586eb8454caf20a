/* The USBTMC (USB488 subclass) gadget: state shared by the gadget function
 * (usbtmc_function.c) and the character device /dev/usbtmc (usbtmc_main.c). */
#ifndef USBTMC_USBTMC_H
#define USBTMC_USBTMC_H

#include <linux/kernel.h>
#include <linux/semaphore.h>
#include <linux/wait.h>
#include <linux/usb/composite.h>

#include "usbtmc_ioctl.h"

#define USBTMC_HEADER_SIZE 12
#define USBTMC_IN_BUFFER_SIZE 2048
#define USBTMC_SPARE_SIZE 1024
#define USBTMC_RX_SLOTS 16

/* Message ids of the bulk header. */
#define DEV_DEP_MSG_OUT 1
#define REQUEST_DEV_DEP_MSG_IN 2
#define DEV_DEP_MSG_IN 2
#define VENDOR_SPECIFIC_OUT 126
#define REQUEST_VENDOR_SPECIFIC_IN 127
#define VENDOR_SPECIFIC_IN 127

struct usbtmc_rx_slot {
  struct usb_ep* ep;
  struct usb_request* req;
  u8* pos;       /* next unread payload byte */
  unsigned left; /* payload bytes not read yet */
  u32 transfer;  /* the DEV_DEP_MSG_OUT it belongs to */
  int eom;       /* the last packet of a transfer with EOM */
};

struct usbtmc_data_buffers {
  wait_queue_head_t wq_write;
  wait_queue_head_t wq_read;
  struct semaphore sem_write;
  struct semaphore sem_read;
  int cleared;          /* a device clear not yet reported to a waiting reader or writer */
  u8* in_buf;           /* answer bytes not yet sent */
  unsigned in_fill;
  int more;             /* the writer announced more answer */
  u32 nbytes_txd;       /* answer bytes sent in the current IN sequence */
  u32 nbytes_rxd;       /* payload bytes received in the current OUT message */
  struct usbtmc_rx_slot rx[USBTMC_RX_SLOTS];
  unsigned rx_head, rx_tail, rx_count;
  int in_requested;     /* a REQUEST_DEV_DEP_MSG_IN or REQUEST_VENDOR_SPECIFIC_IN is being answered */
  int in_queued;        /* the IN request is on the endpoint */
  u32 in_asked;         /* TransferSize the host asked for (at most the IN buffer) */
  u8 sync_data[4];      /* the vendor-specific value */
  u8* spare;            /* bounce buffer of the writer */
  int clear_owner;      /* a caller of USBTMC_IOC_WAIT_CLEAR finishes each clear */
  int clear_waiting;    /* a clear waits for its owner's USBTMC_IOC_CLEAR_DONE */
  wait_queue_head_t wq_clear;
  u32 out_transfer;     /* DEV_DEP_MSG_OUT transfers accepted, the current one's number */
  int interrupted;      /* a new message dropped an unsent answer (usbtmc_ioctl.h) */
  int unterminated;     /* the host asked for an answer while none was coming */
  int aborted;          /* an aborted transfer was partly read */
  int gone;             /* the host went away (function disabled) */
  u32 last_message;     /* the transfer of the last message end (EOM) queued */
  u32 read_message;     /* the transfer of the last message end the reader took */
};

/* A newer message than the reader has taken waits: an answer written now
 * belongs to an interrupted query. */
static inline int usbtmc_answer_stale(const struct usbtmc_data_buffers* d) { return d->last_message != d->read_message; }

extern struct usbtmc_data_buffers usbtmc_data;

/* Bulk data to the host: kind 0 answer bytes, 1 header only, 2 the
 * vendor-specific value. 0 queued, -1 nothing to send. Interrupts off. */
int usbtmc_send_bulk_data(int kind);
/* The receive queue's head slot is used up: its request goes back to its
 * endpoint. Interrupts off. */
void usbtmc_rx_release_head(void);

/* The owner's side of a clear is done: unread input and unsent answer
 * dropped, CHECK_CLEAR_STATUS no longer pending. */
void usbtmc_clear_done(void);
/* No owner any more: a clear waiting for it ends as one without an owner. */
void usbtmc_clear_release(void);

int usbtmc_gadget_register(void);
void usbtmc_gadget_unregister(void);

#endif
