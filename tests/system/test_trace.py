#!/usr/bin/python3
"""Full phase-noise traces end to end on a TQPN3000-family unit (the software
measurement), read against the simulated DUT's own L(f).

What the trace should read. Both channels' loops are locked in quadrature;
the simulated phase detector then gives v_c = g kappa A theta_c with kappa^2
= 8/pi, A the beat amplitude at the detector, g the LNA gain and theta_c =
phi_dut - phi_ref,c high-passed by the loop. The references' noise is
independent per channel, so the averaged cross spectrum of the two channels
tends to g^2 kappa^2 A^2 S_phi(f) (one-sided, S_phi = 2 L) times fs / 512
(256-point transforms, window of unit mean square). The measurement divides
by the beat amplitude it measured open loop at LNA 0 dB (a = A, the same ADC
scale cancels), takes the LNA gain difference as its gain and subtracts 6 dB
and the bin width term 10 lg(fs / 512):

    trace = L(f) + 10 lg(2 kappa^2) - 6.02 = L(f) + OFFSET_DB

with OFFSET_DB = 10 lg(16 / pi) - 6.02 = +1.05 dB (README, measurement).
The run undoes the decimation filters' passband response and fold (README)
and the loop's high-pass (bandwidth B) 10 lg(1 + (B/f)^4), negligible at ten
times B; the profiles here are read from 1 kHz on with B of about 100 Hz.

Spurs: a phase spur of P dBc is a line; in one bin of the Blackman-Harris
window (mean 0.7063 after its 1.9689 scale) the cross spectrum holds
g^2 kappa^2 A^2 (2 sqrt(P))^2 / 4 x 0.7063^2, so at a bin centre

    spur reading = P + 10 lg(kappa^2 x 0.7063^2) - 6.02 - 10 lg(fs / 512)

Integral and jitter of a flat L0 (dBc/Hz, linear l0) over [f1, f2]:
    integral = 10 lg(l0 (f2 - f1)) dBc, phase = sqrt(2 l0 (f2 - f1)) rad,
    jitter = phase / (2 pi f0);
the trace reads L0 + OFFSET_DB, so both are compared with that level
(jitter in dB as 20 lg).

Below the loop bandwidth. Each loop leaves its channel's phase high-passed by
its error response, in the simulation a second-order Butterworth high-pass at
B = 2 sqrt(2) / (2 pi R2 C) (the `analog.<c>.loop_bw_hz` of the world's
state). The run adds back the loop model's correction at the offset a point
reads (its bin centre):

    corr(f) = 10 lg(1 + (B / f)^4)

(omegaN = 2 pi B, zeta = 1 / sqrt(2), B from the R2 the potentiometer
really has). Points whose correction would exceed 20 dB (below about B /
3.16) are left out; so are points above a stage's Nyquist frequency (stage 0:
1.032 MHz), which no bin holds. Every published point then reads
L(f) + OFFSET_DB.

MEAS:FREQ? bound. The search ends its bisection within 500 Hz of the DUT and
takes the beat there from the largest bin of a 4096-point transform at the
rate ADC / 32: bins of BEAT_BIN = 4.128 MHz / 32 / 4096 = 31.49 Hz; its sign
comes from the phase detector's status. A clean tone's largest bin is its
nearest, except near half-way between two bins, where the tone's image at
minus the beat leaks into both unevenly: largest_bin_error() derives the
worst, 0.552 bins for the beats of 3 bins and more the search takes (a beat
within three bins of DC is measured again 1 kHz away). The answer (0.1 Hz)
is thus within FREQ_BOUND = 0.552 BEAT_BIN + 0.05 = 17.44 Hz of the carrier;
behind a prescaler P the detector sees the distance over P, and the bound
is P times the bin's part.

The floor: with the references' noise far above the DUT's and independent,
the cross spectrum's mean tends to the DUT's noise but its magnitude at K
averages is dominated by the residue |mean of K products| ~ 1 / sqrt(K):
about 5 dB lower per tenfold averages.
"""
import cmath
import math
import os
import re
import subprocess
import tempfile
import time

import dfwsys
from dfwsys import Firmware, ScpiSocket, SimControl, check, read_float_block, started_as, profile_db

TQPN3000_SN = "210-223300210-0002"
CARRIER = 100003000
OFFSET_DB = 10 * math.log10(16 / math.pi) - 20 * math.log10(2)
KAPPA2 = 8 / math.pi
WINDOW_MEAN = 1.9689 * 0.35875
BASE_RATE = 4128000.0 / 2
DECADES = (1e3, 1e4, 1e5, 1e6)
BEAT_BIN = 2 * BASE_RATE / 32 / 4096
BEAT_MIN_BINS = 3  # the search measures a nearer beat again 1 kHz away


