#!/usr/bin/python3
"""Spot noise end to end: a simulated DUT, the preparation and the measurement
through the raw socket, read against the DUT's own L(f).

What the reading should be. The measurement takes channel A's samples from
filter stage 2 (the sampler's 4,128,000 Hz / 64 = 64,500 Hz), windows frames
of F samples, takes one DFT bin at the spot offset and averages the bin's
magnitude over K = 3 x averages - 2 overlapping frames, divided by K + 1;
it refers that to the beat it read during the preparation, with the LNA
gain the board really has. The simulated world makes the locked phase
detector's output g x kappa x A x theta (kappa^2 = 8/pi, A the beat's
amplitude, theta the phase difference high-passed by the loop), so that the
formula reads (derivation beside the world's unit test,
tests/sim/sim_world_test.cpp):

    reading = 10 lg(sum_k |D(f_k)|^2 |HP(f_k)|^2 10^(L(f_k)/10))
              + 20 lg(K / (K + 1)) + 10 lg(fs / fs')

    + J(averages)

with fs = 64,500 Hz, fs' = 4,166,666.7 / 64 (the formula's own rate),
f' = f x 64 x fs / 4,166,666.6667 (the offset the sine table really picks),
HP the loop's second-order high-pass (f'/B)^4 / (1 + (f'/B)^4) at the loop
bandwidth B = 2.8284 / (2 pi R2 C) that the preparation designed, and the
sum over the offsets f_k = |f' + k fs| (k = -32..31) that the two 38-tap
stages of the decimation cascade fold onto f', D their response relative to
DC. For white noise that fold adds 0.57 dB at 1 kHz.

J is the reading's own bias in dB: the mean over seeds of 20 lg of the
averaged magnitude lies below 20 lg of its mean by about (10 / ln 10) x its
relative variance, which the K frames' overlap sets: neighbouring frames'
bins correlate by rho_1 = 0.247 (the window against itself a third of a frame
on), magnitudes of complex Gaussian bins by (2F1(-1/2, -1/2; 1; rho^2) - 1) /
(4 / pi - 1) = 0.056, and a magnitude's relative variance is 4 / pi - 1.
J = -0.13, -0.03, -0.01 dB at 4, 16, 64 averages.
"""
import cmath
import math
import time

import dfwsys
from dfwsys import Firmware, ScpiSocket, SimControl, check, profile_db

CARRIER = 100003000  # 3 kHz from the instrument's 100 MHz
FS = 4128000.0 / 64
FS_FORMULA = 4166666.7 / 64
CAPACITORS = {1: 1e-8, 2: 1e-6, 3: 1e-4}
# One reading spreads by 0.5 to 0.85 dB (sigma) about the model: the
# estimator's own spread, a magnitude averaged over 3 x averages - 2
# overlapping frames of about ten spot periods (170 ms of signal at 1 kHz / 16
# averages). Hence: each reading within SPREAD_DB, a setting's mean over SEEDS
# within SETTING_DB (about 3 sigma of either), and the mean of every reading
# of a test within TOLERANCE_DB (3 sigma of 18 readings), where the level
# itself is held. The reference's own noise, 20 dB or more under the DUT's,
# is left out of the model.
TOLERANCE_DB = 0.5
SETTING_DB = 1.5
SPREAD_DB = 2.5
SEEDS = (1, 2, 3)

# The decimation cascade's filter (hardware/TQPN_AD_filter.cpp), each stage
# decimating by 8.
TAPS = (-62, 107, 46, 14, -6, -23, -38, -49, -53, -49, -33, -6, 33, 79, 130, 180, 224, 256, 273,
        273, 256, 224, 180, 130, 79, 33, -6, -33, -49, -53, -49, -38, -23, -6, 14, 46, 107, -62)
ADC_RATE = 4128000.0

FLAT = "1:-120"
SLOPE = "100:-100,1e5:-160"  # 1/f^2: 20 dB a decade


def cascade(f):
    """|D(f)|^2: the two stages in front of stage 2, relative to DC."""
    def stage(nu):
        return abs(sum(t * cmath.exp(-2j * math.pi * nu * n) for n, t in enumerate(TAPS))) / sum(TAPS)
    return (stage(f / ADC_RATE) * stage(f / (ADC_RATE / 8))) ** 2


