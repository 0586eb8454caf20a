#!/usr/bin/python3
"""The device object on the simulated wire: RF switch, output attenuator, LF
output, FM commands and a frequency set, seen in the wire log and the state the
board models decode (sim/sim_boards.h), read through the control channel;
the calibration check copy through DIAG:CAL:READ?.

The simulation's serial number: DDS boards of revision 1D (the FM zero
measurement runs inside the switch-on), attenuator lines coded as the stage."""
import os
import struct
import tempfile

import dfwsys
from dfwsys import Firmware, SimControl, check, scpi_connect

DDS_A = (0, 1, 2, 5, 6)  # board A: shift register, AD9910, AD9912, FM DAC, FM ADC
CONTROLLER_SR = 0xF0


class Wire(SimControl):
    def state(self):
        out = {}
        for field in self.call("state"):
            key, value = field.split("=", 1)
            out[key] = float(value)
        return out

    def mark(self):
        return int(self.call("tqko", "mark")[0])

    def log(self, mark=0):
        return self.wire_log(mark)


def sends(events, address):
    return [int.from_bytes(d, "big") for k, a, d in events if k == "s" and a == address]


def io_updates(events):
    return [i for i, e in enumerate(events) if e[0] in "ut"]


def opc(s):
    check(s.query("*OPC?") == "1", "*OPC? did not answer 1")


def no_error(s, what):
    answer = s.query("SYST:ERR?")
    check(answer.startswith("0,"), "%s left the error %r" % (what, answer))


def near(got, want, tolerance, what):
    check(abs(got - want) <= tolerance, "%s: %r, not %r (within %r)" % (what, got, want, tolerance))


def eatt_code(image):
    """Lines A, B, C, D (code bits 0-3) are shift-register bits 9, 10, 11, 8."""
    return ((image >> 9) & 7) | (((image >> 8) & 1) << 3)


def start():
    fw = Firmware()
    fw.wait_ready()
    return fw, Wire(fw), scpi_connect()


def rf_and_attenuator():
    fw, c, s = start()
    with fw:
        st = c.state()
        # Start-up: RF switch on, every source tuned to 100 MHz and powered,
        # attenuator reset through stage 15 back to 0.
        check(st["controller.rf"] == 1 and st["controller.dcdc"] == 1, "start-up switches: %r" % st)
        check(st["source.a.tuned"] == 1 and st["source.b.tuned"] == 1, "sources not tuned at start-up")
        near(st["source.a.hz"], 100e6, 0.01, "channel A after start-up")
        near(st["source.b.hz"], 100e6, 0.01, "channel B after start-up")
        check(st["controller.att_db"] == 0, "attenuator after start-up: %r dB" % st["controller.att_db"])
        codes = [eatt_code(v) for v in sends(c.log(0), CONTROLLER_SR)]
        check(15 in codes and codes.index(15) < len(codes) - 1 and codes[-1] == 0,
              "the attenuator was not reset through stage 15: line codes %r" % codes)
        # The measurement settings' reset at start-up selects the internal
        # reference, which switches RF on through the device.
        check(s.query("OUTP?") == "1", "RF state after start-up is not 1")

        for on in (0, 1, 0):
            mark = c.mark()
            s.send("OUTP %s\n" % ("ON" if on else "OFF"))
            opc(s)
            events = c.log(mark)
            image = sends(events, CONTROLLER_SR)
            check(len(image) == 1 and bool(image[0] & 0x80) == bool(on),
                  "OUTP %d: controller shift-register writes %r" % (on, [hex(v) for v in image]))
            check(any(a in DDS_A for k, a, d in events if k == "s"), "OUTP %d did not reach DDS board A" % on)
            check(not any(a is not None and 16 <= a < 24 for k, a, d in events), "OUTP %d reached board B" % on)
            st = c.state()
            check(st["controller.rf"] == on and st["source.a.powered"] == on,
                  "OUTP %d: rf %r, board A powered %r" % (on, st["controller.rf"], st["source.a.powered"]))
            check(s.query("OUTP?") == str(on), "OUTP? after OUTP %d" % on)
            if on:
                near(st["source.a.hz"], 100e6, 0.01, "channel A after power-up")
        no_error(s, "the RF commands")
        s.close()


def lf_output():
    fw, c, s = start()
    with fw:
        check(c.state()["controller.lf_hz"] == 0, "the LF generator runs after start-up")
        s.send("LFO:SOUR LFG;:LFO:FREQ 1000;:LFO:AMPL 0.5;:LFO:SHAP TRI\n")
        opc(s)
        check(c.state()["controller.lf_hz"] == 0, "the LF generator runs before the output is on")
        lfg_step = 10e6 / 2 ** 24  # the AD5932's tuning step
        s.send("LFO:STAT ON\n")
        opc(s)
        st = c.state()
        near(st["controller.lf_hz"], 1000, lfg_step, "LF frequency")
        check(st["controller.lf_shape"] == 1, "LF shape %r, not triangle" % st["controller.lf_shape"])
        near(st["controller.lf_v"], int(0.5 * 1023 / 2.25) * 2.25 / 1023, 1e-6, "LF amplitude")
        check(st["controller.funcout"] == 2, "triangle routing %r (bit 1 only)" % st["controller.funcout"])

        mark = c.mark()
        s.send("LFO:FREQ 2000\n")
        opc(s)
        events = c.log(mark)
        words = [w >> 12 for v in sends(events, 0xF4) for w in (v >> 16, v & 0xFFFF)]
        check(0xC in words and 0xD in words, "no start-frequency words for the new frequency: %r" % words)
        strobes = [v & 0x40 for v in sends(events, CONTROLLER_SR)]
        check(strobes[-2:] == [0x40, 0], "the new frequency was not strobed: %r" % strobes)
        near(c.state()["controller.lf_hz"], 2000, lfg_step, "LF frequency after the change")

        s.send("LFO:SHAP SQU\n")
        opc(s)
        st = c.state()
        check(st["controller.lf_shape"] == 2 and st["controller.lf_v"] == 2.5 and st["controller.funcout"] == 3,
              "square output: %r" % {k: v for k, v in st.items() if k.startswith("controller.")})
        check(s.query("LFO:AMPL?").startswith("2.5"), "the square amplitude does not answer 2.5 V")

        s.send("LFO:STAT OFF\n")
        opc(s)
        st = c.state()
        check(st["controller.lf_hz"] == 0 and st["controller.funcout"] == 0, "LF output still on: %r" % st)
        no_error(s, "the LF output commands")
        s.close()


