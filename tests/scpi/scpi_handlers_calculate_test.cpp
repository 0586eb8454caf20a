// CALCulate rows through the executor and the tree, the trace and spur
// blocks byte for byte, and the copy that keeps a block whole while the
// measurement rewrites its results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "measurement/measurement_configuration.h"
#include "measurement/pn_measure.h"
#include "scpi/scpi_exec_blockdata.h"
#include "tests/scpi/scpi_handlers_rows.h"

namespace {

using handlerrows::Row;
using handlerrows::Slots;

// ---- the measurement's result arrays, as the result operations see them ----

std::vector<float> live;     // published values
int32_t reportedBytes = -1;  // the operation's byte count; -1: what it copied
int32_t failure = 0;         // a failure the operation answers instead
int copies = 0;

// Copies at most `capacity` floats of the published values, as the result
// operations do under the data lock.
int32_t copyResult(DeviceRecord*, float* out, uint32_t capacity) {
  ++copies;
  const size_t n = live.size() < capacity ? live.size() : capacity;
  if (failure != 0) return failure;
  if (n > 0) std::memcpy(out, live.data(), n * sizeof(float));
  return reportedBytes >= 0 ? reportedBytes : static_cast<int32_t>(n * sizeof(float));
}

std::string floatBytes(const std::vector<float>& values) {
  std::string out(values.size() * sizeof(float), '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &values[i], sizeof bits);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);  // little-endian
  }
  return out;
}

// A definite-length block as the message's reply, without its terminator.
std::string blockData(const std::vector<float>& values) {
  const std::string n = std::to_string(values.size() * sizeof(float));
  return "#" + std::to_string(n.size()) + n + floatBytes(values);
}
// A message answered by one block: the block and the message's LF.
std::string block(const std::vector<float>& values) { return blockData(values) + "\n"; }

// ---- rows -----------------------------------------------------------------------

class CalculateRows : public handlerrows::Fixture, public ::testing::WithParamInterface<Row> {};

TEST_P(CalculateRows, AnswersQueuesAndCalls) { run(GetParam()); }

void waits(Slots& s) {
  s.fake<&Automeasure_waitForMeasurement>("wait");
  s.fake<&Automeasure_timedWaitForMeasurement>("timedWait");
}

const Row kRows[] = {
    // Results of the phase-noise settings.
    {"CALC:FREQ?;FREQ:RAW?\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_getFrequency>("getFrequency", 1e6);
       s.fake<&Automeasure_config_getFrequencyRaw>("getFrequencyRaw", 2.5);
     },
     "1000000.000000000;2.500000000\n", {}, {"select(0)", "getFrequency()", "select(0)", "getFrequencyRaw()"}},
    {"CALC:POW?;POW:RAW?\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_getPower>("getPower", -3.0);
       s.fake<&Automeasure_config_getPowerRaw>("getPowerRaw", 1234.0);
     },
     "-3.000000000;1234.000000000\n", {}, {"select(0)", "getPower()", "select(0)", "getPowerRaw()"}},
    {"CALC:FREQ 5\n", [](Slots& s) { s.fake<&Automeasure_config_getFrequency>("getFrequency", 1e6); }, "", {-113},
     {"select(0)"}},
    {"CALC:BB?\n", nullptr, "", {-113}, {}},
    {"CALC:PN:PREL:AVER?\n", [](Slots& s) { s.fake<&Automeasure_getPreliminaryAverageCount>("prelim", 7); }, "7\n",
     {}, {"prelim()"}},
    {"CALC:PN:PREL:AVER? 1\n", [](Slots& s) { s.fake<&Automeasure_getPreliminaryAverageCount>("prelim", 7); }, "",
     {-108}, {}},
    {"CALC:PN:PREL:AVER?\n", nullptr, "", {-113}, {}},
    // Values of the trace.
    // Without a trace (no offsets) the values still answer and queue -230.
    {"CALC:PN:TRAC:SPOT?\n", [](Slots& s) { s.fake<&Automeasure_getPnSpotSpectrumData>("spot", -120.5); },
     "-120.500000000\n", {-230}, {"spot()"}},
    {"CALCULATE:PN:TRACE:SPOT?\n",
     [](Slots& s) {
       s.fake<&Automeasure_getPnSpotSpectrumData>("spot", -120.5);
       s.fake<&Automeasure_getPnSpectrumFreq>("offsets", 8);
     },
     "-120.500000000\n", {}, {"spot()", "offsets(ptr,2048)"}},
    {"CALC:PN:TRAC:SPOT 1\n", [](Slots& s) { s.fake<&Automeasure_getPnSpotSpectrumData>("spot", -120.5); }, "",
     {-113}, {}},
    {"CALC:PN:TRAC:FUNC:JITT?;INT?\n",
     [](Slots& s) {
       s.fake<&Automeasure_getFunctionJitter>("jitter", 1.5e-12);
       s.fake<&Automeasure_getFunctionIntegral>("integral", -40.0);
     },
     "1.500000E-12;-40.000000000\n", {-230, -230}, {"jitter()", "integral()"}},
    {"CALC:PN:TRAC:FUNC:JITT?\n", nullptr, "", {-113}, {}},
    // Waits: ALL is mode 1, NEXT and counts mode 0; a time-out above 0 takes
    // the timed wait; unreadable parameters wait untimed with mode 0.
    {"CALC:WAIT:AVER ALL,5000\n", waits, "", {}, {"timedWait(1,0,5000)"}},
    {"CALC:WAIT:AVER\n", waits, "", {}, {"wait(0,0)"}},
    {"CALC:WAIT:AVER NEXT\n", waits, "", {}, {"wait(0,0)"}},
    {"CALC:WAIT:AVER ALL\n", waits, "", {}, {"wait(1,0)"}},
    {"CALC:WAIT:AVER 5,0\n", waits, "", {}, {"wait(0,5)"}},
    {"CALC:WAIT:AVER 5,250\n", waits, "", {}, {"timedWait(0,5,250)"}},
    {"CALC:WAIT:AVER FOO,250\n", waits, "", {}, {"wait(0,0)"}},
    {"CALC:WAIT:AVER ALL,abc\n", waits, "", {}, {"wait(0,0)"}},
    // The query would answer nothing: refused before any wait.
    {"CALC:WAIT:AVER?\n", waits, "", {-113}, {}},
    {"CALC:WAIT:AVER ALL,5000\n",
     [](Slots& s) { s.fake<&Automeasure_timedWaitForMeasurement>("timedWait", -200); }, "", {-200},
     {"timedWait(1,0,5000)"}},
    {"CALC:WAIT:AVER\n", nullptr, "", {}, {}},  // called untested: the default succeeds
};

