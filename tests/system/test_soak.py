#!/usr/bin/python3
"""Soak (slow, run on demand): connection churn and killed clients on every
remote link, then the firmware must hold as much memory and as many open
descriptors as before (within 5 %) and still answer *IDN? on every link; and
the same bound over repeated spot and trace measurements.

    ctest -C slow -L slow --output-on-failure      (in a build directory)

The warm-up stands for a day's use: the process takes memory for good over
its first clients and runs, then stays flat. Measurements fill the simulated
kernel module's wire log (sim/sim_tqko.cpp: the last 65,536 SPI events
in a reserved 8 MiB array, their bytes in a reserved 4 MiB pool), which
becomes resident as it fills (trace runs: about 730 events each, flat from
the 90th run). Socket clients log almost nothing there (about 300 events
over 40,000 clients); their device clears log about 13 events each in the
SoC model's log, which is cut back at 16,384 events (sim/sim_kernel.cpp),
so resident memory grows about 1.4 MB over the first 1,300 clients and is
flat from then on. The figures the bound compares are
taken once a warm-up round adds less than PLATEAU to the resident memory
(and, for measurements, the wire log holds its 65,536 events).
"""
import os
import select
import signal
import socket
import subprocess
import time

import dfwsys
from dfwsys import Failure, Firmware, SimControl, check

SOCKET_CYCLES = 10000
VXI_CYCLES = 1000
KILLED_CLIENTS = 200
QUERY_EVERY = 100  # cycles between *IDN? queries during the churn
TOLERANCE = 0.05
PLATEAU = 0.005           # a warm-up round that grows resident memory less than this ends the warm-up
WARM_UP_ROUNDS = 40       # at most, then the figures are taken as they are
WARM_UP_SOCKET_ROUND = 1000
WIRE_LOG_EVENTS = 1 << 16  # the wire log's bound (sim/sim_tqko.cpp)


