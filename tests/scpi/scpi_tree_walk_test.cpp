// Every header of the tree's description, spelled in short and long form, in
// mixed case, with and without its optional parts and with its alternatives,
// reaches the node of its own handler with the right kind.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "scpi/scpi_analyse.h"
#include "scpi/scpi_link.h"
#include "scpi/scpi_tree.h"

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

}  // namespace