def window(length):
    w = []
    for i in range(length):
        c = math.cos(2 * math.pi * i / (length - 1))
        w.append(1.9689 * (0.35875 - 0.48829 * c + 0.14128 * (2 * c * c - 1) - 0.01168 * (4 * c * c * c - 3 * c)))
    return w


def jensen(averages, length=3072):
    """J: the dB mean's bias from the averaged magnitude's spread (second
    order; the frame length only shapes the window, 3072 is as good as any)."""
    def hyper(x):  # 2F1(-1/2, -1/2; 1; x)
        term, total = 1.0, 1.0
        for n in range(60):
            term *= (n - 0.5) ** 2 / (n + 1) ** 2 * x
            total += term
        return total
    w = window(length)
    energy = sum(x * x for x in w)
    shift = length // 3
    spread = 4 / math.pi - 1
    rho = [sum(w[j] * w[j + d * shift] for j in range(length - d * shift)) / energy for d in (1, 2)]
    corr = [1.0] + [(hyper(r * r) - 1) / spread for r in rho]
    frames = 3 * averages - 2
    total = sum(corr[d] * (frames if d == 0 else 2 * (frames - d)) for d in range(3) if frames > d)
    return -10 / math.log(10) * spread * total / frames ** 2


def frame_length(spot, averages):
    """The frame the measurement reads: the spot's frame (q = 41,660,000 /
    spot, every set bit of q - 1 smeared three bits down, plus one) times the
    averages, capped at stage 2's 262,144 samples, over the averages."""
    x = 41660000 // int(spot) - 1
    for _ in range(3):
        x |= x >> 1
    return min((x + 1) * averages, 262144) // averages


def expected(points, spot, averages, state, ref=None):
    """The mean reading: the DUT's noise and reference A's own (ref, its
    profile; None for none) through the loop's high-pass, folded by the
    cascade, with the estimator's terms: K / (K + 1), the rate ratio, the
    frame's window power (its F points hold (F - 1) / F of the unit RMS the
    formula assumes) and J."""
    frames = 3 * averages - 2
    f = spot * 64 * FS / 4166666.6667
    c = CAPACITORS.get(int(float(state["analog.a.capacitor"])))
    # No capacitor (the design at a 4 kHz bandwidth): the world's 400 Hz.
    b = 2.8284 / (2 * math.pi * float(state["analog.a.r2_ohm"]) * c) if c else 400.0
    power = 0.0
    for k in range(-32, 32):
        fk = abs(f + k * FS)
        density = 10 ** (profile_db(points, fk) / 10) + (10 ** (profile_db(ref, fk) / 10) if ref else 0.0)
        power += cascade(fk) * (fk / b) ** 4 / (1 + (fk / b) ** 4) * density
    w = window(frame_length(spot, averages))
    return (10 * math.log10(power) + 20 * math.log10(frames / (frames + 1)) + 10 * math.log10(FS / FS_FORMULA)
            + 10 * math.log10(sum(x * x for x in w) / len(w)) + jensen(averages))


def ref_a(ctl):
    """Reference A's noise profile as the world holds it (None: none)."""
    words = ctl.call("world", "state")
    points = words[words.index("refA") + 1]
    return None if points == "none" else points


def spread_db(averages):
    """A single reading's standard deviation in dB (the averaged magnitude's
    relative spread, as in J)."""
    return 20 / math.log(10) * math.sqrt(-jensen(averages) * math.log(10) / 10)


def state(ctl):
    return dict(field.split("=", 1) for field in ctl.call("state"))


def spot(s, frequency, averages):
    """Prepares and measures; answers (preparation status, reading)."""
    for command in ("SENS:PN:FREQ:SPOT %d" % frequency, "SENS:PN:AVER:COUN %d" % averages):
        s.send(command + "\n")
        error = s.query("SYST:ERR?")
        check(error.startswith("0"), "%s: %s" % (command, error))
    s.send("SENS:PN:INIT\n")
    status = int(s.query("SENS:PN:INIT?"))
    return status, float(s.query("SENS:PN:MEAS:SPOT?"))


def start(ctl, noise):
    ctl.call("dut", "carrier", CARRIER, 0)
    ctl.call("dut", "noise", noise)


