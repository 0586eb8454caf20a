"""The command reference's examples run on the simulated units.

Every entry of the companion files (scpi/scpi_tree*.ref) holds checks,
`<message> => <answer regex> ; <first error code>`; a case runs those of one
unit on one firmware and one socket connection: `*RST;*CLS` before each
entry, after each check `SYST:ERR?` until the queue is empty. It fails
listing every check whose answer or first error differs; a query that never
answers fails its check after CHECK_TIMEOUT and the case goes on.
"""
import os
import re
import socket
import sys
import time

import dfwsys
from dfwsys import Firmware, check, started_as

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gen_command_reference as ref  # noqa: E402
import gen_scpi_tree  # noqa: E402

TQPN3000_SN = "210-223300210-0002"
ERROR_ANSWER = re.compile(r'^(-?\d+),".*"$')
CHECK_TIMEOUT = 10.0  # s; a query that never answers fails its check instead of the case


def entries():
    """The entries of every companion file there is, in the rows' order."""
    tree = gen_scpi_tree.parse(os.path.join(ROOT, "scpi", "scpi_tree.def"))
    by_file, faults = ref.read_companions(tree)
    check(not faults, "companion files: %s" % "; ".join(faults))
    out = []
    for line, path in zip(tree.lines, tree.line_files):
        entry = (by_file.get(path) or {}).get(line[0])
        if entry is not None:
            out.append(entry)
    return out


class Session:
    def __init__(self):
        self.s = dfwsys.scpi_connect()
        self.s.sock.settimeout(CHECK_TIMEOUT)

    def reconnect(self):
        self.s.close()
        self.s = dfwsys.scpi_connect()
        self.s.sock.settimeout(CHECK_TIMEOUT)
        self.s.send("ABOR;*RST;*CLS\n")

    def error(self):
        """The next SYST:ERR? answer's code, or the unexpected line that came instead."""
        self.s.send("SYST:ERR?\n")
        line = self.s.line().rstrip("\r")
        m = ERROR_ANSWER.match(line)
        return (int(m.group(1)), None) if m else (None, line)

    def empty_queue(self):
        for _ in range(40):
            self.s.send("SYST:ERR?\n")
            line = self.s.line().rstrip("\r")
            m = ERROR_ANSWER.match(line)
            if m and int(m.group(1)) == 0:
                return
        raise dfwsys.Failure("the error queue does not empty")

    def run(self, message, answer, code):
        """None when the check holds, else what came."""
        self.s.send(message + "\n")
        got_answer = ""
        if answer:
            got_answer = self.s.line().rstrip("\r")
            first, stray = self.error()
        else:
            first, stray = self.error()
            if stray is not None:
                got_answer = stray
                first, stray = self.error()
        self.empty_queue()
        if stray is not None:
            return "a second answer line %r" % stray
        if not re.fullmatch(answer, got_answer) or first != code:
            return "%r ; %s" % (got_answer, first)
        return None


def run_unit(unit, fw):
    with fw:
        fw.wait_ready()
        session = Session()
        failures, checked, rows, slow = [], 0, 0, []
        started = time.monotonic()
        for entry in entries():
            mine = [c for c in entry.checks if c[0] in (None, unit)]
            if not mine:
                continue
            rows += 1
            # Synchronised, so that the time of a slow reset is not charged to the first check.
            try:
                reset = session.s.query("*RST;*CLS;*OPC?")
            except dfwsys.Failure as e:
                reset = str(e).splitlines()[0]
                session.reconnect()
            if reset != "1":
                failures.append("%s: *RST;*CLS;*OPC? before its checks answered %r" % (entry.header, reset))
            for _, message, answer, code, lineno in mine:
                checked += 1
                begun = time.monotonic()
                try:
                    got = session.run(message, answer, code)
                except (dfwsys.Failure, socket.timeout, OSError) as e:
                    got = "no answer (%s)" % str(e).splitlines()[0]
                    session.reconnect()
                if time.monotonic() - begun > 1.0:
                    slow.append("%s (%.1f s)" % (message, time.monotonic() - begun))
                if got is not None:
                    failures.append("%s:%d: %s: %s => expected %r ; %d, got %s" % (
                        os.path.relpath(entry.path, ROOT), lineno, entry.header, message, answer, code, got))
        session.s.close()
        print("%s: %d rows, %d checks in %.1f s" % (unit, rows, checked, time.monotonic() - started))
        if slow:
            print("checks over 1 s: " + "; ".join(slow))
        check(fw.alive(), "devicefw ended during the checks%s" % fw.log_tail())
        check(not failures, "%d of %d checks differ:\n%s" % (len(failures), checked, "\n".join(failures)))


def default_unit():
    """The unit scripts/sim.sh starts."""
    run_unit("default", Firmware())


def tqpn3000():
    """A TQPN3000-family unit."""
    run_unit("tqpn3000", started_as(TQPN3000_SN))


if __name__ == "__main__":
    dfwsys.main({"default_unit": default_unit, "tqpn3000": tqpn3000}, timeout=600)
