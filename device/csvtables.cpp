/*
 * Turns semicolon-separated calibration text into model records and, for the generators, writes
 * such records back. The analyser readers take a line into a static buffer, get its region number
 * from extractRegion and let the region readers cut that buffer into cells in place, so the number
 * has to be taken first. The generator readers go through nextRow, which parses a row into the
 * static array g_cells; a marker in the first cell decides where the following rows are stored.
 * The writers check the counts before opening a file and send their text through BesideWriter,
 * which replaces the target when finish() succeeds.
 */
#include "device/csvtables.h"

#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/device_fptrs.h"
#include "frame/staged_file.h"
#include "frame/tqdebug.h"
#include "platform/tqpath.h"

namespace {

// ---------------------------------------------------------------------------
// Analyser file

// The marker line and the two further lines of the power region; the gain
// reader's passes use the second.
char g_lines[3][CSVTABLES_LINE_MAX + 1];

// Reads the next line (at most CSVTABLES_LINE_MAX characters); an empty text
// and false at the end of the file.
bool readLine(FILE* file, char* buffer) {
  // fgets keeps the newline, which extractRegion needs as a separator on lines without ';'. A
  // longer line is split, and its rest comes back as the next line.
  if (!std::fgets(buffer, CSVTABLES_LINE_MAX + 1, file)) {
    buffer[0] = 0;
    return false;
  }
  return true;
}

// The terminating 0 is not blank, so loops that skip blanks stop at the end of the text.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The next cell that is not empty, or nullptr when the line has none left.
char* nextFilledCell(char** cursor) {
  // Empty cells do not count here: "a;;b" yields a and then b, so callers that number the cells
  // number the filled ones.
  while (*cursor) {
    char* cell = csvtables_getCell(*cursor, cursor);
    if (*cell) return cell;
  }
  return nullptr;
}

// The next cell, empty or not, or nullptr past the last one.
char* nextCell(char** cursor) { return *cursor ? csvtables_getCell(*cursor, cursor) : nullptr; }

bool toDouble(const char* cell, double* out) {
  if (!cell) return false;
  char* end = nullptr;
  const double v = std::strtod(cell, &end);
  // strtod leaves end at the start when it finds no number. The target then keeps its old value,
  // which lets callers leave defaults in place. Text after a number is ignored, so "12abc" gives
  // 12.
  if (end == cell) return false;
  *out = v;
  return true;
}

// A number truncated toward zero, saturated to 32 bits; 0 when none.
int32_t toInt(const char* cell) {
  double v = 0.0;
  // The second test catches NaN, which strtod accepts as text. It and the two limits come before
  // the cast because converting a double outside the int32 range is undefined.
  if (!toDouble(cell, &v) || !(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Values of the single and power regions pass through single precision.
bool toSingle(const char* cell, double* out) {
  // The value is rounded to float before it is widened again: 0.1 is stored as about 0.100000001.
  double v = 0.0;
  if (!toDouble(cell, &v)) return false;
  *out = static_cast<float>(v);
  return true;
}

void failedRead(AnalyserCalibrationRecord* model, int32_t status) {
  printd("status=%d in row=%d, col=%d\n", status, 0, 1);
  model->valid = 0;
}

// Answers the result of a reader that stopped: 0 at the end of the file.
int32_t finishRead(AnalyserCalibrationRecord* model, FILE* file) {
  // The end-of-file flag has to be read before fclose. It tells a normal end from a line without a
  // separator, since both make extractRegion answer -1 and stop the reader's loop. A last line
  // with neither newline nor ';' also sets the flag and so counts as a normal end.
  const bool atEnd = std::feof(file) != 0;
  std::fclose(file);
  if (atEnd) return 0;
  failedRead(model, 1);
  return 1;
}

// Gain codes told apart; a region with more distinct codes counts each
// further code as new.
constexpr int32_t kMaxGainCodes = 64;

// ---------------------------------------------------------------------------
// Generator files

constexpr int32_t kMarkerLevel = 0x7F00;
constexpr int32_t kMarkerExtAtt = 0x7F01;
// Csvtables_Csv2Cal also switches to this region for the level table in mode 2, so that the
// table's rows match no branch and are passed over.
constexpr int32_t kMarkerIgnored = 0x7F02;
constexpr int32_t kMarkerAlcMargin = 0x7F03;
constexpr int32_t kMarkerAm = 0x7F04;
constexpr int32_t kMarkerHalvexFrequencies = 0x7F10;
constexpr int32_t kMarkerHalvexExtAtt = 0x7F11;

// Longest row of a generator file: 1 + 3 x 2048 cells of up to 21 characters
// fit with room to spare.
constexpr size_t kRowRoom = 65536;
constexpr int32_t kMaxRowCells = 1 + 3 * CALIBRATION_MAX_FREQUENCIES;

char g_row[kRowRoom];
// Holds the row parsed last; the next call of nextRow overwrites it.
int64_t g_cells[kMaxRowCells];

// Where a generator file failed.
struct GenState {
  // Status 0 means no failure so far. Row and col count from 0, and the readers start row at -1
  // because nextRow increments it before use.
  int32_t status;
  int32_t row;
  int32_t col;
};

bool blankRow(const char* s) {
  for (; *s; ++s) {
    if (!isBlank(*s)) return false;
  }
  return true;
}

// Cells of one row into g_cells; 0 or a status (col set).
int32_t parseRow(const char* line, int32_t* count, GenState* st) {
  const char* cursor = line;
  int32_t status = 0;
  int32_t n = 0;
  while (cursor) {
    // The check comes before the write because g_cells has exactly this many entries.
    if (n == kMaxRowCells) {
      st->col = n;
      return CSVTABLES_BAD_FREQUENCIES;
    }
    // The cursor becomes nullptr after the last cell, which ends the loop. A trailing ';' opens
    // one more, empty cell: "5;6;" gives the three values 5, 6, 0, and the callers' row length
    // checks see 3.
    Csvtables_CsvCellToInt(&cursor, &g_cells[n], &status);
    if (status == -1) {
      st->col = n;
      return CSVTABLES_BAD_CELL;
    }
    ++n;
  }
  *count = n;
  return 0;
}

// Next row that is not blank; false at the end of the file. A row longer
// than the buffer fails with CSVTABLES_BAD_FREQUENCIES.
bool nextRow(FILE* file, int32_t* count, GenState* st) {
  while (std::fgets(g_row, sizeof g_row, file)) {
    // Blank lines are counted as well, so the reported row matches the position in the file.
    ++st->row;
    const size_t len = std::strlen(g_row);
    // A full buffer without a newline means that fgets cut the row. Going on would parse its rest
    // as a row of its own.
    if (len + 1 == sizeof g_row && g_row[len - 1] != '\n' && !std::feof(file)) {
      st->status = CSVTABLES_BAD_FREQUENCIES;
      return false;
    }
    if (blankRow(g_row)) continue;
    st->status = parseRow(g_row, count, st);
    // False stands for both the end of the file and a failure; callers tell them apart by
    // st->status, which stays 0 at the end.
    return st->status == 0;
  }
  return false;
}

bool fitsInt16(int64_t v) { return v >= INT16_MIN && v <= INT16_MAX; }

// cells[first..first+n) into int16 values spaced by stride.
int32_t storeInt16(int16_t* out, size_t stride, int32_t first, int32_t n, GenState* st) {
  // Values before a failing cell are already stored when this returns. The column reported is the
  // index in the row, not the index within the stored run.
  for (int32_t i = 0; i < n; ++i) {
    const int64_t v = g_cells[first + i];
    if (!fitsInt16(v)) {
      st->col = first + i;
      return CSVTABLES_BAD_CELL;
    }
    out[static_cast<size_t>(i) * stride] = static_cast<int16_t>(v);
  }
  return 0;
}

int32_t genFail(GeneratorCalibrationRecord* model, const GenState& st) {
  printd("status=%d in row=%d, col=%d\n", st.status, st.row, st.col);
  // The model may be half filled at this point. With a frequency count of 0, frequencyCountStatus
  // refuses it, so neither writer will put it into a file.
  model->frequencyCount = 0;
  model->powerCount = 0;
  return st.status;
}

float tenthsToDbm(int64_t v) { return static_cast<float>(v) / 10.0f; }

long long dbmToTenths(float p) {
  // Rounding undoes the single-precision error of tenthsToDbm: 123 is read as 12.3f, which times
  // 10 is about 123.000002, and 123 is written again. NaN and huge values are handled first, as
  // llround has no defined result for them.
  const double t = static_cast<double>(p) * 10.0;
  if (!(t == t)) return 0;
  if (t >= 9.0e18) return INT64_MAX;
  if (t <= -9.0e18) return INT64_MIN;
  return std::llround(t);
}

// Formats a file into its staging file (frame/staged_file.h), put into place
// only once every byte reached it.
class BesideWriter {
 public:
  // The staging struct is initialised before begin, so the destructor has a set-up struct to roll
  // back even when begin fails.
  explicit BesideWriter(const char* path) : used_(0) {
    staged_file_init(&staged_);
    ok_ = staged_file_begin(&staged_, path) == 0;
  }
  // Runs after a successful finish() too, so the rollback has to accept a committed file. A writer
  // dropped without finish() gives up its staged text here.
  ~BesideWriter() { staged_file_rollback(&staged_); }
  // A copy would roll back the same staging file a second time.
  BesideWriter(const BesideWriter&) = delete;
  BesideWriter& operator=(const BesideWriter&) = delete;

  bool ok() const { return ok_; }
  __attribute__((format(printf, 2, 3))) void print(const char* format, ...) {
    // A failure sticks: later prints do nothing, so callers can print a whole file unchecked and
    // look at the result of finish() once.
    if (!ok_) return;
    // Flushing early keeps at least 256 bytes free for the next item. With a 4096-byte buffer this
    // happens once more than 3840 bytes are in use.
    if (sizeof buffer_ - used_ < kLineRoom) flush();
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer_ + used_, sizeof buffer_ - used_, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer_ - used_) {
      ok_ = false;  // one item never needs more than the line room
      return;
    }
    used_ += static_cast<size_t>(n);
  }
  // CSVTABLES_NO_FILE unless every byte reached the file and it is in place.
  int32_t finish() {
    // The tail still in the buffer has to be written before the commit, and this write can itself
    // clear ok_.
    flush();
    if (!ok_) return CSVTABLES_NO_FILE;
    return staged_file_commit(&staged_, nullptr, nullptr) == 0 ? 0 : CSVTABLES_NO_FILE;
  }

 private:
  static constexpr size_t kLineRoom = 256;
  void flush() {
    if (ok_ && used_ > 0 && staged_file_write(&staged_, buffer_, used_) != 0) ok_ = false;
    // The buffer is emptied after a failed write as well; its text is dropped, since ok_ already
    // bars the commit.
    used_ = 0;
  }
  staged_file staged_;
  char buffer_[4096];
  size_t used_;
  bool ok_;
};

// Also the bound for the model's per-frequency arrays, so the readers check it before they fill
// them. Zero is refused.
int32_t frequencyCountStatus(int32_t n) {
  return n >= 1 && n <= CALIBRATION_MAX_FREQUENCIES ? 0 : CSVTABLES_BAD_FREQUENCIES;
}

}  // namespace

// ---------------------------------------------------------------------------
// Analyser calibration file

int32_t extractRegion(const char* line, int32_t* marker) {
  // 64 bits keep number * 10 + 9 from overflowing before it is clamped to INT32_MAX.
  int64_t number = 0;
  for (uint32_t i = 0; line && i < CSVTABLES_LINE_MAX + 1; ++i) {
    const char c = line[i];
    if (c == ';' || c == '\r' || c == '\n') {
      const int32_t n = static_cast<int32_t>(number);
      // A first cell without digits gives 0, which marks a line that continues the region. The
      // stored marker is then kept, so the caller still knows which region it is in.
      if (n != 0) *marker = n;
      return n;
    }
    if (c == 0) break;
    // Signs and points are skipped, not interpreted: "33001;" gives 33001, but "-1.5;" gives 15.
    if (c >= '0' && c <= '9') {
      number = number * 10 + (c - '0');
      if (number > INT32_MAX) number = INT32_MAX;
    }
  }
  *marker = -1;
  return -1;
}

char* csvtables_stripCell(char* cell) {
  while (*cell && (isBlank(*cell) || *cell == ';')) ++cell;
  // The cell ends at the first blank after its text, so " 12 dB" becomes "12".
  char* end = cell;
  while (*end && !isBlank(*end) && *end != ';') ++end;
  *end = 0;
  return cell;
}

char* csvtables_getCell(char* cursor, char** next) {
  char* sep = std::strchr(cursor, ';');
  if (sep) {
    *sep = 0;
    *next = sep + 1;
  } else {
    *next = nullptr;
  }
  // The ';' is already a terminator here, so stripping an empty cell stops there and does not run
  // on into the next cell.
  return csvtables_stripCell(cursor);
}

int32_t Csvtables_CsvIsemptyrow(const char* line, int32_t* kind) {
  if (!line || line[0] == 0) {
    *kind = 1;
    return 1;
  }
  // The first character alone decides: a line of spaces or of ';' is kind 0, not empty.
  if (line[0] == '\r' || line[0] == '\n') {
    *kind = 2;
    return 1;
  }
  *kind = 0;
  return 0;
}

int32_t Csvtables_TQPN_Csv2Cal(AnalyserCalibrationRecord* model, const char* path) {
  // The reset comes before the open, so values of an earlier file are gone even when this one
  // cannot be opened.
  CalibrationTQPN_reset(model);
  FILE* file = tqfopen(path, "r");
  if (!file) {
    failedRead(model, CSVTABLES_NO_FILE);
    return CSVTABLES_NO_FILE;
  }
  int32_t marker = 0;
  for (;;) {
    // The result need not be checked: at the end of the file the buffer is empty, extractRegion
    // answers -1 and the loop ends.
    readLine(file, g_lines[0]);
    const int32_t region = extractRegion(g_lines[0], &marker);
    if (region < 0) break;
    if (region > 0) printd("reading marker %d\n", region);
  }
  return finishRead(model, file);
}

void extractTQPNSingleCalibration(DeviceRecord* device, AnalyserCalibrationRecord* model, char* line) {
  char* cursor = line;
  double value = 0.0;
  // Filled cell 0 is the marker and cells 1 to 7 are passed over. Cell 8 is the single value,
  // cells 9 and 10 are the sensitivities for boards A and B.
  for (int32_t index = 0; index <= 10; ++index) {
    const char* cell = nextFilledCell(&cursor);
    if (!cell) return;
    // A cell that is no number still takes up its index, so the cells after it keep their meaning;
    // its value or board is just left alone.
    if (index < 8 || !toSingle(cell, &value)) continue;
    if (index == 8) {
      model->singleValue = value;
    } else {
      (index == 9 ? Device_selectPhaseNoiseAlgBoardA : Device_selectPhaseNoiseAlgBoardB)(device);
      // The board is selected first, then its sensitivity is handed over; swapping the two calls
      // would break the pairing.
      Device_setVcoSensitivity(device, value);
    }
  }
}

void extractTQPNPowerCalibration(AnalyserCalibrationRecord* model, char* line, FILE* file) {
  // Both lines are taken from the file here, so the caller's loop does not see them. At the end of
  // the file they are empty and the region gets no points.
  readLine(file, g_lines[1]);
  readLine(file, g_lines[2]);
  char* cursor[3] = {line, g_lines[1], g_lines[2]};
  uint32_t columns = 0;
  // Column 0 holds the marker and the row heads, hence one column more than there are points. The
  // shortest of the three lines ends the loop.
  while (columns <= CALIBRATION_TQPN_POWER_POINTS) {
    const char* frequency = nextFilledCell(&cursor[0]);
    const char* value2 = nextFilledCell(&cursor[1]);
    const char* value1 = nextFilledCell(&cursor[2]);
    if (!frequency || !value2 || !value1) break;
    if (columns > 0) {
      const uint32_t i = columns - 1;
      toSingle(frequency, &model->powerFrequency[i]);
      toSingle(value2, &model->powerValue2[i]);
      toSingle(value1, &model->powerValue1[i]);
    }
    ++columns;
  }
  // Takes off the head column: 5 complete columns give 4 points.
  model->powerPoints = columns > 0 ? columns - 1 : 0;
}

void extractTQPNGainCalibration(DeviceRecord* device, AnalyserCalibrationRecord* model, char* line, FILE* file) {
  printd("extracting gain calibration\n");
  int32_t separators = 0;
  // The separators have to be counted before nextCell starts to overwrite them.
  // "33000;13;f0;f1;f2" has 4, less one for the line count cell, which gives 3 points.
  for (const char* s = line; *s; ++s) separators += *s == ';';
  int32_t points = separators - 1;
  if (points < 0) points = 0;
  if (points > static_cast<int32_t>(CALIBRATION_TQPN_GAIN_POINTS)) points = CALIBRATION_TQPN_GAIN_POINTS;

  char* cursor = line;
  nextCell(&cursor);  // the marker
  int32_t lineCount = toInt(nextCell(&cursor));
  // The count includes the marker line. The default assumes three paths per stage: 4 stages give 3
  // * 4 + 1 = 13 lines.
  if (lineCount == 0) lineCount = 3 * Device_getDefaultGainStages(device) + 1;
  for (int32_t j = 0; j < points; ++j) {
    // A cell that is no number keeps its slot and the loop goes on; it stops early when the
    // conversion fails and the line has also run out.
    if (!toDouble(nextCell(&cursor), &model->gainFrequency[j]) && !cursor) break;
  }

  // First pass: the distinct stage codes; second pass: the gains.
  const int32_t further = lineCount > 1 ? lineCount - 1 : 0;
  // The position just after the marker line, to which the second pass returns.
  const long start = std::ftell(file);
  int32_t codes[kMaxGainCodes];
  int32_t stages = 0;
  for (int32_t l = 0; l < further && readLine(file, g_lines[1]); ++l) {
    char* c = g_lines[1];
    nextCell(&c);
    const int32_t code = toInt(nextCell(&c));
    bool known = false;
    // The second bound is needed because stages goes on counting past the 64 entries of codes.
    for (int32_t k = 0; k < stages && k < kMaxGainCodes; ++k) known = known || codes[k] == code;
    if (known) continue;
    if (stages < kMaxGainCodes) codes[stages] = code;
    ++stages;
  }
  // 12 further lines with 4 distinct codes give 3 paths. Without a code there are no paths, and
  // the second pass is skipped.
  const int32_t paths = stages > 0 ? further / stages : 0;
  // Four stages are read, six when there are more than five.
  int32_t stagesRead = stages > 5 ? 6 : 4;
  // With fewer than four codes, just the stages found are read.
  if (stagesRead > stages) stagesRead = stages;

  // Testing paths first keeps the divisions below from dividing by zero. A successful fseek also
  // clears the end-of-file flag that the first pass may have set.
  if (paths > 0 && start >= 0 && std::fseek(file, start, SEEK_SET) == 0) {
    for (int32_t l = 1; l <= further && readLine(file, g_lines[1]); ++l) {
      const int32_t path = (l - 1) % paths + 1;
      const int32_t stage = (l - 1) / paths;
      if (stage >= stagesRead) continue;
      // Paths from 3 upwards share one table, so with 4 paths the numbers of path 4 replace those
      // of path 3.
      double* gains = path == 1 ? model->gainPath1[stage] : (path == 2 ? model->gainPath2[stage] : model->gainPath3Up[stage]);
      char* c = g_lines[1];
      nextCell(&c);
      nextCell(&c);
      for (int32_t j = 0; j < points && c; ++j) toDouble(nextCell(&c), &gains[j]);
    }
  }
  model->gainPoints = static_cast<uint32_t>(points);
  model->gainPaths = static_cast<uint32_t>(paths);
  // This is the number of codes found, not of rows filled: 5 codes fill four rows but store 5.
  model->gainStages = static_cast<uint32_t>(stages);
  printd(" > found %d gainstages, %d paths and %d calibration points\n", stages, paths, points);
}

int32_t extractTqpnDutSupplyCalibration(AnalyserCalibrationRecord* model, char* line, int32_t lineInRegion) {
  if (lineInRegion < 0 || lineInRegion >= 2 * static_cast<int32_t>(CALIBRATION_TQPN_DUT_ROWS)) return -1;
  char* cursor = line;
  nextCell(&cursor);
  const int32_t table = toInt(nextCell(&cursor));
  // The table number is compared on the first line of either table; the lines between are taken by
  // position.
  if ((lineInRegion == 0 && table != 1) || (lineInRegion == 6 && table != 2)) {
    printd("DUT supply calibration: line %d of table %d rejected\n", lineInRegion, table);
    return -1;
  }
  float* row = lineInRegion < 6 ? model->dutSupply1[lineInRegion] : model->dutSupply2[lineInRegion - 6];
  for (uint32_t v = 0; v < CALIBRATION_TQPN_DUT_VALUES && cursor; ++v) {
    double value = 0.0;
    // A cell that is no number leaves its entry as the reset set it.
    if (toDouble(nextCell(&cursor), &value)) row[v] = static_cast<float>(value);
  }
  return 0;
}

int32_t Csvtables_TQPN18G_Csv2Cal(DeviceRecord* device, AnalyserCalibrationRecord* model, const char* path) {
  CalibrationTQPN_reset(model);
  FILE* file = tqfopen(path, "r");
  if (!file) {
    failedRead(model, CSVTABLES_NO_FILE);
    return CSVTABLES_NO_FILE;
  }
  int32_t current = 0;
  int32_t lineInRegion = 0;
  for (;;) {
    readLine(file, g_lines[0]);
    const int32_t marker = extractRegion(g_lines[0], &current);
    if (marker < 0) break;
    // Counts the lines seen by this loop. Lines that the power and gain readers fetch themselves
    // are not included.
    lineInRegion = marker > 0 ? 0 : lineInRegion + 1;
    // The first three regions start from their marker line and read any further lines themselves.
    // The DUT supply region is tested by current instead, because its lines arrive here one by
    // one, with a marker of 0 after the first.
    if (marker == CSVTABLES_REGION_SINGLE) {
      extractTQPNSingleCalibration(device, model, g_lines[0]);
    } else if (marker == CSVTABLES_REGION_POWER) {
      extractTQPNPowerCalibration(model, g_lines[0], file);
    } else if (marker == CSVTABLES_REGION_GAIN) {
      extractTQPNGainCalibration(device, model, g_lines[0], file);
    } else if (current == CSVTABLES_REGION_DUT_SUPPLY) {
      // A rejected line stores nothing, and reading goes on with the next one.
      extractTqpnDutSupplyCalibration(model, g_lines[0], lineInRegion);
    }
  }
  return finishRead(model, file);
}

// ---------------------------------------------------------------------------
// Signal-generator calibration files

int32_t Csvtables_CsvCellToInt(const char** cursor, int64_t* value, int32_t* status) {
  if (*status < -1 || *status > 1) return 0;
  const char* s = *cursor;
  *value = 0;
  if (!s) {
    *status = 1;
    return 1;
  }
  while (*s == ' ' || *s == '\t') ++s;
  const bool negative = *s == '-';
  const bool sign = *s == '-' || *s == '+';
  if (sign) ++s;
  const char* digits = s;
  uint64_t magnitude = 0;
  // A negative number may reach 2^63, one more than a positive one. That magnitude is mapped to
  // INT64_MIN separately below, since it does not fit int64 before negation.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  for (; *s >= '0' && *s <= '9'; ++s) {
    const uint64_t d = static_cast<uint64_t>(*s - '0');
    // The test is rearranged so that it cannot overflow itself. Once the limit is reached, further
    // digits keep it there: 9223372036854775808 becomes 9223372036854775807.
    magnitude = magnitude > (limit - d) / 10 ? limit : magnitude * 10 + d;
  }
  // A lone sign is an error, while a cell with no characters at all is a valid 0.
  bool stray = sign && s == digits;
  while (*s == ' ' || *s == '\t') ++s;
  // Reading on to the separator lets the cursor move past a bad cell as well. "1.5" gives the
  // value 1 and counts as stray text.
  for (; *s && *s != ';' && *s != '\r' && *s != '\n'; ++s) stray = true;
  *value = negative ? (magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude))
                    : static_cast<int64_t>(magnitude);
  if (*s == ';') {
    *cursor = s + 1;
  } else {
    *cursor = nullptr;
    *status = 1;
  }
  // Set last, so that a bad final cell reports -1 and not the 1 for the end of the text.
  if (stray) *status = -1;
  return 1;
}

