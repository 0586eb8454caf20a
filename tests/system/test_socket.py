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


def quoted_text_is_no_block():
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket()
        s.send(b'SYST:NAME "#10"\n')
        name = s.query("SYST:NAME?")
        check(name == '"#10"', "SYST:NAME? after setting \"#10\" answered %r" % name)
        # A block count inside a string must not swallow the next unit.
        s.send(b"SYST:NAME '#9999999999';*IDN?\n")
        check(dfwsys.idn_ok(s.line()), "*IDN? after a quoted block count got no identity")
        name = s.query("SYST:NAME?")
        check(name == '"#9999999999"', "SYST:NAME? answered %r" % name)
        error = s.query("SYST:ERR?")
        check(error.startswith("0,"), "SYST:ERR? after the quoted names answered %r" % error)
        s.close()


def block_reply_is_one_message():
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket()
        s.send(b"*ESR?;MEM:RAM:TEST?\n")
        head = b"0;#3220"
        want = len(head) + 220 + 1
        for _ in range(100):
            if len(s.buffer) >= want:
                break
            chunk = s.sock.recv(4096)
            check(chunk, "the socket closed after %r" % s.buffer)
            s.buffer += chunk
        got, s.buffer = s.buffer[:want], s.buffer[want:]
        check(got.startswith(head), "the answer starts %r, not %r" % (got[:8], head))
        check(got.endswith(b"\n"), "the block is not followed by LF: %r" % got[-4:])
        check(s.query("*ESR?") == "0", "the link did not answer after the block")
        s.close()


dfwsys.main({
    "two_messages_in_one_segment": two_messages_in_one_segment,
    "second_client_refused": second_client_refused,
    "error_after_bad_header": error_after_bad_header,
    "quoted_text_is_no_block": quoted_text_is_no_block,
    "block_reply_is_one_message": block_reply_is_one_message,
})
