#!/usr/bin/python3
"""The executor's message rules on every link, and settings files."""
import os
import select
import subprocess
import time

import dfwsys
from dfwsys import Failure, Firmware, ScpiSocket, SimControl, check
from vxi_raw import Vxi

# Longer than the 1,024-byte command buffer; the ';' and the command inside
# the string are text, and come after the cut.
OVERLONG = b'DIAG:HC "' + b"A" * 1500 + b';:SENS:PN:AVER 77;"\n'


def read_line(stream, timeout=10.0):
    data = b""
    deadline = time.monotonic() + timeout
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure("no line on standard output within %.0f s (got %r)" % (timeout, data))
        chunk = os.read(fd, 1)
        if not chunk:
            raise Failure("standard output ended (got %r)" % data)
        data += chunk
    return data.decode(errors="replace")


def overlong_message_runs_nothing_on_every_link():
    """A message longer than the command buffer is dropped up to its LF with
    one -350 on every link; what follows the cut (a ';' and a command inside
    a string here) never runs."""
    fw = Firmware(stdin=subprocess.PIPE, capture_stdout=True)
    with fw:
        if not dfwsys.rpcbind_available():
            dfwsys.skip("rpcbind is not installed: VXI-11 needs a portmapper")
        fw.wait_ready(vxi=True)
        ctl = SimControl(fw)
        sock = ScpiSocket()
        vxi = Vxi()
        lid = vxi.create_link()

        def console_send(data):
            fw.process.stdin.write(data)
            fw.process.stdin.flush()

        def console_query(text):
            console_send(text.encode() + b"\n")
            return read_line(fw.process.stdout)

        links = [
            ("socket", sock.send, sock.query),
            ("VXI-11", lambda data: vxi.send(lid, data), lambda text: vxi.query(lid, text)),
            ("USB", ctl.usb_send, ctl.usb_query),
            ("GPIB", ctl.gpib_send, ctl.gpib_query),
            ("console", console_send, console_query),
        ]
        before = sock.query("SENS:PN:AVER?").strip()
        check(before != "77", "the averages start at 77")
        for name, send, query in links:
            send(OVERLONG)
            averages = query("SENS:PN:AVER?").strip()
            check(averages == before, "%s: the averages became %s after the overlong message" % (name, averages))
            error = query("SYST:ERR?").strip()
            check(error.startswith("-350,"), "%s: the overlong message left %r, not -350" % (name, error))
            error = query("SYST:ERR?").strip()
            check(error.startswith("0,"), "%s: more than one error: then %r" % (name, error))
        vxi.destroy_link(lid)
        vxi.close()
        sock.close()
        ctl.close()


SETTINGS = ("SENS:PN:FREQ:STAR", "SENS:PN:FREQ:STOP", "SENS:PN:AVER", "SENS:PN:PPD")
GOOD_FILE = b":SENS:PN:FREQ:STAR 100\n:SENS:PN:FREQ:STOP 100000\n:SENS:PN:AVER 33\n:SENS:PN:PPD 20\n\n"


def flipped(data, at, bit):
    out = bytearray(data)
    out[at] ^= bit
    return bytes(out)


def recall_applies_a_file_whole_or_not_at_all():
    """*RCL of a damaged settings file changes no setting and queues an
    error; the whole file recalls every setting."""
    stop_at = GOOD_FILE.index(b"STOP")
    rows = [
        ("cut to 53 bytes", GOOD_FILE[:53], "-200,"),
        ("cut after its last setting", GOOD_FILE[:-1], "-200,"),
        ("a bit flipped in a header", flipped(GOOD_FILE, stop_at + 1, 0x04), "-200,"),
        ("a high bit flipped", flipped(GOOD_FILE, stop_at + 1, 0x80), "-200,"),
        ("a NUL in a value", GOOD_FILE.replace(b"AVER 33", b"AVER 3\x003"), "-200,"),
        ("a value out of range", GOOD_FILE.replace(b"AVER 33", b"AVER 99999999"), "-222,"),
        ("a command that is no setting", GOOD_FILE.replace(b"\n\n", b"\n:DIAG:FW:UPD\n\n"), "-200,"),
    ]
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket()
        path = fw.host("/tolvane/cust/sav3")
        s.send(b"SENS:PN:FREQ:STAR 1000;STOP 1000000;:SENS:PN:AVER 8;:SENS:PN:PPD 10\n")
        before = [s.query(h + "?").strip() for h in SETTINGS]
        check(s.query("SYST:ERR?").startswith("0,"), "setting the start values queued an error")
        for name, content, error in rows:
            with open(path, "wb") as f:
                f.write(content)
            s.send(b"*RCL3\n")
            got = s.query("SYST:ERR?").strip()
            check(got.startswith(error), "%s: *RCL queued %r, not %s" % (name, got, error))
            check(s.query("SYST:ERR?").startswith("0,"), "%s: more than one error" % name)
            after = [s.query(h + "?").strip() for h in SETTINGS]
            check(after == before, "%s: the settings became %r, were %r" % (name, after, before))
        check("janitor" not in (fw.read("/var/log/commands") or ""), "a recalled line ran the update script")
        with open(path, "wb") as f:
            f.write(GOOD_FILE)
        s.send(b"*RCL3\n")
        check(s.query("SYST:ERR?").startswith("0,"), "the whole file queued an error")
        after = [s.query(h + "?").strip() for h in SETTINGS]
        s.send(b"SENS:PN:FREQ:STAR 100;STOP 100000;:SENS:PN:AVER 33;:SENS:PN:PPD 20\n")
        expected = [s.query(h + "?").strip() for h in SETTINGS]
        check(after == expected and after != before, "the whole file recalled %r, not %r" % (after, expected))
        s.close()


if __name__ == "__main__":
    dfwsys.main({
        "overlong_message_runs_nothing_on_every_link": overlong_message_runs_nothing_on_every_link,
        "recall_applies_a_file_whole_or_not_at_all": recall_applies_a_file_whole_or_not_at_all,
    })
