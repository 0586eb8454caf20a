#!/usr/bin/python3
"""pyvisa-py and raw pyusb, through tests/system/vusb.py, against the usbtmc
module on the kernel stand-in's virtual USB device controller, served by the
test instrument (usbtmc_instrument.cpp) without the firmware.

    usbtmc_pyvisa.py <usbtmc_instrument program>

Exit status 0 pass, 1 fail, 77 skipped (pyvisa-py or pyusb not installed)."""
import errno
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "system"))

SERIAL = "TEST-0001"
IDENTITY = "Tolvane AG,USBTMC test instrument,%s,1.0" % SERIAL
RESOURCE = "USB0::0x03EB::0xAFFF::%s::INSTR" % SERIAL
BULK_OUT = 0x02


class Failure(Exception):
    pass


def check(condition, reason):
    if not condition:
        raise Failure(reason)


def start_instrument(program, path):
    p = subprocess.Popen([program, path, SERIAL], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready, _, _ = select.select([p.stdout], [], [], 20)
    line = p.stdout.readline() if ready else b""
    if line.strip() != b"ready":
        p.kill()
        p.wait(5)
        raise Failure("the instrument did not start (status %s)" % p.poll())
    return p


def end_instrument(p):
    """Ends it through its standard input; answers its exit status."""
    p.stdin.close()
    try:
        return p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(5)
        return "killed after 20 s"


def digits(n):
    return "".join(str(i % 10) for i in range(n))


def queries(inst):
    """Answers whole, at the controller's packet and the module's buffer
    boundaries: 12 + 52 and 12 + 2036 bytes end with a zero-length packet,
    2048 is the answer buffer, 4097 and LONG? span transfers (MORE, then EOM);
    a command of 52 payload bytes (pyvisa ends it with CR LF) fills one OUT
    packet exactly, longer ones span packets."""
    rows = [("*IDN?", IDENTITY + "\n"),
            ("*IDN?;*IDN?", IDENTITY + ";" + IDENTITY + "\n"),
            ("LONG?", digits(5000) + "\n")]
    rows += [("SIZE? %d" % n, digits(n - 1) + "\n") for n in (1, 52, 53, 2036, 2048, 2049, 4097)]
    rows += [("ECHO? " + "x" * n, "x" * n + "\n") for n in (44, 45, 300)]
    for command, want in rows:
        got = inst.query(command)
        check(got == want, "%s answered %d bytes %r, not %d bytes" % (command[:20], len(got), got[:80], len(want)))


def timeout_abort_leaves_the_link_usable(inst, pyvisa):
    """A command has no answer: the read times out and pyvisa-py aborts its
    bulk-IN transfer (INITIATE_ABORT_BULK_IN, CHECK_ABORT_BULK_IN_STATUS)."""
    inst.timeout = 300
    try:
        inst.query("*CLS")
        raise Failure("*CLS answered instead of timing out")
    except pyvisa.errors.VisaIOError as e:
        check(e.error_code == pyvisa.constants.StatusCode.error_timeout, "the read failed with %s" % e)
    inst.timeout = 5000
    check(inst.query("*IDN?") == IDENTITY + "\n", "no identity after the aborted read")


def clear_ends_a_half_sent_command(inst, dev):
    """INITIATE_CLEAR and CHECK_CLEAR_STATUS as a host sends them, after a
    DEV_DEP_MSG_OUT that announced 100 bytes and sent 52: the next query is
    answered as if the half command had never come."""
    half = struct.pack("<BBBxIBxxx", 1, 200, 255 - 200, 100, 1) + b"JUNK" * 13
    check(dev.write(BULK_OUT, half, 1000) == 64, "the half command was not taken")
    status = dev.ctrl_transfer(0xA1, 5, 0, 0, 1, 1000)
    check(list(status) == [1], "INITIATE_CLEAR answered %r" % list(status))
    deadline = time.monotonic() + 5
    while True:
        status = list(dev.ctrl_transfer(0xA1, 6, 0, 0, 2, 1000))
        if status[0] != 2 or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    check(status[0] == 1, "CHECK_CLEAR_STATUS answered %r" % status)
    dev.clear_halt(BULK_OUT)
    answer = inst.query("*IDN?").rstrip("\n")
    check(answer == IDENTITY, "after the clear *IDN? answered %r" % answer[:120])


def frame(op, payload=b""):
    return struct.pack("<IB", 1 + len(payload), op) + payload


def call(sock, data):
    """Sends data, answers the reply's status, or None when the server hung up."""
    try:
        sock.sendall(data)
        head = sock.recv(4)
    except ConnectionResetError:
        return None
    if len(head) < 4:
        return None
    (length,) = struct.unpack("<I", head)
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        check(chunk, "the reply was cut")
        body += chunk
    return struct.unpack_from("<i", body)[0]


def protocol_errors(path):
    """The server's answers to requests a pyusb client does not make; a frame
    too long for it ends the connection, and the next client is served."""
    control = lambda t, r, v, i, n, out=b"": frame(1, struct.pack("<BBHHHI", t, r, v, i, n, 100) + out)
    rows = [("unknown operation", frame(9), -errno.EINVAL),
            ("empty frame", struct.pack("<I", 0), -errno.EINVAL),
            ("bulk IN on an OUT address", frame(3, struct.pack("<BII", 0x02, 64, 100)), -errno.EINVAL),
            ("bulk OUT on an IN address", frame(2, struct.pack("<BI", 0x81, 100) + b"x"), -errno.EINVAL),
            ("OUT data shorter than wLength", control(0x21, 1, 0, 0, 4, b"ab"), -errno.EINVAL),
            ("IN request with data", control(0xA1, 7, 0, 0, 0x18, b"ab"), -errno.EINVAL),
            ("bus reset", frame(5), 0),
            ("bulk IN before a configuration", frame(3, struct.pack("<BII", 0x81, 64, 100)), -errno.EPIPE),
            ("SET_CONFIGURATION 1", control(0x00, 9, 1, 0, 0), 0),
            ("a request the device refuses", control(0xA1, 0x80, 0, 0, 1), -errno.EPIPE),
            ("bulk IN with nothing to send", frame(3, struct.pack("<BII", 0x81, 64, 100)), -errno.ETIMEDOUT),
            ("clear halt of an absent endpoint", frame(4, struct.pack("<B", 0x85)), -errno.EPIPE),
            ("attached", frame(6), 1),
            ("frame too long", struct.pack("<I", 1 << 20) + b"\x01", None)]
    for attempt in range(2):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(path)
        for name, data, want in rows:
            got = call(s, data)
            check(got == want, "%s: status %r, not %r" % (name, got, want))
        s.close()


def run(program, path):
    import pyvisa
    import vusb
    protocol_errors(path)
    vusb.install(path)
    rm = pyvisa.ResourceManager("@py")
    resources = rm.list_resources("USB?*")
    names = [pyvisa.rname.parse_resource_name(r) for r in resources]
    check([(int(n.manufacturer_id, 0), int(n.model_code, 0), n.serial_number) for n in names] ==
          [(0x03EB, 0xAFFF, SERIAL)], "the device is not listed alone: %r" % (resources,))
    inst = rm.open_resource(RESOURCE, timeout=5000)
    try:
        queries(inst)
        timeout_abort_leaves_the_link_usable(inst, pyvisa)
        clear_ends_a_half_sent_command(inst, vusb.find(path, idVendor=0x03EB, idProduct=0xAFFF))
    finally:
        inst.close()
        rm.close()
        vusb.backend(path).close()
    with open("/proc/self/maps") as f:
        check("libusb" not in f.read(), "libusb was loaded: a real USB backend could have been used")


def main():
    if len(sys.argv) != 2:
        print("usage: %s <usbtmc_instrument program>" % sys.argv[0])
        return 2
    try:
        import pyvisa  # noqa: F401
        import usb.core  # noqa: F401
    except ImportError as e:
        print("SKIP: %s" % e)
        return 77
    root = tempfile.mkdtemp(prefix="vusb-")
    path = os.path.join(root, "usb.sock")
    status = 1
    try:
        p = start_instrument(sys.argv[1], path)
        try:
            run(sys.argv[1], path)
            status = 0
        finally:
            result = end_instrument(p)
        if result != 0:
            raise Failure("the instrument ended with %s (faults or resources left: see above)" % result)
        print("PASS")
    except Failure as f:
        print("FAIL: %s" % f)
        status = 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
