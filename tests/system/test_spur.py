#!/usr/bin/python3
"""Spur lists of full traces on a TQPN3000-family unit (the software
measurement), read against the simulated DUT's spurs.

What the list should hold. The simulated spur of P dBc is phase modulation
beta sin(2 pi fm t) with (beta / 2)^2 = P: a line at fm in the cross
spectrum. In one 256-point bin of the Blackman-Harris window (mean 0.7063
after its 1.9689 scale) it holds g^2 kappa^2 A^2 beta^2 / 4 x 0.7063^2, with
kappa^2 = 8 / pi the simulated detector's slope; the measurement divides by
the beat power and gain, takes off 6 dB and the bin width 10 lg(fs / 512), so
at a bin centre the line reads

    P + 10 lg(kappa^2 x 0.7063^2) - 6.02 - 10 lg(fs / 512)

and the list gives that level (a line between two bins is fitted to its
peak) at the line's own offset, within one bin (fs / 256) of the stage whose
band holds it. fs is the stage's sampling rate: 2.064 MHz / 8^stage, stage k
covering 1e5 / 10^k to 1e6 / 10^k Hz (stage 0 up to 2 MHz).

The settings are the README's example (1 kHz to 1 MHz, 100 averages, 10
points per decade) and its DUT noise profile, under which both spurs stand
more than 20 dB above the noise; at 10 points per decade the trace has 31
points, too few for the trace detector's smoothing window, so the list comes
from the stage spectra.
"""
import math

import dfwsys
from dfwsys import ScpiSocket, SimControl, check, read_float_block, started_as

TQPN3000_SN = "210-223300210-0002"
CARRIER = 100003000
NOISE = "100:-100,1e3:-125,1e4:-145,1e5:-155,1e6:-160"
KAPPA2 = 8 / math.pi
WINDOW_MEAN = 1.9689 * 0.35875
BASE_RATE = 4128000.0 / 2
# The README's spur, and one of -60 dBc between two bins (19.79 bins of its
# stage), where a trace point of 50 per decade lies one point above it.
SPURS = ((50000.0, -90.0), (19953.0, -60.0))


def run(s, ppd, omission):
    for command in ("SENS:PN:FREQ:STAR 1e3", "SENS:PN:FREQ:STOP 1e6", "SENS:PN:AVER 100", "SENS:PN:PPD %d" % ppd,
                    "SENS:PN:SPUR:OMIS %s" % ("ON" if omission else "OFF"), "INIT"):
        s.send(command + "\n")
        error = s.query("SYST:ERR?")
        check(error.startswith("0"), "%s: %s" % (command, error))
    return read_float_block(s, "CALC:PN:TRAC:SPUR:FREQ?"), read_float_block(s, "CALC:PN:TRAC:SPUR:POW?")


def stage_rate(f):
    """The sampling rate of the stage whose band holds f (the finer one at a
    shared edge)."""
    stage = None
    for k in range(6):
        lower, upper = 1e5 / 10 ** k, (2e6 if k == 0 else 1e6 / 10 ** k)
        if lower <= f <= upper:
            stage = k
    return BASE_RATE / 8 ** stage


def derived_level(dbc, f):
    return dbc + 10 * math.log10(KAPPA2 * WINDOW_MEAN ** 2) - 20 * math.log10(2) - 10 * math.log10(stage_rate(f) / 512)


def lists_the_spurs_at_the_readme_settings():
    """A -90 and a -60 dBc spur are listed, each once, at their own offset
    and level, at 10 and 50 points per decade; with omission the list is
    empty."""
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        ctl.call("dut", "carrier", CARRIER, 0)
        ctl.call("dut", "noise", NOISE)
        ctl.call("dut", "spurs", "none")
        for f, dbc in SPURS:
            ctl.call("dut", "spur", f, dbc)
        s = ScpiSocket(timeout=120)
        for ppd in (10, 50):
            offsets, levels = run(s, ppd, omission=False)
            print("ppd %d: listed %s" % (ppd, ["%.1f Hz %.2f" % (f, p) for f, p in zip(offsets, levels)]))
            check(len(offsets) == len(levels) == len(SPURS), "ppd %d: %d offsets, %d levels listed, %d spurs"
                  % (ppd, len(offsets), len(levels), len(SPURS)))
            for f, dbc in SPURS:
                bin_width = stage_rate(f) / 256
                near = [j for j, got in enumerate(offsets) if abs(got - f) <= bin_width]
                check(len(near) == 1, "ppd %d: spur %.0f Hz: %d entries within one bin (%.0f Hz): %s"
                      % (ppd, f, len(near), bin_width, offsets))
                got, want = levels[near[0]], derived_level(dbc, f)
                print("ppd %d: spur %.0f Hz %.0f dBc: listed at %.1f Hz, %.2f (derived %.2f)"
                      % (ppd, f, dbc, offsets[near[0]], got, want))
                check(abs(got - want) <= 1.0, "ppd %d: spur %.0f Hz: level %.2f, derived %.2f" % (ppd, f, got, want))
        offsets, levels = run(s, 10, omission=True)
        check(offsets == [] and levels == [], "omission: %s %s" % (offsets, levels))
        s.close()
        ctl.close()


if __name__ == "__main__":
    dfwsys.main({
        "lists_the_spurs_at_the_readme_settings": lists_the_spurs_at_the_readme_settings,
    })