def reads_within(ctl, measure, name, noise, frequency, averages, errors_out):
    """One setting over SEEDS: single readings within SPREAD_DB of the model,
    their mean within SETTING_DB. measure(frequency, averages) answers
    (preparation status, reading). Adds the differences from the model to
    errors_out; answers the mean reading."""
    errors, readings = [], []
    for seed in SEEDS:
        ctl.call("world", "seed", seed)
        start(ctl, noise)
        status, reading = measure(frequency, averages)
        check(status == 0, "%s at %d Hz: preparation status %d" % (name, frequency, status))
        want = expected(noise, frequency, averages, state(ctl), ref_a(ctl))
        check(abs(reading - want) <= SPREAD_DB, "%s at %d Hz, %d averages, seed %d: %.2f dBc/Hz, "
              "the model gives %.2f" % (name, frequency, averages, seed, reading, want))
        errors.append(reading - want)
        readings.append(reading)
    mean = sum(errors) / len(errors)
    print("%s at %d Hz, %d averages: %+.2f dB from the model (%s)"
          % (name, frequency, averages, mean, ", ".join("%+.2f" % e for e in errors)))
    check(abs(mean) <= SETTING_DB, "%s at %d Hz, %d averages: %.2f dB from the model on average "
          "(%s)" % (name, frequency, averages, mean, ", ".join("%.2f" % e for e in errors)))
    errors_out.extend(errors)
    return sum(readings) / len(readings)


def level_holds(errors):
    """The mean of every reading within TOLERANCE_DB of the model."""
    mean = sum(errors) / len(errors)
    check(abs(mean) <= TOLERANCE_DB, "%d readings: %.2f dB from the model on average" % (len(errors), mean))


def reads_the_profile():
    """Every setting's readings over SEEDS noise seeds against the model
    (SPREAD_DB, SETTING_DB), and their level (TOLERANCE_DB)."""
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        means, errors = {}, []
        for name, noise, settings in (("flat", FLAT, ((1000, 16), (3000, 16), (1000, 32))),
                                      ("1/f^2", SLOPE, ((1000, 16), (3000, 32)))):
            for frequency, averages in settings:
                means[(name, frequency, averages)] = reads_within(
                    ctl, lambda f, a: spot(s, f, a), name, noise, frequency, averages, errors)
        # 20 dB less noise reads 20 dB lower (the reference's own noise,
        # 5 dB under the quieter DUT, switched off).
        ctl.call("ref", "A", "noise", "none")
        quieter = reads_within(ctl, lambda f, a: spot(s, f, a), "flat, 20 dB less", "1:-140", 1000, 16, errors)
        drop = means[("flat", 1000, 16)] - quieter
        check(abs(drop - 20) <= SETTING_DB, "20 dB less noise reads %.2f dB lower" % drop)
        level_holds(errors)
        s.close()
        ctl.close()


def pyvisa_reads_the_profile():
    """The same through pyvisa-py on the raw socket (a SOCKET resource)."""
    import pyvisa  # Debian's python3-pyvisa-py
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        inst = pyvisa.ResourceManager("@py").open_resource("TCPIP::127.0.0.1::18::SOCKET")
        inst.timeout = 60000
        inst.read_termination = "\n"
        inst.write_termination = "\n"

        def measure(frequency, averages):
            for command in ("SENS:PN:FREQ:SPOT %d" % frequency, "SENS:PN:AVER:COUN %d" % averages):
                inst.write(command)
                error = inst.query("SYST:ERR?")
                check(error.startswith("0"), "%s: %s" % (command, error))
            inst.write("SENS:PN:INIT")
            status = int(inst.query("SENS:PN:INIT?"))
            return status, float(inst.query("SENS:PN:MEAS:SPOT?"))

        try:
            errors = []
            reads_within(ctl, measure, "flat", FLAT, 1000, 16, errors)
            reads_within(ctl, measure, "1/f^2", SLOPE, 3000, 32, errors)
            level_holds(errors)
        finally:
            inst.close()
            ctl.close()


