#!/usr/bin/python3
"""pyvisa-py over pyusb, as on a real unit, through the running firmware's
virtual USB device controller (socket <root>/tolvane/sim/usb.sock, reached
with tests/system/vusb.py). A case skips when the firmware serves no such
socket."""
import os
import struct
import time

import dfwsys
from dfwsys import Firmware, check

SOCKET = "/tolvane/sim/usb.sock"
VENDOR, PRODUCT = 0x03EB, 0xAFFF
BULK_OUT = 0x02
BULK_IN = 0x81
LONG_QUERY = ";".join(["*IDN?"] * 100)


class Session:
    """pyvisa-py's session on the firmware's USB resource, and the raw pyusb
    device behind the same controller."""

    def __init__(self, fw):
        self.fw = fw
        path = fw.host(SOCKET)
        if not dfwsys.wait_until(lambda: os.path.exists(path), 5):
            dfwsys.skip("the firmware serves no virtual USB controller at %s" % SOCKET)
        import pyvisa
        import vusb
        self.pyvisa = pyvisa
        self.vusb = vusb
        self.path = path
        vusb.install(path)
        self.rm = pyvisa.ResourceManager("@py")
        names = [pyvisa.rname.parse_resource_name(r) for r in self.rm.list_resources("USB?*")]
        serials = [n.serial_number for n in names if (int(n.manufacturer_id, 0), int(n.model_code, 0)) == (VENDOR, PRODUCT)]
        check(len(serials) == 1, "the USB device is not listed once: %r" % names)
        self.resource = "USB0::0x%04X::0x%04X::%s::INSTR" % (VENDOR, PRODUCT, serials[0])
        self.inst = self.rm.open_resource(self.resource, timeout=5000)

    def raw(self):
        return self.vusb.find(self.path, idVendor=VENDOR, idProduct=PRODUCT)

    def close(self):
        self.inst.close()
        self.rm.close()
        self.vusb.backend(self.path).close()


def usbtmc_clear(dev):
    """INITIATE_CLEAR, CHECK_CLEAR_STATUS until it is no longer pending, then
    CLEAR_FEATURE(ENDPOINT_HALT) on bulk-OUT, as the USBTMC class asks."""
    check(list(dev.ctrl_transfer(0xA1, 5, 0, 0, 1, 1000)) == [1], "INITIATE_CLEAR refused")
    deadline = time.monotonic() + 5
    status = [2]
    while status[0] == 2 and time.monotonic() < deadline:
        status = list(dev.ctrl_transfer(0xA1, 6, 0, 0, 2, 1000))
        time.sleep(0.01)
    check(status[0] == 1, "CHECK_CLEAR_STATUS answered %r" % status)
    dev.clear_halt(BULK_OUT)


def with_session(case):
    def run():
        with Firmware() as fw:
            fw.wait_ready()
            s = Session(fw)
            try:
                case(s)
            finally:
                s.close()
    return run


@with_session
def usb_pyvisa_query_and_long_answer(s):
    check(dfwsys.idn_ok(s.inst.query("*IDN?")), "no identity from %s" % s.resource)
    answer = s.inst.query(LONG_QUERY)
    parts = answer.rstrip("\n").split(";")
    check(len(answer) > 4096 and answer.endswith("\n") and len(parts) == 100 and all(map(dfwsys.idn_ok, parts)),
          "the long answer is not 100 identities (%d bytes): %r" % (len(answer), answer[:200]))
    check(s.inst.query("SYST:ERR?").startswith("0,"), "an error after the long answer")


@with_session
def usb_pyvisa_timeout_abort_leaves_the_link_usable(s):
    # A command without an answer: the read times out and pyvisa-py aborts
    # its bulk-IN transfer (INITIATE_ABORT_BULK_IN, CHECK_ABORT_BULK_IN_STATUS).
    s.inst.timeout = 500
    try:
        s.inst.query("*CLS")
        raise dfwsys.Failure("*CLS answered instead of timing out")
    except s.pyvisa.errors.VisaIOError as e:
        check(e.error_code == s.pyvisa.constants.StatusCode.error_timeout, "the read failed with %s" % e)
    s.inst.timeout = 5000
    check(dfwsys.idn_ok(s.inst.query("*IDN?")), "no identity after the aborted read")
    # A read with nothing to answer is IEEE 488.2's Query UNTERMINATED.
    error = s.inst.query("SYST:ERR?")
    check(error.startswith("-420,"), "the read with nothing to answer left %r, not -420" % error)
    check(s.inst.query("SYST:ERR?").startswith("0,"), "more than -420 after the aborted read")


