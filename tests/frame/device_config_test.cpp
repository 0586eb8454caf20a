/*
 * Checks how a unit's identity is read, decoded, changed and stored. The predicates on the serial
 * number are compared with a table of character rules, which expected() evaluates independently of
 * the code under test. The file tests build a Unit, which writes the identity files below a
 * temporary root and then calls device_config_init, so memory starts out from what is on disk.
 * That identity is shared by the whole process, so tests that depend on it must set it first.
 * Write failures are provoked by removing the write_tq command, after which the old values have to
 * stand.
 */
#include "frame/device_config.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "frame/device_config_options.h"
#include "frame/device_config_storage.h"
#include "platform/tqpath.h"
#include "tests/support/test_support.h"
#include "tests/support/variants.h"

namespace {

using dfwtest::TempRoot;

// ---------------------------------------------------------------------------
// Hardware-variant predicates, against rules written down as data.

enum class Cmp { In, NotIn, Above };

// One condition on one character. Positions count from 0 and include the dashes: in
// "220-223300210-0001" position 4 is the first character after the first dash.
struct Cond {
  size_t pos;
  Cmp cmp;
  const char* chars;  // In / NotIn: the characters; Above: the bound
};

// The conditions of a rule are joined by "and".
struct Rule {
  const char* name;
  int (*fn)();
  // Unused entries are zeroed, so their chars pointer is null. nconds must match the number filled
  // in, or holds() would pass that null to strchr.
  std::array<Cond, 2> conds;
  int nconds;  // 0: never true
};

// Expands to two initialisers, the name as text for messages and the function itself, so the two
// cannot drift apart.
#define P(f) #f, device_config_##f

// Several predicates deliberately share a condition: position 1 holding '1' satisfies isTQPN3000,
// isTQPN26G and isTQPN3000Family alike. Others include one another, as '4' at position 10 makes
// both usesTQPN_RS450 and usesTQPN_RS450_OCXO true. A new predicate is tested only once it has a
// row here.
const Rule kRules[] = {
    {P(usesHC), {{{4, Cmp::In, "2"}}}, 1},
    {P(usesFP), {{{4, Cmp::In, "3"}}}, 1},
    {P(usesPE1), {{{10, Cmp::In, "1"}}}, 1},
    {P(usesPE2), {{{10, Cmp::In, "2"}}}, 1},
    {P(usesPE3), {{{10, Cmp::In, "3"}}}, 1},
    {P(usesPE4), {{{10, Cmp::In, "4"}}}, 1},
    {P(usesPE5), {{{10, Cmp::In, "5"}}}, 1},
    {P(hasInternalRef), {{{0, Cmp::In, "25"}, {10, Cmp::NotIn, "0"}}}, 2},
    {P(usesBattery), {{{9, Cmp::NotIn, "0"}}}, 1},
    {P(usesIlsVorModulation), {{{12, Cmp::In, "1"}}}, 1},
    {P(uses_2040_DDS_1C), {{{6, Cmp::In, "2"}}}, 1},
    {P(uses_2040_DDS_1D), {{{6, Cmp::In, "3"}}}, 1},
    {P(uses_2040_OUT_1E), {{{7, Cmp::In, "3"}}}, 1},
    {P(uses_2040_OUT_1F), {{{7, Cmp::In, "4"}}}, 1},
    {P(uses_18G_OUT_TO1A), {{{8, Cmp::In, "1"}}}, 1},
    {P(uses_18G_OUT_1B), {{{8, Cmp::In, "2"}}}, 1},
    {P(uses_18G_OUT_1C), {{{8, Cmp::In, "3"}}}, 1},
    {P(uses_18G_OUT_1D), {{{8, Cmp::In, "4"}}}, 1},
    {P(uses_18G_OUT_1E_HP), {{{8, Cmp::In, "5"}}}, 1},
    {P(uses_18G_OUT_2A), {{{8, Cmp::In, "67"}}}, 1},
    {P(uses_18G_OUT_2A_HP), {{{8, Cmp::In, "7"}}}, 1},
    {P(uses_18G_DDS_1E), {{{6, Cmp::In, "5"}}}, 1},
    {P(uses_18G_DDS_1F), {{{6, Cmp::In, "6"}}}, 1},
    {P(uses_18G_DDS_1G), {{{6, Cmp::In, "7"}}}, 1},
    {P(uses_TQSY310_DDS_1A), {{{6, Cmp::In, "8"}}}, 1},
    {P(uses_18G_DDS_refDiv2), {{{6, Cmp::In, "4"}}}, 1},
    {P(usesTQPN_2040DDS), {{{10, Cmp::In, "2"}}}, 1},
    {P(usesTQPN_RS450), {{{10, Cmp::In, "346"}}}, 1},
    {P(usesTQPN_RS7G), {{{10, Cmp::In, "5"}}}, 1},
    {P(usesTQRS_DDS), {}, 0},
    {P(usesTQPN_RS), {{{0, Cmp::In, "25"}, {10, Cmp::In, "7"}}}, 2},
    {P(usesTQPN_RS450_OCXO), {{{10, Cmp::In, "4"}}}, 1},
    {P(usesTQPN_RS450_15V), {{{10, Cmp::In, "6"}}}, 1},
    {P(usesGPIB), {{{11, Cmp::Above, "0"}}}, 1},
    {P(isTqsg1020), {{{1, Cmp::In, "5"}}}, 1},
    {P(isTqsg3030), {{{1, Cmp::In, "6"}}}, 1},
    {P(isTqsg9G), {{{1, Cmp::In, "7"}}}, 1},
    {P(usesModulations), {{{12, Cmp::NotIn, "2"}}}, 1},
    {P(isTQSY310), {{{0, Cmp::In, "36"}, {1, Cmp::In, "2"}}}, 2},
    {P(uses_TQEX5000_1CorNewer), {{{6, Cmp::Above, "1"}}}, 1},
    {P(isTQPN3040), {{{1, Cmp::In, "4"}}}, 1},
    {P(isTQPN3000), {{{1, Cmp::In, "1"}}}, 1},
    {P(isTQPN26G), {{{1, Cmp::In, "1"}}}, 1},
    {P(isTQPN18G), {{{1, Cmp::In, "2"}}}, 1},
    {P(isTQPN3000Family), {{{1, Cmp::In, "1"}}}, 1},
    {P(isTQPN18GFamily), {{{1, Cmp::In, "24"}}}, 1},
    {P(usesTQPN18G_ALG_1B), {{{6, Cmp::In, "1"}}}, 1},
    {P(usesTQPN18G_ALG_TO1B), {{{6, Cmp::In, "1"}}}, 1},
    {P(usesTQPN18G_ALG_1C), {{{6, Cmp::In, "2"}}}, 1},
    {P(usesTQPN18G_ALG_2A), {{{6, Cmp::In, "3"}}}, 1},
    {P(usesTQPN3000_ALG_1CorOlder), {{{6, Cmp::In, "1"}}}, 1},
    {P(usesTQPN3000_ALG_1D), {{{6, Cmp::In, "2"}}}, 1},
    {P(usesTQPN3000_ALG_1E), {{{6, Cmp::In, "3"}}}, 1},
    {P(usesTQPN3000_ALG_1ForNewer), {{{6, Cmp::In, "4"}}}, 1},
    {P(uses_16BitAlcDac), {{{12, Cmp::In, "3"}}}, 1},
    {P(isDualSource), {{{12, Cmp::In, "4"}}}, 1},
    {P(usesTqpnDutSupply), {{{7, Cmp::Above, "1"}}}, 1},
    {P(isTqpnDutSupply_5V_0A15), {{{7, Cmp::In, "2"}}}, 1},
    {P(isTqpnDutSupply_12V_1A), {{{7, Cmp::In, "3"}}}, 1},
    {P(usesTqcont_1E), {{{5, Cmp::In, "2"}}}, 1},
    {P(usesTQPN_ADFPGA_1C_FVST), {{{9, Cmp::In, "3"}}}, 1},
};
#undef P

// c[k] of a serial number, '0' beyond its end.
unsigned char charAt(const std::string& sn, size_t k) {
  // Because missing characters count as '0', negative conditions can hold for a short number: the
  // empty one satisfies "position 12 is not 2", so usesModulations answers 1.
  return k < sn.size() ? static_cast<unsigned char>(sn[k]) : '0';
}

// strchr also finds the terminator of the set, so a zero byte would count as a member. The numbers
// used here contain none, and charAt gives '0' past the end.
bool holds(const Cond& c, unsigned char ch) {
  switch (c.cmp) {
    case Cmp::In:
      return std::strchr(c.chars, ch) != nullptr;
    case Cmp::NotIn:
      return std::strchr(c.chars, ch) == nullptr;
    case Cmp::Above:
      // Compared as unsigned: byte 0xB0 lies above '0' (0x30), but as a signed char it would be
      // -80 and lie below.
      return ch > static_cast<unsigned char>(c.chars[0]);
  }
  return false;
}

int expected(const Rule& r, const std::string& sn) {
  // Without this line a rule with no conditions would fall through the loop and count as
  // fulfilled.
  if (r.nconds == 0) return 0;
  for (int i = 0; i < r.nconds; ++i)
    if (!holds(r.conds[i], charAt(sn, r.conds[i].pos))) return 0;
  return 1;
}

// The default serial number changed so that every condition of the rule holds.
std::string satisfying(const Rule& r) {
  // The default number is the base because it is long enough for the positions in the table, the
  // highest of which is 12; the characters are replaced in place.
  std::string sn = DEVICE_CONFIG_DEFAULT_SN;
  for (int i = 0; i < r.nconds; ++i) {
    const Cond& c = r.conds[i];
    // For a set any member will do, so the first is taken: "25" gives '2'.
    char ch = c.chars[0];
    // The bound itself does not satisfy the condition, the next character does: above '0' gives
    // '1'.
    if (c.cmp == Cmp::Above) ch = static_cast<char>(ch + 1);
    // Counts up from '0' to the first character outside the set, so "0" gives '1' and "2" gives
    // '0'.
    if (c.cmp == Cmp::NotIn)
      for (ch = '0'; std::strchr(c.chars, ch); ++ch) {
      }
    sn[c.pos] = ch;
  }
  return sn;
}

// Printable bytes plus a few above 0x7F, where a signed comparison would differ.
std::vector<unsigned char> sweepBytes() {
  std::vector<unsigned char> bytes;
  // Starts at the space because a zero byte would end the number early when it is passed as a C
  // string.
  for (int b = 0x20; b <= 0x7E; ++b) bytes.push_back(static_cast<unsigned char>(b));
  for (int b : {0x80, 0xB0, 0xC3, 0xFF}) bytes.push_back(static_cast<unsigned char>(b));
  return bytes;
}

TEST(DeviceConfigPredicates, EveryPositionAndCharacterFollowsItsRule) {
  const std::vector<unsigned char> bytes = sweepBytes();
  for (const Rule& r : kRules) {
    int mismatches = 0;
    // Two starting points are needed for rules with two conditions. hasInternalRef wants '2' or
    // '5' at position 0 and no '0' at position 10, and changing a single character of the default
    // never fulfils both. From the fulfilled number, each condition can be broken on its own.
    // Sweeping the other positions shows whether a predicate looks at a character outside its
    // rule.
    for (const std::string& base : {std::string(DEVICE_CONFIG_DEFAULT_SN), satisfying(r)}) {
      for (size_t pos = 0; pos < base.size(); ++pos) {
        for (unsigned char b : bytes) {
          std::string sn = base;
          sn[pos] = static_cast<char>(b);
          device_config_testSetSN(sn.c_str());
          int want = expected(r, sn);
          int got = r.fn();
          // Mismatches are reported up to three times per rule, since one wrong character set
          // could otherwise fail at dozens of bytes and bury the other rules.
          if (got != want && ++mismatches <= 3)
            ADD_FAILURE() << r.name << " on \"" << sn << "\" (position " << pos << ", byte 0x" << std::hex
                          << int(b) << std::dec << "): got " << got << ", want " << want;
        }
      }
    }
    // Demands a real 1 at least once, which a rule without conditions can never give.
    if (r.nconds > 0) {
      device_config_testSetSN(satisfying(r).c_str());
      EXPECT_EQ(r.fn(), 1) << r.name << " never holds";
    }
  }
}

TEST(DeviceConfigPredicates, ShortSerialNumbersReadTheDefaultBeyondTheirEnd) {
  // The lengths end between the positions the rules use. "220-223300" stops after position 9, so
  // position 10 reads as '0' and hasInternalRef must be 0 although the '2' at position 0 fits. The
  // longest, with 13 characters, just covers position 12.
  for (const char* sn : {"", "2", "22", "220-2", "220-223300", "220-223300210"}) {
    // Fill both slots with a longer number first, so that a read past the end
    // would find its characters.
    device_config_testSetSN("999-999999999-9999-9999999999999");
    device_config_testSetSN("999-999999999-9999-9999999999999");
    device_config_testSetSN(sn);
    for (const Rule& r : kRules) EXPECT_EQ(r.fn(), expected(r, sn)) << r.name << " on \"" << sn << "\"";
  }
}

// Rows are filled by position, so the order of these fields, the column heading and the values
// must be changed together.
struct VariantRow {
  const char* name;
  int hc, gpib, battery, family3000, family18G, dds, rs450, rs7g, internalRef, alg2A, tqcont1E, supply12V;
};

TEST(DeviceConfigPredicates, VariantsOfTheTestsDecodeAsDescribed) {
  const VariantRow rows[] = {
      // name        hc gpib bat 3000 18G dds 450 7g iref 2A 1E 12V
      {"default",     0, 0,   0,  0,   0,  0,  0,  0, 0,   0, 0, 0},
      {"simulation",  1, 1,   0,  0,   1,  1,  0,  0, 1,   1, 1, 1},
      {"tqpn3000",    1, 1,   0,  1,   0,  1,  0,  0, 1,   1, 1, 1},
      {"rs450-ocxo",  1, 1,   0,  0,   1,  0,  1,  0, 1,   1, 1, 1},
      {"rs7g",        1, 1,   0,  0,   1,  0,  0,  1, 1,   1, 1, 1},
      {"hc-no-gpib",  1, 0,   0,  0,   1,  1,  0,  0, 1,   1, 1, 1},
      {"battery",     1, 1,   1,  0,   1,  1,  0,  0, 1,   1, 1, 1},
  };
  // Rows and variants are paired by index. Equal sizes keep the loop inside both arrays, and the
  // name check below stops a reordered list from being compared with another variant's answers.
  ASSERT_EQ(std::size(rows), std::size(dfwtest::kVariants));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const VariantRow& w = rows[i];
    const dfwtest::Variant& v = dfwtest::kVariants[i];
    ASSERT_STREQ(v.name, w.name);
    device_config_testSetSN(v.sn);
    EXPECT_EQ(device_config_usesHC(), w.hc) << v.name;
    EXPECT_EQ(device_config_usesGPIB(), w.gpib) << v.name;
    EXPECT_EQ(device_config_usesBattery(), w.battery) << v.name;
    EXPECT_EQ(device_config_isTQPN3000Family(), w.family3000) << v.name;
    EXPECT_EQ(device_config_isTQPN18GFamily(), w.family18G) << v.name;
    EXPECT_EQ(device_config_usesTQPN_2040DDS(), w.dds) << v.name;
    EXPECT_EQ(device_config_usesTQPN_RS450(), w.rs450) << v.name;
    EXPECT_EQ(device_config_usesTQPN_RS7G(), w.rs7g) << v.name;
    EXPECT_EQ(device_config_hasInternalRef(), w.internalRef) << v.name;
    EXPECT_EQ(device_config_usesTQPN18G_ALG_2A(), w.alg2A) << v.name;
    // Shares the column of the line above because both predicates look for '3' at position 6.
    EXPECT_EQ(device_config_usesTQPN3000_ALG_1E(), w.alg2A) << v.name;
    EXPECT_EQ(device_config_usesTqcont_1E(), w.tqcont1E) << v.name;
    EXPECT_EQ(device_config_isTqpnDutSupply_12V_1A(), w.supply12V) << v.name;
    // Has no column because the answer is 1 for all of these variants.
    EXPECT_EQ(device_config_usesModulations(), 1) << v.name;
  }
}

