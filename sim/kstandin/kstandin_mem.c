/* Kernel stand-in: allocation, coherent DMA memory, memory regions and the
 * register windows. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "sim/kstandin/kstandin_internal.h"

#include "sim/kstandin/include/linux/slab.h"
#include "sim/kstandin/include/linux/dma-mapping.h"
#include "sim/kstandin/include/linux/ioport.h"
#include "sim/kstandin/include/asm/io.h"
#include "sim/kstandin/include/mach/hardware.h"

/* ---- kmalloc ---- */

static void* alloc(size_t size, gfp_t flags, int zero) {
  /* The context check comes before the ks_step exit, so a sleeping allocation is checked even when
     the call is then made to fail. */
  if (flags & 0x10u) might_sleep(); /* __GFP_WAIT */
  if (ks_step("kmalloc")) return NULL;
  /* malloc(0) may return NULL, which callers would take for a failure, so an empty request becomes
     one byte and gets a pointer of its own. */
  if (size == 0) size = 1;
  void* p = zero ? calloc(1, size) : malloc(size);
  if (!p) return NULL;
  if (!zero) memset(p, 0xA5, size); /* uninitialised memory is not zero */
  ks_ledger_add("kmalloc", (uintptr_t)p, size, "");
  return p;
}

void* kmalloc(size_t size, gfp_t flags) { return alloc(size, flags, (flags & __GFP_ZERO) != 0); }
void* kzalloc(size_t size, gfp_t flags) { return alloc(size, flags, 1); }

/* NULL is accepted and ignored. Otherwise free() runs only when ks_ledger_remove returns 0, so a
   pointer the ledger turns down does not reach the host heap. */
void kfree(const void* p) {
  if (!p) return;
  if (ks_ledger_remove("kmalloc", (uintptr_t)p) == 0) free((void*)p);
}

/* ---- coherent DMA memory: bus addresses from 0x20000000 (SDRAM) ---- */

#define DMA_BUS_BASE 0x20000000u
/* The consistent DMA area of the target: room for the sampler's 4 MiB ring
 * beside the smaller buffers. */
#define DMA_POOL_MAX (6u << 20)

/* One coherent block: cpu is the host pointer handed to the driver, bus the address the SoC model
   uses for the same bytes. A slot is free exactly when cpu is NULL. */
struct dma_block {
  void* cpu;
  uint32_t bus;
  size_t size;
};
static struct dma_block g_dma[64];
/* Sum of the requested sizes, not of the page-rounded ones. It never exceeds DMA_POOL_MAX, so the
   subtraction in dma_alloc_coherent cannot wrap. */
static size_t g_dma_total;
static uint32_t g_dma_next = DMA_BUS_BASE;

/* Finds a free slot before allocating, so a full table leaves nothing to undo. The block is
   zeroed, and *handle is written on success only. */
void* dma_alloc_coherent(struct device* dev, size_t size, dma_addr_t* handle, gfp_t flags) {
  (void)dev;
  if (flags & 0x10u) might_sleep(); /* __GFP_WAIT */
  if (ks_step("dma_alloc_coherent")) return NULL;
  if (size == 0 || size > DMA_POOL_MAX - g_dma_total) return NULL;
  size_t slot = 0;
  while (slot < 64 && g_dma[slot].cpu) slot++;
  if (slot == 64) return NULL;
  void* p = calloc(1, size);
  if (!p) return NULL;
  /* Bus addresses advance by whole 4096-byte pages, so a block of 5000 bytes uses up 8192 bytes of
     bus space while the pool is charged 5000. */
  size_t pages = (size + 4095) & ~(size_t)4095;
  g_dma[slot] = (struct dma_block){p, g_dma_next, size};
  g_dma_next += (uint32_t)pages;
  if (g_dma_next >= DMA_BUS_BASE + 0x08000000u) g_dma_next = DMA_BUS_BASE;
  g_dma_total += size;
  *handle = g_dma[slot].bus;
  ks_ledger_add("dma", (uintptr_t)p, size, "");
  return p;
}

void dma_free_coherent(struct device* dev, size_t size, void* cpu, dma_addr_t handle) {
  (void)dev;
  for (size_t i = 0; i < 64; i++) {
    if (g_dma[i].cpu == cpu && cpu) {
      /* A wrong size or handle is reported, yet the block is still released. The total is reduced
         by the recorded size, not the caller's, so the pool count stays right. */
      if (g_dma[i].bus != handle || g_dma[i].size != size)
        ks_violation("dma_free_coherent with another size or handle than allocated");
      ks_ledger_remove("dma", (uintptr_t)cpu);
      free(cpu);
      g_dma_total -= g_dma[i].size;
      g_dma[i] = (struct dma_block){0, 0, 0};
      return;
    }
  }
  ks_violation("dma_free_coherent of memory not allocated");
}

/* Accepts pointers into the middle of a block: an address 0x40 bytes into a block at bus
   0x20001000 gives 0x20001040. The address just past the end already counts as foreign and yields
   a violation and 0. */
