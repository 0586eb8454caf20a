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
The decimation filters take off at most 0.3 dB inside the stage bands and
the loop's high-pass (bandwidth B) 10 lg(1 + (B/f)^4), negligible at ten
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

The floor: with the references' noise far above the DUT's and independent,
the cross spectrum's mean tends to the DUT's noise but its magnitude at K
averages is dominated by the residue |mean of K products| ~ 1 / sqrt(K):
about 5 dB lower per tenfold averages.
"""
import math
import os
import struct

import dfwsys
from dfwsys import Firmware, ScpiSocket, SimControl, check

TQPN3000_SN = "210-223300210-0002"
CARRIER = 100003000
OFFSET_DB = 10 * math.log10(16 / math.pi) - 20 * math.log10(2)
KAPPA2 = 8 / math.pi
WINDOW_MEAN = 1.9689 * 0.35875
BASE_RATE = 4128000.0 / 2
DECADES = (1e3, 1e4, 1e5, 1e6)


def profile_db(points, f):
    pts = [tuple(map(float, p.split(":"))) for p in points.split(",")]
    if f <= pts[0][0]:
        return pts[0][1]
    for (f0, l0), (f1, l1) in zip(pts, pts[1:]):
        if f <= f1:
            return l0 + (l1 - l0) * math.log10(f / f0) / math.log10(f1 / f0)
    return pts[-1][1]


def unit(serial=TQPN3000_SN):
    """A firmware whose data root names the unit."""
    fw = Firmware()
    return fw


def started(serial):
    import tempfile
    root = tempfile.mkdtemp(prefix="dfwsys-")
    os.makedirs(os.path.join(root, "tolvane", "dev"), exist_ok=True)
    with open(os.path.join(root, "tolvane", "dev", "sn"), "w") as f:
        f.write(serial)
    return Firmware(root=root)


def read_block(s, query):
    s.send(query + "\n")
    while len(s.buffer) < 2:
        s.buffer += s.sock.recv(65536)
    check(s.buffer[:1] == b"#", "%s: no block: %r" % (query, s.buffer[:40]))
    digits = int(s.buffer[1:2])
    while len(s.buffer) < 2 + digits:
        s.buffer += s.sock.recv(65536)
    length = int(s.buffer[2:2 + digits]) if digits else 0
    end = 2 + digits + length + 1
    while len(s.buffer) < end:
        chunk = s.sock.recv(65536)
        check(chunk, "%s: the socket closed inside the block" % query)
        s.buffer += chunk
    data = s.buffer[2 + digits:2 + digits + length]
    s.buffer = s.buffer[end:]
    return list(struct.unpack("<%df" % (length // 4), data))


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
    return read_block(s, "CALC:PN:TRAC:FREQ?"), read_block(s, "CALC:PN:TRAC:NOIS?")


def at(offsets, values, f):
    i = min(range(len(offsets)), key=lambda k: abs(math.log(offsets[k] / f)))
    return offsets[i], values[i]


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
    with started(TQPN3000_SN) as fw:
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
                want = profile_db(noise, got_f) + OFFSET_DB
                print("%s at %g Hz: %.2f dBc/Hz, model %.2f" % (name, got_f, got, want))
                check(abs(got - want) <= 1.0, "%s at %g Hz: %.2f dBc/Hz, the model gives %.2f" % (name, got_f, got, want))
        s.close()
        ctl.close()


if __name__ == "__main__": dfwsys.main({
    "reads_the_profiles": reads_the_profiles,
})
