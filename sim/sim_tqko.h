// The instrument's "tqko" device on the simulated platform: the tqko kernel
// module (kernel/tqko) running on the kernel stand-in and the SoC model
// (sim/sim_kernel.h), with the wire log and the chip models here.
//
// It keeps one ordered event log, the instrument's "wire": every SPI transfer
// with its bytes in wire order (first byte on the wire first), every IO
// update, pin read and settings change. The transfers are the SoC model's
// SPI transactions (what the module clocked), the IO updates the rising
// edges of the module's IO-update line; the request number, flags and
// reserved word a transfer is logged with come from the caller's record.
// Receives and pin reads are answered from per-address responders (chip
// models, through the SPI model's receive line) and settable pin levels (the
// SoC model's inputs). Thread-safe: one recursive lock of its own (responders
// may call back in); its hooks take it inside the stand-in's processor, so
// it is never held while entering the stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kernel/tqko/tqko_ioctl.h"

enum class SimTqkoEventKind : uint8_t {
  SpiSend,     // bus, address, board (reserved word), flags, bytes
  SpiRecv,     // bus, address, board, flags, bytes as answered
  IoUpdate,    // value: the request's argument; trigger: framed by the trigger line
  PinRead,     // pin, value: the level answered
  Setting,     // request (bit rate, chip-select delay, trigger output), value as given
  Select,      // address held by a manual select
  Deselect,
  Delay,       // value: microseconds (capture list)
  Timer,       // request, value: first argument word (0 without one)
  Message,     // the module's log line (request refused), in text
};

enum class SimTqkoPin : uint8_t { PB11 = 11, PB13 = 13, PB31 = 31 };

struct SimTqkoEvent {
  SimTqkoEventKind kind;
  uint16_t request;      // request number that produced it
  uint8_t bus;           // SPI transfers: 1 main bus, 0 second bus
  bool fromCapture;      // executed from a send-capture list
  bool trigger;          // IoUpdate: the trigger line framed the pulse
  SimTqkoPin pin;        // PinRead
  uint32_t address;
  uint32_t board;
  uint32_t flags;
  int32_t value;
  std::vector<uint8_t> bytes;  // wire order
  std::string text;            // Message: the log line
};

// Selects events; unset fields match everything.
struct SimTqkoFilter {
  std::optional<SimTqkoEventKind> kind;
  std::optional<uint32_t> address;
  std::optional<uint8_t> bus;
  std::optional<uint32_t> board;
  std::optional<uint16_t> request;
};

// One SPI transfer as a responder sees it.
struct SimTqkoSpiCall {
  uint8_t bus;
  uint32_t address;
  uint32_t board;
  uint32_t flags;
  bool receive;
  bool fromCapture;
};

// A chip model: called for every transfer to its address. Sends: `sent` holds
// the bytes in wire order, `answer` is empty. Receives: `sent` is empty and
// the model fills `answer` in wire order (it starts zeroed).
using SimTqkoResponder =
    std::function<void(const SimTqkoSpiCall& call, std::span<const uint8_t> sent, std::span<uint8_t> answer)>;

struct SimTqkoStats {
  bool installed;
  bool open;
  uint32_t opens;
  uint32_t requests;
  uint32_t injectedFailures;
  // Main-bus (and second-bus) transfer requests that entered the device while
  // another was in progress: the real module takes no lock, so on the
  // instrument their bytes would interleave.
  uint32_t overlaps;
  uint32_t spi1csr;        // SPI1 chip-select register 0 (divider bits 8-15, delay 16-23)
  uint32_t triggerOutput;  // TQKO_TRIGGER_OUTPUT_* word last set
  // The timed output as the caller's requests left it.
  uint32_t timerBufferBytes;
  bool timerInitialised;
  bool timerActive;
};

