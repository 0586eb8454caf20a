#!/usr/bin/python3
"""The raw SCPI socket on TCP port 18."""
import os
import socket
import struct
import tempfile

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


def binary_framed(payload):
    """The binary framing of a block: L (no area), N, the payload."""
    return struct.pack("<II", 0, len(payload)) + payload


def errors(s):
    """The error queue, emptied."""
    found = []
    for _ in range(20):
        answer = s.query("SYST:ERR?")
        if answer.startswith("0,"):
            return found
        found.append(answer.split(",")[0])
    raise Failure("the error queue did not empty: %r" % found)


def file_commands_consume_their_payload():
    # Each command announces a file; whether it fails or not, the file text
    # (commands that would change the state) must be taken off the link.
    rows = [
        ("MEM:FILE:LIST:WRIT", binary_framed(b"*ESE 7\n"), 0, None, ["-113"]),
        ("MEM:FILE:CORR:FLAT:WRIT 'f'", binary_framed(b"*ESE 7\n"), 0, None, ["-113"]),
        # Its loader takes the unreadable table (the built-in rows stand in).
        ("DIAG:LUT:WRIT", binary_framed(b"*ESE 7\n"), 0, None, []),
        # The bad line is skipped; the two good rows load.
        ("flutwr/", b"1;2\n*ESE 7\n3;4\n/\n", 1, "Reduru: synth_lut updated, new len = 2", []),
    ]
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket()
        for command, payload, acks, reply, expected in rows:
            s.send(command.encode() + b"\n" + payload)
            for _ in range(acks):
                ack = s.line()
                check(ack == "/", "%s: acknowledged with %r" % (command, ack))
            if reply is not None:
                got = s.line()
                check(got == reply, "%s: answered %r" % (command, got))
            ese = s.query("*ESE?")
            check(ese == "0", "%s: the payload ran as commands (*ESE? %r)" % (command, ese))
            got = errors(s)
            check(got == expected, "%s: errors %r, expected %r" % (command, got, expected))
        s.close()


def legacy_upload_in_one_write():
    with Firmware() as fw:
        fw.wait_ready()
        s = ScpiSocket()
        s.send(b"tcs/\n1;2;3\n*ESE 32\n4;5;6\n/\n*ESE?\n")
        ack = s.line()
        check(ack == "/", "the upload was acknowledged with %r" % ack)
        loaded = s.line()
        check(loaded == "Reduru: calibration table updated", "the loader answered %r" % loaded)
        ese = s.line()
        check(ese == "0", "the file ran as commands (*ESE? %r)" % ese)
        got = errors(s)
        check(got == [], "errors %r after an upload" % got)
        check(fw.read("/tolvane/dev/calibration.csv.part") is None, "the staging file was left behind")
        copy = fw.read("/tolvane/temp/calibration-check.csv")
        check(copy is not None and copy == fw.read("/tolvane/dev/calibration.csv"), "the check copy holds %r" % copy)
        s.close()


def flutrd_of_a_missing_table_sends_terminator():
    # The unit has no table file yet: the legacy framing of an empty file,
    # "/" alone, so that a legacy client never waits for ever. (A unit
    # without a table name sends the same, with -200: a unit test shows it.)
    with Firmware() as fw:
        fw.wait_ready()
        check(fw.read("/tolvane/dev/tqsg2040_dds_lut.csv") is None, "a fresh data root has a table file")
        s = ScpiSocket()
        s.send(b"flutrd/\n")
        end = s.line()
        check(end == "/", "flutrd/ of a missing table sent %r, not the empty file's terminator" % end)
        got = errors(s)
        check(got == [], "errors %r after flutrd/ of a missing table" % got)
        s.close()


def staging_files_swept_at_start():
    root = tempfile.mkdtemp(prefix="dfwsys-")
    left = {
        "tolvane/dev/calibration.csv.part": b"half",
        "tolvane/cust/list/l1.part": b"half",
        "tolvane/dev/table.csv": b"unjudged",
        "tolvane/dev/table.csv.part.old": b"judged",
        "root/kandelwisp.tar.part": b"half",
        "tolvane/dev/notes.old": b"not a staging file",
    }
    for name, content in left.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    with Firmware(root=root) as fw:
        fw.wait_ready()
        for name in ("tolvane/dev/calibration.csv.part", "tolvane/cust/list/l1.part",
                     "tolvane/dev/table.csv.part.old", "root/kandelwisp.tar.part"):
            check(not os.path.exists(os.path.join(root, name)), "%s survived the start" % name)
        check(fw.read("/tolvane/dev/table.csv", "rb") == b"judged", "the kept table was not put back")
        check(fw.read("/tolvane/dev/notes.old", "rb") == b"not a staging file", "a file of another kind was touched")


dfwsys.main({
    "two_messages_in_one_segment": two_messages_in_one_segment,
    "second_client_waits_for_the_first": second_client_waits_for_the_first,
    "connect_as_previous_closes": connect_as_previous_closes,
    "pyvisa_open_query_close_loop": pyvisa_open_query_close_loop,
    "error_after_bad_header": error_after_bad_header,
    "quoted_text_is_no_block": quoted_text_is_no_block,
    "block_reply_is_one_message": block_reply_is_one_message,
    "file_commands_consume_their_payload": file_commands_consume_their_payload,
    "legacy_upload_in_one_write": legacy_upload_in_one_write,
    "flutrd_of_a_missing_table_sends_terminator": flutrd_of_a_missing_table_sends_terminator,
    "staging_files_swept_at_start": staging_files_swept_at_start,
})
