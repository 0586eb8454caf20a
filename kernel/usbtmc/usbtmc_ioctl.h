/*
 * The count word of /dev/usbtmc, shared by the USBTMC kernel module and the
 * firmware: a write's count carries the byte count in bits 0-29 and
 * USBTMC_FLAG_MORE in bit 30 (more answer follows in a later write, no end of
 * message yet). The device has no requests of its own (ioctl: -ENOTTY).
 */
#ifndef USBTMC_USBTMC_IOCTL_H
#define USBTMC_USBTMC_IOCTL_H

#define USBTMC_FLAG_MORE 0x40000000u
#define USBTMC_COUNT_MASK 0x3FFFFFFFu

#endif