TEST(DeviceConfigOptions, FirmwareVersionAndOptions) {
  EXPECT_STREQ(device_config_getFWVersion(), "0.4.34");
  char buf[8] = "xxxxxxx";
  device_config_getOptionsString(buf, sizeof buf);
  EXPECT_STREQ(buf, "0");
  char one[1] = {'x'};
  // One byte has room for the terminator alone, so the result must be an empty text and nothing
  // may be written behind it.
  device_config_getOptionsString(one, sizeof one);
  EXPECT_EQ(one[0], 0);
}

// ---------------------------------------------------------------------------
// Identity files.

constexpr char kSn[] = "/tolvane/dev/sn";
constexpr char kGpib[] = "/tolvane/dev/gpib";
constexpr char kExt[] = "/tolvane/cust/model_name_ext";

// A fresh data root with the identity files as given (nullptr: no file) and
// the identity read from them.
struct Unit {
  TempRoot root;
  explicit Unit(const char* sn, const char* gpib = nullptr, const char* ext = nullptr) {
    if (sn) root.write(kSn, sn);
    if (gpib) root.write(kGpib, gpib);
    if (ext) root.write(kExt, ext);
    // Must come after the files are written, since it loads the identity from them. A file passed
    // as nullptr is not created, which is how the missing-file cases are made.
    device_config_init();
  }
  // The data file system stays read-only afterwards: the write switch can no
  // longer be turned on.
  void breakWriteSwitch() { root.remove("/bin/write_tq"); }
};

