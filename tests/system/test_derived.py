#!/usr/bin/python3
"""Values derived from a measured trace (TQPN3000 unit): CALC:PN:TRAC:SPOT?,
CALC:PN:TRAC:FUNC:INT? and CALC:PN:TRAC:FUNC:JITT? against the trace the run
published, read back with CALC:PN:TRAC:FREQ? and NOIS?.

What each should answer, from the published offsets f[i] and levels l[i]
(dBc/Hz):
- spot s with f[0] <= s <= f[n-1]: the linear interpolation of l between the
  two points around s; otherwise -1 and -222 "Data out of range";
- integral and jitter over the function range [a, b] when the trace covers it
  (compared in whole hertz) and it holds a complete segment: with
  L = trunc(a), U = trunc(b), the trapezoids of p = 10^(l/10) over every
  segment with L <= f[i] and f[i+1] <= U (a segment ending exactly at U
  counts) give sum; integral = 10 lg(sum) dBc, jitter = sqrt(2 sum) /
  (2 pi f0) s with f0 the DUT frequency the run found (CALC:FREQ?). A range
  the trace covers only in part, or not at all, answers -1 and -222: never
  the integral over a clipped range.
A refused query changes nothing: the settings and the trace stay as they
were, and a query inside the trace afterwards answers as before.
"""
import math

import dfwsys
from dfwsys import ScpiSocket, SimControl, check, read_float_block, started_as
from test_trace import TQPN3000_SN, settings, world

START, STOP = 1e3, 2e4
OUT_OF_RANGE = '-222,"Data out of range"'
NO_ERROR = '0,"No error"'


def interpolated(f, l, s):
    for i in range(len(f) - 1):
        if f[i] <= s <= f[i + 1]:
            return ((f[i + 1] - s) * l[i] + (s - f[i]) * l[i + 1]) / (f[i + 1] - f[i])
    return None


def trapezoids(f, l, a, b):
    """(complete segments, sum) over [a, b] in whole hertz."""
    lo, hi = math.trunc(a), math.trunc(b)
    p = [10 ** (x / 10) for x in l]
    inside = [i for i in range(len(f) - 1) if f[i] >= lo and f[i + 1] <= hi]
    return len(inside), sum((p[i] + p[i + 1]) / 2 * (f[i + 1] - f[i]) for i in inside)


def covered(f, l, a, b):
    return (math.trunc(a) >= math.trunc(f[0]) and math.trunc(b) <= math.trunc(f[-1])
            and trapezoids(f, l, a, b)[0] > 0)


def errors(s):
    return s.query("SYST:ERR:ALL?")


def send_ok(s, command):
    s.send(command + "\n")
    e = errors(s)
    check(e == NO_ERROR, "%s: %s" % (command, e))


def spot_rows(f, l):
    """(name, spot offset, expected value or None for refused)."""
    mid = (f[3] + f[4]) / 2
    return [
        ("inside", mid, interpolated(f, l, mid)),
        ("at a point", f[5], l[5]),
        ("at the lower edge", f[0], l[0]),
        ("at the upper edge", f[-1], l[-1]),
        ("below the trace", f[0] * 0.9, None),
        ("above the trace", f[-1] * 1.1, None),
    ]


def range_rows(f):
    """(name, start, end, covered). Bounds count in whole hertz: a segment
    ends inside the range when its end is at most the truncated bound."""
    return [
        ("inside", f[2], f[-3], True),
        ("the whole trace", f[0], f[-1], True),
        ("one segment", f[4], math.ceil(f[5]), True),
        ("across the lower edge", f[0] / 2, f[-3], False),
        ("across the upper edge", f[2], f[-1] * 2, False),
        ("across both edges", f[0] / 2, f[-1] * 2, False),
        ("below the trace", f[0] / 10, f[0] / 2, False),
        ("above the trace", f[-1] * 2, f[-1] * 4, False),
        ("between two points", f[4] * 1.001, f[5] * 0.999, False),
    ]


