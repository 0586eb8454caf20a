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
 * USBTMC_IOC_CLEAR_RELEASE gives the ownership back (a watch that ends): a
 * clear waiting for the owner then ends as one without an owner.
 *
 * Message exchange. A read stops after the last byte of a message (a
 * transfer with EOM), so each read carries at most one program message's
 * end. A DEV_DEP_MSG_OUT that arrives while an answer is unsent drops that
 * answer (the host interrupted it): writes then answer -EPIPE until
 * USBTMC_IOC_DROP_ANSWER, which drops what is left of an unsent answer and
 * answers 1 when there was one (interrupted or still buffered), else 0. A
 * read answers -ENODATA once when the host asks for an answer while none is
 * buffered or announced and no byte waits to be read; -ECONNABORTED once
 * when INITIATE_ABORT_BULK_OUT ended a transfer whose bytes it had partly
 * returned (the rest of that transfer is dropped); -ESHUTDOWN once after the
 * host went away (unplug, bus reset, new configuration), which drops the
 * unsent answer; writes answer -ESHUTDOWN until that read.
 */
#ifndef USBTMC_USBTMC_IOCTL_H
#define USBTMC_USBTMC_IOCTL_H

#define USBTMC_FLAG_MORE 0x40000000u
#define USBTMC_COUNT_MASK 0x3FFFFFFFu

#define USBTMC_IOC_WAIT_CLEAR 0x5501
#define USBTMC_IOC_CLEAR_DONE 0x5502
#define USBTMC_IOC_CLEAR_RELEASE 0x5503
#define USBTMC_IOC_DROP_ANSWER 0x5504

#endif
