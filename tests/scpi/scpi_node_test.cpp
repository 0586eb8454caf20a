// Typed parameter nodes: (kind, parameter text, registered hooks) ->
// (result, reply, setter argument).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "device/device_fptrs.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_node.h"
#include "scpi/scpi_stringconv.h"
#include "scpi/scpi_units.h"

namespace {

// Short names keep the row tables below readable; the other kinds are spelled out where they
// appear.
constexpr int32_t Q = SCPI_KIND_QUERY;
constexpr int32_t S = SCPI_KIND_SET;
// The result a call starts with. A node that finds nothing to do leaves it as it is, so a row
// expecting kEntry says that the node did not take the request.
constexpr int32_t kEntry = SCPI_ERROR_UNDEFINED_HEADER;
constexpr int32_t kIndex = 5;

// Only the address of this byte matters: the fake hooks compare it and never read through it.
char deviceRecordStandIn;
DeviceRecord* const kDevice = reinterpret_cast<DeviceRecord*>(&deviceRecordStandIn);

// hooks: which hooks are registered, one letter each:
//   g getter, n minimum, x maximum, s setter; upper case G, N, X: registered
//   but answering a null address; S: a setter that fails with -222.
//   Booleans: q state (answers 2), e enable, d disable.
// set: the setter's argument as text ("enable"/"disable" for booleans), or
// null when no setter may be called.
struct NodeRow {
  // Passed on to the node as it is, so a row can also use kinds that are neither query nor set and
  // expect the node to leave them alone.
  int32_t kind;
  const char* params;
  const char* hooks;
  int32_t result;
  const char* reply;
  const char* set;
  // The reply size told to the node, terminator included. It has to stay below the 128 bytes of
  // Call::answer, or finish skips its overrun check.
  int32_t room = 64;
  // Read by runPow only; the other runners ignore it.
  uint32_t flags = 0;
};

bool has(const NodeRow& row, char letter) { return std::strchr(row.hooks, letter) != nullptr; }

// A registered hook, or one of the two forms of "none": empty or the default.
template <class F>
F* pick(const NodeRow& row, char lower, F* real, bool useDefault) {
  // Either case of the letter registers the hook, for instance 'g' or 'G' for the getter; reset
  // then looks at the upper case form to decide whether the hook misbehaves.
  if (has(row, lower) || has(row, static_cast<char>(lower - 'a' + 'A'))) return real;
  return useDefault ? Device_unregisteredHook<F> : nullptr;
}

// The fake setting behind the hooks of the node under test.
template <class T>
struct Fake {
  // There is one fake per value type, shared by the runners that use that type, so a runner has to
  // reset it before its call. The hooks are plain functions without a context argument, which is
  // why their state is global.
  T value{}, min{}, max{};
  bool nullGet = false, nullMin = false, nullMax = false;
  int32_t setReturn = 0;
  // Tells a setter that was never called from one that was called with zero, as in the "-5" row
  // for unsigned integers.
  bool setCalled = false;
  T setArg{};
  // The hooks count bad arguments here instead of asserting, so that checkRows can report them
  // with the row's description.
  int wrongArguments = 0;
};
template <class T>
Fake<T> fake;

template <class T>
void reset(const NodeRow& row, T value, T min, T max) {
  // The whole record is replaced first; otherwise setCalled or setArg from the previous row would
  // pass for this row's outcome.
  fake<T> = Fake<T>{};
  fake<T>.value = value;
  fake<T>.min = min;
  fake<T>.max = max;
  fake<T>.nullGet = has(row, 'G');
  fake<T>.nullMin = has(row, 'N');
  fake<T>.nullMax = has(row, 'X');
  // The failing setter still records its argument, so a row can expect both the error and the
  // value that was handed over.
  fake<T>.setReturn = has(row, 'S') ? SCPI_ERROR_DATA_OUT_OF_RANGE : 0;
}

template <class T>
void checkDevice(DeviceRecord* device) {
  if (device != kDevice) ++fake<T>.wrongArguments;
}
// The overload for indexed hooks also demands kIndex, which catches a node that drops or changes
// the index on its way to the hook.
template <class T>
void checkDevice(DeviceRecord* device, int32_t index) {
  if (device != kDevice || index != kIndex) ++fake<T>.wrongArguments;
}

// Hooks passing values.
template <class T>
T getValue(DeviceRecord* d) { checkDevice<T>(d); return fake<T>.value; }
template <class T>
T getMin(DeviceRecord* d) { checkDevice<T>(d); return fake<T>.min; }
template <class T>
T getMax(DeviceRecord* d) { checkDevice<T>(d); return fake<T>.max; }
template <class T>
int32_t setValue(DeviceRecord* d, T v) {
  checkDevice<T>(d);
  fake<T>.setCalled = true;
  fake<T>.setArg = v;
  return fake<T>.setReturn;
}
template <class T>
T getValueAt(DeviceRecord* d, int32_t i) { checkDevice<T>(d, i); return fake<T>.value; }
template <class T>
T getMinAt(DeviceRecord* d, int32_t i) { checkDevice<T>(d, i); return fake<T>.min; }
template <class T>
T getMaxAt(DeviceRecord* d, int32_t i) { checkDevice<T>(d, i); return fake<T>.max; }
template <class T>
int32_t setValueAt(DeviceRecord* d, int32_t i, T v) {
  checkDevice<T>(d, i);
  fake<T>.setCalled = true;
  fake<T>.setArg = v;
  return fake<T>.setReturn;
}

// Hooks passing addresses.
template <class T>
const T* getPtr(DeviceRecord* d) { checkDevice<T>(d); return fake<T>.nullGet ? nullptr : &fake<T>.value; }
template <class T>
const T* getMinPtr(DeviceRecord* d) { checkDevice<T>(d); return fake<T>.nullMin ? nullptr : &fake<T>.min; }
template <class T>
const T* getMaxPtr(DeviceRecord* d) { checkDevice<T>(d); return fake<T>.nullMax ? nullptr : &fake<T>.max; }
// Copies the value during the call, so the later comparison does not depend on how long the
// address stays valid.
template <class T>
int32_t setPtr(DeviceRecord* d, const T* v) {
  checkDevice<T>(d);
  fake<T>.setCalled = true;
  fake<T>.setArg = *v;
  return fake<T>.setReturn;
}

// Boolean hooks: the fake's value counts calls of enable (+1) and disable (+100).
struct Switch {};
int32_t boolState(DeviceRecord* d) { checkDevice<Switch>(d); return 2; }
// The two different steps make the sum tell the story: 1 is one enable, 100 is one disable, and
// 101 or 2 would mean that more than one hook call was made.
int32_t boolEnable(DeviceRecord* d) { checkDevice<Switch>(d); fake<int>.value += 1; return 0; }
int32_t boolDisable(DeviceRecord* d) { checkDevice<Switch>(d); fake<int>.value += 100; return 0; }
int32_t boolStateAt(DeviceRecord* d, int32_t i) { checkDevice<Switch>(d, i); return 2; }
int32_t boolEnableAt(DeviceRecord* d, int32_t i) { checkDevice<Switch>(d, i); fake<int>.value += 1; return 0; }
int32_t boolDisableAt(DeviceRecord* d, int32_t i) { checkDevice<Switch>(d, i); fake<int>.value += 100; return 0; }

// One call of a node: the parameter copy, the reply buffer and the outcome.
struct Call {
  // The reply buffer is filled with 'X' so that finish can see which bytes a node has written. The
  // parameter text is copied because the nodes take a writable pointer, while the rows hold string
  // literals.
  explicit Call(const NodeRow& row) : params(row.params) { std::memset(answer, 'X', sizeof answer); }
  std::string params;
  // Larger than the default room of 64, so a write past the room lands inside this array, where it
  // can be detected.
  char answer[128];
  int32_t result = kEntry;
  // Starts at -1, so finish treats a length the node never wrote like an empty reply.
  int32_t length = -1;
};

struct Outcome {
  int32_t result;
  std::string reply;
  std::string set;  // "-" when no setter ran
  int wrongArguments;
};

// Turns the finished call and the fake of type T into comparable text. T must be the type whose
// hooks were passed to the node, or the setter's call goes unnoticed. Problems with the buffer are
// written into the reply text, where the ordinary comparison in checkRows reports them.
template <class T>
Outcome finish(const Call& call, const NodeRow& row, std::string set) {
  // The caller formats the setter's argument whether or not a setter ran; here that text is
  // dropped for "-" when none did.
  Outcome out{call.result, "", fake<T>.setCalled ? set : "-", fake<T>.wrongArguments};
  // Nothing answered: length 0, and the destination is empty or untouched.
  if (call.length > 0) out.reply.assign(call.answer, static_cast<size_t>(call.length));
  // The length excludes the terminator, so the '\0' is expected at answer[length]; for the reply
  // "7" that is answer[1].
  if (call.length > 0 && call.answer[call.length] != '\0') out.reply += "<no terminator>";
  if (call.length <= 0 && call.answer[0] != 'X' && call.answer[0] != '\0') out.reply = "<junk>";
  // Looks at the first byte past the room. With room 1 and a value of "7", answer[1] must still be
  // 'X': neither the digit's terminator nor anything else may be put there.
  if (row.room < static_cast<int32_t>(sizeof call.answer) && call.answer[row.room] != 'X') out.reply += "<overrun>";
  return out;
}

// Used with %.17g for doubles, which is enough digits to tell any two different values apart, so a
// row compares the exact value and not a rounded one.
std::string text(const char* format, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, v);
  return buffer;
}