def process_figures(pid):
    """(resident kB, open descriptors) of a process."""
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def read_line(fd, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise Failure("no line within %.0f s (got %r)" % (timeout, data))
        chunk = os.read(fd, 4096)
        if not chunk:
            raise Failure("the stream ended before a line came (got %r)" % data)
        data += chunk
    return data.split(b"\n", 1)[0].decode(errors="replace")


# ---- the links ---------------------------------------------------------------------

def socket_idn():
    s = dfwsys.scpi_connect()
    try:
        return s.query("*IDN?")
    except OSError as e:
        raise Failure("the socket client lost its query: %s" % e)
    finally:
        s.close()


def socket_cycle():
    """Connect, ask "*OPC?", close. The answer shows the firmware took the
    connection: a client that only connects and closes outruns the backlog of
    one and waits out SYN retransmits (about 4 cycles/s), which measures the
    kernel, not the firmware."""
    try:
        s = socket.create_connection(("127.0.0.1", dfwsys.SCPI_PORT), timeout=5)
    except OSError as e:
        raise Failure("connect on the socket: %s" % e)
    try:
        s.sendall(b"*OPC?\n")
        answer = read_line(s.fileno(), 5)
    except OSError as e:
        raise Failure("the socket client lost its query: %s" % e)
    finally:
        s.close()
    check(answer == "1", "*OPC? answered %r" % answer)


def vxi_client():
    from pyvisa_py.protocols import vxi11  # Debian's python3-pyvisa-py
    return vxi11.CoreClient("127.0.0.1")


def vxi_link(client, timeout=10.0):
    """create_link, retried while both channels are taken (error 9), bounded."""
    deadline = time.monotonic() + timeout
    while True:
        error, lid, _, _ = client.create_link(0, 0, 0, "inst0")
        if error == 0:
            return lid
        if error != 9 or time.monotonic() >= deadline:
            raise Failure("create_link answered error %d" % error)
        time.sleep(0.05)


def vxi_idn(client, lid):
    error, _ = client.device_write(lid, 5000, 5000, 8, b"*IDN?\n")  # 8: END
    check(error == 0, "device_write answered error %d" % error)
    error, _, data = client.device_read(lid, 4096, 5000, 5000, 0, 0)
    check(error == 0, "device_read answered error %d" % error)
    return data.decode(errors="replace").strip()


def vxi_cycles(count):
    client = vxi_client()
    try:
        for i in range(count):
            if i and i % QUERY_EVERY == 0:  # a fresh connection now and then
                client.close()
                client = vxi_client()
            lid = vxi_link(client)
            if i % QUERY_EVERY == 0:
                answer = vxi_idn(client, lid)
                check(dfwsys.idn_ok(answer), "VXI-11 cycle %d: *IDN? answered %r" % (i, answer))
            error = client.destroy_link(lid)
            check(error == 0, "VXI-11 cycle %d: destroy_link answered error %d" % (i, error))
    finally:
        client.close()


def killed_clients(count):
    """Clients that take a link (VXI-11, or the socket with half a message)
    and are killed without a word, alternately."""
    for i in range(count):
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the client
            try:
                os.close(ready_r)
                if i % 2:
                    s = socket.create_connection(("127.0.0.1", dfwsys.SCPI_PORT), timeout=5)
                    s.sendall(b"*IDN")  # no terminator: a message in progress
                else:
                    client = vxi_client()
                    vxi_link(client)
                os.write(ready_w, b"1")
                time.sleep(60)
            finally:
                os._exit(0)
        os.close(ready_w)
        try:
            ok = select.select([ready_r], [], [], 20)[0] and os.read(ready_r, 1) == b"1"
        finally:
            os.close(ready_r)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        check(ok, "killed client %d did not get its link within 20 s" % i)


def every_link_answers(fw, control):
    answers = {"socket": socket_idn()}
    client = vxi_client()
    try:
        lid = vxi_link(client)
        answers["vxi11"] = vxi_idn(client, lid)
        client.destroy_link(lid)
    finally:
        client.close()
    fw.process.stdin.write(b"*IDN?\n")
    fw.process.stdin.flush()
    answers["console"] = read_line(fw.process.stdout.fileno(), 10)
    answers["usb"] = control.usb_query("*IDN?").strip()
    answers["gpib"] = control.gpib_query("*IDN?").strip()
    wrong = {k: v for k, v in answers.items() if not dfwsys.idn_ok(v)}
    check(not wrong, "*IDN? answered wrongly on %r" % wrong)


def churn(sockets, vxis, killed):
    for i in range(sockets):
        socket_cycle()
        if i % QUERY_EVERY == 0:
            answer = socket_idn()
            check(dfwsys.idn_ok(answer), "socket cycle %d: *IDN? answered %r" % (i, answer))
    vxi_cycles(vxis)
    killed_clients(killed)


def soak():
    # The sanitizers' quarantine would hold freed memory and hide a leak's
    # opposite: keep it small so that resident memory follows the heap.
    os.environ["ASAN_OPTIONS"] = "quarantine_size_mb=1:" + os.environ.get("ASAN_OPTIONS", "")
    with Firmware(stdin=subprocess.PIPE, capture_stdout=True) as fw:
        if not dfwsys.rpcbind_available():
            dfwsys.skip("rpcbind is not installed: VXI-11 needs a portmapper")
        fw.wait_ready(vxi=True)
        control = SimControl(fw)
        every_link_answers(fw, control)
        # The warm-up: what the first clients make the process take for good
        # (thread arenas, buffers, the wire log filling up to its bound)
        # belongs to the starting figures.
        churn(SOCKET_CYCLES // 2, VXI_CYCLES // 10, 10)
        warm_up(fw, control, "socket clients", lambda: churn(WARM_UP_SOCKET_ROUND, 0, 0), WARM_UP_SOCKET_ROUND,
                fill_wire_log=False)
        every_link_answers(fw, control)
        rss0, fds0 = process_figures(fw.pid)
        print("start: %d kB resident, %d descriptors" % (rss0, fds0), flush=True)
        started = time.monotonic()
        churn(SOCKET_CYCLES, VXI_CYCLES, KILLED_CLIENTS)
        print("churn took %.0f s" % (time.monotonic() - started), flush=True)
        every_link_answers(fw, control)

        def settled():  # closed connections are let go within a bounded time
            rss, fds = process_figures(fw.pid)
            return rss <= rss0 * (1 + TOLERANCE) and abs(fds - fds0) <= max(1, fds0 * TOLERANCE)
        dfwsys.wait_until(settled, 30, step=0.5)
        rss, fds = process_figures(fw.pid)
        print("end: %d kB resident, %d descriptors" % (rss, fds), flush=True)
        check(rss <= rss0 * (1 + TOLERANCE), "resident memory grew from %d kB to %d kB" % (rss0, rss))
        check(abs(fds - fds0) <= max(1, fds0 * TOLERANCE), "open descriptors went from %d to %d" % (fds0, fds))
        check(fw.alive(), "devicefw ended during the soak")
        control.close()


def warm_up(fw, control, what, one_round, per_round, fill_wire_log=True):
    """Rounds until a round adds less than PLATEAU to the resident memory and,
    with fill_wire_log, the wire log is full."""
    rss = process_figures(fw.pid)[0]
    print("warm-up: %d kB resident before" % rss, flush=True)
    for n in range(1, WARM_UP_ROUNDS + 1):
        one_round()
        now = process_figures(fw.pid)[0]
        events = int(control.call("tqko", "mark")[0])
        print("warm-up: %d kB resident after %d %s (%d wire events)" % (now, n * per_round, what, events), flush=True)
        if now <= rss * (1 + PLATEAU) and (events >= WIRE_LOG_EVENTS or not fill_wire_log):
            return
        rss = now
    print("warm-up: no plateau after %d rounds" % WARM_UP_ROUNDS, flush=True)


def bounded(fw, what, one_round, rounds, per_round):
    rss0, fds0 = process_figures(fw.pid)
    print("start: %d kB resident, %d descriptors" % (rss0, fds0), flush=True)
    for n in range(1, rounds + 1):
        one_round()
        print("%d %s: %d kB resident" % (n * per_round, what, process_figures(fw.pid)[0]), flush=True)
    rss, fds = process_figures(fw.pid)
    print("end: %d kB resident, %d descriptors" % (rss, fds), flush=True)
    check(rss <= rss0 * (1 + TOLERANCE), "%s: resident memory grew from %d kB to %d kB" % (what, rss0, rss))
    check(abs(fds - fds0) <= max(1, fds0 * TOLERANCE), "%s: open descriptors went from %d to %d" % (what, fds0, fds))


SPOTS_PER_ROUND = 5
TRACES_PER_ROUND = 5


def measurements():
    """Spot and trace runs: after the warm-up, further runs hold resident
    memory and descriptors within TOLERANCE, and every run still measures."""
    from test_spot import spot
    from dfwsys import read_float_block, started_as
    from test_trace import TQPN3000_SN, CARRIER, settings

    with Firmware() as fw:  # the default unit measures spot noise
        fw.wait_ready()
        ctl = SimControl(fw)
        ctl.call("dut", "carrier", 100003000, 0)
        ctl.call("dut", "noise", "1e3:-120,1e5:-150")
        s = dfwsys.ScpiSocket(timeout=60)

        def spots():
            for _ in range(SPOTS_PER_ROUND):
                status, value = spot(s, 1000, 2)
                check(status == 0 and -135 < value < -105, "spot run: status %d, %.1f dBc/Hz" % (status, value))
        warm_up(fw, ctl, "spot runs", spots, SPOTS_PER_ROUND)
        bounded(fw, "spot runs", spots, 4, SPOTS_PER_ROUND)
        s.close()
        ctl.close()

    with started_as(TQPN3000_SN) as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        ctl.call("dut", "carrier", CARRIER, 0)
        ctl.call("dut", "noise", "1:-130")
        s = dfwsys.ScpiSocket(timeout=120)
        settings(s, 1e5, 1e6, 30)

        def traces():
            for _ in range(TRACES_PER_ROUND):
                s.send("INIT\n")
                error = s.query("SYST:ERR?")
                check(error.startswith("0"), "trace run: %s" % error)
                check(len(read_float_block(s, "CALC:PN:TRAC:NOIS?")) > 0, "trace run: no trace")
        warm_up(fw, ctl, "trace runs", traces, TRACES_PER_ROUND)
        bounded(fw, "trace runs", traces, 4, TRACES_PER_ROUND)
        s.close()
        ctl.close()


dfwsys.main({"soak": dfwsys.slow(soak), "measurements": dfwsys.slow(measurements)}, timeout=3600)