def fm_commands():
    fw, c, s = start()
    with fw:
        # AC coupling with FM off: stored only, then the IO update all the same.
        mark = c.mark()
        s.send("FM:SENS 5000\n")
        opc(s)
        events = c.log(mark)
        check([e[0] for e in events] == ["u"], "FM:SENS with FM off: %r" % events)

        mark = c.mark()
        s.send("FM:STAT ON\n")
        opc(s)
        events = c.log(mark)
        check(any(k == "r" and a == 6 for k, a, d in events), "no FM zero measurement on board A")
        check(events[-1][0] == "u", "FM:STAT ON does not end with an IO update")
        st = c.state()
        check(st["source.a.fm"] == 1 and st["source.b.fm"] == 0, "FM after FM:STAT ON: %r" % st)
        near(st["source.a.hz"], 100e6, 0.01, "the carrier with FM on")
        near(st["source.a.fm_hz_per_v"], 5000, 5000 * 0.01, "AC sensitivity (DAC trimmed)")
        check(s.query("FM:STAT?") == "1", "FM:STAT? after switching on")

        mark = c.mark()
        s.send("FM:COUP DC\n")
        opc(s)
        image = sends(c.log(mark), 0)
        check(image and image[-1] & 0x8000, "DC coupling bit not written: %r" % image)
        s.send("FM:SENS 5000\n")
        opc(s)
        reported = float(s.query("FM:SENS?"))
        check(reported != 5000, "DC coupling reports the request, not the reachable sensitivity")
        near(c.state()["source.a.fm_hz_per_v"], reported, reported * 1e-3, "decoded DC sensitivity")

        mark = c.mark()
        s.send("FM:STAT OFF\n")
        opc(s)
        events = c.log(mark)
        check(events and events[-1][0] == "u", "FM:STAT OFF does not end with an IO update")
        st = c.state()
        check(st["source.a.fm"] == 0, "FM still on after FM:STAT OFF")
        near(st["source.a.hz"], 100e6, 0.01, "the carrier with FM off")
        no_error(s, "the FM commands")
        s.close()


def frequency_and_calibration():
    root = tempfile.mkdtemp(prefix="dfwsys-")
    calibration = b"a;b\n1;2\n"
    os.makedirs(os.path.join(root, "tolvane/dev"), exist_ok=True)
    with open(os.path.join(root, "tolvane/dev/calibration.csv"), "wb") as f:
        f.write(calibration)
    with Firmware(root=root) as fw:
        fw.wait_ready()
        c = Wire(fw)
        s = scpi_connect()
        check(fw.read("/tolvane/temp/calibration-check.csv", "rb") == calibration, "no check copy at start-up")
        s.send("DIAG:CAL:READ?\n")
        block = read_block(s)
        check(block == calibration, "DIAG:CAL:READ? answered %r" % block)

        before = c.state()["controller.ioupdates"]
        mark = c.mark()
        s.send("SOUR:FREQ 123456789\n")
        opc(s)
        events = c.log(mark)
        updates = io_updates(events)
        # The board's own two (pre-tune, full words) and the fan-out's one, last.
        check(len(updates) == 3 and updates[-1] == len(events) - 1,
              "IO updates at %r of %d events" % (updates, len(events)))
        check(not any(k == "s" for k, a, d in events[updates[1] + 1:]),
              "the fan-out wrote after the board's last IO update")
        st = c.state()
        check(st["controller.ioupdates"] == before + 3, "IO update count %r after %r" % (st["controller.ioupdates"], before))
        near(st["source.a.hz"], 123456789, 0.01, "channel A after SOUR:FREQ")
        near(st["source.b.hz"], 100e6, 0.01, "channel B after a channel A frequency set")
        check(s.query("SOUR:FREQ?").startswith("123456789"), "SOUR:FREQ? does not answer the frequency set")
        no_error(s, "the frequency and calibration commands")
        s.close()


def read_block(s):
    """A file sent on the socket: binary framing (area word, length word,
    little-endian), the payload, then the link answers again."""
    def need(n):
        for _ in range(1000):
            if len(s.buffer) >= n:
                return
            chunk = s.sock.recv(4096)
            check(chunk, "the socket closed inside a block")
            s.buffer += chunk
        raise dfwsys.Failure("the block did not complete")
    need(8)
    area, length = struct.unpack("<II", s.buffer[:8])
    check(area == 0, "block area %d" % area)
    need(8 + length)
    data, s.buffer = s.buffer[8:8 + length], s.buffer[8 + length:]
    answer = s.query("*OPC?")
    if answer == "":  # the block's own terminator
        answer = s.line()
    check(answer == "1", "the link did not answer after the block: %r" % answer)
    return data


if __name__ == "__main__":
    dfwsys.main({"rf_and_attenuator": rf_and_attenuator, "lf_output": lf_output, "fm_commands": fm_commands,
                 "frequency_and_calibration": frequency_and_calibration}, timeout=120)
