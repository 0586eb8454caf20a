#!/usr/bin/python3
"""Result queries before a result exists: they answer as they always did (an
empty block, -1) and queue -230 "Data corrupt or stale", so a client learns
why; once a run published a trace they queue nothing, also when its spur list
is empty; a run that fails leaves no result and the error comes back."""
import dfwsys
from dfwsys import ScpiSocket, SimControl, check, read_float_block, started_as
from test_trace import CARRIER, TQPN3000_SN, settings

BLOCKS = ("CALC:PN:TRAC:NOIS?", "CALC:PN:TRAC:FREQ?", "CALC:PN:TRAC:SPUR:POW?", "CALC:PN:TRAC:SPUR:FREQ?")
VALUES = ("CALC:PN:TRAC:SPOT?", "CALC:PN:TRAC:FUNC:JITT?", "CALC:PN:TRAC:FUNC:INT?")
STALE = '-230,"Data corrupt or stale"'


def errors(s):
    return s.query("SYST:ERR:ALL?")


def expect_no_result(s, when):
    for q in BLOCKS:
        check(read_float_block(s, q) == [], "%s %s: not an empty block" % (q, when))
        e = errors(s)
        check(e == STALE, "%s %s: error queue %r" % (q, when, e))
    for q in VALUES:
        v = float(s.query(q))
        check(v == -1.0, "%s %s answers %r" % (q, when, v))
        e = errors(s)
        check(e == STALE, "%s %s: error queue %r" % (q, when, e))


def before_and_after_a_run():
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=120)
        expect_no_result(s, "before any run")
        ctl.call("dut", "carrier", CARRIER, 0)
        ctl.call("dut", "noise", "1:-130")
        ctl.call("dut", "spurs", "none")
        settings(s, 1e5, 1e6, 30)
        s.send("SENS:PN:FREQ:SPOT 300000\n")
        s.send("SENS:PN:FUNC:RANG 1e5,1e6\n")  # inside the trace: the default range is wider
        s.send("INIT\n")
        check(errors(s).startswith("0"), "INIT failed")
        check(len(read_float_block(s, "CALC:PN:TRAC:NOIS?")) > 0, "no trace after the run")
        check(read_float_block(s, "CALC:PN:TRAC:SPUR:POW?") == [], "spurs in a world without any")
        for q in VALUES:
            s.query(q)
        check(errors(s).startswith("0"), "a result query after a run queued %s" % errors(s))
        ctl.call("dut", "none")
        s.send("INIT\n")
        check(not errors(s).startswith("0"), "INIT without a DUT reported nothing")
        expect_no_result(s, "after a failed run")
        s.close()
        ctl.close()


if __name__ == "__main__": dfwsys.main({
    "before_and_after_a_run": before_and_after_a_run,
})
