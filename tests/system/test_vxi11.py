#!/usr/bin/python3
"""The VXI-11 server with real clients: rpcinfo, pyvisa-py and lxi."""
import os
import select
import subprocess
import time

import dfwsys
from dfwsys import Failure, Firmware, check, run_tool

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


def vxi_firmware():
    fw = Firmware()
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


dfwsys.main({
    "rpcinfo_lists_core": rpcinfo_lists_core,
    "pyvisa_instr": pyvisa_instr,
    "pyvisa_socket": pyvisa_socket,
    "lxi_scpi": lxi_scpi,
    "create_link_name": create_link_name,
    "killed_client_frees_channel": killed_client_frees_channel,
})