int32_t Csvtables_Csv2Cal(GeneratorCalibrationRecord* model, const char* path, int32_t mode) {
  GenState st{0, -1, 0};
  if (mode != 1 && mode != 2) {
    st.status = CSVTABLES_BAD_MODE;
    return genFail(model, st);
  }
  // Mode 2 takes no frequencies from the file, so the row lengths are checked against a count that
  // must already be in the model.
  if (mode == 2 && frequencyCountStatus(model->frequencyCount) != 0) {
    st.status = CSVTABLES_BAD_FREQUENCIES;
    return genFail(model, st);
  }
  FILE* file = tqfopen(path, "r");
  if (!file) {
    st.status = CSVTABLES_NO_FILE;
    return genFail(model, st);
  }
  int32_t region = 0;
  int32_t extRow = 0;
  // Mode 2 skips the level table, so the check at the end must not ask for one.
  bool levelSeen = mode == 2;
  int32_t n = 0;
  while (st.status == 0 && nextRow(file, &n, &st)) {
    // Failures that set no column of their own are reported at column 0.
    st.col = 0;
    const int64_t first = g_cells[0];
    // The five markers are consecutive, so a range test finds them. A data row starting with one
    // of these numbers would be taken for a marker.
    if (first >= kMarkerLevel && first <= kMarkerAm) {
      region = static_cast<int32_t>(first);
      if (region == kMarkerLevel && mode == 2) {
        region = kMarkerIgnored;
      } else if (region == kMarkerLevel) {
        if (frequencyCountStatus(n - 1) != 0) {
          st.status = CSVTABLES_BAD_FREQUENCIES;
          break;
        }
        // The marker cell is not a frequency, hence n - 1. Clearing the power count makes the rows
        // that follow fill the table from its start.
        model->frequencyCount = n - 1;
        model->powerCount = 0;
        for (int32_t i = 0; i < n - 1; ++i) model->frequency[i] = tq_freq{g_cells[1 + i], 0};
        levelSeen = true;
      } else if (region == kMarkerExtAtt) {
        extRow = 0;
      } else if (region == kMarkerAlcMargin) {
        // The margin stands in the marker's own row, so that row needs a second cell.
        if (n < 2) {
          st.status = CSVTABLES_BAD_REGION;
        } else if (g_cells[1] < 0 || g_cells[1] > UINT32_MAX) {
          st.status = CSVTABLES_BAD_CELL;
          st.col = 1;
        } else {
          model->alcMargin = static_cast<uint32_t>(g_cells[1]);
        }
      } else if (region == kMarkerAm) {
        model->amPowerCount = 0;
      }
      // Marker rows are done at this point; without this they would also be stored as data of the
      // region they open.
      continue;
    }
    const int32_t nf = model->frequencyCount;
    if (region == kMarkerLevel) {
      // A full table is refused before powerCount is used as an index. The row length is checked
      // next: 2 frequencies need 1 + 3 * 2 = 7 cells.
      if (model->powerCount == CALIBRATION_MAX_POWERS) {
        st.status = CSVTABLES_BAD_POWERS;
      } else if (n != 1 + 3 * nf) {
        st.status = CSVTABLES_BAD_FREQUENCIES;
      } else {
        const int32_t j = model->powerCount;
        int16_t* at = &model->level[j][0][0];
        const size_t stride = CALIBRATION_LEVEL_VALUES;
        // Columns per point: A, B, setpoint.
        for (int32_t i = 0; i < nf && st.status == 0; ++i) {
          for (int32_t v = 0; v < 3 && st.status == 0; ++v) {
            // The file's column order is fixed, while the place in the model comes from the
            // constants. For point 1 the setpoint (v = 2) is cell 1 + 3 + 2 = 6.
            const int32_t slot = v == 2 ? CALIBRATION_ALC_SETPOINT : (v == 0 ? CALIBRATION_STEP_ATT_A : CALIBRATION_STEP_ATT_B);
            st.status = storeInt16(at + static_cast<size_t>(i) * stride + slot, 0, 1 + 3 * i + v, 1, &st);
          }
        }
        model->power[j] = tenthsToDbm(first);
        // The row is counted even if one of its cells failed; the loop then ends and genFail
        // clears the count.
        ++model->powerCount;
      }
    } else if (region == kMarkerExtAtt) {
      if (extRow >= 4) {
        st.status = CSVTABLES_BAD_REGION;
      } else if (n != 1 + nf) {
        st.status = CSVTABLES_BAD_FREQUENCIES;
      } else if (first > INT32_MAX / 100 || first < INT32_MIN / 100) {
        st.status = CSVTABLES_BAD_CELL;
      } else {
        // The file has tenths of a dB and the model thousandths: 200 becomes 20000. The limits
        // tested above keep the product within int32.
        model->extAttNominal[extRow] = static_cast<int32_t>(first * 100);
        // A file row holds one attenuator across the frequencies, while the model groups by
        // frequency. A stride of 4 puts cell 1 + i into extAttDeviation[i][extRow].
        st.status = storeInt16(&model->extAttDeviation[0][extRow], 4, 1, nf, &st);
        ++extRow;
      }
    } else if (region == kMarkerAm) {
      if (model->amPowerCount == CALIBRATION_MAX_POWERS) {
        st.status = CSVTABLES_BAD_AM_POWERS;
      } else if (n != 1 + 2 * nf) {
        st.status = CSVTABLES_BAD_FREQUENCIES;
      } else {
        const int32_t j = model->amPowerCount;
        // Depth and prewarp alternate in the row just as in the model, so the cells are copied in
        // one run.
        st.status = storeInt16(&model->am[j][0][0], 1, 1, 2 * nf, &st);
        model->amPower[j] = tenthsToDbm(first);
        ++model->amPowerCount;
      }
    }
    // Rows before the first marker, of the skipped regions and after the
    // margin's row take no part.
  }
  std::fclose(file);
  // Refuses a mode 1 file without a level table, and a file that ends in an AM region without a
  // row.
  if (st.status == 0 && (!levelSeen || (region == kMarkerAm && model->amPowerCount == 0))) {
    st.status = CSVTABLES_BAD_REGION;
  }
  return st.status == 0 ? 0 : genFail(model, st);
}

