#!/usr/bin/python3
"""LAN configuration through SCPI: the files under the data root and the
commands run. The harness checks afterwards that the host did not change."""
import socket
import subprocess

import dfwsys
from dfwsys import Firmware, ScpiSocket, SimControl, check

STATIC = ("auto eth0\niface eth0 inet static\n   address 192.168.1.10\n   netmask 255.255.255.0\n"
          "   gateway 192.168.1.1\n")
# Written by the write switches and the network-plug daemon's stand-ins.
SEQUENCE = ["write_tq", "write_root", "protect_root", "protect_tq", "ifplugd.init stop", "ifplugd.init start"]


def lan_mode(s):
    answer = s.query("SYST:COMM:LAN:CONF?")
    check(answer in ("DHCP", "STAT"), "SYST:COMM:LAN:CONF? answered %r" % answer)


def apply(s, commands):
    for c in commands:
        s.send(c + "\n")
    answer = s.query("SYST:ERR?")
    check(answer.startswith("0,"), "the LAN commands left the error %r" % answer)


def commands_run(fw):
    text = fw.read("/var/log/commands") or ""
    return text.splitlines()


def lan_static():
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket(timeout=15)
        lan_mode(s)
        apply(s, ["SYST:COMM:LAN:CONF STAT", 'SYST:COMM:LAN:IP "192.168.1.10"', 'SYST:COMM:LAN:SUBN "255.255.255.0"',
                  'SYST:COMM:LAN:GATE "192.168.1.1"', "SYST:COMM:LAN:REST"])
        check(fw.read("/tolvane/dev/conf/syst_comm_lan_conf") == "MAN\n", "syst_comm_lan_conf is not MAN")
        check(fw.read("/tolvane/dev/conf/eth0_static_conf") == STATIC,
              "eth0_static_conf holds %r" % fw.read("/tolvane/dev/conf/eth0_static_conf"))
        lo = fw.read("/tolvane/dev/conf/lo_conf")
        check(fw.read("/etc/network/interfaces") == lo + STATIC,
              "the interfaces file holds %r" % fw.read("/etc/network/interfaces"))
        check(commands_run(fw)[-len(SEQUENCE):] == SEQUENCE, "the commands run were %r" % commands_run(fw))
        check(not dfwsys.os.path.exists(fw.host("/var/fs/tq.rw")) and
              not dfwsys.os.path.exists(fw.host("/var/fs/root.rw")), "a file system was left writeable")
        s.close()


def lan_dhcp():
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket(timeout=15)
        lan_mode(s)
        apply(s, ["SYST:COMM:LAN:DEF"])
        check(fw.read("/tolvane/dev/conf/syst_comm_lan_conf") == "AUTO\n", "syst_comm_lan_conf is not AUTO")
        lo = fw.read("/tolvane/dev/conf/lo_conf")
        dhcp = fw.read("/tolvane/dev/conf/eth0_dhcp_conf")
        check(fw.read("/etc/network/interfaces") == lo + dhcp,
              "the interfaces file holds %r" % fw.read("/etc/network/interfaces"))
        check(commands_run(fw)[-len(SEQUENCE):] == SEQUENCE, "the commands run were %r" % commands_run(fw))
        answer = s.query("SYST:COMM:LAN:CONF?")
        check(answer == "DHCP", "SYST:COMM:LAN:CONF? answered %r after DEFault" % answer)
        s.close()


def ip(*args):
    r = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=20)
    check(r.returncode == 0, "ip %s failed: %s" % (" ".join(args), r.stderr.strip()))


def dropped(s):
    """True once the firmware closed the client's connection."""
    s.sock.settimeout(0.2)
    try:
        return s.sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def watchdog_address_change():
    # The sandbox's own eth0: one end of a veth pair inside its network
    # namespace, without an address at start, so the watchdog's first cycle
    # sees no change (its last address starts as "0.0.0.0").
    ip("link", "add", "eth0", "type", "veth", "peer", "name", "veth1")
    ip("link", "set", "veth1", "up")
    ip("link", "set", "eth0", "up")
    with Firmware() as fw:
        fw.wait_ready()
        c = SimControl(fw)
        check(c.wait_panel_text('SYST:COMM:SOCK:ADDR "0.0.0.0"'), "no address in the start-up push: %r" % c.panel_texts())
        s = ScpiSocket()
        check(s.query("SYST:COMM:LAN:IP?") == '"0.0.0.0"', "the LAN record holds an address before eth0 has one")
        ip("addr", "add", "10.20.31.41/16", "dev", "eth0")
        # A watchdog cycle (every 2 s) sees the change.
        check(c.wait_panel_text('SYST:COMM:SOCK:ADDR "10.20.31.41"'), "the panel did not get the new address: %r"
              % c.panel_texts())
        check(dfwsys.wait_until(lambda: dropped(s), 10), "the socket client was not dropped")
        s.close()
        s = dfwsys.scpi_connect()
        check(s.query("SYST:COMM:LAN:IP?") == '"10.20.31.41"', "the LAN record was not read again")
        check(s.query("SYST:COMM:LAN:SUBN?") == '"255.255.0.0"', "the LAN record's netmask was not read again")
        s.close()


dfwsys.main({"lan_static": lan_static, "lan_dhcp": lan_dhcp, "watchdog_address_change": watchdog_address_change})
