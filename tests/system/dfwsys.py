"""System-test harness: runs a real devicefw process in a sandbox of its own.

Every case runs in a fresh network and mount namespace (unshare --net
--mount) with the loopback interface up, a private tmpfs on /run, /etc
mounted read-only, and a private rpcbind, so the firmware uses its real ports
(18, 1024, 1025, 9998, 111) without touching the host's network or
portmapper. The firmware gets a fresh data root. Every wait is bounded and
every process is ended by its PID.

Run on its own, as root, `DEVICEFW_BIN=<devicefw> /usr/bin/python3 dfwsys.py
shell` (what `scripts/sim.sh --sandbox` does) starts the firmware in such a
sandbox and opens a shell inside it, where clients (pyvisa-py, lxi, rpcinfo,
socat, `import vusb`) reach it on 127.0.0.1; leaving the shell ends
everything. With DEVICEFW_ROOT set it runs on that data root (its serial
number, its world.conf) and keeps it; else on a fresh one it removes.

A test file defines its cases as functions and ends with
    dfwsys.main({"name": function, ...})
and is run as `/usr/bin/python3 test_x.py name`. The build finds the cases
with `test_x.py --list`; a case marked @dfwsys.slow is left out of the
default test run. Exit status: 0 pass, 1 fail
(a line "FAIL: <reason>"), 77 skipped (a line "SKIP: <reason>"), used when
not root or when namespaces are not available.
"""

import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP_STATUS = 77
INSIDE_ENV = "DFWSYS_INSIDE"

# Serial number the simulation's data root starts with (frame/device_config.h).
SIMULATION_SN = "220-223300210-0001"
SCPI_PORT = 18
FINDER_PORT = 9998
VXI_CORE_PORT = 1024
VXI_ABORT_PORT = 1025
PORTMAPPER_PORT = 111
VXI_CORE_PROGRAM = 0x607AF
GPIB_FLAG_END = 0x20000000  # in the counts and results of /dev/gpib reads


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, reason):
    if not condition:
        raise Failure(reason)


def skip(reason):
    raise Skip(reason)


def profile_db(points, f):
    """L(f) of a simulated DUT's noise profile ("f:dBc,f:dBc,..."), linear in
    dB over log f, flat beyond its ends."""
    pts = [tuple(map(float, p.split(":"))) for p in points.split(",")]
    if f <= pts[0][0]:
        return pts[0][1]
    for (f0, l0), (f1, l1) in zip(pts, pts[1:]):
        if f <= f1:
            return l0 + (l1 - l0) * math.log10(f / f0) / math.log10(f1 / f0)
    return pts[-1][1]


# ---- processes ----------------------------------------------------------------

_processes = []


def start(argv, **kwargs):
    """Popen that the harness ends by PID when the case is over."""
    p = subprocess.Popen(argv, **kwargs)
    _processes.append(p)
    return p


