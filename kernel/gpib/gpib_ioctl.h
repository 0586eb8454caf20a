/*
 * The count word of /dev/gpib, shared by the GPIB kernel module and the
 * firmware: a read's count carries the byte count in bits 0-28 and
 * GPIB_FLAG_END in bit 29 (stop after the byte that carried END); the read's
 * result carries GPIB_FLAG_END when its last byte did. The device has no
 * requests of its own (ioctl: -ENOTTY).
 */
#ifndef GPIB_GPIB_IOCTL_H
#define GPIB_GPIB_IOCTL_H

#define GPIB_FLAG_END 0x20000000u
#define GPIB_COUNT_MASK 0x1FFFFFFFu

#endif