def derived_values_inside_and_outside():
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=120)
        world(ctl, "1:-130")
        settings(s, START, STOP, 4)
        s.send("INIT\n")
        e = errors(s)
        check(e == NO_ERROR, "INIT: %s" % e)
        f = read_float_block(s, "CALC:PN:TRAC:FREQ?")
        l = read_float_block(s, "CALC:PN:TRAC:NOIS?")
        check(len(f) == len(l) and len(f) >= 12, "trace of %d offsets, %d levels" % (len(f), len(l)))
        print("trace: %d points, %r .. %r Hz" % (len(f), f[0], f[-1]))
        f0 = float(s.query("CALC:FREQ?"))
        check(f0 > 0, "no DUT frequency: %r" % f0)

        # Spot: the float offsets go out exactly (repr of the double they are).
        for name, spot, want in spot_rows(f, l):
            send_ok(s, "SENS:PN:FREQ:SPOT %r" % spot)
            got = float(s.query("CALC:PN:TRAC:SPOT?"))
            e = errors(s)
            if want is None:
                check(got == -1.0 and e == OUT_OF_RANGE, "spot %s (%r Hz): %r, %s" % (name, spot, got, e))
            else:
                check(abs(got - want) <= 1e-6 and e == NO_ERROR,
                      "spot %s (%r Hz): %r, derived %r; %s" % (name, spot, got, want, e))
            # The refused query kept the setting.
            kept = float(s.query("SENS:PN:FREQ:SPOT?"))
            check(abs(kept - spot) <= 1e-6, "spot %s: setting %r, set %r" % (name, kept, spot))

        # Integral and jitter.
        for name, a, b, inside in range_rows(f):
            check(covered(f, l, a, b) == inside, "row %s: the trace gives covered %s" % (name, not inside))
            send_ok(s, "SENS:PN:FUNC:RANG %r,%r" % (a, b))
            integral = float(s.query("CALC:PN:TRAC:FUNC:INT?"))
            e_integral = errors(s)
            jitter = float(s.query("CALC:PN:TRAC:FUNC:JITT?"))
            e_jitter = errors(s)
            if not inside:
                check(integral == -1.0 and e_integral == OUT_OF_RANGE,
                      "integral %s [%r, %r]: %r, %s" % (name, a, b, integral, e_integral))
                check(jitter == -1.0 and e_jitter == OUT_OF_RANGE,
                      "jitter %s [%r, %r]: %r, %s" % (name, a, b, jitter, e_jitter))
                continue
            total = trapezoids(f, l, a, b)[1]
            want_integral = 10 * math.log10(total)
            want_jitter = math.sqrt(2 * total) / (2 * math.pi * f0)
            check(abs(integral - want_integral) <= 1e-6 and e_integral == NO_ERROR,
                  "integral %s: %r dBc, derived %r; %s" % (name, integral, want_integral, e_integral))
            check(abs(jitter / want_jitter - 1) <= 1e-5 and e_jitter == NO_ERROR,
                  "jitter %s: %r s, derived %r; %s" % (name, jitter, want_jitter, e_jitter))

        # Nothing the refused queries did changed the settings or the trace.
        for query, want in (("SENS:PN:FREQ:STAR?", START), ("SENS:PN:FREQ:STOP?", STOP)):
            got = float(s.query(query))
            check(got == want, "%s %r after the refused queries, set %r" % (query, got, want))
        check(read_float_block(s, "CALC:PN:TRAC:FREQ?") == f, "offsets changed by the queries")
        check(read_float_block(s, "CALC:PN:TRAC:NOIS?") == l, "levels changed by the queries")
        send_ok(s, "SENS:PN:FUNC:RANG %r,%r" % (f[2], f[-3]))
        want = 10 * math.log10(trapezoids(f, l, f[2], f[-3])[1])
        got = float(s.query("CALC:PN:TRAC:FUNC:INT?"))
        check(abs(got - want) <= 1e-6, "integral after the refused queries: %r, derived %r" % (got, want))
        check(errors(s) == NO_ERROR, "a query inside the trace queued an error")
        s.close()
        ctl.close()


if __name__ == "__main__": dfwsys.main({
    "derived_values_inside_and_outside": derived_values_inside_and_outside,
})