using Runner = Outcome (*)(const NodeRow&, bool useDefault);

// Runs each row twice, once with missing hooks as null and once as the default function, and
// expects the same outcome from both. The checks are EXPECTs, so a failing row does not stop the
// rest, and the message names the node, parameters, hooks and form.
void checkRows(const char* node, Runner run, std::span<const NodeRow> rows) {
  for (const NodeRow& row : rows) {
    for (bool useDefault : {false, true}) {
      // The counter is process-wide and is never reset here, so it is compared with its value just
      // before the run. A change would mean that a node took a default function for a registered
      // hook.
      const uint32_t defaultCalls = Device_unregisteredFunctionCalls.load();
      const Outcome out = run(row, useDefault);
      const std::string where = std::string(node) + (row.kind == Q ? " query <" : " set <") + row.params + "> hooks " +
                                row.hooks + (useDefault ? " (defaults)" : " (empty)");
      EXPECT_EQ(out.result, row.result) << where;
      EXPECT_EQ(out.reply, row.reply) << where;
      EXPECT_EQ(out.set, row.set ? row.set : "-") << where;
      EXPECT_EQ(out.wrongArguments, 0) << where;
      EXPECT_EQ(Device_unregisteredFunctionCalls.load(), defaultCalls) << where << ": a default hook was called";
    }
  }
}