int32_t Csvtables_Cal2Csv(const GeneratorCalibrationRecord* model, const char* path, int32_t mode) {
  // These checks come before the writer is created, so a refused model leaves the existing file
  // untouched.
  if (mode != 1 && mode != 2) return CSVTABLES_BAD_MODE;
  const int32_t nf = model->frequencyCount;
  if (frequencyCountStatus(nf) != 0) return CSVTABLES_BAD_FREQUENCIES;
  if (mode == 1 && (model->powerCount < 0 || model->powerCount > CALIBRATION_MAX_POWERS)) return CSVTABLES_BAD_POWERS;
  // At least one AM power is needed because the reader refuses an AM region at the end of the file
  // without rows.
  if (model->amPowerCount < 1 || model->amPowerCount > CALIBRATION_MAX_POWERS) return CSVTABLES_BAD_AM_POWERS;
  BesideWriter out(path);
  if (!out.ok()) return CSVTABLES_NO_FILE;
  if (mode == 1) {
    out.print("%d", kMarkerLevel);
    // The integer part alone is written; the reader sets the other part to 0.
    for (int32_t i = 0; i < nf; ++i) out.print(";%lld", static_cast<long long>(model->frequency[i].integer));
    out.print("\r\n");
    for (int32_t j = 0; j < model->powerCount; ++j) {
      out.print("%lld", dbmToTenths(model->power[j]));
      for (int32_t i = 0; i < nf; ++i) {
        const int16_t* v = model->level[j][i];
        out.print(";%d;%d;%d", v[CALIBRATION_STEP_ATT_A], v[CALIBRATION_STEP_ATT_B], v[CALIBRATION_ALC_SETPOINT]);
      }
      out.print("\r\n");
    }
  }
  out.print("%d\r\n", kMarkerExtAtt);
  for (int k = 0; k < 4; ++k) {
    const int32_t nominal = model->extAttNominal[k];
    // Adding or taking off 50 rounds to the nearest tenth of a dB, halves away from zero: 12350
    // gives 124 and -12350 gives -124.
    out.print("%d", (nominal >= 0 ? nominal + 50 : nominal - 50) / 100);
    for (int32_t i = 0; i < nf; ++i) out.print(";%d", model->extAttDeviation[i][k]);
    out.print("\r\n");
  }
  out.print("%d;%" PRIu32 "\r\n", kMarkerAlcMargin, model->alcMargin);
  out.print("%d\r\n", kMarkerAm);
  for (int32_t j = 0; j < model->amPowerCount; ++j) {
    out.print("%lld", dbmToTenths(model->amPower[j]));
    for (int32_t i = 0; i < nf; ++i) out.print(";%d;%d", model->am[j][i][0], model->am[j][i][1]);
    out.print("\r\n");
  }
  return out.finish();
}