def largest_bin_error(n=4096, step=0.002, phases=36):
    """Worst distance (bins) of the largest bin of an n-point transform
    without window from a real tone at x bins, over the tone's phase, for
    the beats the search takes (largest bin BEAT_MIN_BINS or above). A clean
    tone's largest bin is its nearest but near half-way between two bins,
    where the tone's image at -x leaks into both unevenly and tips the
    choice. Each bin's magnitude is the closed form (Dirichlet kernel) of
    the tone and its image; the grid's step is added."""
    def kernel(d):
        if abs(d) < 1e-12:
            return complex(n)
        return cmath.exp(1j * math.pi * d * (n - 1) / n) * math.sin(math.pi * d) / math.sin(math.pi * d / n)

    def magnitude(x, phase, k):
        return abs(cmath.exp(1j * phase) * kernel(x - k) + cmath.exp(-1j * phase) * kernel(-x - k))

    worst = 0.5
    for k in range(BEAT_MIN_BINS, 49):  # beats up to 1.5 kHz
        for j in range(-25, 26):
            x = k - 0.5 + j * step
            for p in range(phases):
                phase = p * math.pi / phases
                best = k if magnitude(x, phase, k) >= magnitude(x, phase, k - 1) else k - 1
                if best >= BEAT_MIN_BINS:
                    worst = max(worst, abs(best - x))
    return worst + step


# The answer (0.1 Hz) for a DUT the phase detector sees undivided.
FREQ_BOUND = largest_bin_error() * BEAT_BIN + 0.05


def settings(s, start, stop, averages, ppd=10, spur_omission=True):
    for command in ("SENS:PN:FREQ:STAR %g" % start, "SENS:PN:FREQ:STOP %g" % stop, "SENS:PN:AVER %d" % averages,
                    "SENS:PN:PPD %d" % ppd, "SENS:PN:SPUR:OMIS %s" % ("ON" if spur_omission else "OFF"),
                    "SENS:PN:LOBW 100"):
        s.send(command + "\n")
        error = s.query("SYST:ERR?")
        check(error.startswith("0"), "%s: %s" % (command, error))


def trace(s):
    s.send("INIT\n")
    error = s.query("SYST:ERR?")
    check(error.startswith("0"), "INIT: %s" % error)
    return read_float_block(s, "CALC:PN:TRAC:FREQ?"), read_float_block(s, "CALC:PN:TRAC:NOIS?")


def at(offsets, values, f):
    i = min(range(len(offsets)), key=lambda k: abs(math.log(offsets[k] / f)))
    return offsets[i], values[i]


def read_offset(f, start):
    """The offset a trace point really reads: the centre of the bin it picks
    (the bin choice compares with the next bin's centre, so a point reads up
    to one bin below its offset)."""
    fs = BASE_RATE / 8 ** stage_of(f, stages_for(start))
    return bin_of(f, fs / 256) * fs / 256


def world(ctl, noise, ref_noise=None, spur=None):
    ctl.call("dut", "carrier", CARRIER, 0)
    ctl.call("dut", "noise", noise)
    ctl.call("dut", "spurs", "none")
    if spur:
        ctl.call("dut", "spur", spur[0], spur[1])
    for channel in ("A", "B"):
        ctl.call("ref", channel, "noise", ref_noise or "none")


def reads_the_profiles():
    """Flat and 1/f^2 profiles over three decades, at every decade point."""
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=120)
        settings(s, 1e3, 1e6, 300)
        for name, noise in (("flat", "1:-130"), ("1/f^2", "1e3:-110,1e6:-170")):
            world(ctl, noise)
            offsets, values = trace(s)
            check(len(offsets) == len(values) and len(values) >= 30, "%s: %d points" % (name, len(values)))
            check(all(math.isfinite(v) for v in values), "%s: a value that is not finite" % name)
            for f in DECADES:
                got_f, got = at(offsets, values, f)
                want = profile_db(noise, read_offset(got_f, 1e3)) + OFFSET_DB
                print("%s at %g Hz: %.2f dBc/Hz, model %.2f" % (name, got_f, got, want))
                check(abs(got - want) <= 1.0, "%s at %g Hz: %.2f dBc/Hz, the model gives %.2f" % (name, got_f, got, want))
        s.close()
        ctl.close()


def stages_for(start):
    return max(1, min(6, math.trunc(6 - math.log10(start))))


def stage_of(f, stages=6):
    """The stage whose band holds f last (the lower-frequency one wins)."""
    stage = None
    for k in range(stages):
        lower, upper = 1e5 / 10 ** k, (2e6 if k == 0 else 1e6 / 10 ** k)
        if lower <= f <= upper:
            stage = k
    return stage


def bin_of(f, df, bins=129):
    k = math.trunc(f / df - 1)
    if k < 0:
        return 0
    if k >= bins - 1:
        return bins - 1
    d1, d2 = abs(math.trunc(f - (k + 1) * df)), abs(math.trunc(f - (k + 2) * df))
    return k if d1 < d2 else k + 1


