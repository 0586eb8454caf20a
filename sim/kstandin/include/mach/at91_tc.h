/* Timer counter block: a channel's registers (offsets from the channel,
 * which lies at 0x40 * n in the block) and the block registers, named as
 * the kernel's mach/at91_tc.h names them. */
#ifndef KSTANDIN_MACH_AT91_TC_H
#define KSTANDIN_MACH_AT91_TC_H
#define AT91_TC_BCR 0xC0
#define AT91_TC_BMR 0xC4
#define AT91_TC_CCR 0x00
#define AT91_TC_CMR 0x04
#define AT91_TC_CV 0x10
#define AT91_TC_RA 0x14
#define AT91_TC_RB 0x18
#define AT91_TC_RC 0x1C
#define AT91_TC_SR 0x20
#define AT91_TC_IER 0x24
#define AT91_TC_IDR 0x28
#define AT91_TC_IMR 0x2C

#define AT91_TC_CLKEN (1u << 0)
#define AT91_TC_CLKDIS (1u << 1)
#define AT91_TC_SWTRG (1u << 2)
#define AT91_TC_CPCS (1u << 4) /* RC compare */
#define AT91_TC_TCCLKS 0x7u
#endif
