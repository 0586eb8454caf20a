#!/usr/bin/python3
"""The VXI-11 server with real clients: rpcinfo, pyvisa-py and lxi."""
import os
import select
import socket
import struct
import subprocess
import tempfile
import time

import dfwsys
from dfwsys import Failure, Firmware, ScpiSocket, SimControl, check, run_tool

PYTHON = "/usr/bin/python3"  # Debian's: pyvisa-py is installed for it

# Prints one line "error lid maxRecvSize" per create_link of the given names
# on one connection, then waits (for the killed-client case) when asked to.
CREATE_LINKS = r"""
import sys, time
from pyvisa_py.protocols import vxi11
c = vxi11.CoreClient("127.0.0.1")
for name in sys.argv[2:]:
    error, lid, abort_port, max_recv = c.create_link(0, 0, 0, name)
    print(error, lid, max_recv, flush=True)
if sys.argv[1] == "hold":
    print("holding", flush=True)
    time.sleep(60)
"""


def vxi_firmware(serial=None):
    root = None
    if serial:
        # The data root names the unit.
        root = tempfile.mkdtemp(prefix="dfwsys-")
        os.makedirs(os.path.join(root, "tolvane", "dev"), exist_ok=True)
        with open(os.path.join(root, "tolvane", "dev", "sn"), "w") as f:
            f.write(serial)
    fw = Firmware(root=root)
    if not dfwsys.rpcbind_available():
        fw.remove()
        dfwsys.skip("rpcbind is not installed: VXI-11 needs a portmapper")
    fw.wait_ready(vxi=True)
    # Registration with the portmapper follows the listening sockets.
    check(dfwsys.wait_until(lambda: "%d" % dfwsys.VXI_CORE_PROGRAM in rpcinfo(), 10),
          "the core channel was not registered with the portmapper within 10 s" + fw.log_tail())
    return fw


def rpcinfo():
    return run_tool(["rpcinfo", "-p", "127.0.0.1"]).stdout


def create_links(*names):
    r = run_tool([PYTHON, "-c", CREATE_LINKS, "once"] + list(names))
    check(r.returncode == 0, "the create_link client failed: %s" % r.stderr.strip()[-400:])
    return [tuple(int(x) for x in line.split()) for line in r.stdout.splitlines()]


def pyvisa_query(resource, socket_terminations=False):
    script = (
        "import pyvisa\n"
        "rm = pyvisa.ResourceManager('@py')\n"
        "inst = rm.open_resource(%r)\n"
        "inst.timeout = 5000\n" % resource +
        ("inst.read_termination = '\\n'\ninst.write_termination = '\\n'\n" if socket_terminations else "") +
        "print(inst.query('*IDN?').strip())\n"
        "inst.close()\n")
    r = run_tool([PYTHON, "-c", script], timeout=30)
    check(r.returncode == 0, "pyvisa-py on %s failed: %s" % (resource, r.stderr.strip()[-400:]))
    return r.stdout.strip()


def rpcinfo_lists_core():
    with vxi_firmware():
        listing = rpcinfo()
        check(any(line.split()[:1] == [str(dfwsys.VXI_CORE_PROGRAM)] and line.split()[3] == "1024"
                  for line in listing.splitlines()[1:] if len(line.split()) >= 4),
              "rpcinfo -p lists no core program on TCP port 1024:\n%s" % listing)


def pyvisa_instr():
    with vxi_firmware():
        answer = pyvisa_query("TCPIP::127.0.0.1::inst0::INSTR")
        check(dfwsys.idn_ok(answer), "pyvisa-py over VXI-11 answered %r" % answer)


def pyvisa_socket():
    with vxi_firmware():
        answer = pyvisa_query("TCPIP::127.0.0.1::18::SOCKET", socket_terminations=True)
        check(dfwsys.idn_ok(answer), "pyvisa-py over the raw socket answered %r" % answer)


def lxi_scpi():
    with vxi_firmware():
        r = run_tool(["lxi", "scpi", "-a", "127.0.0.1", "*IDN?"], timeout=30)
        answer = r.stdout.strip()
        check(r.returncode == 0 and dfwsys.idn_ok(answer),
              "lxi scpi answered %r (status %d, %s)" % (answer, r.returncode, r.stderr.strip()))


