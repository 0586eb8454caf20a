/* The NAT9914's initialisation, its interrupt handler and the two kernel
 * threads that move single bytes between the chip and the buffers. */
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/irqflags.h>

#include "tq_gpib.h"
#include "tq_gpib_register_access.h"

void init_nat9914(int address) {
  setAUXMR(0x15); /* through 7210 mode back to 9914 mode */
  setAUXCR(0x1C);
  setACCR(0x2A, 0xFF);
  setICR2(0x81);
  setADR((u8)(address & 0x1F), 0xFF);
  setSPMR(0, 0xFF);
  setACCR(0xAA, 0xFF);
  setACCR(0xE0, 0xFF);
  setPPR(0);
  setACCR(0xE0, 0x08);
  setAUXCR(0x95);
  setAUXCR(0x97);
  setIMR0(ISR0_BI | ISR0_BO, 0xFF);
  /* Error, and device clear: the chip holds the controller's clear until
   * the send thread has dropped the unsent answer. */
  setIMR1(ISR1_ERR | ISR1_DCAS, 0xFF);
  setIMR2(0x80, 0xFF);
  setAUXCR(0x00); /* release the chip's software reset */
}

static void read_status(struct gpib_data_buffers* d) {
  d->isr0 |= getISR0();
  d->isr1 |= getISR1();
  d->isr2 |= getISR2();
}

irqreturn_t interruptHandler(int irq, void* dev_id) {
  struct gpib_data_buffers* d = &gpib_data;
  (void)irq;
  (void)dev_id;
  read_status(d);
  while ((d->isr0 & (ISR0_BI | ISR0_BO)) || (d->isr1 & (ISR1_ERR | ISR1_DCAS))) {
    if (d->isr1 & ISR1_ERR) {
      d->isr1 &= (u8)~ISR1_ERR;
      d->sendByte = 0;
      d->recvByte = EMPTY;
      setAUXCR(AUX_NBAF);
    }
    if (d->isr1 & ISR1_DCAS) {
      d->isr1 &= (u8)~ISR1_DCAS;
      d->clear_pending = 1;
    }
    if (d->isr0 & ISR0_BI) {
      d->recvByte = (d->isr0 & ISR0_END) ? BYTE_END_AVAIL : BYTE_AVAIL;
      d->isr0 &= (u8)~(ISR0_BI | ISR0_END);
    }
    if (d->isr0 & ISR0_BO) {
      d->isr0 &= (u8)~ISR0_BO;
      d->sendByte = 1;
    }
    read_status(d);
  }
  wake_up_interruptible(&d->read_queue);
  wake_up_interruptible(&d->write_queue);
  return IRQ_HANDLED;
}

/* ---- receive thread ---- */

static int recv_ready(struct gpib_data_buffers* d) {
  return d->recvByte != EMPTY && d->recv_count < GPIB_RECV_BUFFER_SIZE;
}

/* The controller talks while an answer waits for it: the answer is
 * interrupted (gpib_ioctl.h). */
static void interrupt_answer(struct gpib_data_buffers* d) {
  if (d->send_pos == d->send_fill && !d->more) return;
  if (gpib_drop_answer(d)) {
    d->interrupted = 1;
    wake_up_interruptible(&d->write_queue);
  }
}

/* While the buffer is full the byte stays in the chip, which holds the
 * handshake: the talker waits and nothing is lost. */
int recvData(void* unused) {
  struct gpib_data_buffers* d = &gpib_data;
  (void)unused;
  while (!kthread_should_stop()) {
    if (recv_ready(d)) {
      unsigned long flags;
      int end;
      u8 byte;
      unsigned epoch;
      local_irq_save(flags);
      end = d->recvByte == BYTE_END_AVAIL;
      d->recvByte = EMPTY;
      epoch = d->recv_epoch;
      local_irq_restore(flags);
      byte = getDIR(); /* lets the chip continue the handshake */
      down(&d->recv_lock);
      /* A clear that came meanwhile has dropped it with the rest. */
      if (epoch == d->recv_epoch && !d->clear_waiting) {
        d->recv_buf[d->recv_count] = byte;
        d->recv_end[d->recv_count] = (u8)end;
        d->recv_count++;
        if (end) d->ends_received++;
      }
      up(&d->recv_lock);
      interrupt_answer(d);
    } else {
      wake_up_interruptible(&d->read_queue);
      (void)wait_event_interruptible(d->read_queue, kthread_should_stop() || recv_ready(d));
    }
  }
  return 0;
}

