// CONFigure and MEASure rows through the executor and the tree: the slot
// reached, the converted argument, the enumeration words both ways, the
// untested calls, and the raw sample stream of MEAS:NOIS?.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scpi/scpi_exec_blockdata.h"
#include "tests/scpi/scpi_handlers_rows.h"

namespace {

using handlerrows::calls;
using handlerrows::Row;
using handlerrows::Slots;

// ---- fakes that need more than a recorded call -------------------------------

const char* gainList = "0,10,20";
// Records only the room it was offered, which is how the GAIN:LIST? row sees that the handler
// passes 127. The file-wide gainList picks the content: a text is copied terminated, nullptr gives
// the unterminated case.
int32_t lnaGainList(DeviceRecord*, char* text, uint32_t size) {
  calls.push_back("gainList(" + std::to_string(size) + ")");
  if (gainList == nullptr) {
    std::memset(text, 'x', size);  // fills its whole room, no terminator
  } else {
    std::snprintf(text, size, "%s", gainList);
  }
  return 0;
}

// At namespace scope because measureDut hands out its address, which has to stay valid after the
// fake returns.
const tq_freq kDutFrequency{100000000, 0};
const tq_freq* measureDut(DeviceRecord*) { return &kDutFrequency; }
const tq_freq* measureNothing(DeviceRecord*) { return nullptr; }

int32_t samplePieces = 0;
// Each byte depends on its place in the whole stream, not in the piece, so a wrong offset shows in
// the reply: byte 37 is 259 mod 256 = 3, whichever piece brings it.
int32_t sampleBytes(DeviceRecord*, uint32_t count, uint32_t offset, uint8_t* buffer) {
  ++samplePieces;
  for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>((offset + i) * 7);
  return static_cast<int32_t>(count);
}

// ---- rows -----------------------------------------------------------------------

class ConfigureRows : public handlerrows::Fixture, public ::testing::WithParamInterface<Row> {};

TEST_P(ConfigureRows, AnswersQueuesAndCalls) { run(GetParam()); }

// The answers are fixed and do not follow the select calls. With A answering 0 and B answering 1,
// BOAR? has to ask both, A first, before it can reply B.
void boards(Slots& s) {
  s.fake<&Device_selectPhaseNoiseAlgBoardA>("selectA");
  s.fake<&Device_selectPhaseNoiseAlgBoardB>("selectB");
  s.fake<&Device_isPhaseNoiseAlgBoardASelected>("isA", 0);
  s.fake<&Device_isPhaseNoiseAlgBoardBSelected>("isB", 1);
}
void channels(Slots& s) {
  s.fake<&Device_setPhaseNoiseChannels>("setChannels");
  s.fake<&Device_getPhaseNoiseChannels>("getChannels", 2u);
}
// Registered with set instead of fake, so the measurement leaves no entry in calls; that is why
// the MEAS:FREQ? rows expect an empty call list.
void dutFrequency(Slots& s) { s.set(Device_measureDutFrequency, measureDut); }

// A row holds the message, the function that registers its fakes (nullptr for none), the reply,
// the errors in the order queued and the calls in the order made. A tested operation that is
// missing answers -113, an untested one passes silently, as DIV 4 does. Arguments are converted
// before the call: CHAN -5 arrives as 0. After a semicolon the next header is looked up beside the
// previous one.
const Row kRows[] = {
    // Enumerations A, B and 1A, 1B, both ways.
    {"CONF:NOIS:BOAR A;BOAR b;BOAR?\n", boards, "B\n", {}, {"selectA()", "selectB()", "isA()", "isB()"}},
    {"CONF:NOIS:BOAR\n", boards, "", {-113}, {}},
    {"CONF:NOIS:BOAR A,B\n", boards, "", {-113}, {}},
    {"CONF:NOIS:BOAR C\n", boards, "", {-113}, {}},
    {"CONF:NOIS:VERS 1B;VERS?\n",
     [](Slots& s) {
       // The fakes keep no state: the message sets 1B, yet VERS? asks whether 1A is selected, gets
       // 1 and answers 1A.
       s.fake<&Device_setPhaseNoiseVersion1B>("set1B");
       s.fake<&Device_isPhaseNoiseVersion1A>("is1A", 1);
     },
     "1A\n", {}, {"set1B()", "is1A()"}},
    // Sampler settings, tested ...
    {"CONF:NOIS:CHAN 2;CHAN?\n", channels, "2\n", {}, {"setChannels(2)", "getChannels()"}},
    {"CONF:NOIS:CHAN -5\n", channels, "", {}, {"setChannels(0)"}},
    {"CONF:NOIS:CHAN\n", channels, "", {-109}, {}},
    {"CONF:NOIS:CHAN? 1\n", channels, "", {-108}, {}},
    {"CONF:NOIS:CHAN 2\n", [](Slots& s) { s.fake<&Device_setPhaseNoiseChannels>("setChannels", -222); }, "",
     {-222}, {"setChannels(2)"}},
    {"CONF:NOIS:CHAN 2;CHAN?\n", nullptr, "", {-113, -113}, {}},
    {"CONF:NOIS:DEL 40;DEL?\n",
     [](Slots& s) {
       s.fake<&Device_setPhaseNoiseDelay>("setDelay");
       s.fake<&Device_getPhaseNoiseDelay>("getDelay", 40u);
     },
     "40\n", {}, {"setDelay(40)", "getDelay()"}},
    // ... and untested: an unregistered one succeeds without effect.
    {"CONF:NOIS:DIV 4;DIV?;FILT 1;SAMP 1024\n", nullptr, "0\n", {}, {}},
    {"CONF:NOIS:DIV 4;FILT 3;SAMP 1024;SAMP?\n",
     [](Slots& s) {
       s.fake<&Device_setPhaseNoiseDivider>("setDivider");
       s.fake<&Device_setPhaseNoiseFilter>("setFilter");
       s.fake<&Device_setPhaseNoiseSamples>("setSamples");
       s.fake<&Device_getPhaseNoiseSamples>("getSamples", 1024u);
     },
     "1024\n", {}, {"setDivider(4)", "setFilter(3)", "setSamples(1024)", "getSamples()"}},
    {"CONF:NOIS:GAIN 3;GAIN?\n",
     [](Slots& s) {
       // A setter may answer a positive number: 5 is taken as success and queues nothing, while
       // the -200 of the next row is queued as it stands.
       s.fake<&Device_setLnaGain>("setGain", 5);
       s.fake<&Device_getLnaGain>("getGain", 20);
     },
     "20\n", {}, {"setGain(3)", "getGain()"}},
    {"CONF:NOIS:GAIN 3\n", [](Slots& s) { s.fake<&Device_setLnaGain>("setGain", -200); }, "", {-200},
     {"setGain(3)"}},
    {"CONF:NOIS:GAIN:LIST?\n", [](Slots& s) { s.set(Device_getLnaGainList, lnaGainList); }, "0,10,20\n", {},
     {"gainList(127)"}},
    {"CONF:NOIS:GAIN:LIST?\n", nullptr, "", {}, {}},
    {"CONF:NOIS:GAIN:LIST? 1\n", [](Slots& s) { s.set(Device_getLnaGainList, lnaGainList); }, "", {-108}, {}},
    {"CONF:NOIS:FS?;FSAMPLE?\n", [](Slots& s) { s.fake<&Device_getBaseSampleFrequency>("fsample", 100000000u); },
     "100000000;100000000\n", {}, {"fsample()", "fsample()"}},
    {"CONF:NOIS:CLOC ON;CLOC 0\n",
     [](Slots& s) {
       // The switch wants both operations present before it calls either. The next row registers
       // enableSsc alone, and even ON is then refused with -113.
       s.fake<&Device_enableSscClock>("enableSsc");
       s.fake<&Device_disableSscClock>("disableSsc");
     },
     "", {}, {"enableSsc()", "disableSsc()"}},
    {"CONF:NOIS:CLOC ON\n", [](Slots& s) { s.fake<&Device_enableSscClock>("enableSsc"); }, "", {-113}, {}},
    // Measurement settings: whichever settings were selected last.
    {"CONF:MEAS:ITER 5;PPD?\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setIterations>("setIterations");
       s.fake<&Automeasure_config_getPointsPerDecade>("getPpd", 10);
     },
     "10\n", {}, {"setIterations(5)", "getPpd()"}},
    {"CONF:PN:METH CC;METH DUT;METH SING\n",
     [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMethod>("setMethod"); }, "", {},
     {"setMethod(2)", "setMethod(1)", "setMethod(0)"}},
    {"CONF:PN:METH FOO\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMethod>("setMethod"); }, "",
     {-113}, {}},
    {"CONF:PN:LOOP 100;LOOP?\n", [](Slots& s) { s.fake<&Automeasure_config_setLoopBandwidth>("setLoopBW"); }, "",
     {-113}, {"setLoopBW(100)"}},
    {"CONF:PN:LOOP:AUTO 1\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_enableAutoLoopBW>("enableAutoLoopBW");
       s.fake<&Automeasure_config_disableAutoLoopBW>("disableAutoLoopBW");
     },
     "", {}, {"enableAutoLoopBW()"}},
    {"CONF:FREQ 1e9;FREQ:AUTO OFF;AUTO?\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setFrequency>("setFrequency");
       s.fake<&Automeasure_config_enableAutoFrequency>("enableAutoFrequency");
       s.fake<&Automeasure_config_disableAutoFrequency>("disableAutoFrequency");
     },
     "", {-113}, {"setFrequency(1e+09)", "disableAutoFrequency()"}},
    {"CONF:FREQ:STAR 10;STOP 1e7;SPOT 1e4;:CONF:ATT 10;ATT:AUTO ON\n",
     [](Slots& s) {
       // STOP and SPOT are found beside FREQ:STAR. The leading colon in :CONF:ATT goes back to the
       // root of the tree; without it the header would be sought under CONF:FREQ.
       s.fake<&Automeasure_config_setOffsetMin>("setOffsetMin");
       s.fake<&Automeasure_config_setOffsetMax>("setOffsetMax");
       s.fake<&Automeasure_config_setSpotFrequency>("setSpot");
       s.fake<&Automeasure_config_setAttenuation>("setAttenuation");
       s.fake<&Automeasure_config_enableAutoAttenuation>("enableAutoAtt");
       s.fake<&Automeasure_config_disableAutoAttenuation>("disableAutoAtt");
     },
     "", {},
     {"setOffsetMin(10)", "setOffsetMax(1e+07)", "setSpot(10000)", "setAttenuation(10)", "enableAutoAtt()"}},
    {"CONF:MODE BB;MODE TRAN\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMode>("setMode"); }, "",
     {}, {"setMode(1)", "setMode(4)"}},
    {"CONF:MODE PN\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMode>("setMode", -200); }, "",
     {-200}, {"setMode(0)"}},
    {"CONF:MODE\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMode>("setMode"); }, "", {-113}, {}},

    // MEASure: the DUT frequency, the supply current, sampler captures.
    {"MEAS:FREQ?\n", dutFrequency, "100000000.0\n", {}, {}},
    {"MEAS:FREQ? 1\n", dutFrequency, "", {-108}, {}},
    {"MEAS:FREQ 1\n", dutFrequency, "", {-113}, {}},
    {"MEAS:FREQ?\n", [](Slots& s) { s.set(Device_measureDutFrequency, measureNothing); }, "", {ATE_ERROR_NO_SIGNAL_DETECTED}, {}},
    {"MEAS:FREQ?\n", nullptr, "", {-113}, {}},
    {"MEAS:SUPP2:CURR?\n", [](Slots& s) { s.fake<&Device_measureSupplyOutputCurrent>("current", 0.25); },
     "0.250000000\n", {}, {"current(2)"}},
    {"MEAS:SUPP:CURR?\n", nullptr, "", {-113}, {}},
    {"MEAS:NOIS\n", [](Slots& s) { s.fake<&Device_startPhaseNoiseSampling>("startSampling", 3); }, "", {},
     {"startSampling()"}},
    {"MEAS:NOIS\n", [](Slots& s) { s.fake<&Device_startPhaseNoiseSampling>("startSampling", -200); }, "", {-200},
     {"startSampling()"}},
    {"MEAS:NOIS 1\n", [](Slots& s) { s.fake<&Device_startPhaseNoiseSampling>("startSampling"); }, "", {-108}, {}},
    {"MEAS:NOIS\n", nullptr, "", {-113}, {}},
    {"MEAS:NOIS:FD;FD 5\n",
     [](Slots& s) {
       // The filtered operation is only tested for presence here, and captureFd does the work. The
       // rows below take one away at a time: without filtered the command is refused with -113,
       // without captureFd it succeeds and does nothing. A number after FD is checked, as abc
       // gives -224, but does not reach the call.
       s.fake<&Device_getFilteredSamples>("filtered");
       s.fake<&Device_capturePhaseNoiseFdSamples>("captureFd");
     },
     "", {}, {"captureFd()", "captureFd()"}},
    {"MEAS:NOIS:FD abc;FD 1,2\n", [](Slots& s) { s.fake<&Device_getFilteredSamples>("filtered"); }, "",
     {-224, -108}, {}},
    {"MEAS:NOIS:FD\n", [](Slots& s) { s.fake<&Device_capturePhaseNoiseFdSamples>("captureFd"); }, "", {-113}, {}},
    {"MEAS:NOIS:FD\n", [](Slots& s) { s.fake<&Device_getFilteredSamples>("filtered"); }, "", {}, {}},  // untested
    {"MEAS:NOIS:FILT;FILT 64\n", [](Slots& s) { s.fake<&Device_getFilteredSamples>("filtered"); }, "", {},
     {"filtered(0)", "filtered(64)"}},
    {"MEAS:NOIS:FILT 64\n", [](Slots& s) { s.fake<&Device_getFilteredSamples>("filtered", -200); }, "", {-200},
     {"filtered(64)"}},
    {"MEAS:NOIS:VAL?;VAL? 1\n", [](Slots& s) { s.fake<&Device_getPhaseNoiseValidSamplesCount>("valid", 123u); },
     "123;123\n", {}, {"valid()", "valid()"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConfigureRows, ::testing::ValuesIn(kRows));

// ---- the text buffer and the sample stream ---------------------------------------

class ConfigureMeasure : public handlerrows::Fixture {
 protected:
  Slots slots_;
};

// A list that fills the handler's whole buffer is cut at its end.
TEST_F(ConfigureMeasure, GainListIsBoundedByItsBuffer) {
  slots_.set(Device_getLnaGainList, lnaGainList);
  // nullptr switches the fake to filling the offered 127 bytes without a terminator. The reply
  // must still be exactly 127 characters and a line feed, so the handler may not rely on the
  // operation to end its text.
  gainList = nullptr;
  exectest::Link link(256, 256);
  EXPECT_EQ(exectest::exchange(&link.rec, "CONF:NOIS:GAIN:LIST?\n"), std::string(127, 'x') + "\n");
  // The list is shared by the whole file; left at nullptr, a later use of the fake would get the x
  // text.
  gainList = "0,10,20";
}

// Registers the four operations a capture needs: start, byte count (1000 here), read and end. A
// negative startResult makes the start fail. The read goes in through set and stays out of calls,
// however many pieces are read.
void samplingSlots(Slots& s, int32_t startResult = 0) {
  s.fake<&Device_phaseNoiseSampling_startHMode>("startH", startResult);
  s.fake<&Device_phaseNoiseSampling_getHBytes>("bytes", 1000u);
  s.set(Device_phaseNoiseSampling_handler, sampleBytes);
  s.fake<&Device_phaseNoiseSampling_endHMode>("endH");
}

// The capture goes out in the binary framing (u32 0, u32 N, N bytes), filled
// piece by piece by the sampler, which leaves its mode once the block is out.
TEST_F(ConfigureMeasure, NoiseQueryStreamsTheSamplersBytes) {
  samplingSlots(slots_);
  samplePieces = 0;
  exectest::Link link(256, 256);
  // The length 8 has to be given, as the literal begins with a zero byte and would otherwise make
  // an empty string. E8 03 00 00 is the count in little-endian order: 3 * 256 + 232 = 1000.
  std::string expected("\0\0\0\0\xE8\x03\0\0", 8);
  for (uint32_t i = 0; i < 1000; ++i) expected += static_cast<char>(static_cast<uint8_t>(i * 7));
  EXPECT_EQ(exectest::exchange(&link.rec, "MEAS:NOIS?\n"), expected);
  EXPECT_EQ(drainErrors(), std::vector<int32_t>{});
  EXPECT_GT(samplePieces, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"startH()", "bytes()", "endH()"}));
}