def spur_in_the_list():
    """A spur at the bin a trace point reads appears in the spur list at that
    point with the level the header derives."""
    start, stop, ppd = 1e3, 1e6, 50
    n = ppd * 3 + 1
    point = start * (stop / start) ** (75 / (n - 1))
    fs = BASE_RATE / 8 ** stage_of(point)
    df = fs / 256
    spur_hz = bin_of(point, df) * df
    level = -70.0
    want = level + 10 * math.log10(KAPPA2 * WINDOW_MEAN ** 2) - 20 * math.log10(2) - 10 * math.log10(fs / 512)
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=120)
        settings(s, start, stop, 100, ppd=ppd, spur_omission=False)
        world(ctl, "1:-130", spur=(spur_hz, level))
        offsets, values = trace(s)
        spur_f = read_float_block(s, "CALC:PN:TRAC:SPUR:FREQ?")
        spur_p = read_float_block(s, "CALC:PN:TRAC:SPUR:POW?")
        check(len(spur_f) == len(spur_p) and spur_f, "no spur listed (%d offsets, %d levels)" % (len(spur_f), len(spur_p)))
        i = min(range(len(offsets)), key=lambda k: abs(offsets[k] - point))
        near = [j for j, f in enumerate(spur_f) if offsets[max(i - 1, 0)] <= f <= offsets[min(i + 1, len(offsets) - 1)]]
        check(near, "no spur within one point of %.1f Hz: %s" % (point, spur_f))
        got = spur_p[near[0]]
        print("spur %.1f Hz at %.1f dBc: listed at %.1f Hz, %.2f (derived %.2f)" % (spur_hz, level, spur_f[near[0]], got, want))
        check(abs(got - want) <= 1.0, "spur level %.2f, derived %.2f" % (got, want))
        s.close()
        ctl.close()


def frequency_and_statistics():
    """MEAS:FREQ? finds the DUT; the spot value, jitter and integral of a flat
    profile match the level and their closed forms; without a DUT, INIT and MEAS:FREQ? report errors and
    nothing is published."""
    level, f1, f2 = -130.0, 1e5, 1e6
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=120)
        world(ctl, "1:%g" % level)
        found = float(s.query("MEAS:FREQ?"))
        check(abs(found - CARRIER) <= FREQ_BOUND, "MEAS:FREQ? %r for a DUT at %d Hz" % (found, CARRIER))
        settings(s, f1, f2, 100)
        for command in ("SENS:PN:FUNC:RANG %g,%g" % (f1, f2), "SENS:PN:FREQ:SPOT 300000"):
            s.send(command + "\n")
            check(s.query("SYST:ERR?").startswith("0"), "%s refused" % command)
        trace(s)
        reading = level + OFFSET_DB
        spot = float(s.query("CALC:PN:TRAC:SPOT?"))
        check(abs(spot - reading) <= 1.0, "spot value %.2f dBc/Hz, the model gives %.2f" % (spot, reading))
        l0 = 10 ** (reading / 10)
        integral = 10 * math.log10(l0 * (f2 - f1))
        jitter = math.sqrt(2 * l0 * (f2 - f1)) / (2 * math.pi * found)
        got_integral = float(s.query("CALC:PN:TRAC:FUNC:INT?"))
        got_jitter = float(s.query("CALC:PN:TRAC:FUNC:JITT?"))
        print("integral %.2f dBc (closed form %.2f), jitter %.4g s (%.4g)" % (got_integral, integral, got_jitter, jitter))
        check(abs(got_integral - integral) <= 0.5, "integral %.2f dBc, closed form %.2f" % (got_integral, integral))
        check(got_jitter > 0 and abs(20 * math.log10(got_jitter / jitter)) <= 0.5,
              "jitter %r s, closed form %r" % (got_jitter, jitter))
        ctl.call("dut", "none")
        s.send("INIT\n")
        error = s.query("SYST:ERR?")
        check(not error.startswith("0"), "INIT without a DUT: %s" % error)
        check(read_float_block(s, "CALC:PN:TRAC:NOIS?") == [], "a trace is published without a DUT")
        s.send("MEAS:FREQ?\n")
        error = s.query("SYST:ERR?")
        check(not error.startswith("0"), "MEAS:FREQ? without a DUT: %s" % error)
        s.close()
        ctl.close()


def floor_falls_with_averages():
    """References far noisier than the DUT, independent: the floor falls about
    5 dB per tenfold averages (10, 100, 1000). The floor is the level of the
    mean magnitude over a decade at 100 points per decade: each point's
    magnitude spreads like a Rayleigh variable (about 52 %, 5.6 dB, the
    world's noise being fresh in every segment), so a hundred of them hold
    the floor to about 0.25 dB (sigma)."""
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=120)
        world(ctl, "1:-170", ref_noise="1:-115")
        floors = []
        for averages in (10, 100, 1000):
            settings(s, 1e5, 1e6, averages, ppd=100)
            _, values = trace(s)
            floors.append(10 * math.log10(sum(10 ** (v / 10) for v in values) / len(values)))
        print("floors %s" % ", ".join("%.2f" % f for f in floors))
        for a, b in zip(floors, floors[1:]):
            check(3.5 <= a - b <= 6.5, "floor fell %.2f dB for tenfold averages (%s)" % (a - b, floors))
        s.close()
        ctl.close()


def hardware_assisted_unit():
    """On the simulation's default unit (hardware-assisted family) INIT ends
    with the execution error and the instrument keeps serving."""
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        world(ctl, "1:-130")
        s = ScpiSocket(timeout=60)
        s.send("INIT\n")
        s.send("CALC:WAIT:AVER ALL,20000\n")
        error = s.query("SYST:ERR?")
        check(error.split(",")[0].strip() != "0" and "xecution" in error, "INIT: %s" % error)
        check(dfwsys.idn_ok(s.query("*IDN?")), "no *IDN? answer after INIT")
        s.close()
        ctl.close()


