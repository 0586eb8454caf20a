#!/usr/bin/python3
"""The UDP finder on port 9998."""
import socket

import dfwsys
from dfwsys import Firmware, check


def ask(payload, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(payload, ("127.0.0.1", dfwsys.FINDER_PORT))
        return s.recvfrom(1024)[0]
    except socket.timeout:
        return None
    finally:
        s.close()


def answers_only_empty_datagrams():
    with Firmware() as fw:
        fw.wait_ready()
        reply = ask(b"", 5)
        check(reply is not None, "no answer to a zero-length datagram within 5 s")
        check(len(reply) == 111, "the answer has %d bytes, not 111" % len(reply))
        check(reply[:21] == bytes(21) and reply[81:] == bytes(30), "the zero fields of the answer are not zero")
        model = reply[21:51].split(b"\0", 1)[0]
        sn = reply[51:81].split(b"\0", 1)[0].decode()
        check(model, "the answer carries no model text")
        check(sn == dfwsys.SIMULATION_SN, "the answer carries the serial number %r" % sn)

        check(ask(b"x", 1.0) is None, "a one-byte datagram was answered")
        check(ask(b"", 5) is not None, "after the one-byte datagram a zero-length one got no answer")


dfwsys.main({"answers_only_empty_datagrams": answers_only_empty_datagrams})