TEST(DeviceConfigSN, ReadFromTheFile) {
  // The limit is 32 characters without the line feed: 40 are cut to 32, while 32 plus a line feed
  // come back whole. Only the first line counts, so an empty first line gives the default number
  // even when text follows. A carriage return is kept as part of the number.
  const std::string s40(40, 'A');
  const std::string s32(32, 'B');
  const std::string s32lf = s32 + "\n";
  struct Row {
    const char* file;  // nullptr: missing
    std::string want;
  } rows[] = {
      {nullptr, "000-000000000-0000"},
      {"", "000-000000000-0000"},
      {"\n", "000-000000000-0000"},
      {"\nABC", "000-000000000-0000"},
      {"ABC", "ABC"},
      {"ABC\n", "ABC"},
      {"ABC\nDEF\n", "ABC"},
      {"220-223300210-0001", "220-223300210-0001"},
      {s40.c_str(), std::string(32, 'A')},
      {s32lf.c_str(), s32},
      {"A B\r", "A B\r"},
  };
  for (const Row& r : rows) {
    Unit u(r.file);
    EXPECT_EQ(std::string(device_config_getSN()), r.want) << (r.file ? r.file : "(missing)");
    // readSN is given no size, so the caller has to provide the longest number plus its
    // terminator.
    char buf[DEVICE_CONFIG_SN_MAX + 1];
    device_config_readSN(buf);
    EXPECT_EQ(std::string(buf), r.want);
  }
}