INSTANTIATE_TEST_SUITE_P(Rows, CalculateRows, ::testing::ValuesIn(kRows));

// ---- blocks ---------------------------------------------------------------------

using Copy = DeviceHook<int32_t(DeviceRecord*, float*, uint32_t)>;

class CalculateBlocks : public handlerrows::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    live = {-100.5f, -110.25f, -120.0f};
    reportedBytes = -1;
    failure = 0;
    copies = 0;
  }
  Slots slots_;
};

struct BlockRow {
  const char* query;
  Copy* slot;
};

const BlockRow kBlockQueries[] = {
    {"CALC:PN:TRAC:NOIS?\n", &Automeasure_getPnSpectrumData},
    {"CALC:PN:TRAC:FREQ?\n", &Automeasure_getPnSpectrumFreq},
    {"CALC:PN:TRAC:SPUR:POW?\n", &Automeasure_getSpurData},
    {"CALC:PN:TRAC:SPUR:FREQ?\n", &Automeasure_getSpurFreq},
};

// "#<d><N>" and exactly N bytes of little-endian float32, no LF behind.
TEST_F(CalculateBlocks, EachQueryAnswersItsOperationsBytesAsADefiniteLengthBlock) {
  for (const BlockRow& row : kBlockQueries) {
    SCOPED_TRACE(row.query);
    Slots slots;
    slots.set(*row.slot, copyResult);
    exectest::Link link(256, 256);
    EXPECT_EQ(exectest::exchange(&link.rec, row.query), block(live));
    EXPECT_EQ(std::string(block(live).substr(0, 4)), "#212");
    EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  }
}