// ---- unsigned and signed integers ----

Outcome runUint32(const NodeRow& row, bool d) {
  using T = uint32_t;
  // The current value 7 lies below the minimum 10 on purpose: the plain query has to answer 7,
  // which shows that limits apply to settings and not to what is read back.
  reset<T>(row, 7, 10, 1000);
  Call c(row);
  scpi_node_uint32(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice,
                   pick(row, 'g', getValue<T>, d), pick(row, 'n', getMin<T>, d), pick(row, 'x', getMax<T>, d),
                   pick(row, 's', setValue<T>, d));
  // The argument is formatted here, after the node has returned, because only then does the fake
  // hold what the setter received.
  return finish<T>(c, row, std::to_string(fake<T>.setArg));
}

Outcome runIndexUint32(const NodeRow& row, bool d) {
  using T = uint32_t;
  // Same values as in runUint32, so one table of rows serves both the plain and the indexed node.
  reset<T>(row, 7, 10, 1000);
  Call c(row);
  scpi_node_index_uint32(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice, kIndex,
                         pick(row, 'g', getValueAt<T>, d), pick(row, 'n', getMinAt<T>, d),
                         pick(row, 'x', getMaxAt<T>, d), pick(row, 's', setValueAt<T>, d));
  return finish<T>(c, row, std::to_string(fake<T>.setArg));
}

// Rows that name only "s" have no limits, so the type's own range shows: "-5" becomes 0. With
// limits, "5000" is pulled to 1000 without an error, yet "1E38" is refused and no setter runs. MIN
// without a minimum hook also differs by kind: the query leaves the entry result, the setting
// answers an illegal parameter value.
const NodeRow kUintRows[] = {
    {Q, "", "gnxs", 0, "7", nullptr},
    {Q, "MIN", "gnxs", 0, "10", nullptr},
    {Q, "maximum", "gnxs", 0, "1000", nullptr},
    {Q, " MAX ", "gnxs", 0, "1000", nullptr},
    {Q, "DEF", "gnxs", kEntry, "", nullptr},
    {Q, "MIN", "gxs", kEntry, "", nullptr},
    {Q, "", "nxs", kEntry, "", nullptr},
    {Q, "1,2", "gnxs", SCPI_ERROR_PARAMETER_NOT_ALLOWED, "", nullptr},
    {Q, "", "gnxs", SCPI_ERROR_QUERY, "", nullptr, 1},  // "7" needs 2 bytes
    {Q, "", "gnxs", 0, "7", nullptr, 2},
    {S, "500", "gnxs", 0, "", "500"},
    {S, "5", "gnxs", 0, "", "10"},  // below the minimum: the minimum, no error
    {S, "5000", "gnxs", 0, "", "1000"},
    {S, "MIN", "gnxs", 0, "", "10"},
    {S, "maximum", "gnxs", 0, "", "1000"},
    {S, "MIN", "gxs", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, "", nullptr},
    {S, "DEF", "gnxs", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, "", nullptr},
    {S, "-5", "s", 0, "", "0"},
    {S, "4294967295", "s", 0, "", "4294967295"},
    {S, "2.5", "s", 0, "", "3"},
    {S, "500", "gnxS", SCPI_ERROR_DATA_OUT_OF_RANGE, "", "500"},  // the setter's result
    {S, "", "gnxs", SCPI_ERROR_MISSING_PARAMETER, "", nullptr},
    {S, "1,2", "gnxs", SCPI_ERROR_PARAMETER_NOT_ALLOWED, "", nullptr},
    {S, "1 kHz", "gnxs", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, "", nullptr},
    {S, "1E38", "gnxs", SCPI_ERROR_DATA_OUT_OF_RANGE, "", nullptr},
    {S, "500", "gnx", kEntry, "", nullptr},
    {SCPI_KIND_SUBNODE, "500", "gnxs", kEntry, "", nullptr},
    {SCPI_KIND_OPTIONAL_SUBNODE, "", "gnxs", kEntry, "", nullptr},
    {SCPI_KIND_NONE, "", "gnxs", kEntry, "", nullptr},
};