def pyvisa_trace():
    """The same blocks through pyvisa-py (TCPIP SOCKET resource)."""
    try:
        import pyvisa
    except ImportError:
        dfwsys.skip("pyvisa is not installed")
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        noise = "1e3:-110,1e6:-170"
        world(ctl, noise)
        i = pyvisa.ResourceManager("@py").open_resource("TCPIP::127.0.0.1::18::SOCKET", read_termination="\n",
                                                         write_termination="\n", timeout=120000)
        for command in ("SENS:PN:FREQ:STAR 1e5", "SENS:PN:FREQ:STOP 1e6", "SENS:PN:AVER 300", "SENS:PN:PPD 10"):
            i.write(command)
        check(abs(float(i.query("MEAS:FREQ?")) - CARRIER) <= FREQ_BOUND, "MEAS:FREQ? misses the DUT")
        i.write("INIT")
        check(i.query("SYST:ERR?").startswith("0"), "INIT failed")
        offsets = i.query_binary_values("CALC:PN:TRAC:FREQ?", datatype="f")
        values = i.query_binary_values("CALC:PN:TRAC:NOIS?", datatype="f")
        check(len(offsets) == len(values) == 11, "%d offsets, %d values" % (len(offsets), len(values)))
        for f in (1e5, 1e6):
            got_f, got = at(offsets, values, f)
            want = profile_db(noise, read_offset(got_f, 1e5)) + OFFSET_DB
            check(abs(got - want) <= 1.0, "at %g Hz: %.2f dBc/Hz, the model gives %.2f" % (got_f, got, want))
        i.close()
        ctl.close()


# The DUT frequency search across the range (header: MEAS:FREQ? bound).
# The search sets each test frequency as SENS:FREQ does: the analog board's
# prescaler (revision 1F) divides the DUT and the reference frequency alike,
# the phase detector compares them, and the beat it reads is the distance
# over the prescaler, so the answer's bound grows with it. The DDS boards
# deliver 45 MHz for anything below 10 MHz (sim/sim_boards_dds.cpp decodes
# what they are set to), so no reference reaches a DUT below SEARCH_FLOOR;
# the unit takes DUT frequencies up to SEARCH_TOP (SENS:FREQ).
SEARCH_FLOOR = 10e6
SEARCH_TOP = 26.5e9
PRESCALER_LIMIT = 400e6
TQPN3000_1F_SN = "210-224300210-0002"  # as TQPN3000_SN with analog boards of revision 1F
NO_SIGNAL = '-131272,"Execution error;No signal detected"'
# Nominal carriers (SENS:FREQ) and the DUT's offsets from them, on both
# sides, up to the 10 kHz lock range.
SWEEP = (
    (5001700, (0,)), (8001700, (-6000,)), (10e6, (-6000, 3000, 8900)), (12001700, (-437, 2917)),
    (12.5e6, (0, -9999)), (100000437, (0,)), (249998766, (0,)), (401e6, (-8900, 6000)),
    (622.08e6, (1234.5, -2917)), (1.2e9, (-6000, 8900)), (2.5e9, (3000, -437)), (10e9, (-9999, 9999)),
    (26e9, (6000, -6000)), (26.5e9, (-8900, 8900)),
)


def prescaler(carrier, revision_1f):
    """The ratio the analog board divides the DUT by: on 1F the smallest of
    1, 2, 4, 8 that brings it to 400 MHz or below (8 beyond), else 1."""
    p = 1
    while revision_1f and carrier / p > PRESCALER_LIMIT and p < 8:
        p *= 2
    return p


def search_bound(carrier, revision_1f):
    return prescaler(carrier, revision_1f) * (FREQ_BOUND - 0.05) + 0.05


def measure_frequency(s):
    """MEAS:FREQ? and the error queue in one message: (answer or None, error)."""
    line = s.query("MEAS:FREQ?;:SYST:ERR?")
    m = re.fullmatch(r"(\d+\.\d);(.*)", line)
    return (m.group(1), m.group(2)) if m else (None, line)


def settings_state(s, ctl):
    """What the firmware reports back of the settings the search touches, and
    the boards' decoded state (less its counters, and less the sampler's
    registers: each capture writes them from the settings, which the
    answers hold)."""
    answers = {q: s.query(q) for q in ("CALC:FREQ?", "CONF:NOIS:BOAR?", "CONF:NOIS:GAIN?", "DIAG:ATT?", "OUTP?",
                                         "CONF:NOIS:SAMP?", "CONF:NOIS:DIV?", "CONF:NOIS:CHAN?", "SYST:ERR?")}
    state = dict(field.split("=", 1) for field in ctl.call("state"))
    for key in [k for k in state if k in ("controller.ioupdates", "generation") or k.startswith("sampler.")]:
        del state[key]
    return answers, state


