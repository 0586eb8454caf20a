#!/usr/bin/python3
"""The raw SCPI socket on TCP port 18."""
import socket

import dfwsys
from dfwsys import Failure, Firmware, ScpiSocket, check


def two_messages_in_one_segment():
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket()
        s.send(b"*IDN?\nSYST:ERR?\n")  # one send: one segment on loopback
        first, second = s.line(), s.line()
        check(dfwsys.idn_ok(first), "first answer %r is not the identity" % first)
        check(second.startswith("0,"), "second answer %r is not the empty error queue" % second)
        s.close()


def second_client_refused():
    with Firmware() as fw:
        fw.wait_ready()
        a = ScpiSocket()
        check(dfwsys.idn_ok(a.query("*IDN?")), "the first client got no identity")
        try:
            socket.create_connection(("127.0.0.1", dfwsys.SCPI_PORT), timeout=3).close()
            raise Failure("a second client was accepted while the first was connected")
        except ConnectionRefusedError:
            pass
        a.close()

        def connect():
            try:
                return ScpiSocket()
            except ConnectionRefusedError:
                return None
        b = dfwsys.wait_until(connect, 10)
        check(b is not None, "no client was accepted within 10 s after the first one left")
        check(dfwsys.idn_ok(b.query("*IDN?")), "the second client got no identity")
        b.close()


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
    "second_client_refused": second_client_refused,
    "error_after_bad_header": error_after_bad_header,
})