TEST(ScpiNode, Uint32) { checkRows("uint32", runUint32, kUintRows); }
TEST(ScpiNode, IndexUint32) { checkRows("index uint32", runIndexUint32, kUintRows); }

Outcome runInt32(const NodeRow& row, bool d) {
  using T = int32_t;
  // The limits lie on both sides of zero, so clamping is tested for negative values too.
  reset<T>(row, -7, -100, 100);
  Call c(row);
  scpi_node_int32(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice,
                  pick(row, 'g', getValue<T>, d), pick(row, 'n', getMin<T>, d), pick(row, 'x', getMax<T>, d),
                  pick(row, 's', setValue<T>, d));
  return finish<T>(c, row, std::to_string(fake<T>.setArg));
}

// Uses the same values and hooks as runInt32 and differs only in the node called, so the different
// results for settings come from the node itself.
Outcome runInt(const NodeRow& row, bool d) {
  using T = int32_t;
  reset<T>(row, -7, -100, 100);
  Call c(row);
  scpi_node_int(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice,
                pick(row, 'g', getValue<T>, d), pick(row, 'n', getMin<T>, d), pick(row, 'x', getMax<T>, d),
                pick(row, 's', setValue<T>, d));
  return finish<T>(c, row, std::to_string(fake<T>.setArg));
}

// Halves round away from zero, so "-2.5" becomes -3. Where no limits are registered, numbers
// beyond the type stop at its ends: 2147483647.5 gives 2147483647 and -2147483649 gives
// -2147483648.
TEST(ScpiNode, Int32) {
  const NodeRow rows[] = {
      {Q, "", "gnxs", 0, "-7", nullptr},
      {Q, "MIN", "gnxs", 0, "-100", nullptr},
      {S, "-2.5", "s", 0, "", "-3"},
      {S, "-1000", "gnxs", 0, "", "-100"},
      {S, "1000", "gnxs", 0, "", "100"},
      {S, "2147483647.5", "s", 0, "", "2147483647"},
      {S, "-2147483649", "s", 0, "", "-2147483648"},
      {S, "MAX", "gns", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, "", nullptr},
  };
  checkRows("int32", runInt32, rows);
}

// A setting leaves the entry result and calls no setter, although a working one is registered.
TEST(ScpiNode, IntAnswersQueriesOnly) {
  const NodeRow rows[] = {
      {Q, "", "gnxs", 0, "-7", nullptr},
      {Q, "MAX", "gnxs", 0, "100", nullptr},
      {Q, "", "s", kEntry, "", nullptr},
      {S, "5", "gnxs", kEntry, "", nullptr},
  };
  checkRows("int", runInt, rows);
}

// ---- doubles ----

Outcome runDouble(const NodeRow& row, bool d) {
  using T = double;
  // The value and both limits are exactly representable in binary, so the printed expectations
  // carry no rounding noise.
  reset<T>(row, 1.5, -10.0, 10.0);
  Call c(row);
  scpi_node_double(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice,
                   pick(row, 'g', getValue<T>, d), pick(row, 'n', getMin<T>, d), pick(row, 'x', getMax<T>, d),
                   pick(row, 's', setValue<T>, d));
  return finish<T>(c, row, text("%.17g", fake<T>.setArg));
}

Outcome runIndexDouble(const NodeRow& row, bool d) {
  using T = double;
  reset<T>(row, 1.5, -10.0, 10.0);
  Call c(row);
  scpi_node_index_double(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice, kIndex,
                         pick(row, 'g', getValueAt<T>, d), pick(row, 'n', getMinAt<T>, d),
                         pick(row, 'x', getMaxAt<T>, d), pick(row, 's', setValueAt<T>, d));
  return finish<T>(c, row, text("%.17g", fake<T>.setArg));
}