def frequency_search(serial, revision_1f=False):
    """MEAS:FREQ? on a unit over the carrier table: each DUT within its bound
    (printed to 0.1 Hz, nothing queued, CALC:FREQ? the same), each one out of
    reach an execution error without an answer that leaves CALC:FREQ? as it
    was; without a DUT one execution error. A failed search (no DUT, or a
    DUT too weak to beat) leaves the settings and the boards as they were,
    and a spot preparation at the set frequency then locks."""
    with (started_as(serial) if serial else Firmware()) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=120)
        ctl.call("dut", "noise", "1:-130")
        last = None
        for nominal, offsets in SWEEP:
            s.send("SENS:FREQ %.1f\n" % nominal)
            check(s.query("SYST:ERR?").startswith("0,"), "SENS:FREQ %.1f refused" % nominal)
            for offset in offsets:
                carrier = nominal + offset
                ctl.call("dut", "carrier", "%.1f" % carrier, 0)
                answer, error = measure_frequency(s)
                if not SEARCH_FLOOR <= carrier <= SEARCH_TOP:
                    print("DUT at %.1f Hz: out of reach, %s" % (carrier, error))
                    check(answer is None and error == NO_SIGNAL,
                          "MEAS:FREQ? for a DUT at %.1f Hz out of reach: %r, %s" % (carrier, answer, error))
                    if last is not None:
                        check(abs(float(s.query("CALC:FREQ?")) - last) <= 0.05, "CALC:FREQ? changed by a failed search")
                    continue
                bound = search_bound(carrier, revision_1f)
                check(answer is not None, "MEAS:FREQ? for a DUT at %.1f Hz answered nothing: %s" % (carrier, error))
                print("DUT at %.1f Hz: MEAS:FREQ? %s (%+.1f Hz, bound %.2f)" % (carrier, answer,
                                                                              float(answer) - carrier, bound))
                check(abs(float(answer) - carrier) <= bound,
                      "MEAS:FREQ? %s for a DUT at %.1f Hz (bound %.2f Hz)" % (answer, carrier, bound))
                check(error.startswith("0,"), "MEAS:FREQ? with a DUT queued %s" % error)
                last = float(answer)
                check(abs(float(s.query("CALC:FREQ?")) - last) <= 0.05, "CALC:FREQ? is not the answer %s" % answer)
        ctl.call("dut", "none")
        s.send("MEAS:FREQ?\n")
        error = s.query("SYST:ERR?")
        check(not error.startswith("0,") and "xecution" in error, "MEAS:FREQ? without a DUT: %s" % error)
        check(s.query("SYST:ERR?").startswith("0,"), "more than one error for one query")
        idn = s.query("*IDN?").split(",")
        check(len(idn) == 4 and idn[2] == (serial or dfwsys.SIMULATION_SN), "*IDN? after the failed search: %s" % idn)
        # Settings the search changes on board A, then failed searches.
        f0 = 100e6
        for command in ("SENS:FREQ %d" % f0, "CONF:NOIS:BOAR A", "CONF:NOIS:GAIN 20", "DIAG:ATT 6",
                        "CONF:NOIS:SAMP 8192", "CONF:NOIS:DIV 4"):
            s.send(command + "\n")
            check(s.query("SYST:ERR?").startswith("0,"), "%s refused" % command)
        before = settings_state(s, ctl)
        for dut in (None, (f0 + 3000, -80)):  # none; one whose beat is below the beat test's 200 codes
            if dut:
                ctl.call("dut", "carrier", "%d" % dut[0], dut[1])
            answer, error = measure_frequency(s)
            check(answer is None and error == NO_SIGNAL, "MEAS:FREQ? with DUT %s: %r, %s" % (dut, answer, error))
            after = settings_state(s, ctl)
            for name, was, now in (("answers", before[0], after[0]), ("board state", before[1], after[1])):
                changed = {k: (was.get(k), now.get(k)) for k in set(was) | set(now) if was.get(k) != now.get(k)}
                check(not changed, "a failed search with DUT %s changed the %s: %s" % (dut, name, changed))
        ctl.call("dut", "carrier", "%d" % (f0 + 3000), 0)
        s.send("SENS:PN:FREQ:SPOT 1000;:SENS:PN:AVER:COUN 4\n")
        s.send("SENS:PN:INIT\n")
        status = s.query("SENS:PN:INIT?")
        check(status == "0" and s.query("SYST:ERR?").startswith("0,"),
              "spot preparation after the failed searches: %s" % status)
        s.close()
        ctl.close()


def frequency_search_default_unit():
    frequency_search(None)


def frequency_search_tqpn3000():
    frequency_search(TQPN3000_SN)


def frequency_search_prescaler():
    frequency_search(TQPN3000_1F_SN, revision_1f=True)


def loop_correction_db(f, bandwidth, if_gain_db=None):
    """The loop model's correction at the offset a point reads (header)."""
    if f <= 0:
        return float("inf")
    return 10 * math.log10(1 + (bandwidth / f) ** 4)