TEST(DeviceConfigSN, NoFileReadsAsTheDefaultUnit) {
  Unit u(nullptr);
  EXPECT_EQ(device_config_usesHC(), 0);
  EXPECT_EQ(device_config_usesGPIB(), 0);
  EXPECT_EQ(device_config_usesBattery(), 0);
  // This one is true for the default number because its rule is negative: position 12 only has to
  // differ from '2'.
  EXPECT_EQ(device_config_usesModulations(), 1);
}

TEST(DeviceConfigSN, FrontPanelWithoutGpib) {
  // Position 4 is '2' and position 11 is '0', so there is a front panel but no GPIB. The address
  // file exists, yet the request is refused with -113 and the buffer stays as it was: the
  // predicate decides, not the file.
  Unit u("000-200000000-0000", "5\n");
  EXPECT_EQ(device_config_usesHC(), 1);
  EXPECT_EQ(device_config_usesGPIB(), 0);
  char buf[32] = "unchanged";
  EXPECT_EQ(device_config_getGPIBaddr(buf, sizeof buf), -113);
  EXPECT_STREQ(buf, "unchanged");
}

struct SetSnRow {
  // The number the caller claims the unit has; a change is accepted only when it matches the one
  // in force.
  const char* current;
  std::string next;
  int result;
};

