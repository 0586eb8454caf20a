/* SPI0, the second bus: receives only, one device on NPCS0. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/ioport.h>
#include <mach/at91_pmc.h>

#include "tqko.h"

/* Claims and configures SPI0, then reads bytes from its one device by polling. tqspi0_base doubles
   as the state of the bus: while it is NULL, a receive answers -ENODEV and a release does nothing.
   Initialisation must therefore come first, but its failure does not stop the module from loading. */
#define SPI0_MR_VALUE 0x06000013u /* master, variable PS, PCS not decoded, no mode fault */
#define SPI0_CSR_VALUE 0xFF0Bu    /* CPOL 1, NCPHA 1, CS held until LASTXFER, 8 bits, divider 255 */
#define PA_SPI0 0xFu              /* PA0-PA3: MISO, MOSI, SPCK, NPCS0 */

static void __iomem* tqspi0_base; /* NULL: SPI0 unusable */

static u32 tqspi0_read(u32 offset) { return __raw_readl((u8 __iomem*)tqspi0_base + offset); }
static void tqspi0_write(u32 offset, u32 value) { __raw_writel(value, (u8 __iomem*)tqspi0_base + offset); }

void tqspi0_init(void) {
  int i;
  printk(KERN_CRIT "tqspi0_init(): allocating SPI0 IO memory\n");
  if (!request_mem_region(AT91SAM9260_BASE_SPI0, TQKO_SPI_WINDOW, "tqspi")) {
    printk(KERN_CRIT "tqspi0_init(): failed to allocate SPI0 IO memory\n");
    return;
  }
  tqspi0_base = ioremap(AT91SAM9260_BASE_SPI0, TQKO_SPI_WINDOW);
  if (!tqspi0_base) {
    /* The region is given back here because tqspi0_release does nothing while the base is NULL. */
    release_mem_region(AT91SAM9260_BASE_SPI0, TQKO_SPI_WINDOW);
    printk(KERN_CRIT "tqspi0_init(): failed to ioremap SPI0 IO memory\n");
    return;
  }
  printk(KERN_CRIT "tqspi0_init(): BASE_SPI0=%p\n", (void*)tqspi0_base);
  printk(KERN_CRIT "tqspi0_init(): disable PIO control\n");
  PIO_configurePeripheralA(AT91_PIOA, PA_SPI0);
  printk(KERN_CRIT "tqspi0_init(): enable SPI0 in power management\n");
  /* The peripheral clock must run before the register writes below can take effect. */
  at91_sys_write(AT91_PMC_PCER, 1u << AT91SAM9260_ID_SPI0);
  printk(KERN_CRIT "tqspi0_init(): writing SPI0 chip select register\n");
  for (i = 0; i < 4; i++) tqspi0_write(AT91_SPI_CSR(i), SPI0_CSR_VALUE);
  printk(KERN_CRIT "tqspi0_init(): writing SPI0 mode register\n");
  tqspi0_write(AT91_SPI_MR, SPI0_MR_VALUE);
  printk(KERN_CRIT "tqspi0_init(): writing SPI0 control register\n");
  tqspi0_write(AT91_SPI_CR, AT91_SPI_SPIEN);
  printk(KERN_CRIT "tqspi0_init(): successfully done\n");
}

void tqspi0_release(void) {
  if (!tqspi0_base) return;
  iounmap(tqspi0_base);
  release_mem_region(AT91SAM9260_BASE_SPI0, TQKO_SPI_WINDOW);
  tqspi0_base = NULL;
}

/* Each transmit word carries zero data and serves to clock one byte in. The buffer fills from its
   end: with length 3 the bytes land at 2, 1 and 0, and the word for index 0 carries LASTXFER,
   which releases the chip. Length 0 clocks nothing and returns 0. The buffer must hold `length`
   bytes. */
int tqspi0_recv(u32 length, u8* buffer) {
  u32 i, n;
  if (!tqspi0_base) return -ENODEV;
  for (i = length; i-- > 0;) {
    tqspi0_write(AT91_SPI_TDR, TQKO_TDR_PCS(0) | (i == 0 ? AT91_SPI_LASTXFER : 0));
    /* TXEMPTY means the byte has been shifted completely, so the receive register holds its
       counterpart. */
    for (n = 0; !(tqspi0_read(AT91_SPI_SR) & AT91_SPI_TXEMPTY); n++) {
      if (n == TQSPI_POLL_LIMIT) {
        printk(KERN_CRIT "TQKO: SPI0 does not answer\n");
        return -EIO;
      }
    }
    buffer[i] = (u8)tqspi0_read(AT91_SPI_RDR);
  }
  return 0;
}