def deembedded_profiles():
    """A 1/f^2 and a corner profile (1/f^3 below 2 kHz, 1/f^2 above), both
    from 100 Hz, with a
    1 kHz loop, 100 Hz to 2 MHz: every published point reads the profile
    within 1 dB; the points whose correction would exceed 20 dB and those
    above stage 0's Nyquist frequency are left out, the others published."""
    start, stop, ppd = 100.0, 2e6, 10
    n = ppd * stages_for(start) + 1
    nominal = [start * (stop / start) ** (j / (n - 1)) for j in range(n)]
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        # 1000 averages: a point's own spread (about 0.15 dB) stays well
        # inside the 1 dB bound at every one of the 66 points.
        settings(s, start, stop, 1000, ppd=ppd)
        s.send("SENS:PN:LOBW 1000\n")
        check(s.query("SYST:ERR?").startswith("0,"), "SENS:PN:LOBW 1000 refused")
        for name, noise in (("1/f^2", "100:-80,1e6:-160"), ("corner", "100:-60,2e3:-99,1e6:-153")):
            world(ctl, noise)
            offsets, values = trace(s)
            state = dict(field.split("=", 1) for field in ctl.call("state"))
            bandwidth = float(state["analog.a.loop_bw_hz"])
            if_gain = float(state.get("analog.a.lna_db", "60"))
            print("%s: loop %.1f Hz (B: %s), %d of %d points" % (name, bandwidth, state.get("analog.b.loop_bw_hz"),
                                                                 len(values), n))
            check(len(offsets) == len(values), "%s: %d offsets, %d values" % (name, len(offsets), len(values)))
            check(all(f <= BASE_RATE / 2 for f in offsets), "%s: a point above 1.032 MHz: %s" % (name, offsets[-3:]))
            check(all(a != b for a, b in zip(values, values[1:])), "%s: two points read the same bin" % name)
            published = set(round(f) for f in offsets)
            for f in nominal:
                if f > BASE_RATE / 2 or stage_of(f, stages_for(start)) is None:
                    continue
                corr = loop_correction_db(read_offset(f, start), bandwidth, if_gain)
                if corr < 19.5:
                    check(round(f) in published, "%s: %.1f Hz (correction %.1f dB) is left out" % (name, f, corr))
                elif corr > 20.5:
                    check(round(f) not in published, "%s: %.1f Hz (correction %.1f dB) is published" % (name, f, corr))
            worst = 0.0
            for f, got in zip(offsets, values):
                want = profile_db(noise, read_offset(f, start)) + OFFSET_DB
                corr = loop_correction_db(read_offset(f, start), bandwidth, if_gain)
                print("  %10.1f Hz: %8.2f dBc/Hz, model %8.2f (correction %5.1f dB)" % (f, got, want, corr))
                worst = max(worst, abs(got - want))
                check(abs(got - want) <= 1.0, "%s at %.1f Hz: %.2f dBc/Hz, the model gives %.2f" % (name, f, got, want))
            print("%s: worst %.2f dB" % (name, worst))
        s.close()
        ctl.close()


# Profiles with a noise bump above the close-in stages (its images fold into
# them) and a steep 1/f^3 rise; the loop at three settings the unit offers.
LOOP_PROFILES = (("bump", "10:-95,1e3:-125,1e4:-132,3e4:-112,1e5:-138,1e6:-152"),
                 ("1/f^3", "10:-60,1e3:-120,1e4:-130,1e6:-150"))
LOOP_SETTINGS = (("automatic", "CONF:PN:LOOP:AUTO ON"), ("300 Hz", "SENS:PN:LOBW 300"),
                 ("1 kHz", "SENS:PN:LOBW 1000"))


def reading_sigma_db(averages):
    """One point's spread (dB) at K averages: the cross spectrum of the
    common noise is a mean of K powers |X|^2 whose neighbours (a third of a
    segment apart) correlate by 0.247^2 (two apart 0.002^2), so its relative
    variance is (1 + 2 x 0.061) / K and sigma = 4.343 sqrt of it."""
    return 10 / math.log(10) * math.sqrt((1 + 2 * 0.247 ** 2 + 2 * 0.002 ** 2) / averages)