TEST_F(CalculateBlocks, SetFormActsAlike) {
  slots_.set(Automeasure_getPnSpectrumData, copyResult);
  exectest::Link link(256, 256);
  EXPECT_EQ(exectest::exchange(&link.rec, "CALC:PN:TRAC:NOIS\n"), block(live));
}

TEST_F(CalculateBlocks, FullTraceGoesOutThroughASmallAnswerRoomInPieces) {
  live.resize(2048);
  for (size_t i = 0; i < live.size(); ++i) live[i] = -60.0f - static_cast<float>(i) * 0.03125f;
  slots_.set(Automeasure_getPnSpectrumData, copyResult);
  exectest::Link link(256, 256);
  int passes = 0;
  const std::string reply = exectest::exchange(&link.rec, "CALC:PN:TRAC:NOIS?\n", false, &passes);
  EXPECT_EQ(reply, block(live));
  EXPECT_EQ(reply.substr(0, 6), "#48192");
  EXPECT_GT(passes, 1);
}

TEST_F(CalculateBlocks, EmptyListAnswersAnEmptyBlock) {
  live.clear();
  slots_.set(Automeasure_getSpurFreq, copyResult);
  exectest::Link link(256, 256);
  EXPECT_EQ(exectest::exchange(&link.rec, "CALC:PN:TRAC:SPUR:FREQ?\n"), "#10\n");
}

// An operation that claims more than the buffer holds sends only the buffer.
TEST_F(CalculateBlocks, ByteCountBeyondTheBufferIsCutToIt) {
  live.assign(2048, -1.0f);
  reportedBytes = 1 << 20;
  slots_.set(Automeasure_getPnSpectrumData, copyResult);
  exectest::Link link(256, 256);
  EXPECT_EQ(exectest::exchange(&link.rec, "CALC:PN:TRAC:NOIS?\n"), block(live));
}

struct RefusedRow {
  const char* message;
  bool registered;
  int32_t failure;
  std::vector<int32_t> errors;
  int copies;
};

// Nothing is sent when the slot is missing, a parameter follows or the
// operation fails.
TEST_F(CalculateBlocks, RefusedQueriesSendNothing) {
  const RefusedRow rows[] = {
      {"CALC:PN:TRAC:NOIS?\n", false, 0, {-113}, 0},
      {"CALC:PN:TRAC:NOIS? 1\n", true, 0, {-108}, 0},
      {"CALC:PN:TRAC:NOIS?\n", true, -200, {-200}, 1},
  };
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.message);
    Slots slots;
    if (row.registered) slots.set(Automeasure_getPnSpectrumData, copyResult);
    failure = row.failure;
    copies = 0;
    exectest::Link link(256, 256);
    EXPECT_EQ(exectest::exchange(&link.rec, row.message), "");
    EXPECT_EQ(drainErrors(), row.errors);
    EXPECT_EQ(copies, row.copies);
  }
}

// Two blocks in one message follow each other, each whole.
TEST_F(CalculateBlocks, TwoBlocksOfOneMessageGoOutInTurn) {
  slots_.set(Automeasure_getPnSpectrumData, copyResult);
  slots_.set(Automeasure_getPnSpectrumFreq, copyResult);
  exectest::Link link(256, 256);
  EXPECT_EQ(exectest::exchange(&link.rec, "CALC:PN:TRAC:NOIS?;FREQ?\n"), blockData(live) + ";" + block(live));
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  EXPECT_EQ(copies, 2);
}

// The block is the copy taken when the query ran: a publication while the
// link is still sending does not reach it.
TEST_F(CalculateBlocks, PublicationDuringTheSendDoesNotTearTheBlock) {
  live.resize(2048);
  for (size_t i = 0; i < live.size(); ++i) live[i] = static_cast<float>(i);
  const std::vector<float> published = live;
  slots_.set(Automeasure_getPnSpectrumData, copyResult);
  exectest::Link link(256, 256);
  char unit[] = "CALC:PN:TRAC:NOIS?";
  char answer[64];
  EXPECT_EQ(scpi_parser(&link.rec, unit, answer, sizeof answer, 0, 0), 0);
  std::string sent;
  uint8_t piece[100];
  sent.append(reinterpret_cast<char*>(piece),
              static_cast<size_t>(scpi_exec_handleBlockDataSend(&link.rec, piece, sizeof piece)));
  for (float& v : live) v = -1.0f;  // the measurement publishes again
  while (scpi_exec_sendingBlockData(&link.rec) != 0) {
    const int32_t n = scpi_exec_handleBlockDataSend(&link.rec, piece, sizeof piece);
    ASSERT_GT(n, 0);
    sent.append(reinterpret_cast<char*>(piece), static_cast<size_t>(n));
  }
  EXPECT_EQ(sent, blockData(published));  // the send step alone: no message around it
}