// Replies have nine decimals. "1.500000000" is 11 characters and needs a twelfth byte for the
// terminator, which is why room 11 fails. A unit is refused even when it is a known one such as
// Hz, since this node takes bare numbers.
const NodeRow kDoubleRows[] = {
    {Q, "", "gnxs", 0, "1.500000000", nullptr},
    {Q, "MIN", "gnxs", 0, "-10.000000000", nullptr},
    {Q, "MAX", "gnxs", 0, "10.000000000", nullptr},
    {Q, "", "gnxs", SCPI_ERROR_QUERY, "", nullptr, 11},
    {S, "2.25", "gnxs", 0, "", "2.25"},
    {S, "-20", "gnxs", 0, "", "-10"},
    {S, "1e3", "gnxs", 0, "", "10"},
    {S, "-20", "s", 0, "", "-20"},  // no limits: negative values pass unchanged
    {S, "-9.9E37", "s", 0, "", "-9.8999999999999993e+37"},
    {S, "MAX", "gnxs", 0, "", "10"},
    {S, "1 Hz", "gnxs", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, "", nullptr},
    {S, "1", "gnx", kEntry, "", nullptr},
};

TEST(ScpiNode, Double) { checkRows("double", runDouble, kDoubleRows); }
TEST(ScpiNode, IndexDouble) { checkRows("index double", runIndexDouble, kDoubleRows); }

Outcome runDblunit(const NodeRow& row, bool d) {
  using T = double;
  // The limits are 1e-6 and 2 in seconds, the base unit of unitTime, and clamping happens after
  // the suffix has been applied: "1 ns" is 1e-9 and is raised to 1e-6.
  reset<T>(row, 1.5e-3, 1e-6, 2.0);
  Call c(row);
  scpi_node_dblunit(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice, &unitTime,
                    pick(row, 'g', getValue<T>, d), pick(row, 'n', getMin<T>, d), pick(row, 'x', getMax<T>, d),
                    pick(row, 's', setValue<T>, d));
  return finish<T>(c, row, text("%.17g", fake<T>.setArg));
}

