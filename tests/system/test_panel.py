#!/usr/bin/python3
"""The front panel through the simulated /dev/tqhc: identification in both
modes, the whole-state push at start-up, notices after sets from other links
only."""
import dfwsys
from dfwsys import Firmware, ScpiSocket, SimControl, check

SELECT_PLAIN = 0xE003
RESET = 0xE006
# What start-up pushes with the simulation's registrations: the device
# frequency and FM state (DDS boards), the function output, the own address
# (no LAN interface in the sandbox), the GPIB address, the power question.
START_PUSH = ["FREQ 100000000.00000000000000000000", "FM:STAT 0", "FM:SENS 0.000000000", "FM:COUP AC",
              "FM:SOUR EXT", "LFO:STAT 0", "LFO:SOUR LFG", "LFO:FREQ 400.00000000000000000000",
              "LFO:AMPL 1.000000000", "LFO:SHAP SINE", 'SYST:COMM:SOCK:ADDR "0.0.0.0"', "SYST:COMM:GPIB:ADDR 0",
              "NTR:POW"]


def gpib_lines(c):
    return [(port, t) for port, t in c.panel_lines() if t.startswith("SYST:COMM:GPIB:ADDR")]


def panel_case(kind, notice_port, answer_port, inject_port):
    with Firmware(panel=kind) as fw:
        fw.wait_ready()
        c = SimControl(fw)
        check(c.panel_wait(1 + len(START_PUSH), 10000), "the start-up push did not arrive: %r" % c.panel_lines())
        log = c.panel_log()
        plain = kind == "plain"
        check(log[:2] == [("i", RESET), ("w", "0", b"*IDN?\n")], "the panel was not reset and asked its identity: %r"
              % log)
        requests = [e[1] for e in log if e[0] == "i"]
        check((SELECT_PLAIN in requests) == plain, "%s panel: plain mode requests %r" % (kind, requests))
        check(c.panel_mode()[0] == plain, "%s panel left in the wrong mode %r" % (kind, c.panel_mode()))
        lines = c.panel_lines()
        check(lines[1:] == [(notice_port, t) for t in START_PUSH], "start-up push %r, not %r" % (lines[1:], START_PUSH))

        # The panel's own queries are answered on its port.
        c.panel_clearlog()
        c.panel_inject(b"*IDN?\n", inject_port)
        check(c.panel_wait(1), "the panel's *IDN? got no answer")
        port, text = c.panel_lines()[0]
        check(dfwsys.idn_ok(text) and port == answer_port, "the panel's *IDN? answered %r on port %r" % (text, port))

        # Sets from another link notify; a query and a failed set do not.
        s = ScpiSocket()
        s.send('SYST:COMM:GPIB:ADDR "5"\n')
        check(s.query("SYST:COMM:GPIB:ADDR?") == '"5"', "the socket's set did not take effect")
        s.send('SYST:COMM:GPIB:ADDR "99"\n')
        check(s.query("SYST:ERR?").startswith("-224,"), "the bad address was not refused")
        check(gpib_lines(c) == [(notice_port, "SYST:COMM:GPIB:ADDR 5")],
              "notices after the socket's commands: %r" % gpib_lines(c))
        # The panel's own set: its answer only, no notice.
        c.panel_clearlog()
        c.panel_inject(b'SYST:COMM:GPIB:ADDR "7";*OPC?\n', inject_port)
        check(c.panel_wait(1), "the panel's *OPC? got no answer")
        check(c.panel_lines() == [(answer_port, "1")], "the panel's own set brought %r" % c.panel_lines())
        check(s.query("SYST:COMM:GPIB:ADDR?") == '"7"', "the panel's set did not take effect")
        s.close()


def plain_panel():
    panel_case("plain", "0", "0", "0")


def touch_panel():
    # Notices go to port 1, answers to the port the query came from.
    panel_case("touch", "1", "2", "2")


def silent_panel():
    # No panel answers: the firmware starts without its link and serves the others.
    with Firmware(panel="silent") as fw:
        fw.wait_ready()
        s = ScpiSocket()
        check(dfwsys.idn_ok(s.query("*IDN?")), "no identity on the socket without a panel")
        s.close()
        c = SimControl(fw)
        check(all(t == "*IDN?" for t in c.panel_texts()), "a silent panel got more than questions: %r"
              % c.panel_texts())


dfwsys.main({
    "plain_panel": plain_panel,
    "touch_panel": touch_panel,
    "silent_panel": silent_panel,
})