def averages_hold_the_level(settings, seeds=SEEDS):
    """The flat DUT at 1 kHz: for each (averages, readings per seed), the
    mean over SEEDS x readings within max(TOLERANCE_DB, 3 sigma of that mean)
    of the model. Each measurement reads fresh samples (the world's noise
    never repeats), so readings after one preparation are independent."""
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        for averages, per_seed in settings:
            errors = []
            for seed in seeds:
                ctl.call("world", "seed", seed)
                start(ctl, FLAT)
                status, reading = spot(s, 1000, averages)
                check(status == 0, "%d averages, seed %d: preparation status %d" % (averages, seed, status))
                want = expected(FLAT, 1000, averages, state(ctl), ref_a(ctl))
                readings = [reading] + [float(s.query("SENS:PN:MEAS:SPOT?")) for _ in range(per_seed - 1)]
                check(s.query("SYST:ERR?").startswith("0"), "%d averages: an error with the readings" % averages)
                errors += [r - want for r in readings]
            mean = sum(errors) / len(errors)
            bound = max(TOLERANCE_DB, 3 * spread_db(averages) / math.sqrt(len(errors)))
            print("%d averages, %d readings: %+.2f dB from the model (bound %.2f, sigma %.2f, J %.2f)"
                  % (averages, len(errors), mean, bound, spread_db(averages), jensen(averages)))
            check(abs(mean) <= bound, "%d averages: %.2f dB from the model over %d readings"
                  % (averages, mean, len(errors)))
        s.close()
        ctl.close()


def averages_read_the_model():
    """4, 16 and 64 averages, one seed, a reading or two each (the bound is 3
    sigma of their mean where that exceeds TOLERANCE_DB); the slow case
    below holds each to TOLERANCE_DB."""
    averages_hold_the_level(((4, 2), (16, 1), (64, 1)), SEEDS[:1])


@dfwsys.slow
def averages_read_the_model_closely():
    """Enough readings that 3 sigma of the mean is within TOLERANCE_DB."""
    averages_hold_the_level(((4, 27), (16, 6), (64, 2)))


def no_dut_and_no_lock():
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        ctl.call("dut", "none")
        status, reading = spot(s, 1000, 16)
        check((status, reading) == (-1, -1.0), "no DUT: status %d, reading %r" % (status, reading))
        error = s.query("SYST:ERR?")
        check(error.startswith("-196808,"), "no DUT: %s queued" % error)
        # Far too noisy for the loop to hold (several radians RMS).
        start(ctl, "1:-60")
        status, reading = spot(s, 1000, 16)
        check((status, reading) == (-2, -2.0), "noisy DUT: status %d, reading %r" % (status, reading))
        error = s.query("SYST:ERR?")
        check(error.startswith("-262344,"), "noisy DUT: %s queued" % error)
        check(s.query("SYST:ERR?").startswith("0"), "more than one error queued")
        s.close()
        ctl.close()


def checked_at_measurement_time():
    """After a good preparation the DUT goes away, grows 40 dB noisier (the
    phase detector's output saturates) or moves 200 kHz (the loop cannot
    follow): the measurement answers a status value with its error queued,
    never a level. Spot 10 kHz, 4 averages: a short read."""
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        cases = (("no DUT", -1.0, "-196808,", ("dut", "none")),
                 ("40 dB noisier", -2.0, "-262344,", ("dut", "noise", "1:-80")),
                 ("200 kHz away", -2.0, "-262344,", ("dut", "carrier", CARRIER + 200000, 0)))
        for name, value, error, change in cases:
            start(ctl, FLAT)
            status, reading = spot(s, 10000, 4)
            check(status == 0 and -130 < reading < -110, "%s: before, status %d, reading %r" % (name, status, reading))
            check(s.query("SYST:ERR?").startswith("0"), "%s: an error before" % name)
            ctl.call(*change)
            reading = float(s.query("SENS:PN:MEAS:SPOT?"))
            queued = s.query("SYST:ERR?")
            print("%s: %r, %s" % (name, reading, queued))
            check(reading == value and queued.startswith(error), "%s: %r, %s queued" % (name, reading, queued))
        s.close()
        ctl.close()


def offset_beyond_the_band():
    """The spot stage (64,500 Hz) resolves offsets up to 32,250 Hz: above,
    the setting is kept (it serves the traces' spot value) but the
    preparation and the measurement refuse it (-222) rather than read an
    alias; back in band it measures again."""
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        start(ctl, FLAT)
        for frequency in (32251, 100000, 1000000):
            s.send("SENS:PN:FREQ:SPOT %d\n" % frequency)
            check(s.query("SYST:ERR?").startswith("0"), "the setting %d is refused" % frequency)
            s.send("SENS:PN:INIT\n")
            error = s.query("SYST:ERR?")
            check(error.startswith("-222,"), "preparation at %d Hz: %s" % (frequency, error))
            reading = float(s.query("SENS:PN:MEAS:SPOT?"))
            error = s.query("SYST:ERR?")
            check(reading == 0.0 and error.startswith("-222,"), "spot at %d Hz: %r, %s" % (frequency, reading, error))
        status, reading = spot(s, 30000, 4)
        check(status == 0 and -130 < reading < -110, "30 kHz: status %d, reading %r" % (status, reading))
        check(s.query("SYST:ERR?").startswith("0"), "an error at 30 kHz")
        s.close()
        ctl.close()


