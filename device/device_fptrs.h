// The device hook table: the device interface of the whole firmware.
//
// Every device operation the command tree, the front-panel mirroring, the
// settings files, the list streaming, the executor, the watchdog and the
// measurement engine need is reached through one global function pointer (a
// slot) named after the operation. One build serves several instrument lines,
// so most slots stay empty of a real operation: they hold the default for
// their signature, which counts the call and returns the typed zero.
//
// The slots are listed once, in device/device_fptrs.def (name, registrant,
// signature); the declarations below are generated from it at build time.
//
// Slots and signatures
//   Every slot is typed: DeviceHook<R(DeviceRecord*, Args...)>. The first
//   argument is the device record (the Automeasure_ slots take it too and the
//   pure settings accessors ignore it). Results: int32_t status (0 or a
//   negative SCPI error number), a 32-bit value, a double, or the address of a
//   value owned by the implementing module (const tq_freq*, const tq_pow*,
//   const tq_time*, const double* for angles, const char* for names).
//   Indexed slots (the typed indexed SCPI nodes) take the node's numeric
//   suffix as int32_t right after the device (0x7FFFFFFF: no suffix written).
//
// Defaults
//   Device_unregisteredFunction is the one place that writes the debug line
//   and counts; it takes and ignores any arguments and returns 0. A C++ slot
//   cannot hold it (calling through a pointer of another function type is
//   undefined), so every slot starts at Device_unregisteredHook<F>, the
//   default of its own signature F: it calls Device_unregisteredFunction and
//   returns R{} (0, 0.0, the empty address; nothing for void).
//
// Registered
//   A slot counts as registered when it holds neither its default nor an
//   empty value (device_hookRegistered). Callers that pass "no slot" to a
//   typed SCPI node may pass either nullptr or Device_unregisteredHook<F>.
//
// Registration
//   Only the registration functions write slots, by plain assignment, from
//   Device_init in the main thread before any other thread calls through the
//   table; after that the slots are only read and never reset. The order is
//   DeviceHookRegistrant's (a later store into the same slot would win).
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "frame/tqtypes.h"

struct DeviceRecord;
struct ControllerBoardRecord;
struct device_status_registers;

// Pointer to an operation of signature F (a function type).
template <class F>
using DeviceHook = F*;

// Calls that reached a default since the counter was last cleared. The
// command tree clears it before each command and reports it after; it serves
// debug output only. Incremented atomically from any thread.
extern std::atomic<uint32_t> Device_unregisteredFunctionCalls;

// The untyped default: writes "FATAL: Calling an unregistered device
// function!" and "\n" (debug output), adds 1 to the counter, returns 0.
int32_t Device_unregisteredFunction(...);

template <class F>
struct DeviceHookDefault;

template <class R, class... A>
struct DeviceHookDefault<R(A...)> {
  static R call(A...) {
    Device_unregisteredFunction();
    if constexpr (!std::is_void_v<R>) return R{};
  }
};

// The default of signature F; every slot of that signature starts here.
template <class F>
inline constexpr DeviceHook<F> Device_unregisteredHook = &DeviceHookDefault<F>::call;

// True when hook holds a real operation: neither empty nor the default.
template <class F>
constexpr bool device_hookRegistered(DeviceHook<F> hook) {
  return hook != nullptr && hook != Device_unregisteredHook<F>;
}

// The registration functions, in the order Device_init runs them; None marks
// the slots nothing fills.
enum class DeviceHookRegistrant : uint8_t {
  None,
#define DEVICE_FPTRS_REGISTRANT(name) name,
#define DEVICE_FPTRS_GROUP(count, title)
#define DEVICE_FPTRS_SLOT(name, registrant, known)
#include "device/device_fptrs_list.inc"
#undef DEVICE_FPTRS_REGISTRANT
#undef DEVICE_FPTRS_GROUP
#undef DEVICE_FPTRS_SLOT
};

// Adapter for a slot whose callers pass an index that the registered
// operation does not take: the [SOURce]:SUPPly<n> nodes call
// R(DeviceRecord*, int32_t index, Args...), the device's supply operations
// are R(DeviceRecord*, Args...). The analyser has one DUT supply per channel
// (on the analog board) and the device operations act on the selected
// channel's; the index therefore selects nothing and is dropped, whatever it
// is (SUPP:VOLT and SUPP2:VOLT both set the selected channel's supply; the
// channel is chosen with CONFigure:NOISe:BOARd).
template <auto Op>
struct DeviceIndexIgnored;

template <class R, class... A, R (*Op)(DeviceRecord*, A...)>
struct DeviceIndexIgnored<Op> {
  static R call(DeviceRecord* device, int32_t /*index*/, A... args) { return Op(device, args...); }
};

#include "device/device_fptrs_decl.h"