phys_addr_t virt_to_phys(const volatile void* addr) {
  uintptr_t a = (uintptr_t)addr;
  for (size_t i = 0; i < 64; i++)
    if (g_dma[i].cpu && a >= (uintptr_t)g_dma[i].cpu && a - (uintptr_t)g_dma[i].cpu < g_dma[i].size)
      return g_dma[i].bus + (uint32_t)(a - (uintptr_t)g_dma[i].cpu);
  ks_violation("virt_to_phys of memory that is not DMA memory");
  return 0;
}

static int dma_read(void* ctx, uint32_t bus, void* dst, size_t n) {
  (void)ctx;
  /* The whole transfer must lie within one block. Comparing n with the bytes left, rather than
     adding it to bus, avoids overflow: at offset 240 of a 256-byte block, 16 bytes pass and 17 do
     not. */
  for (size_t i = 0; i < 64; i++)
    if (g_dma[i].cpu && bus >= g_dma[i].bus && bus - g_dma[i].bus <= g_dma[i].size &&
        n <= g_dma[i].size - (bus - g_dma[i].bus)) {
      memcpy(dst, (const char*)g_dma[i].cpu + (bus - g_dma[i].bus), n);
      return 0;
    }
  return -1;
}

static int dma_write(void* ctx, uint32_t bus, const void* src, size_t n) {
  (void)ctx;
  /* Same bounds as dma_read. A refused transfer copies nothing, not even the part that would fit. */
  for (size_t i = 0; i < 64; i++)
    if (g_dma[i].cpu && bus >= g_dma[i].bus && bus - g_dma[i].bus <= g_dma[i].size &&
        n <= g_dma[i].size - (bus - g_dma[i].bus)) {
      memcpy((char*)g_dma[i].cpu + (bus - g_dma[i].bus), src, n);
      return 0;
    }
  return -1;
}

/* Frees the blocks still live, so CPU pointers and handles from before the reset are dead
   afterwards. It also hands the model its two access functions, without which it could not reach
   this table. */
void ks_dma_reset(void) {
  for (size_t i = 0; i < 64; i++) free(g_dma[i].cpu);
  memset(g_dma, 0, sizeof g_dma);
  g_dma_total = 0;
  g_dma_next = DMA_BUS_BASE;
  socmodel_set_dma_reader(dma_read, NULL);
  socmodel_set_dma_writer(dma_write, NULL);
}

/* ---- memory regions ---- */

struct region {
  /* Both ends are inclusive, which lets a region end at 0xFFFFFFFF. */
  uint32_t start, end;
  char name[24];
  struct resource res;
  int used;
};
static struct region g_regions[32];

struct resource* request_mem_region(resource_size_t start, resource_size_t n, const char* name) {
  if (ks_step("request_mem_region") || n == 0) return NULL;
  /* With start 0xFFFFF000, a length of 0x1000 ends at 0xFFFFFFFF and passes; 0x2000 wraps to
     0xFFF, below start, and is refused. */
  uint32_t end = start + n - 1;
  if (end < start) return NULL;
  struct region* free_slot = NULL;
  for (size_t i = 0; i < 32; i++) {
    /* The scan goes on after a free slot is found, because a later slot may still hold an
       overlapping claim. */
    struct region* r = &g_regions[i];
    if (!r->used) {
      if (!free_slot) free_slot = r;
      continue;
    }
    /* Two inclusive ranges overlap when each starts no later than the other ends: against
       0x1000-0x1FFF, a claim from 0x1FFF is busy and one from 0x2000 is not. */
    if (start <= r->end && r->start <= end) return NULL; /* busy */
  }
  if (!free_slot) return NULL;
  free_slot->used = 1;
  free_slot->start = start;
  free_slot->end = end;
  snprintf(free_slot->name, sizeof free_slot->name, "%s", name ? name : "");
  /* The resource's name points at the slot's own copy, so the caller's string need not outlive the
     call. The returned pointer is good until the slot is claimed again. */
  free_slot->res = (struct resource){start, end, free_slot->name};
  ks_ledger_add("region", start, n, name);
  return &free_slot->res;
}

/* Looks the claim up by its start address alone; a different length is reported but the region is
   released all the same. */
void release_mem_region(resource_size_t start, resource_size_t n) {
  for (size_t i = 0; i < 32; i++) {
    struct region* r = &g_regions[i];
    if (r->used && r->start == start) {
      if (r->end != start + n - 1) ks_violation("release_mem_region with another size than claimed");
      r->used = 0;
      ks_ledger_remove("region", start);
      return;
    }
  }
  ks_violation("release_mem_region of 0x%08x that was not claimed", (unsigned)start);
}

/* ---- register windows ----
 * A reservation that nothing may touch: a window's address range lies in it,
 * so a module that dereferences a mapping instead of using readl/writel
 * crashes at once. Slot 0 is the kernel's fixed mapping of the system
 * peripherals. */

#define SLOT_SIZE 0x10000u
#define SLOTS 64u

/* Slot i of g_map describes the 64 KiB of g_reserve that begin at i * SLOT_SIZE, so the slot
   number can be computed from a pointer. */