@with_session
def usb_pyusb_clear_ends_a_half_sent_command(s):
    """A DEV_DEP_MSG_OUT announcing 100 bytes that sent 52, then INITIATE_CLEAR
    and CHECK_CLEAR_STATUS from raw pyusb: the next query gets exactly one
    identity."""
    dev = s.raw()
    half = struct.pack("<BBBxIBxxx", 1, 200, 255 - 200, 100, 1) + b"*IDN?;" * 8 + b"*IDN"
    check(dev.write(BULK_OUT, half, 1000) == 64, "the half command was not taken")
    # At once: the clear drops bytes the firmware has not read yet as well.
    usbtmc_clear(dev)
    answer = s.inst.query("*IDN?")
    check(dfwsys.idn_ok(answer), "after the clear *IDN? answered %r, not one identity" % answer[:200])
    check(s.inst.query("SYST:ERR?").startswith("0,"), "the clear left an error in the queue")


@with_session
def usb_pyusb_abort_discards_the_transfer(s):
    """A DEV_DEP_MSG_OUT announcing 100 bytes that sent 52 (complete units,
    no end), the firmware having read them, then INITIATE_ABORT_BULK_OUT,
    CHECK_ABORT_BULK_OUT_STATUS and the halt cleared: none of the 52 bytes
    runs, and the next query is answered on its own."""
    dev = s.raw()
    before = s.inst.query("SENS:PN:AVER?")
    sent = b"*CLS;" * 7 + b"SENS:PN:AVER 123;"
    tag = 202
    check(dev.write(BULK_OUT, struct.pack("<BBBxIBxxx", 1, tag, 255 - tag, 100, 1) + sent, 1000) == 64,
          "the half transfer was not taken")
    time.sleep(0.3)  # the firmware reads what came
    check(list(dev.ctrl_transfer(0xA2, 1, tag, BULK_OUT, 2, 1000)) == [1, tag], "INITIATE_ABORT_BULK_OUT refused")
    status = list(dev.ctrl_transfer(0xA2, 2, 0, BULK_OUT, 8, 1000))
    check(status == [1, 0, 0, 0, len(sent), 0, 0, 0], "CHECK_ABORT_BULK_OUT_STATUS answered %r" % status)
    dev.clear_halt(BULK_OUT)
    answer = s.inst.query("SENS:PN:AVER?")
    check(answer == before, "after the aborted transfer SENS:PN:AVER? answered %r, not %r" % (answer, before))
    error = s.inst.query("SYST:ERR?")
    check(error.startswith("0,"), "the aborted transfer left %r in the queue" % error)


# A spot preparation of 40 s (at an offset the spot stage resolves).
LONG_LOCK = "SENS:PN:FREQ:SPOT 1000;:DIAG:PN:LOCK:TIME 20000000"


@with_session
def usb_pyvisa_clear_at_each_moment(s):
    """A clear from the controller behind pyvisa-py's session (pyvisa-py has
    no clear of its own for USB: raw pyusb sends it) while a long command
    runs, while an answer waits unread and while one is half read: within
    1 s, then pyvisa's *IDN? gets one identity and the queue holds nothing of
    the cleared message."""
    dev = s.raw()
    def half_read():
        # pyvisa-py always reads to the end: one REQUEST_DEV_DEP_MSG_IN of
        # 64 bytes from raw pyusb takes the first part only.
        s.inst.write(LONG_QUERY)
        check(dev.write(BULK_OUT, struct.pack("<BBBxIBxxx", 2, 201, 255 - 201, 64, 0), 1000) == 12,
              "the request for data was not taken")
        part = bytes(dev.read(BULK_IN, 512, 2000))
        check(len(part) == 12 + 64 and not part[8] & 1, "no first part of the long answer: %r" % part[:80])

    rows = [("a spot preparation running", lambda: (s.inst.write(LONG_LOCK + ";:SENS:PN:INIT;:SENS:PN:INIT?"),
                                                    time.sleep(0.3))),
            ("an unread answer", lambda: (s.inst.write("*IDN?"), time.sleep(0.2))),
            ("a half-read answer", half_read)]
    for moment, before in rows:
        before()
        started = time.monotonic()
        usbtmc_clear(dev)
        took = time.monotonic() - started
        check(took < 1.0, "%s: the clear took %.2f s" % (moment, took))
        answer = s.inst.query("*IDN?")
        check(dfwsys.idn_ok(answer), "%s: after the clear *IDN? answered %r" % (moment, answer[:200]))
        error = s.inst.query("SYST:ERR?")
        check(error.startswith("0,"), "%s: the clear left %r in the queue" % (moment, error))
        check(s.inst.query("DIAG:PN:LOCK:TIME 7500;*OPC?").strip() == "1", "%s: lock time not set back" % moment)


dfwsys.main({
    "usb_pyvisa_clear_at_each_moment": usb_pyvisa_clear_at_each_moment,
    "usb_pyvisa_query_and_long_answer": usb_pyvisa_query_and_long_answer,
    "usb_pyvisa_timeout_abort_leaves_the_link_usable": usb_pyvisa_timeout_abort_leaves_the_link_usable,
    "usb_pyusb_clear_ends_a_half_sent_command": usb_pyusb_clear_ends_a_half_sent_command,
    "usb_pyusb_abort_discards_the_transfer": usb_pyusb_abort_discards_the_transfer,
})