// A failed read (a silent ADC's time-out) still ends the announced block,
// with zeros, and queues the read's error; the link answers on.
int32_t sampleFailure = 0;
// Leaves the buffer untouched, so the zeros in the reply have to come from the sending side.
int32_t failingRead(DeviceRecord*, uint32_t, uint32_t, uint8_t*) { return sampleFailure; }

TEST_F(ConfigureMeasure, FailedNoiseReadKeepsTheFramingAndQueuesItsError) {
  // A read of 0 bytes counts as a failure like a negative result, since it brings the announced
  // 1000 bytes no nearer. Only the time-out has its own error.
  const struct {
    int32_t read;
    int32_t error;
  } rows[] = {{-ETIMEDOUT, -365}, {-EIO, -200}, {-1, -200}, {0, -200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.read);
    samplingSlots(slots_);
    // Must follow samplingSlots, which registers the working read in the same slot; the other way
    // round the failure would never happen.
    slots_.set(Device_phaseNoiseSampling_handler, failingRead);
    sampleFailure = row.read;
    calls.clear();
    exectest::Link link(256, 256);
    // The count of 1000 is announced before the data, so a client waits for that many bytes; a
    // shorter block would make it take the next reply for samples.
    EXPECT_EQ(exectest::exchange(&link.rec, "MEAS:NOIS?\n"), std::string("\0\0\0\0\xE8\x03\0\0", 8) + std::string(1000, '\0'));
    EXPECT_EQ(drainErrors(), std::vector<int32_t>{row.error});
    EXPECT_EQ(calls, (std::vector<std::string>{"startH()", "bytes()", "endH()"}));
    EXPECT_EQ(exectest::exchange(&link.rec, "*OPC?\n"), "1\n");
  }
}

