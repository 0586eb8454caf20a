// Table rows for the command tree's handler tests: a row registers fake
// device operations, runs program messages on a link through the real
// executor and the tree, and compares the bytes answered, the error queue and
// the calls the fakes recorded ("setKphi(10)", in call order).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "device/device.h"
#include "device/device_fptrs.h"
#include "scpi/scpi_errorqueue.h"
#include "scpi/scpi_execute.h"
#include "scpi/scpi_parser.h"
#include "tests/scpi/exec_test_support.h"
#include "tests/support/hook_slots.h"

namespace handlerrows {

inline std::vector<std::string> calls;

inline void argText(std::string& out, double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", v);
  out += text;
}
inline void argText(std::string& out, float v) { argText(out, static_cast<double>(v)); }
inline void argText(std::string& out, int32_t v) { out += std::to_string(v); }
inline void argText(std::string& out, uint32_t v) { out += std::to_string(v); }
template <class T>
void argText(std::string& out, T*) {
  out += "ptr";
}

// The fake of one slot: records "<name>(<args>)" and answers `result`.
template <auto Slot>
struct Fake;
template <class R, class... A, R (**Slot)(DeviceRecord*, A...)>
struct Fake<Slot> {
  static inline const char* name = "";
  static inline R result{};
  static R call(DeviceRecord*, A... args) {
    std::string text = std::string(name) + "(";
    bool first = true;
    ((text += first ? "" : ",", argText(text, args), first = false), ...);
    calls.push_back(text + ")");
    if constexpr (!std::is_void_v<R>) return result;
  }
};

// Registers fakes and puts the slots back when destroyed.
class Slots : public dfwtest::HookSlots {
 public:
  Slots() = default;
  // fake<&Automeasure_config_setKphi>("setKphi", -222): the slot records its
  // calls under that name and answers the value.
  template <auto Slot, class V = int>
  void fake(const char* name, V result = V{}) {
    using Op = Fake<Slot>;
    Op::name = name;
    using R = decltype(Op::result);
    Op::result = static_cast<R>(result);
    set(*Slot, &Op::call);
  }
};

struct Row {
  const char* message;            // program messages, each ended by LF
  void (*setup)(Slots&);          // the fakes of this row
  std::string reply;              // every byte answered
  std::vector<int32_t> errors;    // the error queue afterwards
  std::vector<std::string> calls;  // calls the fakes recorded
};

inline void PrintTo(const Row& row, std::ostream* os) { *os << '"' << row.message << '"'; }

// The device, the parser context and the executor hooks of one test.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHooks_ = scpi_execute_hooks;
    savedParser_ = parser;
    context_.device = Device_create();
    scpi_parser_init(&context_);
    scpi_parser_installIntoExecutor();
    calls.clear();
  }
  void TearDown() override {
    scpi_execute_hooks = savedHooks_;
    parser = savedParser_;
  }

  std::vector<int32_t> drainErrors() { return dfwtest::drainErrors(&context_.errorQueue); }

  // Runs a row on a fresh link (answer room `answerRoom`).
  void run(const Row& row, int32_t answerRoom = 256) {
    Slots slots;
    // Every handler of the phase-noise settings selects them first.
    slots.fake<&Automeasure_config_selectConfiguration>("select");
    if (row.setup != nullptr) row.setup(slots);
    exectest::Link link(256, answerRoom, "Socket Port 18");
    EXPECT_EQ(exectest::exchange(&link.rec, row.message), row.reply);
    EXPECT_EQ(drainErrors(), row.errors);
    EXPECT_EQ(calls, row.calls);
  }

  scpi_parser_context context_{};

 private:
  scpi_execute_hooks_record savedHooks_{};
  scpi_parser_context* savedParser_ = nullptr;
};

}  // namespace handlerrows
