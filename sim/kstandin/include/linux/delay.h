/* Kernel stand-in: delays on the virtual clock. udelay/ndelay/mdelay busy-wait
 * (interrupts that fall due are delivered when enabled); msleep sleeps and so
 * is refused with interrupts off or in the real-time domain. */
#ifndef KSTANDIN_LINUX_DELAY_H
#define KSTANDIN_LINUX_DELAY_H

void ndelay(unsigned long ns);
void udelay(unsigned long us);
void mdelay(unsigned long ms);
void msleep(unsigned int ms);

#endif
