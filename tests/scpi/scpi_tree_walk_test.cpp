// Every header of the tree's description, spelled in short and long form, in
// mixed case, with and without its optional parts and with its alternatives,
// reaches the node of its own handler with the right kind; and the walk over
// the keyword index ends exactly where the walk testing every child ends.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_fptrs.h"
#include "scpi/scpi_analyse.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_tree.h"
#include "tests/support/hook_slots.h"

namespace {

struct HeaderRow {
  const char* text;
  int node;
  int forms;
  int legacy;
};

const HeaderRow kHeaders[] = {
#define SCPI_TREE_HEADER(text, node, forms, legacy) {text, node, forms, legacy},
#include "scpi/scpi_tree_headers.inc"
#undef SCPI_TREE_HEADER
};

// One node of a header in the description's notation.
struct Segment {
  std::vector<std::string> words;  // keyword and its alternative
  bool optional = false;
  bool suffix = false;
};

std::vector<Segment> segments(const std::string& header) {
  std::vector<Segment> out;
  size_t i = 0;
  while (i < header.size()) {
    if (header[i] == ':') {
      ++i;
      continue;
    }
    Segment s;
    std::string body;
    if (header[i] == '[') {
      size_t end = header.find(']', i);
      body = header.substr(i + 1, end - i - 1);
      s.optional = true;
      i = end + 1;
    } else {
      size_t end = header.find_first_of(":[", i);
      if (end == std::string::npos) end = header.size();
      body = header.substr(i, end - i);
      i = end;
    }
    size_t start = 0;
    while (start <= body.size()) {
      size_t bar = body.find('|', start);
      std::string w = body.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (!w.empty() && w[0] == ':') w.erase(0, 1);
      if (w.size() > 3 && w.compare(w.size() - 3, 3, "<n>") == 0) {
        w.resize(w.size() - 3);
        s.suffix = true;
      }
      s.words.push_back(w);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    out.push_back(s);
  }
  return out;
}

std::string shortForm(const std::string& keyword) {
  size_t n = 0;
  while (n < keyword.size() && !std::islower(static_cast<unsigned char>(keyword[n]))) ++n;
  return keyword.substr(0, n);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string mixed(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    s[i] = static_cast<char>(i % 2 ? std::tolower(c) : std::toupper(c));
  }
  return s;
}

struct Style {
  const char* name;
  bool longForm;
  bool writeOptional;
  bool alternative;    // the second keyword where there is one
  const char* suffix;  // written behind suffixed keywords
  std::string (*cased)(std::string);
};

const Style kStyles[] = {
    {"short, optional parts left out", false, false, false, "", upper},
    {"short lower case, optional parts written", false, true, true, "2", lower},
    {"long, optional parts written", true, true, false, "1", upper},
    {"long mixed case, alternatives", true, true, true, "12", mixed},
    {"long lower case, optional parts left out", true, false, true, "", lower},
};

// Whether a plain node of the same keyword stands beside suffixed node i
// (PN:FD and PN:FD<n>): the suffix cannot be left out there.
bool plainSibling(const std::vector<Segment>& path, size_t i) {
  for (const HeaderRow& row : kHeaders) {
    if (row.legacy) continue;
    const std::vector<Segment> other = segments(row.text);
    if (other.size() <= i || other[i].suffix || other[i].words[0] != path[i].words[0]) continue;
    bool samePrefix = true;
    for (size_t k = 0; k < i && samePrefix; ++k) samePrefix = other[k].words[0] == path[k].words[0];
    if (samePrefix) return true;
  }
  return false;
}

std::string spell(const std::vector<Segment>& path, const Style& style) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const Segment& s = path[i];
    if (s.optional && !style.writeOptional) continue;
    const std::string& word = style.alternative && s.words.size() > 1 ? s.words[1] : s.words[0];
    if (!out.empty()) out += ':';
    out += style.cased(style.longForm ? word : shortForm(word));
    if (s.suffix) out += style.suffix[0] == '\0' && plainSibling(path, i) ? "1" : style.suffix;
  }
  return out;
}

struct Found {
  int32_t node;
  int32_t kind;
};