def preparation_on_the_wire():
    """The preparation's sequence: channel B switched off, then channel A's
    attenuator search, the fast-lock and normal loop filters, the gain
    search; the measurement ends back in lock mode 1."""
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        start(ctl, FLAT)
        # Board B's input attenuator set before: the preparation clears it.
        for command in ("CONF:NOIS:BOAR B", "DIAG:ATT 20", "CONF:NOIS:BOAR A", "SENS:PN:FREQ:SPOT 1000"):
            s.send(command + "\n")
            error = s.query("SYST:ERR?")
            check(error.startswith("0"), "%s: %s" % (command, error))
        check(float(state(ctl)["analog.b.att_db"]) > 0, "board B's attenuator is not set")
        mark = int(ctl.call("tqko", "mark")[0])
        s.send("SENS:PN:INIT\n")
        check(int(s.query("SENS:PN:INIT?")) == 0, "no lock")
        sends = [w for w in ctl.call("tqko", "log", mark)[1:] if w[0] == "s"]
        addresses = [int(w[1:].split(":")[0], 16) for w in sends]
        attenuator_a = [i for i, a in enumerate(addresses) if a == 161]
        board_b = [i for i, a in enumerate(addresses) if 176 <= a < 188]
        pfd_a = [i for i, a in enumerate(addresses) if a == 168]  # R3 and the lock helper
        check(board_b and attenuator_a and board_b[0] < attenuator_a[0],
              "channel B is not set up before channel A's attenuator search")
        check(len(attenuator_a) >= 3, "no attenuator search on channel A: %d writes" % len(attenuator_a))
        check(pfd_a and pfd_a[-1] > attenuator_a[-1], "the loop filter is not written after the search")
        state_after = state(ctl)
        check(state_after["analog.a.locked"] == "0", "the preparation does not end in lock mode 1")
        check(177 in addresses and float(state_after["analog.b.att_db"]) == 0,
              "board B's attenuator is left at %s dB" % state_after["analog.b.att_db"])
        s.close()
        ctl.close()

# ---- the spot right or an error at every setting ----

MANY = 64  # averages: a reading's sigma is 0.35 dB, SPREAD_DB seven of it
FLAT_128 = "1:-128"
LONG_LOCK = "DIAG:PN:LOCK:TIME 20000000"  # 20 s of fast-lock settling: a preparation to stop
SHORT_LOCK = "DIAG:PN:LOCK:TIME 7500"
NOT_PREPARED = (-1.0, "-196808,")  # what a measurement answers without a preparation


def sent(s, command, wanted="0,"):
    s.send(command + "\n")
    error = s.query("SYST:ERR?")
    check(error.startswith(wanted), "%s: %s queued, not %s" % (command, error, wanted))


def prepare(s, frequency=1000, averages=MANY):
    sent(s, "SENS:PN:FREQ:SPOT %d" % frequency)
    sent(s, "SENS:PN:AVER:COUN %d" % averages)
    s.send("SENS:PN:INIT\n")
    return int(s.query("SENS:PN:INIT?"))


def reads_right(s, ctl, row, noise, frequency=1000, averages=MANY):
    """One reading within SPREAD_DB of the model, no error queued."""
    reading = float(s.query("SENS:PN:MEAS:SPOT?"))
    error = s.query("SYST:ERR?")
    want = expected(noise, frequency, averages, state(ctl), ref_a(ctl))
    print("%s: %.2f dBc/Hz, the model %.2f" % (row, reading, want))
    check(error.startswith("0,") and abs(reading - want) <= SPREAD_DB,
          "%s: %.2f dBc/Hz with %s queued, the model gives %.2f" % (row, reading, error, want))


def answers_no_level(s, row, status=-1, answer=NOT_PREPARED):
    """The preparation's status, and a measurement's status value with its
    error queued (no level)."""
    got = int(s.query("SENS:PN:INIT?"))
    check(got == status, "%s: SENS:PN:INIT? answered %d, not %d" % (row, got, status))
    reading = float(s.query("SENS:PN:MEAS:SPOT?"))
    error = s.query("SYST:ERR?")
    check(reading == answer[0] and error.startswith(answer[1]),
          "%s: SENS:PN:MEAS:SPOT? answered %r with %s queued" % (row, reading, error))
    check(s.query("SYST:ERR?").startswith("0,"), "%s: more than one error queued" % row)


