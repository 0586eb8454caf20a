/*
 * The count word of /dev/gpib, shared by the GPIB kernel module and the
 * firmware: a read's count carries the byte count in bits 0-28 and
 * GPIB_FLAG_END in bit 29 (stop after the byte that carried END); the read's
 * result carries GPIB_FLAG_END when its last byte did. A write's count
 * carries GPIB_FLAG_MORE in bit 30 while more of the answer follows in a
 * later write: END goes with the last byte of a write that took all its
 * bytes without that flag, never with a byte sent while more follows.
 *
 * Device clear. GPIB_IOC_WAIT_CLEAR (no argument) waits until the controller
 * clears the device (DCAS/SDC). Either request registers the caller as the
 * clear's owner: from then on, a clear holds the controller (DAC holdoff)
 * and reads and writes answer -ECANCELED until the owner has cleared its
 * side and answers GPIB_IOC_CLEAR_DONE, which drops unread input and
 * unsent output and releases the controller. Without an owner a clear
 * drops the output and is released at once, and the next read or write
 * that has to wait answers -ECANCELED once. GPIB_IOC_CLEAR_RELEASE gives the
 * ownership back (a watch that ends): a clear held for the owner is then
 * released as one without an owner. A clear also drops a byte the chip
 * still holds for the full receive buffer.
 *
 * Message exchange. A byte from the controller while an answer is unsent
 * drops that answer (the controller interrupted it): writes then answer
 * -EPIPE until GPIB_IOC_DROP_ANSWER, which drops what is left of an unsent
 * answer and answers 1 when there was one (interrupted or still buffered),
 * else 0.
 */
#ifndef GPIB_GPIB_IOCTL_H
#define GPIB_GPIB_IOCTL_H

#define GPIB_FLAG_END 0x20000000u
#define GPIB_COUNT_MASK 0x1FFFFFFFu
#define GPIB_FLAG_MORE 0x40000000u

#define GPIB_IOC_WAIT_CLEAR 0x4701
#define GPIB_IOC_CLEAR_DONE 0x4702
#define GPIB_IOC_CLEAR_RELEASE 0x4703
#define GPIB_IOC_DROP_ANSWER 0x4704

#endif
