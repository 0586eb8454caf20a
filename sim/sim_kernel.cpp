#include "sim/sim_kernel.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "sim/kstandin/kstandin.h"
#include "platform/rtdm.h"
#include "sim/sim_chardev.h"
#include "sim/socmodel/socmodel.h"

namespace {

// Which module serves which device. A module joins with one row here and a
// feed of its simulated device (given to sim_kernel_load by its install).
struct Entry {
  const char* module;   // kernel/<module>, object lib<module>.so
  const char* params;   // module parameters, "name=value ..." or null
  const char* rtdm;     // RTDM device name it registers, or null
  const char* chrName;  // character device: the name of its major, or null
  const char* chrPath;  // and the logical path the firmware opens
};
constexpr Entry kTable[] = {
    {"tqko", nullptr, "tqko", nullptr, nullptr},
    {"usbtmc", nullptr, nullptr, "usbtmc", "/dev/usbtmc"},
    // The address is the one the controller talks to (SIM_GPIB_ADDRESS).
    {"gpib", "address=0", nullptr, "gpib", "/dev/gpib"},
    {"tq_ssc_adcboard", nullptr, "tq_ssc_adc_driver", nullptr, nullptr},
};
constexpr size_t kEntries = sizeof kTable / sizeof kTable[0];

// A running program's SoC log is cut back to nothing past this many events
// (checked every kLogCheckEvery calls; counting walks the log). The log's
// arrays keep the pages they once touched, so this bounds resident memory:
// a socket client's device clear logs about 13 events, and 200,000 took
// two 8 MiB arrays resident over the first 15,000 clients.
constexpr size_t kLogKeep = 16384;
constexpr unsigned kLogCheckEvery = 256;

struct Slot {
  kstandin_module* module = nullptr;
  SimKernelFeed feed{};
  std::mutex lock;           // the firmware's open descriptor below
  std::atomic<int> fd{-1};   // the stand-in's descriptor of the firmware's open
  std::atomic<int> calls{0}; // calls inside the module now
};

// The slot whose device the calling thread is in (its module's log lines go
// to that feed).
thread_local Slot* t_current = nullptr;

std::mutex g_table;  // loads and unloads
Slot g_slots[kEntries];
std::atomic<unsigned> g_callCount{0};
bool g_atexit = false;

int indexOf(const char* module) {
  for (size_t i = 0; i < kEntries; ++i)
    if (std::strcmp(kTable[i].module, module) == 0) return static_cast<int>(i);
  return -1;
}

bool anyLoaded() {
  for (const Slot& s : g_slots)
    if (s.module) return true;
  return false;
}

void trimLog(void*) {
  if (socmodel_log_count(SOC_EV_ALL) > kLogKeep) socmodel_log_clear();
}

// Counts a call into the module for the exit path and trims the log now and
// then.
class CallScope {
 public:
  explicit CallScope(Slot& s) : s_(s), outer_(t_current) {
    s_.calls.fetch_add(1);
    t_current = &s;
  }
  ~CallScope() {
    t_current = outer_;
    s_.calls.fetch_sub(1);
    if (g_callCount.fetch_add(1) % kLogCheckEvery == kLogCheckEvery - 1) kstandin_call(trimLog, nullptr);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Slot& s_;
  Slot* outer_;
};

void onKlog(void*, const char* line) {
  Slot* s = t_current;
  if (s && s->feed.klog) s->feed.klog(s->feed.ctx, line);
}

int before(Slot& s, SimKernelOp op, unsigned long request, uintptr_t arg) {
  return s.feed.before ? s.feed.before(s.feed.ctx, op, request, arg) : 0;
}
void after(Slot& s, SimKernelOp op, unsigned long request, uintptr_t arg, long result) {
  if (s.feed.after) s.feed.after(s.feed.ctx, op, request, arg, result);
}

// ---- the RTDM bridge (one open at a time: the devices are exclusive) ----

int rtOpen(void* ctx, int oflags) {
  Slot& s = *static_cast<Slot*>(ctx);
  const Entry& e = kTable[&s - g_slots];
  std::lock_guard<std::mutex> g(s.lock);
  if (s.fd.load() >= 0) {
    after(s, SimKernelOp::Open, 0, 0, -EBUSY);  // the device is exclusive
    return -EBUSY;
  }
  if (int r = before(s, SimKernelOp::Open, 0, 0)) return r;
  CallScope scope(s);
  int fd = kstandin_rt_open(e.rtdm, oflags);
  after(s, SimKernelOp::Open, 0, 0, fd);
  if (fd < 0) return fd;
  s.fd = fd;
  return 0;
}

int rtClose(void* ctx) {
  Slot& s = *static_cast<Slot*>(ctx);
  std::lock_guard<std::mutex> g(s.lock);
  int fd = s.fd.exchange(-1);
  if (fd < 0) return -EBADF;
  CallScope scope(s);
  int r = kstandin_rt_close(fd);
  after(s, SimKernelOp::Close, 0, 0, r);
  return r;
}

int rtIoctl(void* ctx, unsigned int request, uintptr_t arg) {
  Slot& s = *static_cast<Slot*>(ctx);
  int fd = s.fd.load();
  if (fd < 0) return -EBADF;
  if (int r = before(s, SimKernelOp::Ioctl, request, arg)) return r;
  CallScope scope(s);
  int r = kstandin_rt_ioctl(fd, request, arg);
  after(s, SimKernelOp::Ioctl, request, arg, r);
  return r;
}

ssize_t rtRead(void* ctx, void* buf, size_t n) {
  Slot& s = *static_cast<Slot*>(ctx);
  int fd = s.fd.load();
  if (fd < 0) return -EBADF;
  if (int r = before(s, SimKernelOp::Read, n, reinterpret_cast<uintptr_t>(buf))) return r;
  CallScope scope(s);
  ssize_t r = kstandin_rt_read(fd, buf, n);
  after(s, SimKernelOp::Read, n, reinterpret_cast<uintptr_t>(buf), r);
  return r;
}

ssize_t rtWrite(void* ctx, const void* buf, size_t n) {
  Slot& s = *static_cast<Slot*>(ctx);
  int fd = s.fd.load();
  if (fd < 0) return -EBADF;
  if (int r = before(s, SimKernelOp::Write, n, reinterpret_cast<uintptr_t>(buf))) return r;
  CallScope scope(s);
  ssize_t r = kstandin_rt_write(fd, buf, n);
  after(s, SimKernelOp::Write, n, reinterpret_cast<uintptr_t>(buf), r);
  return r;
}

const RtdmSimOps kRtOps{rtOpen, rtClose, rtIoctl, rtRead, rtWrite};

void attachFeed(void* ctx) {
  Slot& s = *static_cast<Slot*>(ctx);
  if (s.feed.attach) s.feed.attach(s.feed.ctx);
}
void detachFeed(void* ctx) {
  Slot& s = *static_cast<Slot*>(ctx);
  if (s.feed.detach) s.feed.detach(s.feed.ctx);
}

void unloadLocked(size_t i) {
  Slot& s = g_slots[i];
  const Entry& e = kTable[i];
  if (e.rtdm) rtdm_sim_unregister(e.rtdm);
  {
    std::lock_guard<std::mutex> g(s.lock);
    int fd = s.fd.exchange(-1);
    if (fd >= 0 && e.rtdm) kstandin_rt_close(fd);
  }
  kstandin_call(detachFeed, &s);
  kstandin_module_unload(s.module);
  s.module = nullptr;
  s.feed = {};
}

// Modules with a call still inside them (a thread blocked in a read) stay:
// their code must outlive the call.
void unloadAtExit() {
  std::lock_guard<std::mutex> g(g_table);
  for (size_t i = kEntries; i-- > 0;)
    if (g_slots[i].module && g_slots[i].calls.load() == 0) unloadLocked(i);
}

}  // namespace

const char* sim_kernel_module_dir() {
  if (const char* env = std::getenv("DEVICEFW_KMOD_DIR"); env && *env) return env;
#ifdef DFW_KMOD_DIR
  return DFW_KMOD_DIR;
#else
  return "kernel";
#endif
}

int sim_kernel_load(const char* module, const SimKernelFeed* feed) {
  const int i = indexOf(module);
  if (i < 0) return -ENOENT;
  std::lock_guard<std::mutex> g(g_table);
  Slot& s = g_slots[i];
  if (s.module) return 0;
  if (!anyLoaded()) {
    // A fresh kernel and SoC model for the first module.
    kstandin_reset();
    kstandin_set_live(1);
    kstandin_user_map_everything(1);
    kstandin_set_klog_hook(onKlog, nullptr);
  }
  const Entry& e = kTable[i];
  const std::string path = std::string(sim_kernel_module_dir()) + "/lib" + e.module + ".so";
  s.feed = feed ? *feed : SimKernelFeed{};
  // The feed first: the module's init may already talk to the hardware.
  kstandin_call(attachFeed, &s);
  int r = kstandin_module_load(path.c_str(), e.params, &s.module);
  if (r < 0) {
    kstandin_call(detachFeed, &s);
    s.module = nullptr;
    s.feed = {};
    return r;
  }
  if (e.rtdm) {
    r = rtdm_sim_register(e.rtdm, &kRtOps, &s);
    if (r < 0) {
      kstandin_call(detachFeed, &s);
      kstandin_module_unload(s.module);
      s.module = nullptr;
      s.feed = {};
      return r;
    }
  }
  if (!g_atexit) {
    g_atexit = true;
    std::atexit(unloadAtExit);
  }
  return 0;
}

int sim_kernel_unload(const char* module) {
  const int i = indexOf(module);
  if (i < 0) return -ENOENT;
  std::lock_guard<std::mutex> g(g_table);
  if (!g_slots[i].module) return -ENOENT;
  unloadLocked(static_cast<size_t>(i));
  return 0;
}

bool sim_kernel_loaded(const char* module) {
  const int i = indexOf(module);
  if (i < 0) return false;
  std::lock_guard<std::mutex> g(g_table);
  return g_slots[i].module != nullptr;
}

void sim_kernel_call(void (*fn)(void* ctx), void* ctx) { kstandin_call(fn, ctx); }

size_t sim_kernel_soc_log(unsigned mask, char* buf, size_t size) {
  struct Args {
    unsigned mask;
    char* buf;
    size_t size;
    size_t n;
  } a{mask, buf, size, 0};
  kstandin_call(
      [](void* p) {
        auto* x = static_cast<Args*>(p);
        x->n = socmodel_log_format(x->mask, 0, x->buf, x->size);
      },
      &a);
  return a.n;
}
