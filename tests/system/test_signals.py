#!/usr/bin/python3
"""Signals: termination requests, the crash record, SIGPIPE."""
import os
import signal
import time

import dfwsys
from dfwsys import Firmware, ScpiSocket, check

BANNER = b"\nSegmentation violation Tolvane device firmware\n"


def sigterm_exits_0():
    with Firmware() as fw:
        fw.wait_ready()
        status = fw.stop()
        check(status == 0, "SIGTERM ended the program with status %s%s" % (status, fw.log_tail()))


def sigsegv_appends_crash_record():
    with Firmware() as fw:
        fw.wait_ready()
        earlier = b"an earlier record\n"
        with open(fw.host("/tolvane/segv"), "wb") as f:
            f.write(earlier)
        # The data file system is writeable (the flag the write switch keeps).
        open(fw.host("/var/fs/tq.rw"), "wb").close()
        os.kill(fw.pid, signal.SIGSEGV)
        status = fw.wait_exit()
        check(status == 128 + 11, "SIGSEGV ended the program with status %s, not 139%s" % (status, fw.log_tail()))
        record = fw.read("/tolvane/segv", "rb")
        check(record.startswith(earlier + BANNER), "the crash log does not hold the old text and the banner: %r"
              % record[:120])
        frames = record[len(earlier) + len(BANNER):].splitlines()
        check(len(frames) >= 1 and record.endswith(b"\n"), "the crash record holds no frame lines: %r" % record)


def sigsegv_read_only_writes_nothing():
    with Firmware() as fw:
        fw.wait_ready()
        os.kill(fw.pid, signal.SIGSEGV)
        status = fw.wait_exit()
        check(status == 128 + 11, "SIGSEGV ended the program with status %s, not 139" % status)
        check(fw.read("/tolvane/segv", "rb") is None, "a crash record was written on a read-only data file system")


def sigpipe_ignored():
    with Firmware() as fw:
        fw.wait_ready()
        os.kill(fw.pid, signal.SIGPIPE)
        time.sleep(0.5)
        check(fw.alive(), "SIGPIPE ended the program with status %s" % fw.process.returncode)
        s = ScpiSocket()
        check(dfwsys.idn_ok(s.query("*IDN?")), "after SIGPIPE the socket gives no identity")
        s.close()
        status = fw.stop()
        check(status == 0, "SIGTERM after SIGPIPE ended the program with status %s" % status)


dfwsys.main({
    "sigterm_exits_0": sigterm_exits_0,
    "sigsegv_appends_crash_record": sigsegv_appends_crash_record,
    "sigsegv_read_only_writes_nothing": sigsegv_read_only_writes_nothing,
    "sigpipe_ignored": sigpipe_ignored,
})