Found find(const std::string& text) {
  scpi_link_record link{};
  scpi_clearStoredPath(&link.headerPath);
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char answer[64];
  scpi_unit_state unit{};
  unit.link = &link;
  unit.text = buffer.data();
  unit.answer = answer;
  unit.room = sizeof answer;
  unit.error = -113;
  const int32_t node = scpi_tree_find(&unit);
  return {node, unit.kind};
}

TEST(ScpiTreeWalk, EveryHeaderReachesItsHandlerInEverySpelling) {
  ASSERT_GT(sizeof kHeaders / sizeof kHeaders[0], 50u);
  int checked = 0;
  for (const HeaderRow& row : kHeaders) {
    std::vector<std::string> texts;
    if (row.legacy) {
      texts = {row.text, mixed(row.text)};
    } else {
      for (const Style& style : kStyles) texts.push_back(spell(segments(row.text), style));
    }
    for (const std::string& base : texts) {
      if (row.forms & SCPI_TREE_FORM_QUERY) {
        const Found q = find(base + "?");
        EXPECT_EQ(q.node, row.node) << row.text << " as " << base << "?";
        EXPECT_EQ(q.kind, SCPI_KIND_QUERY) << row.text << " as " << base << "?";
        ++checked;
      }
      if (row.forms & SCPI_TREE_FORM_SET) {
        const Found s = find(base + " 1");
        EXPECT_EQ(s.node, row.node) << row.text << " as " << base << " 1";
        EXPECT_EQ(s.kind, SCPI_KIND_SET) << row.text << " as " << base << " 1";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 300);
}

// A keyword one letter too long or too short matches nothing, so a header
// spelled that way never reaches the handler of its row.
TEST(ScpiTreeWalk, MisspelledLastKeywordReachesNoHandlerOfItsRow) {
  for (const HeaderRow& row : kHeaders) {
    if (row.legacy) continue;
    std::vector<Segment> path = segments(row.text);
    Segment& last = path.back();
    if (last.optional) continue;  // left out, the header still reaches it
    last.words = {last.words[0] + "X"};
    const Found f = find(spell(path, kStyles[2]) + "?");
    EXPECT_NE(f.node, row.node) << row.text;
  }
}

// ---- the keyword index against the linear walk ------------------------------

// Everything a walk leaves behind.
struct Outcome {
  int32_t node;
  int32_t kind;
  int32_t error;
  int32_t index;
  uint32_t sourceBranch;
  uint32_t sequenceBranch;
  long cursor;  // offset into the text
  std::string text;
  std::string path;
  int32_t pathPosition;

  bool operator==(const Outcome& o) const {
    return node == o.node && kind == o.kind && error == o.error && index == o.index &&
           sourceBranch == o.sourceBranch && sequenceBranch == o.sequenceBranch && cursor == o.cursor &&
           text == o.text && path == o.path && pathPosition == o.pathPosition;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "node " << o.node << " kind " << o.kind << " error " << o.error << " index " << o.index
             << " branches " << o.sourceBranch << "/" << o.sequenceBranch << " cursor " << o.cursor << " path <"
             << o.path << ">@" << o.pathPosition;
}

// One unit on `link` (its stored path as the unit before left it).
Outcome walkOn(scpi_link_record* link, const std::string& text, int32_t (*find)(scpi_unit_state*)) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char answer[64];
  scpi_unit_state unit{};
  unit.link = link;
  unit.text = buffer.data();
  unit.answer = answer;
  unit.room = sizeof answer;
  unit.error = -113;
  const int32_t node = find(&unit);
  return {node,
          unit.kind,
          unit.error,
          unit.index,
          unit.sourceBranch,
          unit.sequenceBranch,
          unit.cursor != nullptr ? static_cast<long>(unit.cursor - buffer.data()) : -1L,
          std::string(buffer.data(), buffer.size()),
          std::string(link->headerPath.text, strnlen(link->headerPath.text, SCPI_STORED_PATH_SIZE)),
          link->headerPath.position};
}

// Units the index must agree on: every header in every spelling, with each
// ending a walk can meet, with suffixes in and out of range, cut short,
// misspelled; and what is no header at all.
std::vector<std::string> probeUnits() {
  std::vector<std::string> bases;
  for (const HeaderRow& row : kHeaders) {
    if (row.legacy) {
      bases.push_back(row.text);
      bases.push_back(mixed(row.text));
      bases.push_back(std::string(row.text) + ":");
      continue;
    }
    const std::vector<Segment> path = segments(row.text);
    for (const Style& style : kStyles) {
      const std::string full = spell(path, style);
      bases.push_back(full);
      bases.push_back(full + "X");
      bases.push_back(full.substr(0, full.size() - 1));
      bases.push_back(" :" + full);
      for (const char* suffix : {"0", "7", "2147483646", "2147483647", "99999999999"}) {
        Style s = style;
        s.suffix = suffix;
        bases.push_back(spell(path, s));
      }
      // Every header path cut after each of its nodes.
      for (size_t cut = 1; cut < path.size(); ++cut) {
        bases.push_back(spell(std::vector<Segment>(path.begin(), path.begin() + static_cast<long>(cut)), style));
      }
    }
  }
  std::vector<std::string> units;
  for (const std::string& b : bases) {
    for (const char* tail : {"?", " 1", "", ":", ":FOO?", "? MAX", "\t2"}) units.push_back(b + tail);
  }
  for (const char* junk : {"", " ", ":", "?", "*", "*?", "1", "#", "\x80\xff?", "::SYST:ERR?", "SOUR:SYST:ERR?",
                           "SYST:ERR:?", "POW:FOO 1", "OUTP:STAT:STAT ON", "sour2:freq?", "SOUR2147483647:FREQ?"}) {
    units.push_back(junk);
  }
  return units;
}

// The units again behind one that set a stored path (compound headers of one
// program message), so that the index also reads the replayed path.
const char* const kPathSetters[] = {
    "SOUR:FREQ 1", "SOUR2:POW:ALC:BAND 1", "SYST:COMM:LAN:IP 1", "TRIG:SEQ3:DEL 1", "DIAG:PN:FD1 1",
    "sens:pn:aver:coun 1", "STAT:OPER:ENAB 1", "FREQ:CW 1", "*CLS", ":OUTP:STAT 1",
};

void expectAgreement(const char* setting) {
  int checked = 0;
  int found = 0;
  for (const std::string& unit : probeUnits()) {
    const std::vector<const char*> befores = {nullptr, kPathSetters[checked % 10], kPathSetters[(checked / 10) % 10]};
    for (const char* before : befores) {
      scpi_link_record indexed{};
      scpi_link_record linear{};
      scpi_clearStoredPath(&indexed.headerPath);
      scpi_clearStoredPath(&linear.headerPath);
      if (before != nullptr) {
        ASSERT_EQ(walkOn(&indexed, before, scpi_tree_find), walkOn(&linear, before, scpi_tree_findLinear));
      }
      const Outcome a = walkOn(&indexed, unit, scpi_tree_find);
      const Outcome b = walkOn(&linear, unit, scpi_tree_findLinear);
      EXPECT_EQ(a, b) << setting << ": <" << unit << "> after <" << (before ? before : "") << ">";
      if (a.node >= 0) ++found;
      ++checked;
    }
  }
  EXPECT_GT(checked, 50000) << setting;
  EXPECT_GT(found, checked / 5) << setting;
}

int32_t isAnalyzer(DeviceRecord*) { return 1; }
int32_t refuseSourceTwo(DeviceRecord*, int32_t index) { return index == 2 ? -222 : 0; }

TEST(ScpiTreeIndex, AgreesWithTheLinearWalkOnEveryHeader) { expectAgreement("plain"); }

// The device hooks the walk itself asks: SOURce mandatory, and a suffix the
// device refuses, which ends the walk with its error.
TEST(ScpiTreeIndex, AgreesWithTheLinearWalkWhenTheDeviceShapesTheWalk) {
  dfwtest::HookSlots slots;
  slots.set(Device_setSourceIndex, refuseSourceTwo);
  expectAgreement("source index");
  slots.set(Device_isAnalyzer, isAnalyzer);
  expectAgreement("source mandatory");
}

}  // namespace
