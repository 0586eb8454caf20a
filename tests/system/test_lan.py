#!/usr/bin/python3
"""LAN configuration through SCPI: the files under the data root and the
commands run. The harness checks afterwards that the host did not change."""
import dfwsys
from dfwsys import Firmware, ScpiSocket, check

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


dfwsys.main({"lan_static": lan_static, "lan_dhcp": lan_dhcp})
