#!/usr/bin/python3
"""The console link: standard input and output of the program."""
import os
import select
import subprocess
import time

import dfwsys
from dfwsys import Failure, Firmware, check


def read_line(stream, timeout):
    """One line from a pipe, bounded."""
    data = b""
    deadline = time.monotonic() + timeout
    fd = stream.fileno()
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure("no line on standard output within %.0f s (got %r)" % (timeout, data))
        chunk = os.read(fd, 4096)
        if not chunk:
            raise Failure("standard output ended before a line came (got %r)" % data)
        data += chunk
    return data.split(b"\n", 1)[0].decode(errors="replace")


def idn_then_eof():
    with Firmware(stdin=subprocess.PIPE, capture_stdout=True) as fw:
        fw.wait_ready()
        fw.process.stdin.write(b"*IDN?\n")
        fw.process.stdin.flush()
        line = read_line(fw.process.stdout, 10)
        check(dfwsys.idn_ok(line), "*IDN? on standard input answered %r" % line)

        fw.process.stdin.close()
        time.sleep(0.5)  # the console thread meets the end of its input
        before = dfwsys.cpu_seconds(fw.pid)
        time.sleep(2.0)
        used = dfwsys.cpu_seconds(fw.pid) - before
        # A thread spinning on the end of input burns the whole 2 s.
        check(used < 0.5, "after the end of standard input the program used %.2f s of CPU in 2 s" % used)
        check(fw.alive(), "the program ended at the end of standard input")
        status = fw.stop()
        check(status == 0, "SIGTERM ended the program with status %s" % status)


dfwsys.main({"idn_then_eof": idn_then_eof})