// A suffix of the wrong quantity answers an invalid suffix here, whereas the plain double node
// answers an illegal parameter value for the same kind of text. The reply uses exponent form
// instead of fixed decimals.
TEST(ScpiNode, DoubleWithUnit) {
  const NodeRow rows[] = {
      {Q, "", "gnxs", 0, "1.500000E-03", nullptr},
      {Q, "MIN", "gnxs", 0, "1.000000E-06", nullptr},
      {S, "5 ms", "gnxs", 0, "", "0.0050000000000000001"},
      {S, "1 ns", "gnxs", 0, "", "9.9999999999999995e-07"},  // raised to the minimum
      {S, "5", "gnxs", 0, "", "2"},
      {S, "5 Hz", "gnxs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
  };
  checkRows("dblunit", runDblunit, rows);
}

// ---- values behind addresses ----

Outcome runAngle(const NodeRow& row, bool d) {
  using T = double;
  // Values are in radians. The limits of -1 and 1 are kept tight so that ordinary inputs such as
  // "2" and "180 deg" lie beyond them and show that they pass unchanged.
  reset<T>(row, 0.5, -1.0, 1.0);
  Call c(row);
  scpi_node_angle(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice,
                  pick(row, 'g', getPtr<T>, d), pick(row, 'n', getMinPtr<T>, d), pick(row, 'x', getMaxPtr<T>, d),
                  pick(row, 's', setPtr<T>, d));
  return finish<T>(c, row, text("%.17g", fake<T>.setArg));
}

// MIN and MAX are replaced by the limits' values, but the limits do not bound a number. A getter
// that answers a null address gives a query error here, unlike the time and power nodes, which
// answer a zero.
TEST(ScpiNode, Angle) {
  const NodeRow rows[] = {
      {Q, "", "gnxs", 0, "0.500000000", nullptr},
      {Q, "MIN", "gnxs", 0, "-1.000000000", nullptr},
      {Q, "", "Gnxs", SCPI_ERROR_QUERY, "", nullptr},
      {S, "180 deg", "gnxs", 0, "", "3.1415926535897931"},  // never clamped
      {S, "2", "gnxs", 0, "", "2"},
      {S, "MIN", "gnxs", 0, "", "-1"},
      {S, "MAX", "gnxs", 0, "", "1"},
      // Without its limit the word reaches the converter, which takes it for
      // an unknown unit.
      {S, "MIN", "gNxs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
      {S, "MIN", "gxs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
      {S, "1 grad", "gnxs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
  };
  checkRows("angle", runAngle, rows);
}

Outcome runTime(const NodeRow& row, bool d) {
  using T = tq_time;
  // The maximum is 1 second, so the row setting 100 proves that this node hands on numbers beyond
  // its limits.
  reset<T>(row, 1e-3, 1e-6, 1.0);
  Call c(row);
  scpi_node_time(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice,
                 pick(row, 'g', getPtr<T>, d), pick(row, 'n', getMinPtr<T>, d), pick(row, 'x', getMaxPtr<T>, d),
                 pick(row, 's', setPtr<T>, d));
  return finish<T>(c, row, text("%.17g", fake<T>.setArg));
}

// A null address from the getter still succeeds with the fixed text "0.0", while a real value is
// printed in exponent form. A maintainer who unifies the address-based nodes has to keep this
// difference.
TEST(ScpiNode, Time) {
  const NodeRow rows[] = {
      {Q, "", "gnxs", 0, "1.000000E-03", nullptr},
      {Q, "MAX", "gnxs", 0, "1.000000E+00", nullptr},
      {Q, "", "Gnxs", 0, "0.0", nullptr},
      {S, "5 ms", "gnxs", 0, "", "0.0050000000000000001"},
      {S, "100", "gnxs", 0, "", "100"},  // never clamped
      {S, "MIN", "gnxs", 0, "", "9.9999999999999995e-07"},
      {S, "1 Hz", "gnxs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
  };
  checkRows("time", runTime, rows);
}

Outcome runPow(const NodeRow& row, bool d) {
  using T = tq_pow;
  // The values are in dBm and held as float, hence the six decimals in the comparison instead of
  // the 17 digits used for doubles.
  reset<T>(row, -3.5f, -20.0f, 20.0f);
  Call c(row);
  scpi_node_pow(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice, row.flags,
                pick(row, 'g', getPtr<T>, d), pick(row, 'n', getMinPtr<T>, d), pick(row, 'x', getMaxPtr<T>, d),
                pick(row, 's', setPtr<T>, d));
  return finish<T>(c, row, text("%.6f", fake<T>.setArg));
}

// The selected power unit is global state, so it is cleared before and after each test here; a
// unit chosen in one test would otherwise change how the next one reads a bare number.
class ScpiNodePower : public ::testing::Test {
 protected:
  void SetUp() override { unitPower.current.store(nullptr); }
  void TearDown() override { unitPower.current.store(nullptr); }
};

// With no unit selected, bare numbers are dBm. "1 V" is converted across 50 ohms: 1 V squared over
// 50 is 20 mW, and 10 * log10(20) is 13.0103 dBm. "0 W" has no finite value in dBm and is refused
// before the setter. Unlike angle and time, this node clamps.
TEST_F(ScpiNodePower, InDbm) {
  const NodeRow rows[] = {
      {Q, "", "gnxs", 0, "-3.500000", nullptr},
      {Q, "MIN", "gnxs", 0, "-20.000000", nullptr},
      {Q, "", "Gnxs", 0, "0", nullptr},
      {S, "5", "gnxs", 0, "", "5.000000"},
      {S, "30", "gnxs", 0, "", "20.000000"},
      {S, "-30 dBm", "gnxs", 0, "", "-20.000000"},
      {S, "-100", "s", 0, "", "-100.000000"},  // a missing limit is no bound
      {S, "-100", "gNXs", 0, "", "-100.000000"},
      {S, "1 V", "gnxs", 0, "", "13.010300"},
      {S, "0 W", "gnxs", SCPI_ERROR_DATA_OUT_OF_RANGE, "", nullptr},
      {S, "MAX", "gnxs", 0, "", "20.000000"},
      {S, "MAX", "gnXs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
  };
  checkRows("pow", runPow, rows);
}

TEST_F(ScpiNodePower, FrontPanelValuesWithoutSuffixAreDbm) {
  std::string volt = "V";
  // The unit name is passed from a std::string because the function takes a writable character
  // pointer.
  ASSERT_EQ(scpi_unit_setPowerUnit(volt.data()), 0);
  // The flag affects only numbers without a suffix: a bare "1" is 1 dBm with it and 1 V without
  // it, while "1 V" stays a voltage either way. Replies follow the selected unit: 20 dBm is 0.1 W,
  // and the square root of 0.1 * 50 is 2.236068 V.
  const NodeRow rows[] = {
      {S, "1", "gnxs", 0, "", "13.010300", 64, 0},  // other links: in volts
      {S, "1", "gnxs", 0, "", "1.000000", 64, SCPI_POW_FLAG_DBM},
      {S, "1 V", "gnxs", 0, "", "13.010300", 64, SCPI_POW_FLAG_DBM},
      {Q, "MAX", "gnxs", 0, "2.236068", nullptr},  // 20 dBm in volts
  };
  checkRows("pow", runPow, rows);
}

Outcome runFreq(const NodeRow& row, bool d) {
  using T = tq_freq;
  // The second member is a binary fraction counted in steps of 2^-64, so 1ULL << 62 is a quarter
  // and the current value reads as 1000000000.25.
  reset<T>(row, tq_freq{1000000000, 1ULL << 62}, tq_freq{1000000, 0}, tq_freq{3000000000, 0});
  Call c(row);
  scpi_node_freq(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice,
                 pick(row, 'g', getPtr<T>, d), pick(row, 'n', getMinPtr<T>, d), pick(row, 'x', getMaxPtr<T>, d),
                 pick(row, 's', setPtr<T>, d));
  char set[64] = "";
  // The setter's argument is made readable with the SCPI converter itself, so the set column has
  // the same twenty decimals as a reply.
  scpi_tq_freq2str(&fake<T>.setArg, set, sizeof set, nullptr);
  return finish<T>(c, row, set);
}

// The reply for 1 GHz is 10 digits, a point and 20 decimals, 31 characters in all, so room 31
// fails and room 32 is just enough. Numbers are clamped after their suffix is applied: "500 kHz"
// is raised to 1000000 and "3.5GHZ" is lowered to 3000000000. A limit hook that is missing or
// answers null sets no bound, but then its word is no longer understood either.
TEST(ScpiNode, Frequency) {
  const NodeRow rows[] = {
      {Q, "", "gnxs", 0, "1000000000.25000000000000000000", nullptr},
      {Q, "", "gnxs", SCPI_ERROR_QUERY, "", nullptr, 31},
      {Q, "", "gnxs", 0, "1000000000.25000000000000000000", nullptr, 32},
      {Q, "MIN", "gnxs", 0, "1000000.00000000000000000000", nullptr},
      {Q, "DEF", "gnxs", kEntry, "", nullptr},
      {Q, "1,2", "gnxs", SCPI_ERROR_PARAMETER_NOT_ALLOWED, "", nullptr},
      {Q, "", "Gnxs", SCPI_ERROR_QUERY, "", nullptr},  // a null address never crashes
      {Q, "MIN", "gNxs", SCPI_ERROR_QUERY, "", nullptr},
      {S, "1.5 GHz", "gnxs", 0, "", "1500000000.00000000000000000000"},
      {S, "2000000.25", "gnxs", 0, "", "2000000.25000000000000000000"},
      {S, "500 kHz", "gnxs", 0, "", "1000000.00000000000000000000"},
      {S, "3.5GHZ", "gnxs", 0, "", "3000000000.00000000000000000000"},
      {S, "-0.5", "s", 0, "", "-0.50000000000000000000"},
      {S, "5", "gNXs", 0, "", "5.00000000000000000000"},
      {S, "MIN", "gnxs", 0, "", "1000000.00000000000000000000"},
      {S, "MAX", "gnxs", 0, "", "3000000000.00000000000000000000"},
      {S, "MIN", "gNxs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
      {S, "MIN", "gxs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
      {S, "1.5 THz", "gnxs", SCPI_ERROR_INVALID_SUFFIX, "", nullptr},
      {S, "1 GHz", "gnx", kEntry, "", nullptr},
      {S, "1 GHz", "gnxS", SCPI_ERROR_DATA_OUT_OF_RANGE, "", "1000000000.00000000000000000000"},
  };
  checkRows("freq", runFreq, rows);
}

// ---- on/off ----

Outcome runBool(const NodeRow& row, bool d) {
  // Two fakes are needed: fake<int> adds up the enable and disable calls, and fake<Switch>
  // collects wrong arguments, because the boolean hooks check their device under that tag type.
  fake<int> = Fake<int>{};
  fake<Switch> = Fake<Switch>{};
  Call c(row);
  scpi_node_bool(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice,
                 pick(row, 'q', boolState, d), pick(row, 'e', boolEnable, d), pick(row, 'd', boolDisable, d));
  Outcome out = finish<int>(c, row, "");
  // finish looked at fake<int>, whose setCalled and wrongArguments the boolean hooks never touch,
  // so both fields of the outcome are filled in again here.
  out.wrongArguments = fake<Switch>.wrongArguments;
  // A sum other than 0, 1 or 100 becomes "?", which no row expects, so a double call or a call of
  // both hooks fails the row.
  out.set = fake<int>.value == 1 ? "enable" : fake<int>.value == 100 ? "disable" : fake<int>.value == 0 ? "-" : "?";
  return out;
}

Outcome runIndexBool(const NodeRow& row, bool d) {
  // Both fakes are cleared for the same reason as in runBool: the sum and the error count would
  // otherwise carry over from the row before.
  fake<int> = Fake<int>{};
  fake<Switch> = Fake<Switch>{};
  Call c(row);
  scpi_node_index_bool(&c.result, row.kind, c.params.data(), c.answer, row.room, &c.length, kDevice, kIndex,
                       pick(row, 'q', boolStateAt, d), pick(row, 'e', boolEnableAt, d),
                       pick(row, 'd', boolDisableAt, d));
  Outcome out = finish<int>(c, row, "");
  out.wrongArguments = fake<Switch>.wrongArguments;
  out.set = fake<int>.value == 1 ? "enable" : fake<int>.value == 100 ? "disable" : fake<int>.value == 0 ? "-" : "?";
  return out;
}

// Numbers are judged after rounding: "0.4" becomes 0 and disables, while "2" enables like any
// nonzero value here. A setting needs no state hook, but it does need both switches, so "ON" with
// only enable registered calls nothing.
const NodeRow kBoolRows[] = {
    {Q, "", "qed", 0, "2", nullptr},  // the state hook's value as it is
    {Q, "1", "qed", SCPI_ERROR_PARAMETER_NOT_ALLOWED, "", nullptr},
    {Q, "", "ed", kEntry, "", nullptr},
    {Q, "", "qed", SCPI_ERROR_QUERY, "", nullptr, 1},
    {S, "ON", "qed", 0, "", "enable"},
    {S, "off", "qed", 0, "", "disable"},
    {S, "1", "qed", 0, "", "enable"},
    {S, "0", "qed", 0, "", "disable"},
    {S, "2", "qed", 0, "", "enable"},
    {S, "0.4", "qed", 0, "", "disable"},
    {S, "ON", "ed", 0, "", "enable"},
    {S, "abc", "qed", SCPI_ERROR_ILLEGAL_PARAMETER_VALUE, "", nullptr},
    {S, "", "qed", SCPI_ERROR_MISSING_PARAMETER, "", nullptr},
    {S, "ON,OFF", "qed", SCPI_ERROR_PARAMETER_NOT_ALLOWED, "", nullptr},
    {S, "ON", "qe", kEntry, "", nullptr},  // both enable and disable are needed
    {S, "OFF", "qd", kEntry, "", nullptr},
    {SCPI_KIND_SUBNODE, "ON", "qed", kEntry, "", nullptr},
};

TEST(ScpiNode, Bool) { checkRows("bool", runBool, kBoolRows); }
TEST(ScpiNode, IndexBool) { checkRows("index bool", runIndexBool, kBoolRows); }

// Slots of the hook table that nothing registers hold their defaults: every
// node leaves -113 and calls none of them.
TEST(ScpiNode, UnregisteredHookTableSlotsLeaveUndefinedHeader) {
  // The comparison at the end relies on the slots named below being unregistered; a test that
  // fills one of them has to put the default back.
  const uint32_t defaultCalls = Device_unregisteredFunctionCalls.load();
  for (int32_t kind : {Q, S}) {
    // Both texts are valid for their kind, so the missing hook is the only thing that can keep a
    // node from acting.
    const char* params = kind == Q ? "" : "1";
    char answer[64] = "";
    int32_t length = 0;
    // Makes a fresh writable copy of the text and a fresh entry result for each node. The length
    // is shared by all the runs and must remain 0, so a node that reports a reply is caught at
    // once.
    auto run = [&](auto node) {
      std::string text = params;
      int32_t result = kEntry;
      node(&result, text.data());
      EXPECT_EQ(result, kEntry) << (kind == Q ? "query" : "set");
      EXPECT_EQ(length, 0);
    };
    run([&](int32_t* r, char* t) {
      scpi_node_double(r, kind, t, answer, sizeof answer, &length, kDevice, Device_getVorAm0, Device_getVorAm0Min,
                       Device_getVorAm0Max, Device_setVorAm0);
    });
    run([&](int32_t* r, char* t) {
      scpi_node_bool(r, kind, t, answer, sizeof answer, &length, kDevice, Device_isVorModulationEnabled,
                     Device_enableVorModulation, Device_disableVorModulation);
    });
    run([&](int32_t* r, char* t) {
      // Null limits are mixed with default getter and setter slots here, so the two forms of
      // "none" are also seen together in one call.
      scpi_node_angle(r, kind, t, answer, sizeof answer, &length, kDevice, Device_getVorBearing, nullptr, nullptr,
                      Device_setVorBearing);
    });
    run([&](int32_t* r, char* t) {
      scpi_node_time(r, kind, t, answer, sizeof answer, &length, kDevice, Device_getTriggerDelay, nullptr, nullptr,
                     Device_setTriggerDelay);
    });
    run([&](int32_t* r, char* t) {
      scpi_node_freq(r, kind, t, answer, sizeof answer, &length, kDevice, Device_getSourceCouplingOffsetFrequency,
                     nullptr, nullptr, Device_setSourceCouplingOffsetFrequency);
    });
  }
  EXPECT_EQ(Device_unregisteredFunctionCalls.load(), defaultCalls);
}

// While the command buffer is full every parameter split answers -350.
TEST(ScpiNode, FullCommandBufferFailsBeforeAnySetter) {
  // This switch is global. checkRows uses only non-fatal checks, so the reset at the end is
  // reached even when a row fails; leaving it on would make the parameter split fail in the tests
  // that follow.
  scpi_analyse_setCbufFull(1);
  // The same query and setting succeed in an ordinary state (compare kUintRows), so the overflow
  // error can only come from the full buffer.
  const NodeRow rows[] = {
      {Q, "", "gnxs", SCPI_ERROR_QUEUE_OVERFLOW, "", nullptr},
      {S, "5", "gnxs", SCPI_ERROR_QUEUE_OVERFLOW, "", nullptr},
  };
  checkRows("uint32", runUint32, rows);
  scpi_analyse_setCbufFull(0);
}

}  // namespace
