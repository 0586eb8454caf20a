"""The start-up report: started as the README starts it (no -v), devicefw
says on standard error where it runs, what it serves on which address and
each fallback with its reason, then "devicefw: ready", and nothing else. A
refused world.conf line stops the start and names the line and the word."""

import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dfwsys  # noqa: E402
from dfwsys import check  # noqa: E402


def report(fw, timeout=20.0):
    """The report's lines once the ready line is there."""
    def lines():
        text = fw.read("devicefw.log") or ""
        return text.splitlines() if "devicefw: ready" in text else None
    got = dfwsys.wait_until(lines, timeout)
    check(got, "no ready line within %.0f s:\n%s" % (timeout, fw.read("devicefw.log")))
    check(got[-1] == "devicefw: ready", "the report does not end in the ready line:\n%s" % "\n".join(got))
    # Without -v the report is all there is.
    check(all(l.startswith("devicefw: ") for l in got), "more than the report without -v:\n%s" % "\n".join(got))
    return got


def line(lines, head):
    found = [l for l in lines if l.startswith("devicefw: " + head)]
    check(len(found) == 1, "no single '%s' line in:\n%s" % (head, "\n".join(lines)))
    return found[0]


def expect(lines, head, *parts):
    l = line(lines, head)
    for p in parts:
        check(p in l, "'%s' lacks '%s'" % (l, p))


def common(fw, lines):
    expect(lines, "data root ", fw.root)
    expect(lines, "unit ", dfwsys.SIMULATION_SN, "TQPN18G")
    expect(lines, "finder: ", "UDP 9998 on every interface (0.0.0.0)")
    expect(lines, "sample stream: ", "TCP 2020 on every interface (0.0.0.0)")
    expect(lines, "control channel: ", os.path.join(fw.root, "var/run/simctl"))
    expect(lines, "USB host side: ", os.path.join(fw.root, "tolvane/sim/usb.sock"))


def port_free_portmapper_present():
    check(dfwsys.rpcbind_available(), "the sandbox has no portmapper")
    with dfwsys.Firmware(verbose=False) as fw:
        lines = report(fw)
        common(fw, lines)
        expect(lines, "SCPI socket: ", "TCP 18 on every interface (0.0.0.0)")
        check("NOT" not in line(lines, "SCPI socket: "), "a fallback reported on a free port 18")
        # Standard input is /dev/null here: the console has nothing to serve.
        expect(lines, "console: ", "OFF, standard input is /dev/null")
        expect(lines, "VXI-11: ", "inst0, core TCP 1024, abort TCP 1025", "registered with the portmapper")
        # What it says is what it serves.
        check(dfwsys.tcp_listening(18) and dfwsys.tcp_listening(1024) and dfwsys.tcp_listening(1025),
              "the ports reported do not listen")
        r = dfwsys.run_tool(["rpcinfo", "-p", "127.0.0.1"])
        check("395183" in r.stdout, "VXI-11 core not in the portmapper: %s" % r.stdout)


def port_taken_portmapper_absent():
    dfwsys.stop_rpcbind()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", dfwsys.SCPI_PORT))
    holder.listen(1)
    try:
        with dfwsys.Firmware(verbose=False, stdin=subprocess.PIPE) as fw:
            lines = report(fw)
            common(fw, lines)
            expect(lines, "console: ", "SCPI on standard input")
            expect(lines, "SCPI socket: ", "TCP 2018 on every interface (0.0.0.0), NOT 18",
                   "another program holds it")
            expect(lines, "VXI-11: ", "OFF", "no portmapper")
            check(dfwsys.tcp_listening(2018) and not dfwsys.tcp_listening(1024), "not served as reported")
            # libtirpc's own complaint stays out of the report.
            check("unable to register" not in (fw.read("devicefw.log") or ""), "raw RPC noise in the report")
    finally:
        holder.close()


def world_conf_typo_stops_the_start():
    with dfwsys.Firmware(verbose=False, start=False) as fw:
        os.makedirs(fw.host("/tolvane/sim"), exist_ok=True)
        with open(fw.host("/tolvane/sim/world.conf"), "w") as f:
            f.write("# the README's DUT, one word mistyped\n"
                    "dut carrier 100003000 0\n"
                    "dut noise 100:-100,1e3:-125,1e4:-145\n"
                    "dut spur 50000 -90 dBc\n")
        fw.launch()
        status = fw.wait_exit()
        log = fw.read("devicefw.log")
        check(status == 2, "devicefw went on with a refused world.conf line (status %s)" % status)
        check("tolvane/sim/world.conf line 4: 'dBc' not taken, expected the end of the line "
              "(the line: dut spur 50000 -90 dBc)" in log, "the refusal does not name the line and word:\n%s" % log)
        check("not started" in log and "ready" not in log, "the start went on:\n%s" % log)
        check(not dfwsys.tcp_listening(18), "something serves after the refused start")


dfwsys.main({
    "port_free_portmapper_present": port_free_portmapper_present,
    "port_taken_portmapper_absent": port_taken_portmapper_absent,
    "world_conf_typo_stops_the_start": world_conf_typo_stops_the_start,
})
