/*
 * Matches SCPI header words against mixed-case keywords and splits parameter text, working in
 * place on the caller's buffer. The node tests skip blanks, find the end of the word, compare it
 * with the short or long form and let the byte behind it decide the header kind. While the stored
 * path has text left at its replay position, ordinary nodes are matched there; after that they
 * read the cursor, and a match followed by ':' extends the path. scpi_findKeyword applies the same
 * reading rules to a sorted key table, so a change to how words are read must be made in both
 * places.
 */
#include "scpi/scpi_analyse.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "frame/tqdebug.h"
#include "scpi/scpi_codes.h"
#include "scpi/scpi_frame_scan.h"

// One plain global, not kept per path or per cursor: once set, it makes each _scpi_getParameters
// call fail until it is set back to 0.
int32_t scpi_analyse_cbufFull = 0;

namespace {

bool isBlank(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // NUL is not a blank, which is what stops the blank-skipping loops at the end of the text.
  return u >= 0x01 && u <= 0x20 && u != '\n';
}

// Folds ASCII letters only, so matching does not depend on the locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Length of a keyword's short form: its leading run of non-lower-case bytes.
size_t shortFormLength(const char* pattern) {
  // "FREQuency" gives 4, while "DHCP" runs to its end and has the same short and long form.
  size_t n = 0;
  while (pattern[n] != '\0' && !(pattern[n] >= 'a' && pattern[n] <= 'z')) ++n;
  return n;
}

// Whether `word` (n bytes) is the pattern's short or long form.
bool wordMatches(const char* pattern, const char* word, size_t n) {
  const size_t shortLength = shortFormLength(pattern);
  // Refusing an empty short form also means a match has a non-zero length, which scpi_compareNodes
  // needs because it answers that length and 0 stands for no match.
  if (shortLength == 0) return false;
  // The lengths are compared first, so the byte comparison stays inside both texts.
  if (n == shortLength && sameIgnoringCase(pattern, word, n)) return true;
  return n == std::strlen(pattern) && n > shortLength && sameIgnoringCase(pattern, word, n);
}

// Must accept the same bytes as judge, so that a word found with this test gets a kind other than
// SCPI_KIND_NONE.
bool endsWord(char c) { return c == '\0' || c == ':' || c == '?' || isBlank(c); }

char* skipBlanks(char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

// The kind given by the byte that ends a header word at `end`, and the
// position behind it; SCPI_KIND_NONE when no kind follows that byte.
int32_t judge(char* end, char** behind) {
  if (*end == ':') {
    *behind = end + 1;
    return SCPI_KIND_SUBNODE;
  }
  if (*end == '?') {
    *behind = end + 1;
    return SCPI_KIND_QUERY;
  }
  if (*end == '\0' || isBlank(*end)) {
    *behind = skipBlanks(end);
    return SCPI_KIND_SET;
  }
  return SCPI_KIND_NONE;
}

bool isCommonCommand(const char* pattern) { return pattern[0] == '*'; }

// Whether a node test replays the stored path instead of reading the input.
// Common commands never do: they are valid after any compound header.
bool replaying(const char* pattern, const scpi_stored_path* path) {
  // A NUL at the position means the path is used up. With "SOUR:" stored and rewound, position 0
  // replays SOUR; the match moves it to 5, and the next node reads the input.
  return path != nullptr && !isCommonCommand(pattern) && path->position >= 0 &&
         path->position < SCPI_STORED_PATH_SIZE && path->text[path->position] != '\0';
}

// Cuts a parameter that starts at `start` (blanks already skipped) and runs to
// the next ',' outside string data or the end. Answers the byte that ended it
// (',' or NUL) and the position of that byte in `end`.
char cutParameter(char* start, char** end) {
  char* p = start;
  int32_t quote = 0;
  while (*p != '\0' && (*p != ',' || quote != 0)) quote = scpi_frame_quoteAfter(quote, *p++);
  // Read before the cut, because without trailing blanks the NUL written below lands on this very
  // byte. In "1 ,2" the NUL goes on the blank instead and the ',' stays.
  const char ender = *p;
  *end = p;
  char* last = p;
  while (last > start && isBlank(last[-1])) --last;
  *last = '\0';
  return ender;
}

}  // namespace

void scpi_clearStoredPath(scpi_stored_path* path) {
  path->text[0] = '\0';
  path->position = 0;
}

// The text is kept, so the nodes tested next are matched against it again before the input is
// read.
void scpi_rewindStoredPath(scpi_stored_path* path) { path->position = 0; }

void scpi_analyse_setCbufFull(int32_t flag) { scpi_analyse_cbufFull = flag; }

int scpi_compareNodes(const char* pattern, char** position, int32_t* kind) {
  if (pattern == nullptr || position == nullptr || *position == nullptr) return 0;
  char* word = skipBlanks(*position);
  char* end = word;
  while (!endsWord(*end)) ++end;
  // Up to here only local pointers have moved, so a failed match leaves the caller's position and
  // kind as they were.
  if (!wordMatches(pattern, word, static_cast<size_t>(end - word))) return 0;
  char* behind = nullptr;
  const int32_t found = judge(end, &behind);
  *kind = found;
  *position = behind;
  // The short form's length is answered even when the long form was typed, so "FREQUENCY:" is
  // stored as "FREQ:".
  return static_cast<int>(shortFormLength(pattern));
}

void scpi_expandStoredPath(const char* pattern, int32_t length, scpi_stored_path* path) {
  if (path == nullptr || length < 0 || path->position < 0) return;
  // The 2 covers the ':' and the NUL. At position 5, adding FREQ needs 5 + 4 + 2 = 11 bytes, and
  // the position then moves to 10, onto the new NUL, so the path does not replay what was just
  // appended.
  if (path->position + length + 2 > SCPI_STORED_PATH_SIZE) {
    printd("scpi_expandStoredPath(): Path too long!");
    return;
  }
  char* at = path->text + path->position;
  std::memcpy(at, pattern, static_cast<size_t>(length));
  at[length] = ':';
  at[length + 1] = '\0';
  path->position += length + 1;
}

int scpi_checkNode(const char* pattern, char** cursor, int32_t* kind, scpi_stored_path* path) {
  if (pattern == nullptr || cursor == nullptr || *cursor == nullptr) return 0;
  if (replaying(pattern, path)) {
    char* at = path->text + path->position;
    int32_t found = SCPI_KIND_NONE;
    // A stored word that does not match ends the test here; the input is not tried as a fallback,
    // because this node has to continue the stored path.
    if (scpi_compareNodes(pattern, &at, &found) == 0) return 0;
    // Kept as an offset, not a pointer, so a copied record stays usable.
    path->position = static_cast<int32_t>(at - path->text);
    *kind = found;
    return 1;
  }
  int32_t found = SCPI_KIND_NONE;
  const int length = scpi_compareNodes(pattern, cursor, &found);
  if (length == 0) return 0;
  *kind = found;
  // Only a word followed by ':' can have nodes below it, so the last word of a header is not
  // stored.
  if (found == SCPI_KIND_SUBNODE && path != nullptr && !isCommonCommand(pattern)) {
    scpi_expandStoredPath(pattern, length, path);
  }
  return 1;
}

int scpi_checkNodeWithIndex(const char* pattern, char** cursor, int32_t* kind, int32_t* index,
                            scpi_stored_path* path) {
  if (index == nullptr) return scpi_checkNode(pattern, cursor, kind, path);
  if (pattern == nullptr || cursor == nullptr || *cursor == nullptr) return 0;
  if (replaying(pattern, path)) {
    // Stored words have no digits, so the plain test is enough and the index is reported as
    // absent.
    if (scpi_checkNode(pattern, cursor, kind, path) == 0) return 0;
    *index = SCPI_INDEX_NONE;
    return 1;
  }
  char* word = skipBlanks(*cursor);
  char* end = word;
  while (!endsWord(*end)) ++end;
  // Without a trailing digit this is an ordinary node; scpi_checkNode reads the same word again
  // from the untouched cursor.
  if (end == word || !(end[-1] >= '0' && end[-1] <= '9')) {
    if (scpi_checkNode(pattern, cursor, kind, path) == 0) return 0;
    *index = SCPI_INDEX_NONE;
    return 1;
  }
  // Splits the word into stem and suffix: SOUR02 gives the stem SOUR and the digits 02, which are
  // read as 2.
  char* digits = end;
  while (digits > word && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  // Decimal value of the suffix; one that reaches SCPI_INDEX_NONE would read
  // as "no suffix" and is no match instead.
  int64_t value = 0;
  for (const char* d = digits; d < end; ++d) {
    value = value * 10 + (*d - '0');
    // Testing after each digit also keeps value from overflowing, however long the run of digits
    // is.
    if (value >= SCPI_INDEX_NONE) return 0;
  }
  // Only the stem is compared, so a word made up of digits alone has length 0 and matches nothing.
  if (!wordMatches(pattern, word, static_cast<size_t>(digits - word))) return 0;
  char* behind = nullptr;
  // The kind comes from the byte behind the digits, not from the one behind the stem.
  const int32_t found = judge(end, &behind);
  *kind = found;
  *index = static_cast<int32_t>(value);
  *cursor = behind;
  if (found == SCPI_KIND_SUBNODE && path != nullptr && !isCommonCommand(pattern)) {
    scpi_expandStoredPath(pattern, static_cast<int32_t>(shortFormLength(pattern)), path);
  }
  return 1;
}

namespace {

// A word's (length, head) as the keys hold them: upper case, the first 4
// bytes big-endian, zero-padded.
uint64_t wordOrder(const char* word, size_t n) {
  uint32_t head = 0;
  for (size_t i = 0; i < 4; ++i) {
    head = (head << 8) | (i < n ? static_cast<unsigned char>(upper(word[i])) : 0u);
  }
  // The length fills the upper half, so shorter words sort first and one integer comparison
  // settles both parts. "freq" gives length 4 and head 0x46524551, the bytes of FREQ.
  return (static_cast<uint64_t>(n) << 32) | head;
}

uint64_t keyOrder(const scpi_keyword_key& key) { return (static_cast<uint64_t>(key.length) << 32) | key.head; }

// Whether the key equals the word behind their common (length, head).
bool sameTail(const scpi_keyword_key& key, const char* word, size_t n) {
  // The first 4 bytes were already compared through head, and equal length keeps key.text[i] in
  // range. Key text is upper case already, so only the word is folded.
  for (size_t i = 4; i < n; ++i) {
    if (key.text[i] != upper(word[i])) return false;
  }
  return true;
}

// Which keys a lookup may take.
enum KeyFilter : uint8_t {
  kAnyKey,          // every key
  kWholeWord,       // plain nodes, and suffixed ones when the word has no digits at its end
  kStem,            // suffixed nodes only (the word less its digits)
};

// The lowest node >= from among the keys equal to word[0, n) that pass the
// filter; `common` -1 any key, 0 no common command, 1 common commands only.
int32_t lowestNode(const scpi_keyword_key* keys, int32_t count, const char* word, size_t n, KeyFilter filter,
                   int common, int32_t from) {
  if (n == 0) return -1;
  const uint64_t order = wordOrder(word, n);
  int32_t lo = 0;
  int32_t hi = count;
  // Finds the first key whose (length, head) is not below the word's; this relies on the table
  // being sorted by that pair.
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (keyOrder(keys[mid]) < order)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Several keywords can share length and head, so the whole equal run is scanned. Keys with the
  // same text are sorted by node, which makes the first one that passes the lowest.
  for (int32_t i = lo; i < count && keyOrder(keys[i]) == order; ++i) {
    const scpi_keyword_key& key = keys[i];
    const bool suffix = (key.flags & SCPI_KEY_SUFFIX) != 0;
    if (filter == kWholeWord && suffix) continue;
    if (filter == kStem && !suffix) continue;
    if (common >= 0 && ((key.flags & SCPI_KEY_COMMON) != 0) != (common == 1)) continue;
    if (key.node >= from && sameTail(key, word, n)) return key.node;
  }
  return -1;
}

// Picks the lower of two nodes, where a negative value means none was found, so -1 must not win as
// the smaller number.
int32_t earlier(int32_t a, int32_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// The cursor's word as scpi_checkNode and scpi_checkNodeWithIndex read it,
// for the keys of `common` (see lowestNode).
int32_t lowestAtCursor(const scpi_keyword_key* keys, int32_t count, const char* cursor, int common, int32_t from) {
  const char* word = cursor;
  while (isBlank(*word)) ++word;
  const char* end = word;
  while (!endsWord(*end)) ++end;
  const char* digits = end;
  while (digits > word && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  const size_t n = static_cast<size_t>(end - word);
  // With no digits at the end, plain and suffixed nodes read the same word and one search serves
  // both.
  if (digits == end) return lowestNode(keys, count, word, n, kAnyKey, common, from);
  // For SOUR2, plain nodes are searched with SOUR2 and suffixed ones with SOUR. Both searches are
  // needed, since either may hold the lower node.
  return earlier(lowestNode(keys, count, word, n, kWholeWord, common, from),
               lowestNode(keys, count, word, static_cast<size_t>(digits - word), kStem, common, from));
}

}  // namespace

int32_t scpi_findKeyword(const scpi_keyword_key* keys, int32_t count, const char* cursor,
                         const scpi_stored_path* path, int32_t from) {
  if (keys == nullptr || count <= 0 || cursor == nullptr) return -1;
  // The test of replaying() without its common-command part, because here that depends on the key
  // and not on one pattern.
  const bool replay = path != nullptr && path->position >= 0 && path->position < SCPI_STORED_PATH_SIZE &&
                      path->text[path->position] != '\0';
  if (!replay) return lowestAtCursor(keys, count, cursor, -1, from);
  // The path's words carry no suffix digits of their own: every node reads
  // them whole, as scpi_checkNode does while it replays.
  const char* word = path->text + path->position;
  while (isBlank(*word)) ++word;
  const char* end = word;
  while (!endsWord(*end)) ++end;
  // Common commands read the cursor even during replay, so the two sources are searched separately
  // and the lower node wins. A caller whose node test fails can go on with from set to that node
  // plus 1.
  return earlier(lowestNode(keys, count, word, static_cast<size_t>(end - word), kAnyKey, 0, from),
               lowestAtCursor(keys, count, cursor, 1, from));
}

int scpi_checkOptionalNode(const char* pattern, char** cursor, int32_t* kind,
                           scpi_stored_path* path) {
  // The header has already ended, so there is no word left that could name this node.
  if (*kind == SCPI_KIND_QUERY || *kind == SCPI_KIND_SET) return 1;
  if (*kind != SCPI_KIND_SUBNODE && *kind != SCPI_KIND_OPTIONAL_SUBNODE) return 0;
  // A separate variable keeps the caller's kind intact when the optional node was left out, so the
  // same word can be tried against the next node.
  int32_t found = SCPI_KIND_NONE;
  if (scpi_checkNode(pattern, cursor, &found, path) != 0) {
    *kind = found == SCPI_KIND_SUBNODE ? SCPI_KIND_OPTIONAL_SUBNODE : found;
  }
  return 1;
}

int scpi_checkOptionalBranchNode(const char* pattern, char** cursor, int32_t* kind,
                                 scpi_stored_path* path, uint32_t* state, int32_t* index) {
  if (index != nullptr) *index = SCPI_INDEX_NONE;
  if (*state == 0) return 0;
  if ((*state & SCPI_BRANCH_MANDATORY) != 0) {
    int32_t found = SCPI_KIND_NONE;
    // The kind found here is dropped and the state is not touched; the caller learns only match or
    // no match, plus the index.
    return scpi_checkNodeWithIndex(pattern, cursor, &found, index, path);
  }
  *state = SCPI_BRANCH_NAMED | SCPI_BRANCH_OPEN;
  int32_t found = SCPI_KIND_NONE;
  // With state 3, "SOUR2:FREQ 1" gives index 2 and keeps state 3. "FREQ 1" leaves the cursor in
  // place, keeps SCPI_INDEX_NONE and ends with state 2.
  if (*kind == SCPI_KIND_SUBNODE &&
      scpi_checkNodeWithIndex(pattern, cursor, &found, index, path) != 0) {
    *kind = found;
    return 1;
  }
  *state = SCPI_BRANCH_OPEN;
  return 1;
}

// An omitted branch drops from 2 to 0, so its next test answers 0, while a written one goes from 3
// to 1 and still counts as used.
void scpi_setOptionalBranchNoSubUsed(uint32_t* state) { *state &= ~SCPI_BRANCH_OPEN; }

int scpi_checkIfOptionalBranchWasUsed(const uint32_t* state) { return *state != 0 ? 1 : 0; }

int scpi_checkMessageUnitComplete(int32_t kind) {
  // An optional node followed by ':' counts as complete here, unlike a plain subnode; this is why
  // scpi_checkOptionalNode changes the kind.
  return kind != SCPI_KIND_NONE && kind != SCPI_KIND_SUBNODE ? 1 : 0;
}

int scpi_checkForAbsolutePath(char** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  char* p = skipBlanks(*cursor);
  if (*p != ':') return 0;
  *cursor = p + 1;
  return 1;
}

int scpi_isEmptyCommand(const char* text) {
  if (text == nullptr) return 1;
  for (; *text != '\0'; ++text) {
    if (!isBlank(*text)) return 0;
  }
  return 1;
}

int scpi_isQuery(const char* text) {
  return text != nullptr && std::strchr(text, '?') != nullptr ? 1 : 0;
}

int scpi_isOldStyleCommand(const char* prefix, char* unit, char** rest) {
  if (prefix == nullptr || unit == nullptr) return 0;
  const size_t length = std::strlen(prefix);
  if (length == 0) return 0;
  char* start = skipBlanks(unit);
  // The length test comes first so that the comparison does not run past the end of a short unit.
  if (std::strlen(start) < length || !sameIgnoringCase(prefix, start, length)) return 0;
  if (rest != nullptr) *rest = start + length;
  return start[length] != ':' ? static_cast<int>(length) : 0;
}

int scpi_isParam(const char* keyword, const char* parameter) {
  if (keyword == nullptr || parameter == nullptr) return 0;
  const size_t parameterLength = std::strlen(parameter);
  // Leading blanks are not skipped, so the parameter has to start at its first non-blank byte, as
  // the splitting functions below deliver it.
  auto onlyBlanksFrom = [&](size_t n) {
    for (const char* p = parameter + n; *p != '\0'; ++p) {
      if (!isBlank(*p)) return false;
    }
    return true;
  };
  const size_t shortLength = shortFormLength(keyword);
  // The short form may also be the start of the long one: for "FREQUENCY" the first 4 letters
  // match, but the U behind them is no blank, so the long form is tried next.
  if (shortLength <= parameterLength && sameIgnoringCase(keyword, parameter, shortLength) &&
      onlyBlanksFrom(shortLength)) {
    return 1;
  }
  const size_t longLength = std::strlen(keyword);
  return longLength <= parameterLength && sameIgnoringCase(keyword, parameter, longLength) &&
                 onlyBlanksFrom(longLength)
             ? 1
             : 0;
}

int _scpi_getParameters(char* text, int count, ...) {
  if (scpi_analyse_cbufFull != 0) return SCPI_ERROR_QUEUE_OVERFLOW;
  if (text == nullptr) return count > 0 ? SCPI_ERROR_MISSING_PARAMETER : 0;
  va_list outs;
  va_start(outs, count);
  int result = 0;
  char* p = text;
  for (int i = 0; i < count; ++i) {
    char** out = va_arg(outs, char**);
    p = skipBlanks(p);
    // A parameter is missing only when nothing but blanks is left. "1,,3" with count 3 succeeds
    // with an empty second text, while "1," with count 2 fails.
    if (*p == '\0') {
      result = SCPI_ERROR_MISSING_PARAMETER;
      break;
    }
    char* end = nullptr;
    const char ender = cutParameter(p, &end);
    // A null out pointer still uses up its parameter. On a later error, pointers already stored
    // and cuts already made stay in place.
    if (out != nullptr) *out = p;
    // Without a ',' p stays on the NUL, so asking for another parameter finds the text empty.
    p = ender == ',' ? end + 1 : end;
  }
  va_end(outs);
  if (result != 0) return result;
  // A ',' behind the last parameter was stepped over in the loop, so "1,2," with count 2 gives 0,
  // but "1,2,3" leaves text behind and is refused.
  return *skipBlanks(p) == '\0' ? 0 : SCPI_ERROR_PARAMETER_NOT_ALLOWED;
}

int scpi_getNextParameter(char* text, char** parameter, char** next) {
  if (parameter != nullptr) *parameter = nullptr;
  if (next != nullptr) *next = nullptr;
  if (text == nullptr) return 0;
  char* start = skipBlanks(text);
  if (*start == '\0') return 0;
  char* end = nullptr;
  const char ender = cutParameter(start, &end);
  if (parameter != nullptr) *parameter = start;
  if (ender != ',') return 1;
  // For "A,B" the first call answers 2 with next at B, and the second answers 1 with next null.
  // For "A," the answer is 2 as well, and the call on next then answers 0.
  if (next != nullptr) *next = end + 1;
  return 2;
}
