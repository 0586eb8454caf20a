/*
 * The count word of /dev/usbtmc, shared by the USBTMC kernel module and the
 * firmware: a write's count carries the byte count in bits 0-29 and
 * USBTMC_FLAG_MORE in bit 30 (more answer follows in a later write, no end of
 * message yet).
 *
 * Device clear (INITIATE_CLEAR). USBTMC_IOC_WAIT_CLEAR (no argument) waits
 * until the host clears the device. Either request registers the caller as
 * the clear's owner: from then on, CHECK_CLEAR_STATUS answers PENDING and
 * reads and writes answer -ECANCELED until the owner has cleared its side
 * and answers USBTMC_IOC_CLEAR_DONE, which drops the unread input and the
 * unsent answer. Without an owner the clear ends by itself and the next
 * read or write that has to wait answers -ECANCELED once.
 */
#ifndef USBTMC_USBTMC_IOCTL_H
#define USBTMC_USBTMC_IOCTL_H

#define USBTMC_FLAG_MORE 0x40000000u
#define USBTMC_COUNT_MASK 0x3FFFFFFFu

#define USBTMC_IOC_WAIT_CLEAR 0x5501
#define USBTMC_IOC_CLEAR_DONE 0x5502

#endif
