// The simulation's kernel host: the kernel modules (kernel/<name>, one shared
// object each) run on the kernel stand-in (sim/kstandin) in front of the
// SoC model (sim/socmodel), and the firmware's device calls reach them:
//   an RTDM name (platform/rtdm.h) -> kstandin_rt_*, bridged here;
//   a character device (sim/sim_chardev.h) -> kstandin_chr_* on the major
//     the module registered under its name, bridged by its simulated device
//     (sim/sim_usbtmc.h), which also plays the host side there.
//
// Which module serves which device is one table (sim_kernel.cpp): a module,
// its parameters, the device it registers, and its feed: the simulated
// device that connects the SoC model to the world (SPI transactions to the
// chip models, pins, SSC frames, the USB host) and may watch the firmware's
// calls on their way (its wire log).
//
// Modules are loaded from the module directory: $DEVICEFW_KMOD_DIR when set,
// else the build tree's kernel/ folder (compile definition DFW_KMOD_DIR).
//
// The stand-in runs in live mode with every user address mapped
// (kstandin.h): firmware threads enter it concurrently, serialised by its
// processor lock; a wait whose waker is outside (a host packet) blocks until
// woken. Modules still loaded at exit are unloaded then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The feed of a module: the simulated device that connects the SoC model to
// the world and watches the firmware's calls. Every member may be null.
// attach and detach run holding the stand-in's processor (set the SoC
// model's hooks and inputs there); before and after run outside it, in the
// calling thread, so a feed may keep per-thread call context for its SoC
// hooks (which run inside it, in the same thread).
enum class SimKernelOp : uint8_t { Open, Close, Ioctl, Read, Write };
struct SimKernelFeed {
  void* ctx;
  void (*attach)(void* ctx);
  void (*detach)(void* ctx);
  // Before a call (request: the ioctl request or the read/write count; arg:
  // its argument or buffer): a negative errno answers it without reaching
  // the module (fault injection), 0 lets it through.
  int (*before)(void* ctx, SimKernelOp op, unsigned long request, uintptr_t arg);
  // After a call that reached the module, with its result, and after an open
  // refused with -EBUSY because the device is open (it is exclusive).
  void (*after)(void* ctx, SimKernelOp op, unsigned long request, uintptr_t arg, long result);
  // Each kernel log line the module prints during a call of the firmware
  // (inside the stand-in, in the calling thread).
  void (*klog)(void* ctx, const char* line);
};

// Loads the module the table names `module`, runs its feed's attach and
// registers its device for the firmware. 0 (also when it is loaded already:
// the feed is kept), -ENOENT for a module the table lacks or whose object is
// missing, or the module's init result.
int sim_kernel_load(const char* module, const SimKernelFeed* feed = nullptr);
// Closes what the firmware left open on its device (such descriptors fail
// with EBADF afterwards), removes the device, runs the feed's detach and
// unloads the module. 0, or -ENOENT when it is not loaded.
int sim_kernel_unload(const char* module);
bool sim_kernel_loaded(const char* module);
// The module directory in use.
const char* sim_kernel_module_dir();
// Runs fn(ctx) holding the stand-in's processor (SoC model access).
void sim_kernel_call(void (*fn)(void* ctx), void* ctx);

// The SoC model's event log of the current run (socmodel.h categories), as
// text, one line each; a running program drops its oldest part now and then.
size_t sim_kernel_soc_log(unsigned mask, char* buf, size_t size);