struct NoiseRefusal {
  const char* message;
  int32_t startResult;
  bool all;  // every sampling slot registered
  std::vector<int32_t> errors;
  std::vector<std::string> calls;
};

TEST_F(ConfigureMeasure, RefusedNoiseQueriesSendNothingAndLeaveNoMode) {
  // The first row fails in the start itself: startH is called, but endH is not, since no mode was
  // entered. The other two are refused before the sampler is touched.
  const NoiseRefusal rows[] = {
      {"MEAS:NOIS?\n", -200, true, {-200}, {"startH()"}},
      {"MEAS:NOIS? 1\n", 0, true, {-108}, {}},
      {"MEAS:NOIS?\n", 0, false, {-113}, {}},
  };
  for (const NoiseRefusal& row : rows) {
    SCOPED_TRACE(row.message);
    Slots slots;
    if (row.all) {
      samplingSlots(slots, row.startResult);
    } else {
      // Only the start is present. It may not be called, because a mode begun without an end
      // operation could not be left again.
      slots.fake<&Device_phaseNoiseSampling_startHMode>("startH");
    }
    calls.clear();
    exectest::Link link(256, 256);
    EXPECT_EQ(exectest::exchange(&link.rec, row.message), "");
    EXPECT_EQ(drainErrors(), row.errors);
    EXPECT_EQ(calls, row.calls);
  }
}

// A device clear in the middle of the stream still ends the sampler's mode.
TEST_F(ConfigureMeasure, CancelledNoiseStreamEndsTheSamplersMode) {
  samplingSlots(slots_);
  exectest::Link link(256, 256);
  char unit[] = "MEAS:NOIS?";
  char answer[64];
  // Runs the unit directly instead of through exchange, which would send the block to its end;
  // here the test decides how far the sending gets.
  scpi_parser(&link.rec, unit, answer, sizeof answer, 0, 0);
  uint8_t piece[100];
  // These are the first 100 of 1008 bytes: 8 of framing and 92 samples, so the cancel falls inside
  // the data.
  EXPECT_EQ(scpi_exec_handleBlockDataSend(&link.rec, piece, sizeof piece), 100);
  scpi_exec_cancelBlockDataSend(&link.rec);
  EXPECT_EQ(scpi_exec_sendingBlockData(&link.rec), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"startH()", "bytes()", "endH()"}));
}

}  // namespace