// Loads the tqko module and registers "tqko" with the RTDM registry, with an
// empty log, no responders or IO-update listeners, pins low and no injected
// faults, and resets the decoded instrument state (sim/sim_instrument.h).
// Installing again while installed resets that state and keeps the module
// and open descriptors. 0 or a negative errno (the module's load).
int sim_tqko_install();
// Removes the device and unloads the module (open descriptors fail with
// -EBADF afterwards).
int sim_tqko_uninstall();

// Installs for one scope (a test).
class SimTqkoScope {
 public:
  SimTqkoScope() { sim_tqko_install(); }
  ~SimTqkoScope() { sim_tqko_uninstall(); }
  SimTqkoScope(const SimTqkoScope&) = delete;
  SimTqkoScope& operator=(const SimTqkoScope&) = delete;
};

// The log (a copy), filtered.
std::vector<SimTqkoEvent> sim_tqko_log(const SimTqkoFilter& filter = {});
// SPI sends on the main bus to one address.
std::vector<SimTqkoEvent> sim_tqko_sends(uint32_t address);
// Every SPI transfer (send or receive, either bus).
std::vector<SimTqkoEvent> sim_tqko_transfers();
size_t sim_tqko_log_size();
void sim_tqko_clear_log();
// Events are numbered from the last clear on, dropped ones included: the
// mark is the number the next event will get.
uint64_t sim_tqko_log_mark();
// The events numbered from `mark` on that are still kept; *next (when not
// null) receives the mark after them.
std::vector<SimTqkoEvent> sim_tqko_log_since(uint64_t mark, uint64_t* next = nullptr);
// Events dropped from the front of a full log (it keeps the newest).
uint64_t sim_tqko_log_dropped();

// Chip models per main-bus address; an empty function removes one. The
// second bus has one model of its own.
void sim_tqko_set_responder(uint32_t address, SimTqkoResponder responder);
void sim_tqko_set_spi0_responder(SimTqkoResponder responder);
void sim_tqko_clear_responders();
// Called at every IO update (direct or from a capture list), after it is
// logged, with the device's lock held: board models latch their chips'
// buffered registers here. One listener per key (a board's base address);
// an empty function removes one. Removed by sim_tqko_clear_responders too.
using SimTqkoIoUpdateListener = std::function<void()>;
void sim_tqko_set_ioupdate_listener(uint32_t key, SimTqkoIoUpdateListener listener);
// A model that answers every receive with the given bytes (wire order,
// repeated to fill longer receives); sends are ignored. For converters and
// sensors whose reading a test fixes.
SimTqkoResponder sim_tqko_fixed_answer(std::vector<uint8_t> wire);

void sim_tqko_set_pin(SimTqkoPin pin, int level);
int sim_tqko_pin(SimTqkoPin pin);

// The next `count` requests (only those numbered `request` when it is not -1)
// fail with `error` (a negative errno) and have no effect.
void sim_tqko_fail_next(int count, int error, int request = -1);

SimTqkoStats sim_tqko_stats();

// ---- Frame decoders: pure functions over a logged transfer's wire bytes ----

// Big-endian value of the first min(n, 8) bytes.
uint64_t sim_wire_value(std::span<const uint8_t> wire);

// DDS serial instruction + data. AD9910: one instruction byte (bit 7 read,
// bits 0-4 register). AD9912: two bytes (bit 15 read, bits 13-14 byte count
// code: 0..2 = 1..3 bytes, 3 = streaming; bits 0-12 register address).
struct SimDdsFrame {
  bool ok;              // enough bytes for the instruction
  bool read;
  uint16_t address;
  uint8_t countCode;    // AD9912 only
  std::span<const uint8_t> data;  // after the instruction, wire order
  uint64_t value;       // first up to 8 data bytes, most significant first
};
SimDdsFrame sim_decode_ad9910(std::span<const uint8_t> wire);
SimDdsFrame sim_decode_ad9912(std::span<const uint8_t> wire);