def changes_after_the_preparation():
    """A good preparation (0 dBm, flat -128 dBc/Hz or -126), then the DUT changes:
    the measurement reads the DUT as it is now (its level referred to the
    beat it reads now), or answers no level with the reason queued."""
    # 10 dB up is prepared at -126: at -128 the gain search's one read at
    # 50 dB peaks right at the lock window's edge (4.9 sigma, a coin flip of
    # the noise), and 10 dB more at 50 dB saturates the ADC (a right -2.0);
    # at -126 50 dB is beyond the window (3.9 sigma) and 40 dB holds 10 dB
    # more (5.8 sigma to the rails).
    rows = (("level -20 dBm", FLAT_128, ("dut", "carrier", CARRIER, -20), FLAT_128),
            ("level -6 dBm", FLAT_128, ("dut", "carrier", CARRIER, -6), FLAT_128),
            ("carrier 2 kHz further", FLAT_128, ("dut", "carrier", CARRIER + 2000, 0), FLAT_128),
            ("noise 10 dB up", "1:-126", ("dut", "noise", "1:-116"), "1:-116"),
            ("noise 10 dB down", FLAT_128, ("dut", "noise", "1:-138"), "1:-138"))
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        for row, prepared, change, noise in rows:
            start(ctl, prepared)
            check(prepare(s) == 0, "%s: the preparation failed" % row)
            ctl.call(*change)
            reads_right(s, ctl, row, noise)
        s.close()
        ctl.close()


def noise_the_loop_holds():
    """The loop holds a DUT up to 1 rad RMS of phase error: flat -100 dBc/Hz
    (0.02 rad) prepares and reads right as -128 does; the preparation takes
    a lower gain for it, not a failed lock."""
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        for noise in ("1:-100", "1:-110", FLAT_128):
            start(ctl, noise)
            status = prepare(s)
            check(status == 0, "flat %s: preparation status %d" % (noise, status))
            reads_right(s, ctl, "flat %s" % noise, noise)
        s.close()
        ctl.close()


def averages_at_the_edges():
    """SENS:PN:AVER:COUN takes 1 to 5,957 (stage 2's 262,144 samples in
    frames of at least 44) and reads back; 0, negative and larger counts are
    refused with -222 and leave the setting. The largest count reads right
    (10 kHz, where its 44-sample frame resolves the spot)."""
    top = 5957
    rows = (("16", 16), ("0", None), ("-5", None), ("1", 1), (str(top), top), (str(top + 1), None),
            ("65536", None), ("1e10", None), ("16", 16))
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        held = None
        for text, count in rows:
            sent(s, "SENS:PN:AVER:COUN " + text, "0," if count else "-222,")
            held = count or held
            got = s.query("SENS:PN:AVER:COUN?")
            check(got == str(held), "after %s the count reads %r, not %d" % (text, got, held))
        start(ctl, FLAT_128)
        check(prepare(s, 10000, top) == 0, "no preparation at %d averages" % top)
        reads_right(s, ctl, "%d averages" % top, FLAT_128, 10000, top)
        s.close()
        ctl.close()


def offset_below_the_minimum():
    """Offsets below 2.5 Hz (the loop bandwidth, 0.4 f, would be under 1 Hz)
    are refused with -222 and the setting kept; 0.05 Hz is clamped to the
    row's 0.1 Hz first and refused the same. 2.5 Hz is taken; so is an
    offset beyond the band (it also sets the traces' spot value), which the
    preparation refuses. The kept 1 kHz then measures."""
    rows = (("1000", "0,", 1000), ("0.05", "-222,", 1000), ("0.1", "-222,", 1000), ("1", "-222,", 1000),
            ("2.49", "-222,", 1000), ("2.5", "0,", 2.5), ("1000", "0,", 1000), ("1", "-222,", 1000),
            ("40000", "0,", 40000), ("1000", "0,", 1000))
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        for text, error, held in rows:
            sent(s, "SENS:PN:FREQ:SPOT " + text, error)
            got = float(s.query("SENS:PN:FREQ:SPOT?"))
            check(got == held, "after %s the offset reads %r, not %r" % (text, got, held))
        start(ctl, FLAT_128)
        s.send("SENS:PN:AVER:COUN %d;:SENS:PN:INIT\n" % MANY)
        check(int(s.query("SENS:PN:INIT?")) == 0, "no preparation at the kept 1 kHz")
        reads_right(s, ctl, "the kept 1 kHz", FLAT_128)
        s.close()
        ctl.close()