/* ---- send thread ---- */

/* The chip's address state is read last: after a stop request the chip may
 * already be held in reset. */
static int send_ready(struct gpib_data_buffers* d) {
  return kthread_should_stop() || d->clear_pending ||
         (d->sendByte && d->send_pos < d->send_fill && (getADSR() & ADSR_TA));
}

/* A device clear drops the unsent answer (and a byte left in the chip).
 * With an owner (gpib_ioctl.h) the controller stays held until the owner's
 * GPIB_IOC_CLEAR_DONE; without one the clear is reported once to a waiting
 * reader or writer and released at once. */
static void serve_clear(struct gpib_data_buffers* d) {
  unsigned long flags;
  int owner, held;
  down(&d->send_lock);
  d->send_fill = 0;
  d->send_pos = 0;
  d->more = 0;
  up(&d->send_lock);
  setAUXCR(AUX_NBAF);
  /* A byte the chip holds for a full receive buffer belongs to the cleared
   * message: taken off the chip and dropped, or it would begin the next. */
  down(&d->recv_lock);
  local_irq_save(flags);
  held = d->recvByte != EMPTY;
  d->recvByte = EMPTY;
  d->recv_epoch++;
  local_irq_restore(flags);
  if (held) (void)getDIR();
  up(&d->recv_lock);
  local_irq_save(flags);
  d->interrupted = 0;
  d->clear_pending = 0;
  owner = d->clear_owner;
  if (owner)
    d->clear_waiting = 1;
  else
    d->cleared = 1;
  local_irq_restore(flags);
  if (!owner) setAUXCR(AUX_DACR_RELEASE);
  wake_up_interruptible(&d->clear_queue);
  wake_up_interruptible(&d->read_queue);
  wake_up_interruptible(&d->write_queue);
}

void gpib_clear_done(struct gpib_data_buffers* d) {
  unsigned long flags;
  down(&d->recv_lock);
  d->recv_count = 0;
  d->recv_epoch++;
  d->ends_read = d->ends_received;
  up(&d->recv_lock);
  down(&d->send_lock);
  d->send_fill = 0;
  d->send_pos = 0;
  d->more = 0;
  up(&d->send_lock);
  local_irq_save(flags);
  d->clear_waiting = 0;
  d->cleared = 0;
  d->interrupted = 0;
  local_irq_restore(flags);
  setAUXCR(AUX_DACR_RELEASE);
  wake_up_interruptible(&d->read_queue);
  wake_up_interruptible(&d->write_queue);
}

void gpib_clear_release(struct gpib_data_buffers* d) {
  d->clear_owner = 0;
  if (!d->clear_waiting) return;
  gpib_clear_done(d);
  /* Reported once to the reader, as a clear without an owner is. */
  d->cleared = 1;
  wake_up_interruptible(&d->read_queue);
}

int gpib_drop_answer(struct gpib_data_buffers* d) {
  unsigned long flags;
  int had;
  down(&d->send_lock);
  had = d->send_pos < d->send_fill || d->more;
  d->send_fill = 0;
  d->send_pos = 0;
  d->more = 0;
  up(&d->send_lock);
  if (had) setAUXCR(AUX_NBAF);
  local_irq_save(flags);
  had = had || d->interrupted;
  d->interrupted = 0;
  local_irq_restore(flags);
  wake_up_interruptible(&d->write_queue);
  return had;
}

int sendData(void* unused) {
  struct gpib_data_buffers* d = &gpib_data;
  (void)unused;
  while (!kthread_should_stop()) {
    if (d->clear_pending) {
      serve_clear(d);
    } else if (d->sendByte && d->send_pos < d->send_fill && (getADSR() & ADSR_TA)) {
      int last;
      u8 byte;
      /* END is decided with the byte, under the lock that writers append
       * under: it goes with the answer's last byte, never with one that a
       * write announcing more has left last in the buffer. */
      down(&d->send_lock);
      byte = d->send_buf[d->send_pos++];
      last = d->send_pos == d->send_fill && !d->more;
      up(&d->send_lock);
      d->sendByte = 0;
      if (last) setAUXCR(AUX_FEOI);
      setCDOR(byte);
    } else {
      wake_up_interruptible(&d->write_queue);
      (void)wait_event_interruptible(d->write_queue, send_ready(d));
    }
  }
  return 0;
}