// Each link may have a block under way; the buffers come back when a send
// ends or is cancelled.
TEST_F(CalculateBlocks, BuffersServeEveryLinkAndComeBackOnCancel) {
  slots_.set(Automeasure_getPnSpectrumData, copyResult);
  std::vector<std::unique_ptr<exectest::Link>> links;
  char answer[64];
  for (int i = 0; i < 8; ++i) {
    links.push_back(std::make_unique<exectest::Link>(256, 256));
    char unit[] = "CALC:PN:TRAC:NOIS?";
    scpi_parser(&links.back()->rec, unit, answer, sizeof answer, 0, 0);
    EXPECT_EQ(scpi_exec_sendingBlockData(&links.back()->rec), 1);
  }
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  exectest::Link ninth(256, 256);
  char unit[] = "CALC:PN:TRAC:NOIS?";
  scpi_parser(&ninth.rec, unit, answer, sizeof answer, 0, 0);
  EXPECT_EQ(scpi_exec_sendingBlockData(&ninth.rec), 0);
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-200});

  scpi_exec_cancelBlockDataSend(&links[3]->rec);
  EXPECT_EQ(exectest::exchange(&ninth.rec, ":CALC:PN:TRAC:NOIS?\n"), block(live));
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  for (auto& l : links) scpi_exec_cancelBlockDataSend(&l->rec);
}

}  // namespace

// ---- values derived from the trace, with the measurement's own operations ----

class CalculateDerived : public handlerrows::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    saved_ = configPN;  // config_reset would call the device's slots other tests left
    slots_.set(Automeasure_getPnSpotSpectrumData, pn_measure_getSpotSpectrumData);
    slots_.set(Automeasure_getFunctionIntegral, pn_measure_getRangeIntegral);
    slots_.set(Automeasure_getPnSpectrumFreq, pn_measure_getSpectrumFreq);
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    meas_data.points = 2;
    meas_data.offsets[0] = 1000.0f, meas_data.offsets[1] = 2000.0f;
    meas_data.trace[0] = -100.0f, meas_data.trace[1] = -100.0f;  // 1e-10 over 1 kHz: -70 dBc
    meas_data.spurCount = 0;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(meas_data.dataLock);
      meas_data.points = 0;
    }
    configPN = saved_;
    Fixture::TearDown();
  }
  Slots slots_;
  PnConfigRecord saved_;
};

// Outside the trace: the status value and -222; inside: the value alone; a
// refusal's reason never reaches a later query.
TEST_F(CalculateDerived, OutsideTheTraceQueuesDataOutOfRange) {
  struct Row {
    double spot, start, end;
    const char* reply;
    std::vector<int32_t> errors;
  } rows[] = {
      {1500.0, 1000.0, 2000.0, "-100.000000000;-70.000000000\n", {}},
      {2500.0, 1000.0, 4000.0, "-1.000000000;-1.000000000\n", {-222, -222}},
      {1500.0, 500.0, 2000.0, "-100.000000000;-1.000000000\n", {-222}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    configPN.spotFrequency = r.spot;
    configPN.functionStart = r.start;
    configPN.functionEnd = r.end;
    exectest::Link link(256, 256);
    EXPECT_EQ(exectest::exchange(&link.rec, "CALC:PN:TRAC:SPOT?;FUNC:INT?\n"), r.reply);
    EXPECT_EQ(drainErrors(), r.errors);
  }
  {
    std::lock_guard<std::mutex> lock(meas_data.dataLock);
    meas_data.points = 0;
  }
  exectest::Link link(256, 256);
  EXPECT_EQ(exectest::exchange(&link.rec, "CALC:PN:TRAC:SPOT?\n"), "-1.000000000\n");
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{-230});
}