class Links:
    """The other links of one firmware: VXI-11 (pyvisa-py), USB and GPIB
    through the control channel."""

    def __init__(self, ctl):
        import pyvisa  # Debian's python3-pyvisa-py
        self.ctl = ctl
        self.rm = pyvisa.ResourceManager("@py")
        self.vxi = None

        def opened():
            try:
                self.vxi = self.rm.open_resource("TCPIP::127.0.0.1::inst0::INSTR")
                return True
            except Exception:  # the portmapper registration follows the start
                return False
        check(dfwsys.wait_until(opened, 10), "no VXI-11 link")
        self.vxi.timeout = 20000

    def clear(self, link):
        if link == "VXI-11":
            self.vxi.clear()
        else:
            self.ctl.call(link.lower(), "clear")

    def close(self):
        self.vxi.close()
        self.rm.close()


def preparations_that_do_not_hold():
    """A socket preparation stopped (by *RST or a device clear from another
    link), refused or reset is no preparation: SENS:PN:INIT? answers -1 and
    a measurement -1.0 with -196808 until the next good one. A device clear
    after a preparation leaves it: the measurement reads right."""
    def during(stop):
        def run(s, links):
            s.send(LONG_LOCK + ";:SENS:PN:INIT\n")
            time.sleep(1.0)  # inside the 20 s settling wait
            stop(s, links)
            error = s.query("SYST:ERR?")
            check(error.startswith("-230,"), "the stopped preparation queued %s" % error)
            sent(s, SHORT_LOCK)
        return run

    def after(stop):
        def run(s, links):
            check(prepare(s) == 0, "the preparation failed")
            stop(s, links)
        return run

    def refused(s, links):
        check(prepare(s) == 0, "the preparation failed")
        sent(s, "SENS:PN:FREQ:SPOT 40000")
        sent(s, "SENS:PN:INIT", "-222,")
        sent(s, "SENS:PN:FREQ:SPOT 1000")

    def rst(s, links):
        s.send("*RST\n")

    def usb_rst(s, links):
        # From another link: the socket's own link reads nothing more while
        # its message runs.
        links.ctl.usb_send("*RST\n")

    rows = [("USB *RST during", during(usb_rst), False), ("*RST after", after(rst), False),
            ("refused", refused, False)]
    for link in ("VXI-11", "USB", "GPIB"):
        rows.append(("%s clear during" % link, during(lambda s, links, link=link: links.clear(link)), False))
        rows.append(("%s clear after" % link, after(lambda s, links, link=link: links.clear(link)), True))
    with Firmware() as fw:
        if not dfwsys.rpcbind_available():
            dfwsys.skip("rpcbind is not installed: VXI-11 needs a portmapper")
        fw.wait_ready(vxi=True)
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        links = Links(ctl)
        start(ctl, FLAT_128)
        for row, run, holds in rows:
            sent(s, "SENS:PN:FREQ:SPOT 1000")
            sent(s, "SENS:PN:AVER:COUN %d" % MANY)
            run(s, links)
            if holds:
                check(int(s.query("SENS:PN:INIT?")) == 0, "%s: the preparation no longer holds" % row)
                reads_right(s, ctl, row, FLAT_128)
            else:
                answers_no_level(s, row)
            check(prepare(s) == 0, "%s: the next preparation failed" % row)
        links.close()
        s.close()
        ctl.close()



README = "100:-100,1e3:-125,1e4:-145,1e5:-155,1e6:-160"  # the README's world.conf, with its spur


