#!/usr/bin/python3
"""Channels: the selected channel's boards alone follow a frequency setting."""
import dfwsys
from dfwsys import Firmware, ScpiSocket, SimControl, check

DDS = {"A": range(0, 8), "B": range(16, 24)}          # DDS synthesizer boards, slots 0 and 1
ANALOG = {"A": range(160, 172), "B": range(176, 188)}  # analog phase-detector boards


def wire(ctl):
    """The simulated tqko's log as [(kind, address or None, hex)]."""
    names = {"s": "send", "r": "recv"}
    return [(names[k], a, d.hex()) if a is not None else ("ioupdate", None, "")
            for k, a, d in ctl.wire_log() if a is not None or k in "ut"]


def set_frequency(s, ctl, channel, hz):
    s.send("CONF:NOIS:BOAR %s\n" % channel)
    check(s.query("CONF:NOIS:BOAR?") == channel, "channel %s is not selected" % channel)
    ctl.call("tqko", "clearlog")
    s.send("SOUR:FREQ %d\n" % hz)
    error = s.query("SYST:ERR?")
    check(error.startswith("0"), "SOUR:FREQ %d on channel %s: %s" % (hz, channel, error))
    return wire(ctl)


def frequency_tunes_only_the_selected_channel():
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket()
        events = set_frequency(s, ctl, "B", 123456789)
        sends = [e for e in events if e[0] == "send"]
        stray = [a for _, a, _ in sends if a not in DDS["B"] and a not in ANALOG["B"]]
        check(not stray, "channel B's frequency reached other chips: %s" % sorted(set(stray)))
        check(any(a in DDS["B"] for _, a, _ in sends), "DDS board B was not tuned")
        check(any(a in ANALOG["B"] for _, a, _ in sends), "analog board B was not tuned")
        # The analog board first (it names the reference's frequency), then
        # the DDS board with its own IO updates, then the fan-out's one.
        first_dds = next(i for i, e in enumerate(events) if e[0] == "send" and e[1] in DDS["B"])
        check(all(e[0] == "send" and e[1] in ANALOG["B"] for e in events[:first_dds]),
              "the analog board's writes do not all come before the DDS board's: %s" % events[:first_dds])
        check(events[-1][0] == "ioupdate", "the setting does not end with an IO update: %s" % events[-3:])
        updates_b = sum(1 for e in events if e[0] == "ioupdate")

        # Channel A, the same move from 100 MHz: its own boards only, and as
        # many IO updates: the DDS board's own and one for the whole setting
        # (the unit tests in tests/device count that one exactly).
        events = set_frequency(s, ctl, "A", 100000000)
        events = set_frequency(s, ctl, "A", 123456789)
        addresses = {a for k, a, _ in events if k == "send"}
        check(addresses and all(a in DDS["A"] or a in ANALOG["A"] for a in addresses),
              "channel A's frequency reached other chips: %s" % sorted(addresses))
        updates_a = sum(1 for e in events if e[0] == "ioupdate")
        check(updates_a == updates_b, "IO updates: %d on channel A, %d on channel B" % (updates_a, updates_b))
        answer = s.query("SOUR:FREQ?")
        check(abs(float(answer) - 123456789) < 1, "the frequency query answers %r, not the setting" % answer)
        s.close()
        ctl.close()


dfwsys.main({
    "frequency_tunes_only_the_selected_channel": frequency_tunes_only_the_selected_channel,
})
