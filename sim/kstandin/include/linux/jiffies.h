#ifndef KSTANDIN_LINUX_JIFFIES_H
#define KSTANDIN_LINUX_JIFFIES_H
#define HZ 100
/* Ticks of the virtual clock since the stand-in's reset. */
unsigned long kstandin_jiffies(void);
#define jiffies (kstandin_jiffies())
unsigned long msecs_to_jiffies(unsigned int ms);
unsigned int jiffies_to_msecs(unsigned long j);
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#endif