int32_t Csvtables_HalvexCsv2Cal(GeneratorCalibrationRecord* model, const char* path) {
  printd("Csvtables_HalvexCsv2Cal()\n");
  GenState st{0, -1, 0};
  FILE* file = tqfopen(path, "r");
  if (!file) {
    st.status = CSVTABLES_NO_FILE;
    return genFail(model, st);
  }
  int32_t region = 0;
  int32_t expected = 0;
  int32_t n = 0;
  while (st.status == 0 && nextRow(file, &n, &st)) {
    st.col = 0;
    const int64_t first = g_cells[0];
    if (first == kMarkerHalvexFrequencies || first == kMarkerHalvexExtAtt) {
      region = static_cast<int32_t>(first);
      printd("Csvtables_HalvexCsv2Cal(): region %d\n", region);
      if (region == kMarkerHalvexFrequencies) {
        printd("REGION_V_FREQS: %d frequencies\n", n - 1);
        // The count is checked before the loop below fills the model's frequency array.
        if (frequencyCountStatus(n - 1) != 0) {
          st.status = CSVTABLES_BAD_FREQUENCIES;
          break;
        }
        model->frequencyCount = n - 1;
        for (int32_t i = 0; i < n - 1; ++i) model->frequency[i] = tq_freq{g_cells[1 + i], 0};
      } else if (n != 5) {
        st.status = CSVTABLES_BAD_FREQUENCIES;
      } else {
        for (int k = 0; k < 4 && st.status == 0; ++k) {
          // Tested before narrowing. The value is stored unscaled, as this file already has
          // thousandths of a dB.
          if (g_cells[1 + k] < INT32_MIN || g_cells[1 + k] > INT32_MAX) {
            st.status = CSVTABLES_BAD_CELL;
            st.col = 1 + k;
          } else {
            model->extAttNominal[k] = static_cast<int32_t>(g_cells[1 + k]);
          }
        }
        // A new attenuator marker starts the index sequence again at 0.
        expected = 0;
      }
      continue;
    }
    if (region != kMarkerHalvexExtAtt) continue;
    printd("REGION_EATT: index %d\n", static_cast<int32_t>(first));
    // The index addresses the model's array below, so it is bounded first. The bound is the
    // frequency count, so the frequency row has to come before these rows unless the model already
    // holds a count.
    if (first < 0 || first >= model->frequencyCount || first >= CALIBRATION_MAX_FREQUENCIES) {
      printd("Csvtables_HalvexCsv2Cal(): ERR_FINDEX 2\n ");
      st.status = CSVTABLES_BAD_REGION;
    } else if (first != expected) {
      // Indices have to follow without gaps or repeats: after 0 and 1, a row starting with 3 fails
      // because 2 is expected.
      printd("Csvtables_HalvexCsv2Cal(): ERR_FINDEX 1\n");
      st.status = CSVTABLES_BAD_REGION;
    } else if (n != 5) {
      st.status = CSVTABLES_BAD_FREQUENCIES;
    } else {
      st.status = storeInt16(model->extAttDeviation[first], 1, 1, 4, &st);
      ++expected;
    }
  }
  std::fclose(file);
  return st.status == 0 ? 0 : genFail(model, st);
}

int32_t Csvtables_HalvexCal2Csv(const GeneratorCalibrationRecord* model, const char* path) {
  const int32_t nf = model->frequencyCount;
  if (frequencyCountStatus(nf) != 0) return CSVTABLES_BAD_FREQUENCIES;
  BesideWriter out(path);
  if (!out.ok()) return CSVTABLES_NO_FILE;
  out.print("%d", kMarkerHalvexFrequencies);
  for (int32_t i = 0; i < nf; ++i) out.print(";%lld", static_cast<long long>(model->frequency[i].integer));
  // Ends the frequency row and starts the attenuator row in one call.
  out.print("\r\n%d", kMarkerHalvexExtAtt);
  for (int k = 0; k < 4; ++k) out.print(";%d", model->extAttNominal[k]);
  out.print("\r\n");
  for (int32_t i = 0; i < nf; ++i) {
    const int16_t* d = model->extAttDeviation[i];
    // The index rises from 0 by one per row, which is the order the reader insists on.
    out.print("%d;%d;%d;%d;%d\r\n", i, d[0], d[1], d[2], d[3]);
  }
  return out.finish();
}