// Runs one change on a unit holding "111-111111111-1111": on success the new
// number is in memory and on disk (no line feed) and survives a restart;
// otherwise nothing changes.
void runSetSn(const SetSnRow& r, bool breakSwitch = false) {
  const char* old = "111-111111111-1111";
  Unit u(old);
  if (breakSwitch) u.breakWriteSwitch();
  // Starts at -1 so that both outcomes have to write it, 1 after a change and 0 after a refusal.
  int changed = -1;
  EXPECT_EQ(device_config_setSN(r.current, r.next.c_str(), &changed), r.result) << r.next;
  const std::string want = r.result == 0 ? r.next : old;
  EXPECT_EQ(changed, r.result == 0 ? 1 : 0);
  EXPECT_EQ(std::string(device_config_getSN()), want);
  EXPECT_EQ(u.root.read(kSn), want);
  EXPECT_FALSE(u.root.exists("/tolvane/dev/sn.part"));
  // The write switch must be off again on every way out, refusals included.
  EXPECT_FALSE(tqpath_writable(TQPATH_TQ));
  // Loading again from disk shows that file and memory agree, which a look at memory alone would
  // not.
  device_config_init();
  EXPECT_EQ(std::string(device_config_getSN()), want);
}

// The setter is stricter than the loader: 33 characters are refused here, whereas a longer number
// in the file is cut. A line feed is refused anywhere in the text because reading stops at the
// first one, so "220\n-1" would come back as "220".
TEST(DeviceConfigSN, SetChecksTheCurrentNumberAndWhatCanBeStored) {
  const SetSnRow rows[] = {
      {"111-111111111-1111", "220-223300210-0001", 0},
      {"111-111111111-1111", std::string(32, 'Z'), 0},
      {"111-111111111-1111", "x", 0},
      {"111-111111111-1112", "220-223300210-0001", -113},  // wrong current number
      {"", "220-223300210-0001", -113},
      {"111-111111111-1111", std::string(33, 'Z'), -113},  // refused, not cut
      {"111-111111111-1111", "", -113},
      {"111-111111111-1111", "220\n-1", -113},
      {"111-111111111-1111", "220-1\n", -113},
  };
  for (const SetSnRow& r : rows) runSetSn(r);
}