def create_link_name():
    with vxi_firmware():
        (bad,) = create_links("inst1")
        check(bad[0] == 3, "create_link of inst1 answered error %d, not 3" % bad[0])
        (good,) = create_links("inst0")
        check(good[0] == 0, "create_link of inst0 answered error %d" % good[0])
        check(good[2] >= 1024, "create_link advertises maxRecvSize %d" % good[2])


def killed_client_frees_channel():
    with vxi_firmware():
        holder = dfwsys.start([PYTHON, "-c", CREATE_LINKS, "hold", "inst0", "inst0"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        data = b""
        deadline = time.monotonic() + 20
        while b"holding\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([holder.stdout], [], [], left)[0]:
                raise Failure("the holding client did not take both channels within 20 s: %r" % data)
            chunk = os.read(holder.stdout.fileno(), 4096)
            if not chunk:
                raise Failure("the holding client ended early: %r" % data)
            data += chunk
        lines = data.decode().splitlines()
        check([l.split()[0] for l in lines[:2]] == ["0", "0"], "the holding client got %r" % lines)
        (full,) = create_links("inst0")
        check(full[0] == 9, "a third link while both channels are taken answered error %d, not 9" % full[0])

        holder.kill()  # no destroy_link
        holder.wait(timeout=10)

        def linked():
            return create_links("inst0")[0][0] == 0
        check(dfwsys.wait_until(linked, 10, step=0.2),
              "no channel was freed within 10 s after its client was killed")


# ---- hand-made RPC records on the core channel ----------------------------------

CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DEVICE_CLEAR, DESTROY_LINK = 10, 11, 12, 15, 23
DEVICE_ABORT = 1  # on the abort channel
DEVICE_ASYNC_PROGRAM = 0x607B0
ERROR_OUT_OF_RESOURCES, ERROR_ABORT = 9, 23
FLAG_END = 8


def call_record(xid, procedure, args, program=dfwsys.VXI_CORE_PROGRAM):
    """One RPC call (AUTH_NONE) without its record mark."""
    return struct.pack(">6I4I", xid, 0, 2, program, 1, procedure, 0, 0, 0, 0) + args


def mark(body, last=True):
    return struct.pack(">I", len(body) | (0x80000000 if last else 0)) + body


def xdr_opaque(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


class RawVxi:
    """A VXI-11 controller on one TCP connection, speaking RPC by hand."""

    def __init__(self, port=dfwsys.VXI_CORE_PORT, timeout=5.0, program=dfwsys.VXI_CORE_PROGRAM):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.xid = 0x1000
        self.program = program

    def send(self, data):
        self.sock.sendall(data)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                raise Failure("no reply within the time-out")
            except ConnectionError as e:
                raise Failure("the connection broke: %s" % e)
            if not chunk:
                raise Failure("the server closed the connection")
            data += chunk
        return data

    def reply(self):
        """The results of the next reply (after its accepted-reply header)."""
        body, last = b"", False
        while not last:
            (word,) = struct.unpack(">I", self._exact(4))
            last = bool(word & 0x80000000)
            body += self._exact(word & 0x7FFFFFFF)
        xid, direction, status, _flavor, verf_len = struct.unpack(">5I", body[:20])
        accept = struct.unpack(">I", body[20 + verf_len:24 + verf_len])[0]
        check(direction == 1 and status == 0 and accept == 0,
              "the server answered %r" % body[:32])
        return body[24 + verf_len:]

    def request(self, procedure, args):
        """Sends a call without waiting for its reply (reply() takes it)."""
        self.xid += 1
        self.send(mark(call_record(self.xid, procedure, args, self.program)))

    def call(self, procedure, args):
        self.request(procedure, args)
        return self.reply()

    def create_link_error(self):
        r = self.call(CREATE_LINK, struct.pack(">3I", 0, 0, 0) + xdr_opaque(b"inst0"))
        return struct.unpack(">2I", r[:8])  # error, lid

    def create_link(self):
        error, lid = self.create_link_error()
        check(error == 0, "create_link answered error %d" % error)
        return lid

    def write_args(self, lid, data):
        return struct.pack(">4I", lid, 1000, 0, FLAG_END) + xdr_opaque(data)

    def write(self, lid, data):
        r = self.call(DEVICE_WRITE, self.write_args(lid, data))
        return struct.unpack(">2I", r[:8])  # error, size

    def read(self, lid):
        r = self.call(DEVICE_READ, struct.pack(">6I", lid, 4096, 1000, 0, 0, 0))
        error, _reason, n = struct.unpack(">3I", r[:12])
        return error, r[12:12 + n]

    def generic(self, procedure, lid):
        r = self.call(procedure, struct.pack(">4I", lid, 0, 0, 0) if procedure != DESTROY_LINK
                      else struct.pack(">I", lid))
        return struct.unpack(">I", r[:4])[0]

    def query(self, lid, text):
        error, _ = self.write(lid, text.encode() + b"\n")
        check(error == 0, "device_write of %s answered error %d" % (text, error))
        error, data = self.read(lid)
        check(error == 0, "device_read after %s answered error %d" % (text, error))
        return data.decode(errors="replace").strip()

    def close(self):
        self.sock.close()


def idn_latency(controller, lid):
    """Seconds one *IDN? write and read take for `controller`."""
    started = time.monotonic()
    answer = controller.query(lid, "*IDN?")
    took = time.monotonic() - started
    check(dfwsys.idn_ok(answer), "*IDN? answered %r" % answer)
    return took


ARCHIVE = "/root/kandelwisp.tar"
OLD_ARCHIVE = b"the archive before the upload\n"


def cut_upload_leaves_old_file():
    # An upload cut off by device_clear (the same controller goes on) or by
    # destroy_link (the next controller gets the channel): the transfer ends
    # there; the old file stays and later commands are commands again.
    for ending in ("device_clear", "destroy_link"):
        with vxi_firmware() as fw:
            os.makedirs(os.path.dirname(fw.host(ARCHIVE)), exist_ok=True)
            with open(fw.host(ARCHIVE), "wb") as f:
                f.write(OLD_ARCHIVE)
            first = RawVxi()
            lid = first.create_link()
            error, _ = first.write(lid, b"DIAG:FW:DATA #9000000120\n" + b"x" * 60)
            check(error == 0, "%s: the upload's first half answered error %d" % (ending, error))
            if ending == "device_clear":
                check(first.generic(DEVICE_CLEAR, lid) == 0, "device_clear failed")
                second, lid2 = first, lid
            else:
                check(first.generic(DESTROY_LINK, lid) == 0, "destroy_link failed")
                first.close()
                second = RawVxi()
                lid2 = second.create_link()
            for _ in range(12):  # more than the rest of the upload
                answer = second.query(lid2, "*IDN?")
                check(dfwsys.idn_ok(answer), "%s: *IDN? after the cut upload answered %r" % (ending, answer))
            second.close()
            check(fw.read(ARCHIVE, "rb") == OLD_ARCHIVE,
                  "%s: the archive now holds %r" % (ending, (fw.read(ARCHIVE, "rb") or b"")[:80]))
            check(fw.read(ARCHIVE + ".part", "rb") is None, "%s: the staging file stayed" % ending)


def slow_peer_stalls_nobody():
    # While one peer holds a partial record (a header, half a record) or
    # trickles a valid one byte by byte, another controller is served at once.
    with vxi_firmware():
        fast = RawVxi()
        lid = fast.create_link()
        whole = mark(call_record(7, DEVICE_READ, struct.pack(">6I", 9, 64, 0, 0, 0, 0)))
        for what, sent in (("a record mark alone", whole[:4]),
                           ("half a record", whole[:len(whole) // 2]),
                           ("a record trickled", None)):
            slow = RawVxi()
            if sent is not None:
                slow.send(sent)
                slowest = max(idn_latency(fast, lid) for _ in range(5))
            else:
                slowest = 0.0
                for i in range(len(whole) - 1):
                    slow.send(whole[i:i + 1])
                    if i % 8 == 0:
                        slowest = max(slowest, idn_latency(fast, lid))
                slow.send(whole[-1:])
                check(struct.unpack(">I", slow.reply()[:4])[0] == 4, "the trickled record was not served")
            check(slowest < 0.1, "with %s pending, the other controller waited %.3f s" % (what, slowest))
            slow.close()
        # A controller that sends requests and never reads its replies, with
        # a small receive window so that they back up to the server.
        deaf = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        deaf.connect(("127.0.0.1", dfwsys.VXI_CORE_PORT))
        request = mark(call_record(100, DEVICE_READ, struct.pack(">6I", 77777, 65536, 0, 0, 0, 0)))
        deaf.setblocking(False)
        burst = request * 1024
        for _ in range(64):  # at most 4 MB, until the connection takes no more
            try:
                deaf.send(burst)
            except BlockingIOError:
                break
            time.sleep(0.01)
        slowest = max(idn_latency(fast, lid) for _ in range(5))
        check(slowest < 0.1, "with a controller that never reads, the other waited %.3f s" % slowest)
        deaf.close()


def idle_connections_leave_room():
    # Silent connections on both channels never lock a new controller out.
    with vxi_firmware():
        idle = [socket.create_connection(("127.0.0.1", port), timeout=5)
                for port in (dfwsys.VXI_CORE_PORT, dfwsys.VXI_ABORT_PORT) for _ in range(16)]
        time.sleep(0.2)  # let the server take them all
        controller = RawVxi()
        lid = controller.create_link()
        check(dfwsys.idn_ok(controller.query(lid, "*IDN?")), "the new controller got no identity")
        controller.close()
        answer = pyvisa_query("TCPIP::127.0.0.1::inst0::INSTR")
        check(dfwsys.idn_ok(answer), "pyvisa-py beside idle connections answered %r" % answer)
        for s in idle:
            s.close()


def unaligned_record_is_harmless():
    # A record whose length is no multiple of 4 (valid XDR never is), then
    # good records: the server neither misreads nor crashes on them (a build
    # with the undefined-behaviour sanitizer traps a misaligned load).
    with vxi_firmware() as fw:
        odd = RawVxi()
        odd.send(mark(call_record(1, 0, b"\x01")))          # a null call and one stray byte
        odd.send(mark(call_record(2, CREATE_LINK, struct.pack(">3I", 0, 0, 0) + xdr_opaque(b"inst0"))))
        try:
            odd.reply()
        except (Failure, ConnectionError, socket.timeout):
            pass  # refusing the connection is fine
        odd.close()
        controller = RawVxi()
        lid = controller.create_link()
        check(dfwsys.idn_ok(controller.query(lid, "*IDN?")), "no identity after the odd record")
        controller.close()
        check(fw.alive(), "the firmware died on the odd record" + fw.log_tail())



# ---- a running measurement ends on ABORt and on a device clear, from any link ----

TQPN3000_SN = "210-223300210-0002"
STOP_WITHIN = 1.0  # seconds the stop adds to the stopper's idle round trip
LONG_LOCK = "DIAG:PN:LOCK:TIME 20000000"  # 20 s of lock settling per wait
SHORT_LOCK = "DIAG:PN:LOCK:TIME 7500"


class Stopper:
    """ABORt or a device clear on one link; stop() returns once the link is
    through with it (the ABORt's *OPC? answered, the clear completed)."""

    def __init__(self, link, action):
        self.link, self.action = link, action
        self.name = "%s %s" % (link, action)

    def stop(self, ctl, vxi, lid):
        if self.link == "VXI-11":
            if self.action == "clear":
                check(vxi.generic(DEVICE_CLEAR, lid) == 0, "device_clear refused")
            else:
                check(vxi.query(lid, "ABOR;*OPC?") == "1", "ABOR;*OPC? not answered 1")
        elif self.action == "clear":
            ctl.call(self.link.lower(), "clear")
        else:
            query = ctl.usb_query if self.link == "USB" else ctl.gpib_query
            answer = query("ABOR;*OPC?").strip()
            check(answer == "1", "ABOR;*OPC? answered %r" % answer)

    def identity(self, ctl, vxi, lid):
        if self.link == "VXI-11":
            return vxi.query(lid, "*IDN?")
        return (ctl.usb_query if self.link == "USB" else ctl.gpib_query)("*IDN?").strip()


STOPPERS = [Stopper(link, action) for action in ("ABOR", "clear") for link in ("VXI-11", "USB", "GPIB")]


def spot_world(ctl, s):
    ctl.call("dut", "carrier", 100003000, 0)
    ctl.call("dut", "noise", "1:-120")
    s.send("SENS:PN:FREQ:SPOT 1000\n")


def spot_prepared(s):
    s.send(SHORT_LOCK + ";:SENS:PN:INIT\n")
    return int(s.query("SENS:PN:INIT?")) == 0


# Runs started over the raw socket: (name, serial, set-up, start, works right after).
RUNS = [
    ("spot preparation", None, lambda ctl, s: (spot_world(ctl, s), s.send(LONG_LOCK + "\n")),
     lambda s: s.send("SENS:PN:INIT\n"), spot_prepared),
    ("spot measurement", None,
     lambda ctl, s: (spot_world(ctl, s), check(spot_prepared(s), "no preparation"), s.send(LONG_LOCK + "\n")),
     lambda s: s.send("SENS:PN:MEAS:SPOT?\n"),
     lambda s: (s.send(SHORT_LOCK + "\n"), float(s.query("SENS:PN:MEAS:SPOT?")) < -10)[1]),
    ("TQPN3000 INIT", TQPN3000_SN,
     lambda ctl, s: (spot_world(ctl, s), s.send("SENS:PN:FREQ:STAR 10;STOP 1e6;:SENS:PN:AVER 1000\n")),
     lambda s: s.send("INIT\n"),
     lambda s: (s.send("SENS:PN:FREQ:STAR 1e3;:SENS:PN:AVER 1;:INIT\n"),
                s.query("SYST:ERR?").startswith("0,"))[1]),
]


def stop_rows(rows):
    """Each (run, stopper): the run going for a moment, the stop ends it
    within STOP_WITHIN with -230 queued, the stopper's link answers *IDN? at
    once, and the same measurement right after works."""
    for serial in sorted({run[1] or "" for run, _ in rows}):
        with vxi_firmware(serial or None) as fw:
            ctl = SimControl(fw)
            s = ScpiSocket(timeout=60)
            vxi = RawVxi(timeout=30)
            lid = vxi.create_link()
            if serial:
                # The simulated world builds its tables at a capture rate's
                # first use, inside that capture: warm them with one run.
                setup = [r for r in rows if r[0][1] == serial][0][0]
                setup[2](ctl, s)
                check(setup[4](s), "the first TQPN3000 run failed")
            for (name, _, setup, start, works), stopper in [r for r in rows if (r[0][1] or "") == serial]:
                row = "%s / %s" % (name, stopper.name)
                setup(ctl, s)
                check(s.query("SYST:ERR?").startswith("0,"), "%s: the set-up failed" % row)
                # The same stop on the idle unit: the link's own round trip,
                # which the bound does not cover.
                started = time.monotonic()
                stopper.stop(ctl, vxi, lid)
                idle = time.monotonic() - started
                start(s)
                time.sleep(3.0 if serial else 1.0)  # well inside the run
                started = time.monotonic()
                stopper.stop(ctl, vxi, lid)
                took = time.monotonic() - started
                check(took - idle < STOP_WITHIN, "%s: the stop took %.2f s (%.2f s idle)" % (row, took, idle))
                error = s.query("SYST:ERR?")
                check(error.startswith("-230,"), "%s: the stopped run queued %r" % (row, error))
                started = time.monotonic()
                answer = stopper.identity(ctl, vxi, lid)
                fields = answer.strip().split(",")
                check(len(fields) == 4 and fields[2] == (serial or dfwsys.SIMULATION_SN),
                      "%s: after the stop *IDN? answered %r" % (row, answer[:200]))
                took = time.monotonic() - started
                check(took < 0.5, "%s: *IDN? after the stop took %.2f s" % (row, took))
                check(works(s), "%s: the measurement right after failed" % row)
                check(s.query("SYST:ERR?").startswith("0,"), "%s: an error after the measurement" % row)
            vxi.close()
            s.close()
            ctl.close()


def stop_ends_a_running_measurement():
    """Each run and each stopper once (a rotation of the table)."""
    stop_rows([(RUNS[i % len(RUNS)], stopper) for i, stopper in enumerate(STOPPERS)])


@dfwsys.slow
def stop_ends_a_running_measurement_every_pair():
    stop_rows([(run, stopper) for run in RUNS for stopper in STOPPERS])


# Delays (s) after the start that fall in the searches and preparations
# before any loop is locked: the spot preparation's beat and attenuator
# search, the TQPN3000 run's frequency search, attenuation searches and
# gain choice. A loaded machine stretches them, so the later delays reach
# further in. (A stop that arrives before the run has begun is dropped: no
# delay of 0.)
EARLY_STOPS = [
    (RUNS[0], (0.02, 0.05, 0.1, 0.2, 0.3, 0.5)),
    (RUNS[2], (0.05, 0.15, 0.3, 0.5, 0.8, 1.2, 1.7, 2.3)),
]


def early_stop_rows(runs):
    """A stop early in the run, at each delay, by the stoppers in turn: the
    run ends within STOP_WITHIN with -230 queued, a stopped preparation
    leaves none (the one before it included), and the run works after."""
    for (name, serial, setup, start, works), delays in runs:
        with vxi_firmware(serial) as fw:
            ctl = SimControl(fw)
            s = ScpiSocket(timeout=60)
            vxi = RawVxi(timeout=30)
            lid = vxi.create_link()
            setup(ctl, s)
            # Warms the world's tables (TQPN3000) and leaves a preparation
            # (spot) that the stopped one must not keep.
            check(works(s), "%s: the first run failed" % name)
            for i, delay in enumerate(delays):
                stopper = STOPPERS[i % len(STOPPERS)]
                row = "%s at %.2f s / %s" % (name, delay, stopper.name)
                setup(ctl, s)
                if not serial:
                    check(spot_prepared(s), "%s: no preparation before the stop" % row)
                    s.send(LONG_LOCK + "\n")
                check(s.query("SYST:ERR?").startswith("0,"), "%s: the set-up failed" % row)
                started = time.monotonic()
                stopper.stop(ctl, vxi, lid)
                idle = time.monotonic() - started
                start(s)
                time.sleep(delay)
                started = time.monotonic()
                stopper.stop(ctl, vxi, lid)
                took = time.monotonic() - started
                print("%s: the stop took %.3f s (%.3f s idle)" % (row, took, idle), flush=True)
                check(took - idle < STOP_WITHIN, "%s: the stop took %.2f s (%.2f s idle)" % (row, took, idle))
                error = s.query("SYST:ERR?")
                check(error.startswith("-230,"), "%s: the stopped run queued %r" % (row, error))
                if not serial:
                    status = int(s.query("SENS:PN:INIT?"))
                    check(status != 0, "%s: the stopped preparation left one" % row)
                check(s.query("SYST:ERR?").startswith("0,"), "%s: more than -230 queued" % row)
            check(works(s), "%s: the run after the stops failed" % name)
            check(s.query("SYST:ERR?").startswith("0,"), "%s: an error after the run" % name)
            vxi.close()
            s.close()
            ctl.close()


def stop_ends_the_spot_preparation_early():
    early_stop_rows(EARLY_STOPS[:1])


def stop_ends_the_tqpn3000_searches():
    early_stop_rows(EARLY_STOPS[1:])


# Runs started by a device_write on channel A: (name, serial, set-up over the
# socket, the run's message, the channels it locks).
VXI_RUNS = [
    ("spot preparation", None, RUNS[0][2], b"SENS:PN:INIT\n", 1),
    ("TQPN3000 INIT", TQPN3000_SN, RUNS[2][2], b"INIT\n", 2),
]
AT_ONCE = 1.0  # seconds: a request that waits for no run, on a loaded machine


def set_to_lock(ctl):
    """How many of the world's channels the instrument has set to lock."""
    fields = ctl.call("world", "state")
    return sum(1 for ch in fields[-3::2] if ch.startswith(("locked", "unlocked")))


def timed(what, function, took=None):
    started = time.monotonic()
    result = function()
    seconds = time.monotonic() - started
    check(seconds < AT_ONCE, "%s took %.2f s" % (what, seconds))
    if took is not None:
        took.append(seconds)
    return result


def vxi_call_rows(serial, stops):
    """A run that holds channel A's device_write: create_link is answered (and
    a third refused) at once meanwhile; the stop (device_abort on the abort
    channel, or device_clear of channel B) ends the write within STOP_WITHIN
    (device_abort: with error 23) and the run queues -230; then both
    channels answer *IDN? at once."""
    name, _, setup, message, locks = [r for r in VXI_RUNS if r[1] == serial][0]
    with vxi_firmware(serial) as fw:
        ctl = SimControl(fw)
        s = ScpiSocket(timeout=60)
        if serial:
            # The simulated world builds its tables at a capture rate's first
            # use, inside that capture: warm them with one run.
            setup(ctl, s)
            check(RUNS[2][4](s), "the first TQPN3000 run failed")
        for stop in stops:
            row = "%s / %s" % (name, stop)
            setup(ctl, s)
            check(s.query("SYST:ERR?").startswith("0,"), "%s: the set-up failed" % row)
            a = RawVxi(timeout=60)
            lid_a = a.create_link()
            abort = RawVxi(dfwsys.VXI_ABORT_PORT, program=DEVICE_ASYNC_PROGRAM)
            a.request(DEVICE_WRITE, a.write_args(lid_a, message))
            # Well inside the run: past its searches, with the loops set to
            # lock (the boards keep the last run's lock until the searches
            # open them). Stops during the searches: early_stop_rows.
            check(dfwsys.wait_until(lambda: set_to_lock(ctl) < locks, 60, step=0.1),
                  "%s: the run opened no loop within 60 s" % row)
            check(dfwsys.wait_until(lambda: set_to_lock(ctl) >= locks, 60, step=0.1),
                  "%s: the run locked no loop within 60 s" % row)
            time.sleep(0.5)
            b = RawVxi()
            link_took = []
            lid_b = timed("%s: create_link while the run holds channel A" % row, b.create_link, link_took)
            third = RawVxi()
            error, _ = timed("%s: a third create_link" % row, third.create_link_error)
            check(error == ERROR_OUT_OF_RESOURCES, "%s: a third create_link answered error %d" % (row, error))
            third.close()
            started = time.monotonic()
            if stop == "device_abort":
                (error,) = struct.unpack(">I", abort.call(DEVICE_ABORT, struct.pack(">I", lid_a))[:4])
                check(error == 0, "%s: device_abort answered error %d" % (row, error))
            else:
                check(b.generic(DEVICE_CLEAR, lid_b) == 0, "%s: device_clear refused" % row)
            error, size = struct.unpack(">2I", a.reply()[:8])
            took = time.monotonic() - started
            check(took < STOP_WITHIN, "%s: the write ended %.2f s after the stop" % (row, took))
            print("%s: create_link %.3f s, the write ended %.3f s after the stop" % (row, link_took[0], took),
                  flush=True)
            expected = ERROR_ABORT if stop == "device_abort" else 0
            check((error, size) == (expected, len(message)),
                  "%s: the write answered error %d, size %d" % (row, error, size))
            queued = a.query(lid_a, "SYST:ERR?")
            check(queued.startswith("-230,"), "%s: the stopped run queued %r" % (row, queued))
            check(a.query(lid_a, "SYST:ERR?").startswith("0,"), "%s: more than -230 queued" % row)
            for channel, vxi, lid in (("A", a, lid_a), ("B", b, lid_b)):
                answer = timed("%s: *IDN? on channel %s" % (row, channel), lambda: vxi.query(lid, "*IDN?"))
                check(answer.split(",")[2:3] == [serial or dfwsys.SIMULATION_SN],
                      "%s: *IDN? on channel %s answered %r" % (row, channel, answer[:200]))
            for vxi, lid in ((a, lid_a), (b, lid_b)):
                check(vxi.generic(DESTROY_LINK, lid) == 0, "%s: destroy_link failed" % row)
                vxi.close()
            abort.close()
        s.close()
        ctl.close()


def vxi_call_ends_on_abort_and_clear_spot():
    vxi_call_rows(None, ("device_abort", "device_clear of channel B"))


def vxi_call_ends_on_abort_and_clear_tqpn3000():
    vxi_call_rows(TQPN3000_SN, ("device_abort", "device_clear of channel B"))

dfwsys.main({
    "stop_ends_a_running_measurement": stop_ends_a_running_measurement,
    "stop_ends_a_running_measurement_every_pair": stop_ends_a_running_measurement_every_pair,
    "stop_ends_the_spot_preparation_early": stop_ends_the_spot_preparation_early,
    "stop_ends_the_tqpn3000_searches": stop_ends_the_tqpn3000_searches,
    "vxi_call_ends_on_abort_and_clear_spot": vxi_call_ends_on_abort_and_clear_spot,
    "vxi_call_ends_on_abort_and_clear_tqpn3000": vxi_call_ends_on_abort_and_clear_tqpn3000,
    "rpcinfo_lists_core": rpcinfo_lists_core,
    "pyvisa_instr": pyvisa_instr,
    "pyvisa_socket": pyvisa_socket,
    "lxi_scpi": lxi_scpi,
    "create_link_name": create_link_name,
    "killed_client_frees_channel": killed_client_frees_channel,
    "cut_upload_leaves_old_file": cut_upload_leaves_old_file,
    "slow_peer_stalls_nobody": slow_peer_stalls_nobody,
    "idle_connections_leave_room": idle_connections_leave_room,
    "unaligned_record_is_harmless": unaligned_record_is_harmless,
})