def readme_example_at_4_averages():
    """The README's own example (its world.conf: a sloped profile and a
    -90 dBc spur at 50 kHz; 1 kHz, 4 averages, the reference's own noise in
    the model), one preparation per seed: its sequence at seed 1 (40
    readings) and 10 readings at each of seeds 2 to 6. A frame here is as
    long as the world's noise table: noise that kept one pattern of the bins
    a frame resolves would bias a seed's readings (seed 1 read 1.0 dB low
    with such a world). Each seed's mean and the mean of all within 3.5
    sigma of the model (a reading's sigma is 1.5 dB)."""
    per_seed = {1: 40, 2: 10, 3: 10, 4: 10, 5: 10, 6: 10}
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=180)
        errors = []
        for seed, count in per_seed.items():
            ctl.call("world", "seed", seed)
            start(ctl, README)
            ctl.call("dut", "spurs", "none")
            ctl.call("dut", "spur", 50000, -90)
            check(prepare(s, 1000, 4) == 0, "seed %d: the preparation failed" % seed)
            want = expected(README, 1000, 4, state(ctl), ref_a(ctl))
            these = [float(s.query("SENS:PN:MEAS:SPOT?")) - want for _ in range(count)]
            check(s.query("SYST:ERR?").startswith("0,"), "seed %d: an error with the readings" % seed)
            mean = sum(these) / count
            sigma = math.sqrt(sum((e - mean) ** 2 for e in these) / (count - 1))
            bound = 3.5 * spread_db(4) / math.sqrt(count)
            print("seed %d, %d readings: %+.2f dB from the model (bound %.2f), sigma %.2f dB, lowest %+.2f"
                  % (seed, count, mean, bound, sigma, min(these)))
            check(abs(mean) <= bound, "seed %d: %.2f dB from the model over %d readings" % (seed, mean, count))
            errors += these
        mean = sum(errors) / len(errors)
        sigma = math.sqrt(sum((e - mean) ** 2 for e in errors) / (len(errors) - 1))
        bound = 3.5 * spread_db(4) / math.sqrt(len(errors))
        print("README example, 4 averages, %d readings: %+.2f dB from the model (bound %.2f), sigma %.2f dB"
              % (len(errors), mean, bound, sigma))
        check(abs(mean) <= bound, "README example: %.2f dB from the model over %d readings" % (mean, len(errors)))
        s.close()
        ctl.close()


def frequency_search_leaves_the_spot():
    """MEAS:FREQ? is a query: after it (it retunes reference A and its FM for
    its probing) a spot preparation reads as before, at low offsets too, where
    a loop built on another FM sensitivity would take the noise away; on both
    families."""
    noise = "100:-100,1e3:-125,1e4:-145,1e5:-155,1e6:-160"
    for serial in (None, "210-223300210-0002"):
        with (dfwsys.started_as(serial) if serial else Firmware()) as fw:
            fw.wait_ready()
            ctl = SimControl(fw)
            s = ScpiSocket(timeout=120)
            start(ctl, noise)
            sensitivity = None
            for when in ("before", "after"):
                if when == "after":
                    answer = s.query("MEAS:FREQ?")
                    check(s.query("SYST:ERR?").startswith("0,"), "MEAS:FREQ? answered %s with an error" % answer)
                for frequency in (100, 1000):
                    status = prepare(s, frequency)
                    check(status == 0, "%s, %s MEAS:FREQ?: preparation at %d Hz: %d" % (serial, when, frequency, status))
                    reads_right(s, ctl, "%s, %s MEAS:FREQ?, %d Hz" % (serial or "default unit", when, frequency),
                                noise, frequency)
                    # The found carrier is a few hertz off the set one: the
                    # sensitivity follows it by as little.
                    now = float(state(ctl)["source.a.fm_hz_per_v"])
                    check(sensitivity is None or abs(now / sensitivity - 1) < 1e-3,
                          "reference A's FM sensitivity %.3f Hz/V, was %.3f" % (now, sensitivity or 0))
                    sensitivity = sensitivity or now
            s.close()
            ctl.close()


if __name__ == "__main__": dfwsys.main({
    "reads_the_profile": reads_the_profile,
    "pyvisa_reads_the_profile": pyvisa_reads_the_profile,
    "no_dut_and_no_lock": no_dut_and_no_lock,
    "averages_read_the_model": averages_read_the_model,
    "averages_read_the_model_closely": averages_read_the_model_closely,
    "checked_at_measurement_time": checked_at_measurement_time,
    "offset_beyond_the_band": offset_beyond_the_band,
    "preparation_on_the_wire": preparation_on_the_wire,
    "changes_after_the_preparation": changes_after_the_preparation,
    "noise_the_loop_holds": noise_the_loop_holds,
    "averages_at_the_edges": averages_at_the_edges,
    "offset_below_the_minimum": offset_below_the_minimum,
    "preparations_that_do_not_hold": preparations_that_do_not_hold,
    "readme_example_at_4_averages": readme_example_at_4_averages,
    "frequency_search_leaves_the_spot": frequency_search_leaves_the_spot,
}, timeout=900)
