#!/usr/bin/python3
"""The raw SCPI socket on TCP port 18."""
import socket

import dfwsys
from dfwsys import Failure, Firmware, ScpiSocket, check, run_tool


def two_messages_in_one_segment():
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket()
        s.send(b"*IDN?\nSYST:ERR?\n")  # one send: one segment on loopback
        first, second = s.line(), s.line()
        check(dfwsys.idn_ok(first), "first answer %r is not the identity" % first)
        check(second.startswith("0,"), "second answer %r is not the empty error queue" % second)
        s.close()


def second_client_waits_for_the_first():
    # One client at a time: a second client's connection waits, unserved and
    # never reset, until the first has gone, and is then served.
    with Firmware() as fw:
        fw.wait_ready()
        a = ScpiSocket()
        check(dfwsys.idn_ok(a.query("*IDN?")), "the first client got no identity")
        try:
            b = ScpiSocket(timeout=10)
        except ConnectionError as e:
            raise Failure("a second client could not connect while the first was served: %s" % e)
        b.send(b"*IDN?\n")
        # The first client is still the one served; the second's query waits.
        check(dfwsys.idn_ok(a.query("*IDN?")), "the first client lost its connection to the second")
        try:
            early = b.sock.recv(4096, socket.MSG_DONTWAIT)
        except (BlockingIOError, socket.timeout):  # nothing waiting
            early = b""
        check(early == b"", "the second client got %r while the first was connected" % early)
        a.close()
        try:
            answer = b.line()
        except ConnectionResetError:
            raise Failure("the waiting second client was reset")
        check(dfwsys.idn_ok(answer), "the second client got %r, not the identity" % answer)
        b.close()


def connect_as_previous_closes():
    # Each client connects the moment the previous one has closed, before
    # the firmware has read that close; every one is served.
    with Firmware() as fw:
        fw.wait_ready()
        for cycle in range(200):
            try:
                s = ScpiSocket()
                answer = s.query("*IDN?")
            except (ConnectionError, Failure) as e:
                raise Failure("cycle %d: the client lost its query (%s)" % (cycle, e))
            check(dfwsys.idn_ok(answer), "cycle %d answered %r" % (cycle, answer))
            s.close()


PYVISA_LOOP = r"""
import sys
import pyvisa
rm = pyvisa.ResourceManager("@py")
answered = 0
for cycle in range(int(sys.argv[1])):
    inst = rm.open_resource("TCPIP::127.0.0.1::18::SOCKET")
    inst.timeout = 5000
    inst.read_termination = "\n"
    inst.write_termination = "\n"
    try:
        if len(inst.query("*IDN?").split(",")) == 4:
            answered += 1
    except Exception as e:
        print("cycle %d: %s" % (cycle, e), file=sys.stderr)
    inst.close()
print(answered)
"""


def pyvisa_open_query_close_loop():
    with Firmware() as fw:
        fw.wait_ready()
        r = run_tool(["/usr/bin/python3", "-c", PYVISA_LOOP, "200"], timeout=240)
        check(r.returncode == 0, "the pyvisa loop failed: %s" % r.stderr.strip()[-400:])
        check(r.stdout.strip() == "200", "200 pyvisa open/query/close cycles answered %s times: %s"
              % (r.stdout.strip(), r.stderr.strip()[-400:]))


def error_after_bad_header():
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket()
        s.send(b"FOO:BAR\n")
        answer = s.query("SYST:ERR?")
        check(answer.startswith("-113,"), "SYST:ERR? after an unknown header answered %r" % answer)
        s.close()


dfwsys.main({
    "two_messages_in_one_segment": two_messages_in_one_segment,
    "second_client_waits_for_the_first": second_client_waits_for_the_first,
    "connect_as_previous_closes": connect_as_previous_closes,
    "pyvisa_open_query_close_loop": pyvisa_open_query_close_loop,
    "error_after_bad_header": error_after_bad_header,
})