// AD5932: a sequence of 16-bit words, most significant byte first.
struct SimAd5932Word {
  uint16_t word;
  uint8_t command;  // bits 12-15: 0 control, 2/3 delta low/high, 0xC/0xD start low/high
  uint16_t data;    // bits 0-11
};
std::vector<SimAd5932Word> sim_decode_ad5932(std::span<const uint8_t> wire);

// PLLs: 24-bit words; the low two bits select the latch.
enum class SimAdf4xxxLatch : uint8_t { RCounter = 0, NCounter = 1, Function = 2, Initialization = 3 };
struct SimAdf4002Frame {
  bool ok;
  uint32_t word;
  SimAdf4xxxLatch latch;
  uint32_t r;  // R counter latch: bits 2-15
  uint32_t n;  // N counter latch: bits 8-20
};
SimAdf4002Frame sim_decode_adf4002(std::span<const uint8_t> wire);
struct SimAdf4106Frame {
  bool ok;
  uint32_t word;
  SimAdf4xxxLatch latch;
  uint32_t r;          // R counter latch: bits 2-15
  uint32_t a;          // N (A/B) latch: bits 2-7
  uint32_t b;          // N latch: bits 8-20
  uint32_t prescaler;  // function / initialization latch: bits 22-23 (0 8/9 .. 3 64/65)
};
SimAdf4106Frame sim_decode_adf4106(std::span<const uint8_t> wire);
enum class SimAdf4153Register : uint8_t { N = 0, R = 1, Control = 2, Noise = 3 };
struct SimAdf4153Frame {
  bool ok;
  uint32_t word;
  SimAdf4153Register reg;
  uint32_t intValue;  // N register: bits 14-22
  uint32_t frac;      // N register: bits 2-13
  uint32_t mod;       // R register: bits 2-13
  uint32_t r;         // R register: bits 14-17
  uint32_t muxout;    // R register: bits 20-22
  uint32_t doubler;   // control register: bit 11
};
SimAdf4153Frame sim_decode_adf4153(std::span<const uint8_t> wire);

// Potentiometers, DACs and the step attenuator.
struct SimAd5235Frame {
  bool ok;
  uint32_t word;     // 24 bits
  uint8_t command;   // bits 20-23 (0xB: write RDAC)
  uint8_t rdac;      // bits 16-19 (0 RDAC1, 1 RDAC2)
  uint16_t data;     // bits 0-15
  uint16_t code;     // bits 0-9
};
SimAd5235Frame sim_decode_ad5235(std::span<const uint8_t> wire);
struct SimPotFrame {
  bool ok;
  uint32_t word;
  uint8_t channel;  // AD5262: bit 8; AD8402: bits 8-9 (A1 A0); AD5290: 0
  uint8_t code;     // bits 0-7
};
SimPotFrame sim_decode_ad5262(std::span<const uint8_t> wire);  // 2 bytes
SimPotFrame sim_decode_ad5290(std::span<const uint8_t> wire);  // 1 byte
SimPotFrame sim_decode_ad8402(std::span<const uint8_t> wire);  // 2 bytes
struct SimDacFrame {
  bool ok;
  uint32_t word;
  uint8_t control;  // AD5432: bits 12-15; AD5640: PD bits 14-15; AD5660: PD bits 16-17
  uint32_t code;    // AD5432: bits 2-11; AD5640: bits 0-13; AD5660: bits 0-15
};
SimDacFrame sim_decode_ad5432(std::span<const uint8_t> wire);  // 2 bytes
SimDacFrame sim_decode_ad5640(std::span<const uint8_t> wire);  // 2 bytes
SimDacFrame sim_decode_ad5660(std::span<const uint8_t> wire);  // 3 bytes
struct SimHmc624Frame {
  bool ok;
  uint8_t raw;
  uint8_t steps;  // 0.5 dB steps: the inverse of the byte's low 6 bits
};
SimHmc624Frame sim_decode_hmc624(std::span<const uint8_t> wire);  // 1 byte
