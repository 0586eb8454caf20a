/* The gpib module: the NAT9914 GPIB talker/listener on static-memory chip
 * select 0, bridged to the character device /dev/gpib. State shared by the
 * character device (tq_gpib.c) and the chip's interrupt handler and threads
 * (tq_gpib_ctrl.c). */
#ifndef GPIB_TQ_GPIB_H
#define GPIB_TQ_GPIB_H

#include <linux/kernel.h>
#include <linux/semaphore.h>
#include <linux/wait.h>
#include <linux/interrupt.h>

#include "gpib_ioctl.h"

#define GPIB_SEND_BUFFER_SIZE 4096
#define GPIB_RECV_BUFFER_SIZE 1024

/* recvByte and the receive END flags. */
#define EMPTY 0
#define BYTE_AVAIL 1
#define BYTE_END_AVAIL 2

struct gpib_data_buffers {
  u8* send_buf;
  unsigned send_fill;  /* bytes in send_buf */
  unsigned send_pos;   /* next byte to send; send_pos <= send_fill */
  u8* recv_buf;
  u8* recv_end;        /* per received byte: 1 when it carried END */
  unsigned recv_count;
  wait_queue_head_t write_queue; /* writers and the send thread */
  wait_queue_head_t read_queue;  /* readers and the receive thread */
  struct semaphore send_lock;
  struct semaphore recv_lock;
  /* Set by the interrupt handler, taken by the threads. */
  u8 isr0, isr1, isr2;  /* accumulated interrupt status */
  int sendByte;         /* the chip may take the next byte */
  int recvByte;         /* EMPTY, BYTE_AVAIL or BYTE_END_AVAIL: a byte waits in the chip */
  int clear_pending;    /* a device clear the send thread has not served yet */
  int cleared;          /* a served device clear not yet reported to a waiting reader or writer */
  int more;             /* the last write announced more answer: no END yet */
  int clear_owner;      /* a caller of GPIB_IOC_WAIT_CLEAR finishes each clear */
  int clear_waiting;    /* a served clear waits for its owner's GPIB_IOC_CLEAR_DONE */
  wait_queue_head_t clear_queue;
  unsigned recv_epoch;  /* changes with each clear: a byte taken before it is not stored */
  int interrupted;      /* a received byte dropped an unsent answer (gpib_ioctl.h) */
  unsigned ends_received;  /* bytes with END stored, and returned to the reader: */
  unsigned ends_read;      /* while they differ a newer message waits unread */
};

/* The owner's side of a clear is done: input and output dropped, the
 * controller released. */
void gpib_clear_done(struct gpib_data_buffers* d);
/* No owner any more: a clear held for it is released as one without one. */
void gpib_clear_release(struct gpib_data_buffers* d);
/* Drops the unsent answer and the byte the chip holds for the controller;
 * 1 when there was one or the controller interrupted one. */
int gpib_drop_answer(struct gpib_data_buffers* d);

extern struct gpib_data_buffers gpib_data;

/* Chip initialisation for the primary address (0-30). */
void init_nat9914(int address);
irqreturn_t interruptHandler(int irq, void* dev_id);
int sendData(void* unused);
int recvData(void* unused);

#endif