def filter_taps():
    """The decimation filter's taps over 2^11, from the sampler's source."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "hardware", "TQPN_AD_filter.cpp")
    with open(path) as f:
        body = re.search(r"TQPN_AD_filterTaps\[TQPN_AD_FILTER_TAPS\] = \{([^}]*)\}", f.read())
    check(body, "no taps in %s" % path)
    return [int(t) / 2048 for t in body.group(1).split(",")]


def filter_power(taps, x):
    re_ = sum(t * math.cos(2 * math.pi * x * k) for k, t in enumerate(taps))
    im = sum(t * math.sin(2 * math.pi * x * k) for k, t in enumerate(taps))
    return re_ * re_ + im * im


def fold_share(taps, noise, bandwidth, f, stage):
    """The share of a stage's bin at f that the decimation folded in: each
    filter j + 1 weights the images k fs_(j+1) +- f of stage j by |H|^2
    (stages j = stage - 1 and stage - 2, their own signal only; what they
    folded in is a few per cent of it), against the DUT's own noise there,
    all high-passed by the loop."""
    def level(x):
        x = abs(x) % (2 * BASE_RATE)
        x = min(x, 2 * BASE_RATE - x)
        return 10 ** (profile_db(noise, max(x, 1e-3)) / 10) / (1 + (bandwidth / max(x, 1e-3)) ** 4)

    def droop(x, upto):
        d = 1.0
        for j in range(upto):
            d *= filter_power(taps, (x * 8 ** j / BASE_RATE) % 1.0)
        return d

    fold, after = 0.0, 1.0
    for j in range(stage - 1, max(stage - 3, -1), -1):
        rate = BASE_RATE / 8 ** j
        for k in range(1, 8):
            for image in (k * rate / 8 - f, k * rate / 8 + f):
                fold += after * filter_power(taps, (image / rate) % 1.0) * droop(image, j) * level(image)
        after *= filter_power(taps, (f / rate) % 1.0)
    own = droop(f, stage) * level(f)
    return fold / (fold + own)


def bin_correlation(d):
    """Correlation of the power of two bins d apart (Blackman-Harris, 256
    points): 0.668, 0.195, 0.023, then nothing."""
    n = 256
    w2 = [(0.35875 - 0.48829 * math.cos(2 * math.pi * i / (n - 1)) + 0.14128 * math.cos(4 * math.pi * i / (n - 1)) -
           0.01168 * math.cos(6 * math.pi * i / (n - 1))) ** 2 for i in range(n)]
    c = sum(w * math.cos(2 * math.pi * d * i / n) for i, w in enumerate(w2))
    s = sum(w * math.sin(2 * math.pi * d * i / n) for i, w in enumerate(w2))
    return (c * c + s * s) / sum(w2) ** 2


def group_sigma_db(points, rho):
    """The spread of the mean of points (stage, bin, sigma) with neighbouring
    bins of one stage correlated by rho[d] (stages apart: independent)."""
    total = 0.0
    for s1, b1, g1 in points:
        for s2, b2, g2 in points:
            d = abs(b1 - b2)
            total += g1 * g2 * (rho[d] if s1 == s2 and d < len(rho) else 0.0)
    return math.sqrt(total) / len(points)


GROUP_SIGMA_DB = 0.2


def deembedded_at_every_loop_bandwidth():
    """Automatic, 300 Hz and 1 kHz loops, a bump and a 1/f^3 profile, 10 Hz
    to 100 kHz at 100 averages and 50 points per decade: every published
    point's expected reading lies within 1 dB of L(f) + OFFSET_DB at its bin
    centre.

    A point's spread: reading_sigma_db (0.46 dB at 100 averages), times
    sqrt(1 + phi^2) / (1 - phi) where the run took off a fold of share phi
    (fold_share; the rest scatters as much as the whole bin, and the
    estimate scatters like the earlier stage's bins). Neighbouring bins of a
    stage correlate (bin_correlation), so three adjacent bins at the low end
    of a stage spread nearly as much as one. Checked: each point within 1 dB
    + 4.5 of its sigmas, and the mean of each sixth of a decade, joined with
    the next ones until the mean's derived sigma is at most GROUP_SIGMA_DB
    and it holds 4 points, within 1 dB (5 sigma). No point with a loop
    correction above 20 dB (from the world's B) is published, no two
    published points read one bin. DFWSYS_WORLD_SEED sets another noise
    seed than the world's default."""
    start, stop, ppd, averages = 10.0, 1e5, 50, 100
    taps = filter_taps()
    rho = [1.0] + [bin_correlation(d) for d in (1, 2, 3)]
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        if os.environ.get("DFWSYS_WORLD_SEED"):
            ctl.call("world", "seed", int(os.environ["DFWSYS_WORLD_SEED"]))
        s = ScpiSocket(timeout=180)
        settings(s, start, stop, averages, ppd=ppd)
        for loop_name, command in LOOP_SETTINGS:
            s.send(command + "\n")
            check(s.query("SYST:ERR?").startswith("0,"), "%s refused" % command)
            for name, noise in LOOP_PROFILES:
                world(ctl, noise)
                offsets, values = trace(s)
                state = dict(field.split("=", 1) for field in ctl.call("state"))
                bandwidth = float(state["analog.a.loop_bw_hz"])
                label = "%s loop (B %.1f Hz), %s" % (loop_name, bandwidth, name)
                check(len(offsets) == len(values) and len(values) > 60, "%s: %d points" % (label, len(values)))
                bins = [read_offset(f, start) for f in offsets]
                check(len(set(bins)) == len(bins), "%s: two points read one bin: %s" % (label, sorted((b, f) for f, b in zip(offsets, bins) if bins.count(b) > 1)))
                sixths = {}
                worst = (0.0, 0.0)
                for f, r, got in zip(offsets, bins, values):
                    corr = 10 * math.log10(1 + (bandwidth / r) ** 4)
                    check(corr <= 20.5, "%s: %.1f Hz published with a correction of %.1f dB" % (label, f, corr))
                    stage = stage_of(f, stages_for(start))
                    phi = fold_share(taps, noise, bandwidth, r, stage) if stage > 0 else 0.0
                    sigma = reading_sigma_db(averages) * math.sqrt(1 + phi * phi) / (1 - min(phi, 0.6))
                    want = profile_db(noise, r) + OFFSET_DB
                    worst = max(worst, (abs(got - want), f), key=lambda w: w[0])
                    check(abs(got - want) <= 1.0 + 4.5 * sigma, "%s at %.1f Hz: %.2f dBc/Hz, the model gives %.2f "
                          "(fold share %.2f)" % (label, f, got, want, phi))
                    bin_index = round(r / (BASE_RATE / 8 ** stage / 256))
                    sixths.setdefault(math.floor(6 * math.log10(f)), []).append((f, got - want, (stage, bin_index, sigma)))
                groups, open_ = [], []
                for g in sorted(sixths):
                    open_ += sixths[g]
                    if len(open_) >= 4 and group_sigma_db([p[2] for p in open_], rho) <= GROUP_SIGMA_DB:
                        groups.append(open_)
                        open_ = []
                if open_:
                    if groups:
                        groups[-1] += open_
                    else:
                        groups.append(open_)
                report = []
                for group in groups:
                    mean = sum(p[1] for p in group) / len(group)
                    sigma = group_sigma_db([p[2] for p in group], rho)
                    report.append("%.0f-%.0f:%+.2f/%.2f" % (group[0][0], group[-1][0], mean, sigma))
                    check(abs(mean) <= 1.0, "%s: %.0f to %.0f Hz read %+.2f dB on average (sigma %.2f dB)" %
                          (label, group[0][0], group[-1][0], mean, sigma))
                print("%s: %d points, worst %.2f dB at %.0f Hz, means/sigma %s" % (label, len(values), worst[0],
                                                                                  worst[1], " ".join(report)))
        s.close()
        ctl.close()


def points_per_decade_clamped():
    """A density beyond 2..500 is clamped to the nearer limit without an
    error (the trace's arrays hold the largest)."""
    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        s = ScpiSocket(timeout=60)
        for value, want in (("1000", "500"), ("501", "500"), ("1", "2"), ("-7", "2"), ("20", "20"),
                            ("MAX", "500"), ("MIN", "2")):
            s.send("SENS:PN:PPD %s\n" % value)
            check(s.query("SYST:ERR?").startswith("0,"), "SENS:PN:PPD %s queued an error" % value)
            got = s.query("SENS:PN:PPD?").strip()
            check(got == want, "SENS:PN:PPD %s gave %s, not %s" % (value, got, want))
        s.close()


def console_stays_clean():
    """The console link's answers hold only answers through a frequency
    search and a trace (the run's diagnostics go to the debug output, here
    off): each query's line comes in order and nothing else is written."""
    root = tempfile.mkdtemp(prefix="dfwsys-")
    os.makedirs(os.path.join(root, "tolvane", "dev"), exist_ok=True)
    with open(os.path.join(root, "tolvane", "dev", "sn"), "w") as f:
        f.write(TQPN3000_SN)
    with Firmware(root=root, stdin=subprocess.PIPE, capture_stdout=True) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        world(ctl, "1e3:-110,1e6:-170")
        script = ("MEAS:FREQ?", "SENS:PN:FREQ:STAR 1e5;STOP 1e6;SPOT 3e5;:SENS:PN:AVER 10", "INIT", "SYST:ERR?",
                  "CALC:PN:TRAC:SPOT?", "INIT", "SYST:ERR?", "*IDN?")
        fw.process.stdin.write(("\n".join(script) + "\n").encode())
        fw.process.stdin.flush()
        lines = []
        for _ in range(5):
            lines.append(read_console_line(fw.process.stdout, 120))
        print("console: %s" % lines)
        check(re.fullmatch(r"\d+\.\d", lines[0]) and abs(float(lines[0]) - CARRIER) <= FREQ_BOUND,
              "MEAS:FREQ? on the console: %r" % lines[0])
        check(lines[1].startswith("0,"), "INIT on the console: %r" % lines[1])
        check(re.fullmatch(r"-?\d+\.\d+(e[+-]?\d+)?", lines[2]), "CALC:PN:TRAC:SPOT? on the console: %r" % lines[2])
        check(lines[3].startswith("0,"), "the second INIT on the console: %r" % lines[3])
        check(lines[4].split(",")[2:3] == [TQPN3000_SN], "*IDN? on the console: %r" % lines[4])
        extra = read_console_rest(fw.process.stdout, 1.0)
        check(extra == b"", "the console wrote more than the answers: %r" % extra[:200])
        ctl.close()


def read_console_line(stream, timeout):
    import select
    data = b""
    deadline = time.monotonic() + timeout
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        check(left > 0 and select.select([fd], [], [], left)[0], "no console line within %.0f s (got %r)" % (timeout, data))
        chunk = os.read(fd, 1)
        check(chunk, "standard output ended (got %r)" % data)
        data += chunk
    return data[:-1].decode(errors="replace")


def read_console_rest(stream, wait):
    import select
    data = b""
    fd = stream.fileno()
    while select.select([fd], [], [], wait)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data


if __name__ == "__main__": dfwsys.main({
    "frequency_search_default_unit": frequency_search_default_unit,
    "frequency_search_tqpn3000": frequency_search_tqpn3000,
    "frequency_search_prescaler": frequency_search_prescaler,
    "deembedded_profiles": deembedded_profiles,
    "deembedded_at_every_loop_bandwidth": deembedded_at_every_loop_bandwidth,
    "points_per_decade_clamped": points_per_decade_clamped,
    "console_stays_clean": console_stays_clean,
    "reads_the_profiles": reads_the_profiles,
    "spur_in_the_list": spur_in_the_list,
    "frequency_and_statistics": frequency_and_statistics,
    "floor_falls_with_averages": floor_falls_with_averages,
    "hardware_assisted_unit": hardware_assisted_unit,
    "pyvisa_trace": pyvisa_trace,
})