struct mapping {
  uint32_t phys;
  uint32_t size;
  int used;
};
static struct mapping g_map[SLOTS];
static uint8_t* g_reserve;
void __iomem* kstandin_at91_sys_base;

/* The 4 MiB reservation is made once and kept across resets, so the base address stays the same.
   Earlier ioremap slots are dropped and slot 0 is set up again. It has to run before the first
   ioremap, which computes addresses from g_reserve. */
void ks_mmio_reset(void) {
  if (!g_reserve) {
    void* p = mmap(NULL, (size_t)SLOT_SIZE * SLOTS, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    g_reserve = p;
  }
  memset(g_map, 0, sizeof g_map);
  g_map[0] = (struct mapping){AT91_BASE_SYS, 0x4000u, 1};
  kstandin_at91_sys_base = g_reserve;
}

void __iomem* ioremap(phys_addr_t phys, size_t size) {
  if (ks_step("ioremap")) return NULL;
  if (size == 0 || size > SLOT_SIZE || !socmodel_has_window(phys, (uint32_t)size)) {
    ks_violation("ioremap of 0x%08x (%zu bytes): no such register window", (unsigned)phys, size);
    return NULL;
  }
  /* Starts at 1 because slot 0 belongs to the fixed system mapping. With 63 slots in use the call
     returns NULL without a violation. */
  for (uint32_t i = 1; i < SLOTS; i++)
    if (!g_map[i].used) {
      g_map[i] = (struct mapping){phys, (uint32_t)size, 1};
      void* v = g_reserve + (size_t)i * SLOT_SIZE;
      ks_ledger_add("ioremap", (uintptr_t)v, size, "");
      return v;
    }
  return NULL;
}

void iounmap(volatile void __iomem* addr) {
  uintptr_t a = (uintptr_t)addr, base = (uintptr_t)g_reserve;
  /* Only the exact start of a slot from 1 up is accepted, so neither the fixed mapping nor a
     pointer into the middle of a window can be unmapped. */
  if (a >= base + SLOT_SIZE && a < base + (size_t)SLOT_SIZE * SLOTS && (a - base) % SLOT_SIZE == 0) {
    uint32_t i = (uint32_t)((a - base) / SLOT_SIZE);
    if (g_map[i].used) {
      g_map[i].used = 0;
      ks_ledger_remove("ioremap", a);
      return;
    }
  }
  ks_violation("iounmap of an address that is not mapped");
}

/* Physical address of an access of `width` bytes; 0 (and a fault) outside
 * every live mapping. */
static uint32_t translate(const volatile void* addr, uint32_t width) {
  uintptr_t a = (uintptr_t)addr, base = (uintptr_t)g_reserve;
  if (g_reserve && a >= base && a < base + (size_t)SLOT_SIZE * SLOTS) {
    /* For base + 0x30024 this gives slot 3 and offset 0x24, hence that slot's phys + 0x24. */
    uint32_t i = (uint32_t)((a - base) / SLOT_SIZE), off = (uint32_t)((a - base) % SLOT_SIZE);
    /* The access must end inside the window and be aligned to its width: in a 0x4000-byte window
       the last word is at 0x3FFC. */
    if (g_map[i].used && off + width <= g_map[i].size && off % width == 0) return g_map[i].phys + off;
  }
  ks_violation("register access at %p outside every mapped window", (const void*)addr);
  return 0;
}

/* A bad address reads as 0 after the violation. Interrupts are delivered after the access, since
   it may have changed what is pending; a handler can therefore run before the caller sees the
   value. */
u32 kstandin_readl(const volatile void __iomem* addr) {
  uint32_t phys = translate(addr, 4);
  u32 v = phys ? socmodel_read32(phys) : 0;
  ks_irq_deliver();
  return v;
}

void kstandin_writel(u32 value, volatile void __iomem* addr) {
  uint32_t phys = translate(addr, 4);
  if (phys) socmodel_write32(phys, value);
  ks_irq_deliver();
}

/* The peripherals' registers are 32 bits wide: a halfword access reads the
 * word and writes it whole, which is how they decode it. Byte accesses go to
 * the model as bytes (8-bit devices on the static memory bus). */
u16 kstandin_readw(const volatile void __iomem* addr) {
  uintptr_t a = (uintptr_t)addr;
  /* Picks the half of the word that was addressed: a & 2 is 0 or 2, so the shift is 0 or 16. */
  return (u16)(kstandin_readl((const volatile void*)(a & ~(uintptr_t)3)) >> (8 * (a & 2)));
}
void kstandin_writew(u16 value, volatile void __iomem* addr) {
  kstandin_writel(value, (volatile void*)((uintptr_t)addr & ~(uintptr_t)3));
}
u8 kstandin_readb(const volatile void __iomem* addr) {
  uint32_t phys = translate(addr, 1);
  u8 v = phys ? socmodel_read8(phys) : 0;
  ks_irq_deliver();
  return v;
}
void kstandin_writeb(u8 value, volatile void __iomem* addr) {
  /* Width 1 makes the alignment test in translate pass for every offset. */
  uint32_t phys = translate(addr, 1);
  if (phys) socmodel_write8(phys, value);
  ks_irq_deliver();
}