TEST(DeviceConfigSN, FailedWriteKeepsTheOldNumber) {
  // The current number is right and the new one can be stored, so only the failing write can cause
  // the -113. The GPIB and model-name setters answer -200 in that case.
  runSetSn({"111-111111111-1111", "220-223300210-0001", -113}, /*breakSwitch=*/true);
}

TEST(DeviceConfigSN, SetWithoutFileTakesTheDefaultAsCurrent) {
  Unit u(nullptr);
  // With no file, the default number is the one in force and has to be given as the current one.
  // The third argument may be left out when the caller does not need to know about a change.
  EXPECT_EQ(device_config_setSN("000-000000000-0000", "220-223300210-0001"), 0);
  EXPECT_EQ(u.root.read(kSn), "220-223300210-0001");
  EXPECT_EQ(u.root.commands(), "write_tq\nprotect_tq\n");
  EXPECT_EQ(device_config_usesHC(), 1);
}

TEST(DeviceConfigSN, TextHandedOutStaysValidOverOneChange) {
  Unit u("111-111111111-1111");
  // The pointer is kept across one change on purpose. A caller that needs the text for longer than
  // that has to copy it.
  const char* before = device_config_getSN();
  ASSERT_EQ(device_config_setSN("111-111111111-1111", "222"), 0);
  EXPECT_STREQ(before, "111-111111111-1111");
  EXPECT_STREQ(device_config_getSN(), "222");
}

// ---------------------------------------------------------------------------
// GPIB address.

TEST(DeviceConfigGpib, ReadFromTheFile) {
  // A missing file, an empty one or an empty first line reads as address "0". The text is cut to
  // the buffer, so two bytes leave "1" of "12". The reader passes "abc" on unchecked; the range is
  // enforced when an address is set.
  struct Row {
    const char* file;
    size_t size;
    const char* want;
  } rows[] = {
      {nullptr, 32, "0"}, {"", 32, "0"},      {"\n", 32, "0"},        {"12\n", 32, "12"},
      {"5", 32, "5"},     {"12\n", 2, "1"},   {"7\n8\n", 32, "7"},    {"abc\n", 32, "abc"},
  };
  for (const Row& r : rows) {
    // The simulation number has GPIB; without it the request would be refused before the file
    // mattered.
    Unit u(DEVICE_CONFIG_SIMULATION_SN, r.file);
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(device_config_getGPIBaddr(buf, r.size), 0);
    EXPECT_STREQ(buf, r.want) << (r.file ? r.file : "(missing)");
  }
}