def end(p, timeout=5.0):
    """SIGTERM, bounded wait, then SIGKILL. Answers the exit status."""
    if p.poll() is None:
        try:
            os.kill(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait(timeout=timeout)
    return p.returncode


def _end_all():
    for p in reversed(_processes):
        try:
            end(p)
        except Exception as e:  # the other processes still get their turn
            print("harness: could not end pid %d: %s" % (p.pid, e))
    _processes.clear()


def wait_until(predicate, timeout, step=0.05):
    """Polls predicate until it is true or the time is up; answers its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def run_tool(argv, timeout=20.0, **kwargs):
    """Runs a client program to its end (bounded). Answers CompletedProcess."""
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not end within %.0f s" % (argv[0], timeout))


def cpu_seconds(pid):
    """User + system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- ports of this namespace ----------------------------------------------------

def _listening(table, port, state):
    try:
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if int(cols[1].split(":")[1], 16) == port and cols[3] == state:
                    return True
    except OSError:
        pass
    return False


def tcp_listening(port):
    return _listening("/proc/net/tcp", port, "0A")


def udp_bound(port):
    return _listening("/proc/net/udp", port, "07")


# ---- the firmware -----------------------------------------------------------------

class Firmware:
    """A devicefw process in a fresh data root.

    stdin: None (standard input at its end, as in CI) or subprocess.PIPE.
    panel: the kind of front panel fitted (plain when not given).
    Debug output (-v) goes to a log in the data root unless capture_stdout is
    set, in which case standard output is a pipe and -v is not given.
    start=False leaves the launch (launch()) to the caller, who may prepare
    the data root first."""

    def __init__(self, stdin=None, capture_stdout=False, verbose=True, root=None, panel=None, start=True,
                 keep_root=False):
        self.root = root or tempfile.mkdtemp(prefix="dfwsys-")
        self.keep_root = keep_root
        self.process = None
        self._log = None
        self.log_path = os.path.join(self.root, "devicefw.log")
        self._args = (stdin, capture_stdout, verbose, panel)
        if start:
            self.launch()

    def launch(self):
        stdin, capture_stdout, verbose, panel = self._args
        binary = os.environ.get("DEVICEFW_BIN")
        check(binary and os.access(binary, os.X_OK), "DEVICEFW_BIN does not name the devicefw program")
        binary = os.path.abspath(binary)
        argv = [binary]
        if verbose and not capture_stdout:
            argv.append("-v")
        env = dict(os.environ, DEVICEFW_ROOT=self.root)
        if panel:
            env["DEVICEFW_SIM_PANEL"] = panel  # plain, touch or silent
        # The firmware's crash record is its own; sanitizers must not take the signals.
        env["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:" + \
            env.get("ASAN_OPTIONS", "")
        if capture_stdout:
            out = subprocess.PIPE
            self._log = None
        else:
            self._log = open(self.log_path, "wb")
            out = self._log
        self.process = start(argv, stdin=subprocess.PIPE if stdin == subprocess.PIPE else subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT if not capture_stdout else None, env=env,
                             cwd=self.root)
        self.pid = self.process.pid

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if self.process is not None:
            end(self.process)
        if self.keep_root:
            if self._log:
                self._log.close()
        elif kind is None or issubclass(kind, Skip):
            self.remove()
        else:
            print("harness: data root kept at %s" % self.root)
            if self._log:
                self._log.close()
        return False

    def host(self, logical):
        return os.path.join(self.root, logical.lstrip("/"))

    def read(self, logical, mode="r"):
        try:
            with open(self.host(logical), mode) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def alive(self):
        return self.process.poll() is None

    def wait_ready(self, timeout=20.0, vxi=False):
        """Until the socket, the finder (and with vxi the VXI-11 channels) listen."""
        def ready():
            check(self.alive(), "devicefw ended during start-up with status %s%s" %
                  (self.process.returncode, self.log_tail()))
            ok = tcp_listening(SCPI_PORT) and udp_bound(FINDER_PORT)
            return ok and (not vxi or (tcp_listening(VXI_CORE_PORT) and tcp_listening(VXI_ABORT_PORT)))
        check(wait_until(ready, timeout), "devicefw not ready within %.0f s%s" % (timeout, self.log_tail()))

    def wait_exit(self, timeout=10.0):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("devicefw did not end within %.0f s%s" % (timeout, self.log_tail()))

    def stop(self):
        """SIGTERM; answers the exit status."""
        os.kill(self.pid, signal.SIGTERM)
        return self.wait_exit()

    def log_tail(self, lines=15):
        if self._log is None:
            return ""
        try:
            with open(self.log_path, errors="replace") as f:
                tail = f.read().splitlines()[-lines:]
        except OSError:
            return ""
        return "\n--- devicefw log (last lines) ---\n" + "\n".join(tail)

    def remove(self):
        if self._log:
            self._log.close()
        shutil.rmtree(self.root, ignore_errors=True)


# ---- the simulated devices' other ends ---------------------------------------------

class SimControl:
    """The USB host, GPIB controller and front panel of the simulated devices,
    through the firmware's control channel (sim/sim_control.h)."""

    def __init__(self, fw, timeout=20.0):
        path = fw.host("/var/run/simctl")
        check(wait_until(lambda: os.path.exists(path), timeout), "no control channel at %s%s" % (path, fw.log_tail()))
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(70.0)  # above the longest wait a request may ask for
        self.sock.connect(path)
        self.buffer = b""

    def call(self, *words):
        """One request; answers the reply's fields after "ok"."""
        self.sock.sendall((" ".join(str(w) for w in words) + "\n").encode())
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            check(chunk, "the control channel closed during %r" % (words,))
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        fields = line.decode().split(" ")
        if fields[0] != "ok":
            raise Failure("control request %r: %s" % (" ".join(str(w) for w in words)[:80], line.decode()))
        return fields[1:]

    @staticmethod
    def hex(data):
        data = data if isinstance(data, bytes) else data.encode()
        return data.hex() if data else "-"

    @staticmethod
    def unhex(text):
        return b"" if text == "-" else bytes.fromhex(text)

    def wire_log(self, mark=0):
        """The simulated tqko's events since a mark as (kind, address, bytes):
        kind 's' send, 'r' receive (address and wire bytes), other kinds
        ('u', 't', ...) with address None and the event's text."""
        events = []
        for e in self.call("tqko", "log", mark)[1:]:
            kind = e[0]
            if kind in "sr" and ":" in e:
                address, data = e[1:].split(":", 1)
                events.append((kind, int(address, 16), bytes.fromhex(data)))
            else:
                events.append((kind, None, e[1:]))
        return events

    def close(self):
        self.sock.close()

    # USB host
    def usb_send(self, data):
        self.call("usb", "send", self.hex(data))

    def usb_read(self, timeout_ms=5000, max_size=None):
        """One answer message as [(eom, bytes), ...] transfers."""
        words = ["usb", "read", timeout_ms] + ([max_size] if max_size else [])
        return [(t[0] == "1", self.unhex(t[2:])) for t in self.call(*words)]

    def usb_query(self, text, timeout_ms=5000):
        self.usb_send(text + "\n")
        return b"".join(b for _, b in self.usb_read(timeout_ms)).decode(errors="replace")

    def usb_writes(self):
        """The firmware's writes as [(count, more, result), ...]."""
        out = []
        for w in self.call("usb", "writes"):
            count, more, result = w.split(":")
            out.append((int(count, 16), more == "1", int(result, 16)))
        return out

    # GPIB controller
    def gpib_send(self, data, end=True):
        self.call("gpib", "send", 1 if end else 0, self.hex(data))

    def gpib_read(self, timeout_ms=5000):
        return self.unhex(self.call("gpib", "read", timeout_ms)[0])

    def gpib_query(self, text, timeout_ms=5000):
        self.gpib_send(text + "\n")
        return self.gpib_read(timeout_ms).decode(errors="replace")

    def gpib_reads(self):
        """The firmware's reads as [(count, result), ...], flags included."""
        return [tuple(int(x, 16) for x in r.split(":")) for r in self.call("gpib", "reads")]

    # front panel
    def panel_inject(self, data, port="0"):
        self.call("panel", "inject", port, self.hex(data))

    def panel_lines(self):
        """The lines the panel received as [(port, text), ...] (port "0": none)."""
        return [(l[0], self.unhex(l[2:]).decode(errors="replace")) for l in self.call("panel", "lines")]

    def panel_texts(self):
        return [t for _, t in self.panel_lines()]

    def panel_wait(self, count, timeout_ms=5000):
        try:
            self.call("panel", "wait", count, timeout_ms)
            return True
        except Failure:
            return False

    def panel_log(self):
        """Writes and requests in order: ("w", port, bytes) and ("i", request)."""
        out = []
        for e in self.call("panel", "log"):
            if e[0] == "i":
                out.append(("i", int(e[1:], 16)))
            else:
                out.append(("w", e[1], self.unhex(e[3:])))
        return out

    def panel_mode(self):
        plain, port = self.call("panel", "mode")
        return plain == "1", port

    def panel_clearlog(self):
        self.call("panel", "clearlog")

    def wait_panel_text(self, text, timeout=10.0):
        """Until the panel received a line equal to text."""
        return wait_until(lambda: text in self.panel_texts(), timeout, step=0.1)


def started_as(serial):
    """A firmware whose data root names the unit (its serial number)."""
    root = tempfile.mkdtemp(prefix="dfwsys-")
    os.makedirs(os.path.join(root, "tolvane", "dev"), exist_ok=True)
    with open(os.path.join(root, "tolvane", "dev", "sn"), "w") as f:
        f.write(serial)
    return Firmware(root=root)


# ---- SCPI over the raw socket ---------------------------------------------------------

class ScpiSocket:
    def __init__(self, port=SCPI_PORT, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                raise Failure("no answer line on the socket within its time-out (got %r)" % self.buffer)
            if not chunk:
                raise Failure("the socket was closed before an answer line came (got %r)" % self.buffer)
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return text.decode(errors="replace")

    def query(self, text):
        self.send(text + "\n")
        return self.line()

    def close(self):
        self.sock.close()


def read_float_block(s, query):
    """The answer to `query` on ScpiSocket s: a definite-length block of
    little-endian floats and its line end."""
    def need(count):
        while len(s.buffer) < count:
            chunk = s.sock.recv(65536)  # bounded by the socket's time-out
            check(chunk, "%s: the socket closed inside the answer" % query)
            s.buffer += chunk
    s.send(query + "\n")
    need(2)
    check(s.buffer[:1] == b"#", "%s: no block: %r" % (query, s.buffer[:40]))
    digits = int(s.buffer[1:2])
    need(2 + digits)
    length = int(s.buffer[2:2 + digits]) if digits else 0
    end = 2 + digits + length + 1
    need(end)
    data = s.buffer[2 + digits:2 + digits + length]
    s.buffer = s.buffer[end:]
    return list(struct.unpack("<%df" % (length // 4), data))


def scpi_connect(timeout=10.0):
    """A client on the raw socket, retrying while the port refuses."""
    def attempt():
        try:
            return ScpiSocket()
        except ConnectionRefusedError:
            return None
    s = wait_until(attempt, timeout)
    check(s is not None, "the socket accepted no client within %.0f s" % timeout)
    return s


def idn_ok(text):
    """An *IDN? answer: four fields, the serial number of the simulation third."""
    fields = text.strip().split(",")
    return len(fields) == 4 and fields[2] == SIMULATION_SN


# ---- the sandbox -------------------------------------------------------------------------

def _sh(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise Failure("sandbox set-up: %s failed: %s" % (" ".join(argv), r.stderr.strip()))


def _set_up_sandbox():
    _sh(["ip", "link", "set", "lo", "up"])
    _sh(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"])
    # A stray write to the host's /etc fails here instead of landing.
    _sh(["mount", "--bind", "/etc", "/etc"])
    _sh(["mount", "-o", "remount,bind,ro", "/etc"])
    rpcbind = shutil.which("rpcbind") or "/usr/sbin/rpcbind"
    if os.access(rpcbind, os.X_OK):
        os.makedirs("/run/rpcbind", exist_ok=True)
        global _rpcbind
        _rpcbind = start([rpcbind, "-f", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(wait_until(lambda: tcp_listening(PORTMAPPER_PORT), 10), "the private rpcbind did not start")


_rpcbind = None


def rpcbind_available():
    return tcp_listening(PORTMAPPER_PORT)


def stop_rpcbind():
    """Ends the sandbox's portmapper (a machine without one)."""
    if _rpcbind is not None:
        end(_rpcbind)
    check(wait_until(lambda: not tcp_listening(PORTMAPPER_PORT), 10), "the private rpcbind did not end")


def _host_state():
    """What no test may change on the host (read from the host's namespace)."""
    parts = []
    for path in ("/etc/network", "/tolvane", "/media/ram", "/root/kandelwisp.tar"):
        try:
            parts.append("%s: %s" % (path, sorted(os.listdir(path)) if os.path.isdir(path) else "file"))
        except OSError as e:
            parts.append("%s: %s" % (path, e.strerror))
    try:
        with open("/etc/network/interfaces", "rb") as f:
            parts.append("interfaces: %r" % f.read())
    except OSError as e:
        parts.append("interfaces: %s" % e.strerror)
    for argv in (["ip", "-o", "addr"], ["ip", "route"]):
        try:
            parts.append(subprocess.run(argv, capture_output=True, text=True, timeout=10).stdout)
        except (OSError, subprocess.TimeoutExpired) as e:
            parts.append(str(e))
    return "\n".join(parts)


def _outside(name, timeout):
    if os.geteuid() != 0:
        skip("needs root for a network and mount namespace of its own")
    unshare = shutil.which("unshare")
    if not unshare:
        skip("unshare (util-linux) is not installed")
    probe = subprocess.run([unshare, "--net", "--mount", "true"], capture_output=True, timeout=20)
    if probe.returncode != 0:
        skip("unshare --net --mount is not permitted here")
    if not shutil.which("ip"):
        skip("ip (iproute2) is not installed")
    before = _host_state()
    env = dict(os.environ)
    env[INSIDE_ENV] = "1"
    argv = [unshare, "--net", "--mount", "--propagation", "private", "--",
            sys.executable, os.path.abspath(sys.argv[0]), name]
    p = start(argv, env=env)
    try:
        status = p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        end(p)
        raise Failure("the case did not end within %d s" % timeout)
    after = _host_state()
    if before != after:
        print("FAIL: the host changed outside the data root:\n--- before\n%s\n--- after\n%s" % (before, after))
        return 1
    return status


def _inside(case):
    _set_up_sandbox()
    case()


def slow(case):
    """Marks a case slow: ctest labels it `slow` and runs it only when asked
    (ctest -C slow -L slow)."""
    case.dfwsys_slow = True
    return case


def _list(cases, timeout):
    """For the build: one line per case, "<name> <slow|default> <seconds>"."""
    for name, case in cases.items():
        print("%s %s %d" % (name, "slow" if getattr(case, "dfwsys_slow", False) else "default", timeout))


def main(cases, timeout=300, verdict=True):
    """Runs the case named on the command line; timeout (s) bounds each case."""
    if sys.argv[1:] == ["--list"]:
        _list(cases, timeout)
        sys.exit(0)
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print("usage: %s {%s}" % (sys.argv[0], ",".join(sorted(cases))))
        sys.exit(2)
    name = sys.argv[1]
    status = 1
    try:
        if os.environ.get(INSIDE_ENV) == "1":
            _inside(cases[name])
            if verdict:
                print("PASS: %s" % name)
            status = 0
        else:
            status = _outside(name, timeout)
    except Skip as s:
        print("SKIP: %s" % s)
        status = SKIP_STATUS
    except Failure as f:
        print("FAIL: %s" % f)
        status = 1
    finally:
        _end_all()
    sys.stdout.flush()
    sys.exit(status)


def _shell():
    given = os.environ.get("DEVICEFW_ROOT")
    if given:
        check(os.path.isdir(given), "DEVICEFW_ROOT %s is not a directory" % given)
        given = os.path.abspath(given)
    with Firmware(root=given, keep_root=bool(given)) as fw:
        fw.wait_ready(vxi=rpcbind_available())
        # The start-up report, out of the debug log.
        check(wait_until(lambda: "devicefw: ready" in (fw.read("devicefw.log") or ""), 10), "no ready line")
        lines = fw.read("devicefw.log").splitlines()
        first = next(i for i, l in enumerate(lines) if l.startswith("devicefw: data root"))
        sys.stdout.write("".join(l + "\n" for l in lines[first:] if l.startswith("devicefw: ")))
        print("sandbox: devicefw runs in a network namespace of its own (debug log %s);\n"
              "sandbox: reach it on 127.0.0.1 from this shell; leave the shell (exit) to end it" % fw.log_path,
              flush=True)
        env = dict(os.environ, DEVICEFW_ROOT=fw.root)
        env.pop(INSIDE_ENV, None)
        # `import vusb` works from any directory in the shell.
        here = os.path.dirname(os.path.abspath(__file__))
        env["PYTHONPATH"] = here + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        subprocess.run([os.environ.get("SHELL") or "/bin/sh"], env=env)
        status = end(fw.process)
        print("sandbox: devicefw ended (status %s); data root %s %s" %
              (status, fw.root, "kept" if given else "removed"), flush=True)


if __name__ == "__main__":
    main({"shell": _shell}, timeout=7 * 24 * 3600, verdict=False)
