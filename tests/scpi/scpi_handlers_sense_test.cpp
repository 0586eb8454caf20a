// SENSe rows through the executor and the tree: the slot reached, the
// converted argument, the settings selected first, the words of the
// enumerations and the errors.
#include <gtest/gtest.h>

#include "tests/scpi/scpi_handlers_rows.h"

namespace {

using handlerrows::Row;
using handlerrows::Slots;

class SenseRows : public handlerrows::Fixture, public ::testing::WithParamInterface<Row> {};

TEST_P(SenseRows, AnswersQueuesAndCalls) { run(GetParam()); }

void attenuation(Slots& s) {
  s.fake<&Automeasure_config_getAttenuation>("getAttenuation", 12.5);
  s.fake<&Automeasure_config_getMinAttenuation>("getMinAttenuation", 0.0);
  s.fake<&Automeasure_config_getMaxAttenuation>("getMaxAttenuation", 30.0);
  s.fake<&Automeasure_config_setAttenuation>("setAttenuation");
}
void ppd(Slots& s) {
  s.fake<&Automeasure_config_setPointsPerDecade>("setPpd");
  s.fake<&Automeasure_config_getMinPointsPerDecade>("getMinPpd", 2);
  s.fake<&Automeasure_config_getMaxPointsPerDecade>("getMaxPpd", 500);
}
void redoKphi(Slots& s) {
  s.fake<&Automeasure_config_setRedoKphi>("setRedoKphi");
  s.fake<&Automeasure_config_getRedoKphi>("getRedoKphi", 1u);
}

const Row kRows[] = {
    // The nominal DUT frequency: set, limits, no query.
    {"SENS:FREQ 1e6\n", [](Slots& s) { s.fake<&Automeasure_config_setFrequency>("setFrequency"); }, "", {},
     {"select(0)", "setFrequency(1e+06)"}},
    {"SENS:FREQ?\n", [](Slots& s) { s.fake<&Automeasure_config_setFrequency>("setFrequency"); }, "", {-113},
     {"select(0)"}},
    {"SENS:FREQ? MAX\n", [](Slots& s) { s.fake<&Automeasure_config_getMaxFrequency>("getMaxFrequency", 7e9); },
     "7000000000.000000000\n", {}, {"select(0)", "getMaxFrequency()"}},
    // ASET and ATTenuation are one node; the value is clamped to the limits.
    {"SENS:PN:ASET 10\n", attenuation, "", {},
     {"select(0)", "getMinAttenuation()", "getMaxAttenuation()", "setAttenuation(10)"}},
    {"sense:pn:attenuation 10\n", attenuation, "", {},
     {"select(0)", "getMinAttenuation()", "getMaxAttenuation()", "setAttenuation(10)"}},
    {"SENS:PN:ATT 100\n", attenuation, "", {},
     {"select(0)", "getMinAttenuation()", "getMaxAttenuation()", "setAttenuation(30)"}},
    {"SENS:PN:ATT?\n", attenuation, "12.500000000\n", {}, {"select(0)", "getAttenuation()"}},
    {"SENS:PN:ASET 10\n", nullptr, "", {-113}, {"select(0)"}},
    // A setter's failure is the command's.
    {"SENS:PN:KPHI 1\n", [](Slots& s) { s.fake<&Automeasure_config_setKphi>("setKphi", -222); }, "", {-222},
     {"select(0)", "setKphi(1)"}},
    {"SENS:PN:LOBW 100;LOB 200\n", [](Slots& s) { s.fake<&Automeasure_config_setLoopBandwidth>("setLoopBW"); },
     "", {}, {"select(0)", "setLoopBW(100)", "select(0)", "setLoopBW(200)"}},
    {"SENS:PN:LOB:AUTO ON\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_enableAutoLoopBW>("enableAutoLoopBW");
       s.fake<&Automeasure_config_disableAutoLoopBW>("disableAutoLoopBW");
     },
     "", {}, {"select(0)", "enableAutoLoopBW()"}},
    {"SENS:PN:PPD 10;AVER 4\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setPointsPerDecade>("setPpd");
       s.fake<&Automeasure_config_setIterations>("setIterations");
     },
     "", {}, {"select(0)", "setPpd(10)", "select(0)", "setIterations(4)"}},
    // A density beyond the limits is clamped to the nearer one, without an error.
    {"SENS:PN:PPD 1000\n", ppd, "", {}, {"select(0)", "getMinPpd()", "getMaxPpd()", "setPpd(500)"}},
    {"SENS:PN:PPD 1\n", ppd, "", {}, {"select(0)", "getMinPpd()", "getMaxPpd()", "setPpd(2)"}},
    {"SENS:PN:PPD 500\n", ppd, "", {}, {"select(0)", "getMinPpd()", "getMaxPpd()", "setPpd(500)"}},
    {"SENS:PN:PPD MAX\n", ppd, "", {}, {"select(0)", "getMinPpd()", "getMaxPpd()", "setPpd(500)"}},
    {"SENS:PN:FREQ:STAR 10;STOP 1e6;SPOT 1e3\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setOffsetMin>("setOffsetMin");
       s.fake<&Automeasure_config_setOffsetMax>("setOffsetMax");
       s.fake<&Automeasure_config_setSpotFrequency>("setSpot");
     },
     "", {}, {"select(0)", "setOffsetMin(10)", "select(0)", "setOffsetMax(1e+06)", "select(0)", "setSpot(1000)"}},
    {"SENS:PN:IFG 20;IFG:AUTO 0;:SENS:PN:AUTO 1\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setIFgain>("setIFgain");
       s.fake<&Automeasure_config_enableAutoIFgain>("enableAutoIFgain");
       s.fake<&Automeasure_config_disableAutoIFgain>("disableAutoIFgain");
       s.fake<&Automeasure_config_enableAutoAttenuation>("enableAutoAtt");
       s.fake<&Automeasure_config_disableAutoAttenuation>("disableAutoAtt");
     },
     "", {}, {"select(0)", "setIFgain(20)", "select(0)", "disableAutoIFgain()", "select(0)", "enableAutoAtt()"}},
    // FREQ:AUTO and POW:AUTO both act on the automatic frequency.
    {"SENS:POW:AUTO 1;:SENS:FREQ:AUTO?\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_isAutoFrequency>("isAutoFrequency", 1);
       s.fake<&Automeasure_config_enableAutoFrequency>("enableAutoFrequency");
       s.fake<&Automeasure_config_disableAutoFrequency>("disableAutoFrequency");
     },
     "1\n", {}, {"enableAutoFrequency()", "isAutoFrequency()"}},
    // DETect: ALWays 0, ONCe 1, NEVer 2, both ways.
    {"SENS:PN:KPHI:DET ONCE\n", redoKphi, "", {}, {"select(0)", "setRedoKphi(1)"}},
    {"SENS:PN:KPHI:DET?\n", redoKphi, "ONCE\n", {}, {"select(0)", "getRedoKphi()"}},
    {"SENS:PN:KPHI:DET FOO\n", redoKphi, "", {-113}, {"select(0)"}},
    {"SENS:PN:KPHI:DET\n", redoKphi, "", {-113}, {"select(0)"}},
    {"SENS:PN:KPHI:DET? 1\n", redoKphi, "", {-108}, {"select(0)"}},
    {"SENS:PN:KPHI:DET ONCE\n", nullptr, "", {-113}, {}},
    {"SENS:FREQ:DET ALW;:SENS:PN:DET NEVER;IFG:DET ONC\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setRedoFrequency>("setRedoFrequency");
       s.fake<&Automeasure_config_setRedoAttenuation>("setRedoAttenuation");
       s.fake<&Automeasure_config_setRedoIFgain>("setRedoIFgain");
     },
     "", {},
     {"select(0)", "setRedoFrequency(0)", "select(0)", "setRedoAttenuation(2)", "select(0)", "setRedoIFgain(1)"}},
    {"SENS:PN:DET?\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setRedoAttenuation>("setRedoAttenuation");
       s.fake<&Automeasure_config_getRedoAttenuation>("getRedoAttenuation", 2u);
     },
     "NEV\n", {}, {"select(0)", "getRedoAttenuation()"}},
    {"SENS:PN:DET NEV\n",
     [](Slots& s) { s.fake<&Automeasure_config_setRedoAttenuation>("setRedoAttenuation", -240); }, "", {-240},
     {"select(0)", "setRedoAttenuation(2)"}},
    // Methods: BB selects the baseband settings; a later PN command the
    // phase-noise settings again.
    {"SENS:BB:METH CC;:SENS:PN:AVER?\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setMeasurementMethod>("setMethod");
       s.fake<&Automeasure_config_getIterations>("getIterations", 8);
     },
     "8\n", {}, {"select(1)", "setMethod(2)", "select(0)", "getIterations()"}},
    {"SENS:BB:METH DUT\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMethod>("setMethod"); }, "",
     {-113}, {"select(1)"}},
    {"SENS:PN:METH DUT;METH SING;METH CC\n",
     [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMethod>("setMethod"); }, "", {},
     {"select(0)", "setMethod(1)", "select(0)", "setMethod(0)", "select(0)", "setMethod(2)"}},
    {"SENS:PN:METH\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMethod>("setMethod"); }, "",
     {-113}, {"select(0)"}},
    {"SENS:PN:METH CC\n", nullptr, "", {-113}, {}},
    // Modes PN 0, BB 1, TRAN 4; only a failure of the setter is reported.
    {"SENS:MODE TRAN;MODE BB;MODE PN\n",
     [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMode>("setMode", 3); }, "", {},
     {"setMode(4)", "setMode(1)", "setMode(0)"}},
    {"SENS:MODE PN\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMode>("setMode", -200); }, "",
     {-200}, {"setMode(0)"}},
    {"SENS:MODE FOO\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMode>("setMode"); }, "", {-113},
     {}},
    {"SENS:MODE PN,BB\n", [](Slots& s) { s.fake<&Automeasure_config_setMeasurementMode>("setMode"); }, "", {-113},
     {}},
    // Paths: AM 1, BB 2, PN 3, MUX 4, TRAN 5 (called untested).
    {"SENS:PATH TRAN;PATH AM;PATH MUX\n", [](Slots& s) { s.fake<&Device_setPath>("setPath"); }, "", {},
     {"setPath(5)", "setPath(1)", "setPath(4)"}},
    {"SENS:PATH FOO\n", [](Slots& s) { s.fake<&Device_setPath>("setPath"); }, "", {-113}, {}},
    {"SENS:PATH PN\n", nullptr, "", {}, {}},
    {"SENS:PATH:AM ON;PN 0;BB 1;MUX OFF\n",
     [](Slots& s) {
       s.fake<&Device_setAm>("setAm");
       s.fake<&Device_setPn>("setPn");
       s.fake<&Device_setBb>("setBb");
       s.fake<&Device_setMuxPath>("setMux");
     },
     "", {}, {"setAm(1)", "setPn(0)", "setBb(1)", "setMux(0)"}},
    {"SENS:PATH:AM FOO\n", [](Slots& s) { s.fake<&Device_setAm>("setAm"); }, "", {-224}, {}},
    // Accepted without effect.
    {"SENS:PN:SMO:STAT ON;APER 3;:SENS:POW 1;POW:DET ONCE;:SENS:TRAN:POIN 5\n", nullptr, "", {}, {}},
    // Rows that answer nothing refuse their query form at once, before any
    // conversion or search.
    {"SENS:PN:SMO:STAT?\n", nullptr, "", {-113}, {}},
    {"SENS:PN:SMO:APER?\n", nullptr, "", {-113}, {}},
    {"SENS:POW?\n", nullptr, "", {-113}, {}},
    {"SENS:POW:DET?\n", nullptr, "", {-113}, {}},
    {"SENS:TRAN:POIN? 5\n", nullptr, "", {-113}, {}},
    {"SENS:PN:FUNC:RANG? 10,20\n", [](Slots& s) { s.fake<&Automeasure_setFunctionRange>("setRange"); }, "",
     {-113}, {}},
    {"SENS:FREQ:EXEC?\n", [](Slots& s) { s.fake<&Automeasure_config_searchForDUT>("search"); }, "", {-113}, {}},
    {"SENS:POW:EXEC?\n", [](Slots& s) { s.fake<&Automeasure_config_searchForDUT>("search"); }, "", {-113}, {}},
    // The spot-noise measurement, one decimal.
    {"SENS:PN:MEAS:SPOT?\n", [](Slots& s) { s.fake<&Device_measSpotNoise>("measSpot", -150.26); }, "-150.3\n", {},
     {"measSpot()"}},
    {"SENS:PN:MEAS:SPOT?\n", nullptr, "", {-113}, {}},
    // The function range, two numbers through the checked conversion.
    {"SENS:PN:FUNC:RANG 10,1e6\n", [](Slots& s) { s.fake<&Automeasure_setFunctionRange>("setRange"); }, "", {},
     {"setRange(10,1e+06)"}},
    {"SENS:PN:FUNC:RANG 10,abc\n", [](Slots& s) { s.fake<&Automeasure_setFunctionRange>("setRange"); }, "",
     {-224}, {}},
    {"SENS:PN:FUNC:RANG 1e39,1\n", [](Slots& s) { s.fake<&Automeasure_setFunctionRange>("setRange"); }, "",
     {-222}, {}},
    {"SENS:PN:FUNC:RANG 10\n", [](Slots& s) { s.fake<&Automeasure_setFunctionRange>("setRange"); }, "", {-109},
     {}},
    {"SENS:PN:FUNC:RANG 10,20\n", nullptr, "", {-113}, {}},
    // Counts: converted, then handed on when registered.
    {"SENS:PN:AVER:COUN\n", nullptr, "", {-109}, {}},
    {"SENS:PN:AVER:COUN 5\n", [](Slots& s) { s.fake<&Device_setAverageCount>("setAverageCount"); }, "", {},
     {"setAverageCount(5)"}},
    {"SENS:PN:AVER:COUN 5;:SENS:PN:CORR:COUN 3\n", nullptr, "", {}, {}},
    {"SENS:PN:CORR:COUN 3\n", [](Slots& s) { s.fake<&Device_setCorrelationCount>("setCorr", -200); }, "", {-200},
     {"setCorr(3)"}},
    // INIT prepares the spot measurement; the query answers its status.
    {"SENS:PN:INIT;INIT?\n",
     [](Slots& s) {
       s.fake<&Device_preparePnMeas>("prepare");
       s.fake<&Device_getPreparePnMeasStatus>("status", -1);
     },
     "-1\n", {}, {"prepare()", "status()"}},
    {"SENS:PN:INIT 1\n", nullptr, "", {-108}, {}},
    {"SENS:PN:INIT?\n", nullptr, "", {-113}, {}},
    // References: the word to the PN settings, the suffix to the indexed ones.
    {"SENS:PN:REF2 EXT;:SENS:PN:REF INT\n", [](Slots& s) { s.fake<&Automeasure_config_setReference>("setRef"); },
     "", {}, {"select(0)", "setRef(1)", "select(0)", "setRef(0)"}},
    {"SENS:PN:REF2 FOO\n", [](Slots& s) { s.fake<&Automeasure_config_setReference>("setRef"); }, "", {-113},
     {"select(0)"}},
    {"SENS:PN:REF2:SENS 5e6;:SENS:PN:REF1:VOLT 1.5\n",
     [](Slots& s) {
       s.fake<&Automeasure_config_setReferenceSens>("setSens");
       s.fake<&Automeasure_config_setReferenceVoltage>("setVolt");
     },
     "", {}, {"setSens(2,5e+06)", "setVolt(1,1.5)"}},
    {"SENS:PN:REF1:SENS:EXEC\n", [](Slots& s) { s.fake<&Automeasure_execSensitivity>("execSens", -200); }, "",
     {-200}, {"execSens()"}},
    // The DUT search, through FREQ:EXEC and POW:EXEC.
    {"SENS:FREQ:EXEC;:SENS:POW:EXEC\n", [](Slots& s) { s.fake<&Automeasure_config_searchForDUT>("search"); }, "",
     {}, {"select(0)", "search()", "select(0)", "search()"}},
    {"SENS:FREQ:EXEC\n", nullptr, "", {-113}, {}},
    {"SENS:RES\n", [](Slots& s) { s.fake<&Automeasure_config_resetDetectFlags>("reset"); }, "", {}, {"reset()"}},
    {"SENS:RES 1\n", [](Slots& s) { s.fake<&Automeasure_config_resetDetectFlags>("reset"); }, "", {-108}, {}},
    // Spur omission requires its enable operation, the threshold its setter,
    // for the queries too.
    {"SENS:PN:SPUR:OMIS?\n", [](Slots& s) { s.fake<&Automeasure_isSpurOmissionEnabled>("isOmis", 1); }, "",
     {-113}, {}},
    {"SENS:PN:SPUR:OMIS?\n",
     [](Slots& s) {
       s.fake<&Automeasure_isSpurOmissionEnabled>("isOmis", 1);
       s.fake<&Automeasure_enableSpurOmission>("enableOmis");
     },
     "1\n", {}, {"isOmis()"}},
    {"SENS:PN:SPUR:THR?\n", [](Slots& s) { s.fake<&Automeasure_getSpurThreshold>("getThr", -60.0); }, "", {-113},
     {}},
    {"SENS:PN:SPUR:THR?;THR -70\n",
     [](Slots& s) {
       s.fake<&Automeasure_getSpurThreshold>("getThr", -60.0);
       s.fake<&Automeasure_setSpurThreshold>("setThr");
     },
     "-60.000000000\n", {}, {"getThr()", "setThr(-70)"}},
    {"SENS:ROSC:INT:LOWN?\n", nullptr, "", {-113}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, SenseRows, ::testing::ValuesIn(kRows));

}  // namespace
