/* tqko module: what its sources share. */
#ifndef TQKO_TQKO_H
#define TQKO_TQKO_H

#include <linux/types.h>
#include <asm/io.h>
#include <linux/atmel_pdc.h>
#include <mach/at91_spi.h>

#include "at91sam9g20_io.h"
#include "tqko_ioctl.h"

/* Pins (bit numbers within their controller). */
#define TQKO_PB_MISO1 0
#define TQKO_PB_MOSI1 1
#define TQKO_PB_SPCK1 2
#define TQKO_PB_NPCS1_0 3   /* chip-select code bit 0 */
#define TQKO_PB_DIR 4       /* bus direction: high writing, low reading */
#define TQKO_PB_RECV_STATUS 11
#define TQKO_PB_REF_LD_FILT 13
#define TQKO_PB_TRIGGER 22
#define TQKO_PB_ADDR4 23
#define TQKO_PB_ADDR5 24
#define TQKO_PB_IOUPDATE 25
#define TQKO_PB_ADDR6 26
#define TQKO_PB_ADDR7 27
#define TQKO_PB_PHSTATUS 31
#define TQKO_PC_NPCS1_3 3   /* chip-select code bit 3 */
#define TQKO_PC_NPCS1_2 4   /* bit 2 */
#define TQKO_PC_NPCS1_1 5   /* bit 1 */
#define TQKO_BIT(n) (1u << (n))

#define TQKO_SPI_WINDOW 0x4000u

/* A transmit word's chip-select code (AT91_SPI_PCS), and the serial clock
 * divider (AT91_SPI_SCBR) and chip-select delay (AT91_SPI_DLYBS) fields of a
 * chip-select register. */
#define TQKO_TDR_PCS(code) (((u32)(code) & 0xFu) << 16)
#define TQKO_CSR_SCBR_SHIFT 8
#define TQKO_CSR_DLYBS_SHIFT 16

/* A status poll gives up after this many reads (-EIO): a byte takes at most
 * 16 bits at divider 255, far fewer reads than this on the target. */
#define TQSPI_POLL_LIMIT 100000u

/* The SPI request being served: header copied from the caller, data pointer
 * into the caller's memory (timed output: the sample buffer). */
extern TqkoSpiTransfer tqko_spi;

/* Data bytes of a send in the caller's memory, read through a window of
 * TQKO_SEND_WINDOW bytes. tqko_src_prepare reads every byte once before the
 * first is clocked (a send that fits the window is then copied whole), so a
 * bad range fails before any line moves. 0 or -EFAULT. */
#define TQKO_SEND_WINDOW 4096u
struct tqko_src {
  const u8 __user* user;
  u32 n;
  u32 lo, hi; /* bytes [lo, hi) are in the window */
};
void tqko_src_init(struct tqko_src* src, const void __user* user, u32 n);
int tqko_src_prepare(struct tqko_src* src);
int tqko_src_byte(struct tqko_src* src, u32 index, u8* byte);

/* SPI1 (main bus). Transfers answer 0, -EFAULT when the caller's data
 * vanished between the check and the clocking (the frame is ended first),
 * or -EIO when the controller stops answering. */
extern void __iomem* tqspi1_base;
void tqspi1_init(void);
void tqspi1_release(void);
void tqspi1_setAddress(u32 address);
void tqspi1_setPcs(u32 code);
void tqspi1_pcsManual(u32 code);
void tqspi1_selectChip(u32 address);
void tqspi1_deselectChip(void);
int tqspi1_send_c(const TqkoSpiTransfer* t, struct tqko_src* data);
int tqspi1_recv_c(const TqkoSpiTransfer* t, u8* buffer);
int tqspi1_sendDummyByte(void);
void tqspi1_setBitrateDivider(u32 divider);
/* All four chip-select registers and their shadow. */
void tqspi1_setCsr(u32 value);
/* The bus direction line PB4: high while writing (idle), low while reading. */
void tqspi1_setDirectionWrite(void);
void tqspi1_setDirectionRead(void);
void tqspi1_setChipSelectDelay(u32 delay);
void tqspi1_disableInterrupts(void);
void tqspi1_start_send_fast16_interrupt(u32 address, u32 flags);
/* -1 when target and dummy share a chip-select register group. */
int tqspi1_start_send_fast16_dma(u32 target, u32 dummy, u32 flags);
void tqspi1_send_fast16(u32 address, u32 value);
void tqspi1_stop_send_fast16(void);
u32 tqspi1_read(u32 offset);
void tqspi1_write(u32 offset, u32 value);

/* SPI0 (second bus, receive only). tqspi0_recv: 0, -ENODEV when its window
 * could not be claimed at load, -EIO. */
void tqspi0_init(void);
void tqspi0_release(void);
int tqspi0_recv(u32 length, u8* buffer);

/* Timed SPI output. */
void spi1_timer1_init(void);
void spi1_timer1_release(void);
void spi1_timer1_start(const void __user* record);
void spi1_timer1_stop(void);
void spi1_timer1_allocmem(const void __user* size);
void spi1_timer1_freemem(void);
void spi1_timer1_writemem(void __user* record);
/* TC1's clock selection (mode bits 0-2; the other mode bits kept) and its
 * RC, kept to 16 bits and at least 1 (RC 0 never compares). Written when the
 * timer is initialised, else only noted (the mode) or dropped (RC). */
void spi1_timer1_set_TCCLKS(u32 clks);
void spi1_timer1_set_RC(u32 rc);
/* Module unload: release, and the sample buffer goes too. */
void spi1_timer1_exit(void);

#endif