// Spaces and tabs around the number are dropped and leading zeros vanish, so "007" is stored as 7.
// A sign, a fraction, a hexadecimal form or a line feed is refused, and so is a number too long
// for an integer, which must not wrap round into the range.
TEST(DeviceConfigGpib, SetAcceptsOnlyAnAddressFrom0To30) {
  struct Row {
    const char* text;
    int result;
    const char* file;  // afterwards
  } rows[] = {
      {"0", 0, "0\n"},        {"30", 0, "30\n"},   {"7", 0, "7\n"},        {" 7", 0, "7\n"},
      {"7 ", 0, "7\n"},       {"\t12\t", 0, "12\n"}, {"007", 0, "7\n"},    {"-1", -224, "5\n"},
      {"31", -224, "5\n"},    {"100", -224, "5\n"}, {"1.5", -224, "5\n"},  {"abc", -224, "5\n"},
      {"", -224, "5\n"},      {" ", -224, "5\n"},  {"+7", -224, "5\n"},    {"7a", -224, "5\n"},
      {"1 2", -224, "5\n"},   {"0x1", -224, "5\n"}, {"7\n", -224, "5\n"},
      {"99999999999999999999999", -224, "5\n"},
  };
  for (const Row& r : rows) {
    Unit u(DEVICE_CONFIG_SIMULATION_SN, "5\n");
    EXPECT_EQ(device_config_setGPIBaddr(r.text), r.result) << '"' << r.text << '"';
    EXPECT_EQ(u.root.read(kGpib), r.file) << '"' << r.text << '"';
    // A refused text must not even switch the file system to writable, so the command log stays
    // empty.
    EXPECT_EQ(u.root.commands(), r.result == 0 ? "write_tq\nprotect_tq\n" : "");
    char buf[32];
    ASSERT_EQ(device_config_getGPIBaddr(buf, sizeof buf), 0);
    // The file holds a closing line feed which the getter removes, hence the one added for the
    // comparison.
    EXPECT_EQ(std::string(buf) + "\n", r.file);
  }
}

TEST(DeviceConfigGpib, FailedWriteIsReportedAndKeepsTheOldAddress) {
  Unit u(DEVICE_CONFIG_SIMULATION_SN, "5\n");
  u.breakWriteSwitch();
  // -200 reports the failed write, as opposed to -224 for a text that is no address.
  EXPECT_EQ(device_config_setGPIBaddr("9"), -200);
  EXPECT_EQ(u.root.read(kGpib), "5\n");
  EXPECT_FALSE(u.root.exists("/tolvane/dev/gpib.part"));
}

// ---------------------------------------------------------------------------
// Model-name extension.

TEST(DeviceConfigModelName, SetStoresBracketsAndSurvivesAReload) {
  // At most 13 characters are kept, which with the two brackets makes 15. Longer texts are cut and
  // still answer 0. An empty text is stored as "[]", but its bracketed form is empty, so nothing
  // is appended to a model name. A bracket inside the text stays.
  struct Row {
    const char* text;
    const char* file;
    const char* plain;
    const char* bracketed;
  } rows[] = {
      {"ABC", "[ABC]", "ABC", "[ABC]"},
      {"", "[]", "", ""},
      {"X", "[X]", "X", "[X]"},
      {"ABCDEFGHIJKLM", "[ABCDEFGHIJKLM]", "ABCDEFGHIJKLM", "[ABCDEFGHIJKLM]"},
      {"ABCDEFGHIJKLMNOPQRST", "[ABCDEFGHIJKLM]", "ABCDEFGHIJKLM", "[ABCDEFGHIJKLM]"},
      {"a b]c", "[a b]c]", "a b]c", "[a b]c]"},
  };
  for (const Row& r : rows) {
    Unit u(nullptr, nullptr, "[OLD]");
    EXPECT_EQ(device_config_setModelNameExt(r.text), 0) << r.text;
    EXPECT_EQ(u.root.read(kExt), r.file);
    // The first pass looks at memory straight after the change, the second at what a reload makes
    // of the file.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_STREQ(device_config_getModelNameExt(), r.plain) << r.text << " pass " << pass;
      EXPECT_STREQ(device_config_getModelNameExt_bracketed(), r.bracketed) << r.text << " pass " << pass;
      device_config_init();
    }
  }
}

TEST(DeviceConfigModelName, LoadFromTheFile) {
  // The loader keeps 15 characters of the first line, then takes off an opening and a closing
  // bracket if they are there. "[ABCDEFGHIJKLMNOPQ]" is cut to "[ABCDEFGHIJKLMN", which leaves 14
  // letters, one more than the setter stores. The bracketed form is built anew, so it is complete
  // even when the file lacks a bracket.
  struct Row {
    const char* file;
    const char* plain;
    const char* bracketed;
  } rows[] = {
      {nullptr, "", ""},
      {"", "", ""},
      {"[]", "", ""},
      {"[ABC]\n", "ABC", "[ABC]"},
      {"[ABC]\nmore", "ABC", "[ABC]"},
      {"[ABCDEFGHIJKLM", "ABCDEFGHIJKLM", "[ABCDEFGHIJKLM]"},  // cut by an older reload
      {"ABC", "ABC", "[ABC]"},
      {"[ABCDEFGHIJKLMNOPQ]", "ABCDEFGHIJKLMN", "[ABCDEFGHIJKLMN]"},  // 15 characters kept
  };
  for (const Row& r : rows) {
    Unit u(nullptr, nullptr, r.file);
    EXPECT_STREQ(device_config_getModelNameExt(), r.plain) << (r.file ? r.file : "(missing)");
    EXPECT_STREQ(device_config_getModelNameExt_bracketed(), r.bracketed) << (r.file ? r.file : "(missing)");
  }
}

TEST(DeviceConfigModelName, FailedWriteIsReportedAndKeepsTheOldExtension) {
  Unit u(nullptr, nullptr, "[OLD]");
  u.breakWriteSwitch();
  EXPECT_EQ(device_config_setModelNameExt("NEW"), -200);
  // Memory must not run ahead of the disk: the new text takes effect only once it has been
  // written.
  EXPECT_STREQ(device_config_getModelNameExt(), "OLD");
  EXPECT_EQ(u.root.read(kExt), "[OLD]");
  EXPECT_EQ(device_config_storeModelNameExt(), -200);
}

TEST(DeviceConfigModelName, StoreWritesTheStoredForm) {
  Unit u(nullptr, nullptr, "[ABC]\n");
  // The line feed of the loaded file is not part of the stored form, so writing it back drops it.
  EXPECT_EQ(device_config_storeModelNameExt(), 0);
  EXPECT_EQ(u.root.read(kExt), "[ABC]");
  EXPECT_FALSE(tqpath_writable(TQPATH_TQ));
}

TEST(DeviceConfigModelName, TextsHandedOutStayValidOverOneChange) {
  Unit u(nullptr, nullptr, "[ABC]");
  const char* plain = device_config_getModelNameExt();
  const char* bracketed = device_config_getModelNameExt_bracketed();
  // The new text is longer than the old one, so overwriting it in place would show in both
  // pointers. As with the serial number, this holds for one change only.
  ASSERT_EQ(device_config_setModelNameExt("XYZW"), 0);
  EXPECT_STREQ(plain, "ABC");
  EXPECT_STREQ(bracketed, "[ABC]");
  EXPECT_STREQ(device_config_getModelNameExt_bracketed(), "[XYZW]");
}

// ---------------------------------------------------------------------------
// Binary files.

TEST(DeviceConfigStorage, BinaryRoundTripAndFailures) {
  TempRoot root;
  const char* path = "/tolvane/dev/vcotuning";
  // The zero byte in the middle would cut the data short if it were handled as text; for the same
  // reason the expected string below is given an explicit length.
  const uint8_t out[4] = {0x01, 0x00, 0xFF, 0x7F};
  ASSERT_EQ(device_config_storeBinary(path, out, sizeof out), 0);
  EXPECT_EQ(root.read(path), std::string("\x01\x00\xFF\x7F", 4));
  EXPECT_FALSE(tqpath_writable(TQPATH_TQ));
  uint8_t in[4] = {};
  ASSERT_EQ(device_config_loadBinary(path, in, sizeof in), 0);
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);

  uint8_t more[5];
  // A load is all or nothing: five bytes from a file of four fail just as a missing file does.
  EXPECT_EQ(device_config_loadBinary(path, more, sizeof more), -200);  // file too short
  EXPECT_EQ(device_config_loadBinary("/tolvane/dev/vcotuning1", in, sizeof in), -200);

  // From here on the data file system cannot be made writable. The store has to report that and
  // leave the earlier four bytes in place.
  root.remove("/bin/write_tq");
  const uint8_t other[4] = {9, 9, 9, 9};
  EXPECT_EQ(device_config_storeBinary(path, other, sizeof other), -200);
  EXPECT_EQ(root.read(path), std::string("\x01\x00\xFF\x7F", 4));
}

}  // namespace
