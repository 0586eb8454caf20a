#!/usr/bin/python3
"""USB and GPIB links through the simulated /dev/usbtmc and /dev/gpib, driven
from outside through the control channel."""
import errno
import os
import time

import dfwsys
from dfwsys import Firmware, SimControl, check

LINK_BUFFER = 1024  # the links' answer buffer
# Enough identities to fill the link's answer buffer several times.
LONG_QUERY = ";".join(["*IDN?"] * 100)
# A long answer that still fits the GPIB device's 4096-byte send buffer.
GPIB_IDENTITIES = 60
# An answer beyond that buffer (over 5000 bytes), drained as it comes.
GPIB_DRAINED = 120


def long_answer_ok(text, count=100):
    parts = text.rstrip("\n").split(";")
    return len(text) > 2 * LINK_BUFFER and text.endswith("\n") and len(parts) == count and \
        all(map(dfwsys.idn_ok, parts))


def usb_long_answer_is_one_message():
    with Firmware() as fw:
        fw.wait_ready()
        c = SimControl(fw)
        c.call("usb", "clearlog")
        c.usb_send(LONG_QUERY + "\n")
        transfers = c.usb_read(10000)
        answer = b"".join(b for _, b in transfers).decode()
        check(long_answer_ok(answer), "the long answer is not 100 identities: %r" % answer[:200])
        check([eom for eom, _ in transfers] == [False] * (len(transfers) - 1) + [True],
              "EOM not on the last transfer only: %r" % [(eom, len(b)) for eom, b in transfers])
        writes = c.usb_writes()
        check(len(writes) >= 3 and all(more for _, more, _ in writes[:-1]) and not writes[-1][1],
              "the firmware's writes do not carry MORE on all but the last: %r" % writes)
        # The link is ready for the next message.
        check(dfwsys.idn_ok(c.usb_query("*IDN?").strip()), "no identity after the long answer")


# A spot preparation of 40 s (at an offset the spot stage resolves).
LONG_LOCK = "SENS:PN:FREQ:SPOT 1000;:DIAG:PN:LOCK:TIME 20000000"
CLEAR_WITHIN = 1.0


def clear_rows(name, send, clear, query, answered, half_read):
    """A device clear at each moment of an exchange: one query afterwards gets
    exactly one identity, the error queue holds nothing of the cleared
    message, and the clear completed within CLEAR_WITHIN. answered(send) sends
    the query and returns once its answer waits in the device; half_read()
    sends a long query and reads part of its answer."""
    rows = [("half a command, not yet read", lambda: send("*ID", False)),
            ("a spot preparation running", lambda: (send(LONG_LOCK + ";:SENS:PN:INIT;:SENS:PN:INIT?\n", True),
                                                    time.sleep(0.3))),
            ("an unread answer", lambda: answered(lambda: send("*IDN?\n", True))),
            ("a half-read answer", half_read)]
    for moment, before in rows:
        row = "%s, %s" % (name, moment)
        before()
        started = time.monotonic()
        clear()
        took = time.monotonic() - started
        check(took < CLEAR_WITHIN, "%s: the clear took %.2f s" % (row, took))
        answer = query("*IDN?").strip()
        check(dfwsys.idn_ok(answer), "%s: after the clear the link answered %r, not one identity" % (row, answer[:200]))
        error = query("SYST:ERR?")
        check(error.startswith("0,"), "%s: the clear left %r in the queue" % (row, error))
        check(query("DIAG:PN:LOCK:TIME 7500;*OPC?").strip() == "1", "%s: the lock time was not set back" % row)


def usb_device_clear_empties_the_link():
    with Firmware() as fw:
        fw.wait_ready()
        c = SimControl(fw)
        def answered(send):
            c.call("usb", "clearlog")
            send()
            check(dfwsys.wait_until(lambda: any(r > 0 and not more for _, more, r in c.usb_writes()), 5),
                  "the answer was not written: %r" % c.usb_writes())

        def half_read():
            c.usb_send(LONG_QUERY + "\n")
            part = c.call("usb", "part", 64, 5000)
            check(part and part[0].startswith("0:"), "no first part of the long answer: %r" % part)

        clear_rows("USB", lambda text, end: c.usb_send(text), lambda: c.call("usb", "clear"), c.usb_query,
                   answered, half_read)
        # A write waiting for room when the clear comes fails with ECANCELED,
        # and the rest of its answer is dropped.
        c.call("usb", "clearlog")
        c.usb_send(LONG_QUERY + "\n")
        c.call("usb", "blocked", 5000)
        c.call("usb", "clear")
        check(dfwsys.wait_until(lambda: any(r == -errno.ECANCELED for _, _, r in c.usb_writes()), 5),
              "the waiting write was not cancelled: %r" % c.usb_writes())
        answer = c.usb_query("*IDN?").strip()
        check(dfwsys.idn_ok(answer), "after the cancelled write the link answered %r, not one identity" % answer[:200])


def gpib_end_and_long_answer():
    with Firmware() as fw:
        fw.wait_ready()
        c = SimControl(fw)
        # END on the last byte ends the program message without a line feed.
        c.gpib_send("*IDN?", end=True)
        answer = c.gpib_read().decode()
        check(dfwsys.idn_ok(answer.strip()) and answer.endswith("\n"), "END-terminated query answered %r" % answer)
        check(all(count & dfwsys.GPIB_FLAG_END for count, _ in c.gpib_reads()), "a read went without the END flag")
        # A long answer arrives whole, with END on its last byte only, both
        # when the controller waits until all of it is buffered (as a slow bus
        # would) and when it drains the bus as it goes, so the firmware writes
        # it in parts while the bus empties the send buffer between them (more
        # than the device's 4096-byte buffer).
        query = ";".join(["*IDN?"] * GPIB_IDENTITIES)
        c.gpib_send(query + "\n")
        c.call("gpib", "answer", GPIB_IDENTITIES * len(answer), 10000)
        answer = c.gpib_read(10000).decode()
        check(long_answer_ok(answer, GPIB_IDENTITIES), "the long answer is not %d identities: %r"
              % (GPIB_IDENTITIES, answer[:200]))
        c.gpib_send(";".join(["*IDN?"] * GPIB_DRAINED) + "\n")
        answer = c.gpib_read(10000).decode()
        check(len(answer) > 5000 and long_answer_ok(answer, GPIB_DRAINED), "the drained answer is not one message "
              "of %d identities (%d bytes): %r" % (GPIB_DRAINED, len(answer), answer[-200:]))
        check(dfwsys.idn_ok(c.gpib_query("*IDN?").strip()), "no identity after the drained answer")


def gpib_device_clear_empties_the_link():
    with Firmware() as fw:
        fw.wait_ready()
        c = SimControl(fw)

        def half_read():
            c.gpib_send(LONG_QUERY + "\n")
            part = c.call("gpib", "part", 64, 5000)
            check(part and part[0].startswith("0:"), "no first part of the long answer: %r" % part)

        clear_rows("GPIB", lambda text, end: c.gpib_send(text, end), lambda: c.call("gpib", "clear"), c.gpib_query,
                   lambda send: (send(), c.call("gpib", "answer", 1, 5000)), half_read)
        # Bytes before a selected device clear never join the next message:
        # "*ID" and "N?" would make *IDN?; alone "N?" is an unknown header.
        c.gpib_send("*ID", False)
        c.call("gpib", "clear")
        c.gpib_send("N?\n")
        error = c.gpib_query("SYST:ERR?")
        check(error.startswith("-113,"), "after *ID, a clear and N? the queue held %r" % error)
        check(c.gpib_query("SYST:ERR?").startswith("0,"), "more than one error after *ID, a clear and N?")


class Links:
    """The USB host and the GPIB controller as rows of one table: send(text,
    end), query(text), read(ms) (None on time-out), clear(), unplug() and
    plug(). `gone` is the panel line of the link's disconnect event."""

    def __init__(self, c):
        self.c = c

    def rows(self):
        c = self.c

        def usb_read(ms):
            try:
                return b"".join(b for _, b in c.usb_read(ms)).decode()
            except dfwsys.Failure:
                return None

        def gpib_read(ms):
            try:
                return c.gpib_read(ms).decode()
            except dfwsys.Failure:
                return None
        return [dict(name="USB", send=lambda text, end=True: c.usb_send(text), query=c.usb_query, read=usb_read,
                     clear=lambda: c.call("usb", "clear"), unplug=lambda: c.call("usb", "disconnect"),
                     plug=lambda: c.call("usb", "connect"), gone="SYST:COMM:DISC USB"),
                dict(name="GPIB", send=c.gpib_send, query=c.gpib_query, read=gpib_read,
                     clear=lambda: c.call("gpib", "clear"), unplug=lambda: c.call("gpib", "disconnect"),
                     plug=lambda: c.call("gpib", "connect"), gone="SYST:COMM:DISC GPIB")]


def errors_of(query):
    """The error queue's codes up to "0", emptied."""
    codes = []
    for _ in range(60):
        code = int(query("SYST:ERR?").split(",")[0])
        if code == 0:
            break
        codes.append(code)
    return codes


def clear_drops_what_the_device_held_back():
    """A spot preparation holds the device while the controller sends more
    than the device's receive buffers take, without an end, and gives up (5 s
    on); a clear then: no byte of it starts the next message (the GPIB chip
    held one for the full buffer)."""
    with Firmware() as fw:
        fw.wait_ready()
        for row in Links(SimControl(fw)).rows():
            row["send"](LONG_LOCK + ";:SENS:PN:INIT;:SENS:PN:INIT?\n")
            time.sleep(0.3)
            try:
                row["send"]("X" * 2100, False)
            except dfwsys.Failure:
                pass  # the device took part of it: the controller's time-out
            # No time bound here: the clear meets the preparation 5 s on, in a
            # step that ends at its own pace (clear_rows bounds the clear).
            row["clear"]()
            answer = row["query"]("*IDN?").strip()
            check(dfwsys.idn_ok(answer), "%s: after the clear *IDN? answered %r" % (row["name"], answer[:200]))
            codes = errors_of(row["query"])
            check(codes == [], "%s: the clear left %r in the queue" % (row["name"], codes))
            check(row["query"]("DIAG:PN:LOCK:TIME 7500;*OPC?").strip() == "1", "%s: lock time not set back" % row["name"])


UNREAD = 100


def unread_answers_are_interrupted():
    """IEEE 488.2 message exchange: queries whose answers nobody reads never
    lock the link; each new message drops the unread answer with -410, and
    the query that is read gets its own answer alone."""
    with Firmware() as fw:
        fw.wait_ready()
        for row in Links(SimControl(fw)).rows():
            for _ in range(UNREAD):
                row["send"]("*IDN?\n")
            answer = row["query"]("*IDN?").strip()
            check(dfwsys.idn_ok(answer), "%s: after %d unread queries *IDN? answered %r"
                  % (row["name"], UNREAD, answer[:200]))
            codes = errors_of(row["query"])
            check(codes and codes[0] == -410 and set(codes) <= {-410, -350},
                  "%s: after %d unread queries the queue held %r, not -410" % (row["name"], UNREAD, codes))
            check(errors_of(row["query"]) == [], "%s: an error after the queue was read" % row["name"])


def read_with_nothing_to_answer():
    """A read with no query before it: USB queues -420 (the host's request
    for an answer reaches the device; a GPIB read leaves the chip no trace to
    tell it from the end of the last answer, so there the controller's read
    only times out); either way the next query is answered."""
    with Firmware() as fw:
        fw.wait_ready()
        for row, expected in zip(Links(SimControl(fw)).rows(), ([-420], [])):
            row["send"]("*CLS\n")
            got = row["read"](300)
            check(not got, "%s: a read after *CLS got %r" % (row["name"], got))
            answer = row["query"]("*IDN?").strip()
            check(dfwsys.idn_ok(answer), "%s: after the read *IDN? answered %r" % (row["name"], answer[:200]))
            codes = errors_of(row["query"])
            check(codes == expected, "%s: the queue held %r, not %r" % (row["name"], codes, expected))


ARCHIVE = "/root/kandelwisp.tar"


def unplug_cancels_an_upload():
    """An upload cut by a USB unplug or a GPIB disconnect (the link's
    disconnect event) is cancelled as a lost client's: the old archive stays
    and the next messages are commands again."""
    with Firmware() as fw:
        fw.wait_ready()
        c = SimControl(fw)
        os.makedirs(os.path.dirname(fw.host(ARCHIVE)), exist_ok=True)
        for row in Links(c).rows():
            with open(fw.host(ARCHIVE), "wb") as f:
                f.write(b"old")
            c.panel_clearlog()
            row["send"]("DIAG:FW:DATA #71000000" + "x" * 300, False)
            check(dfwsys.wait_until(lambda: os.path.exists(fw.host(ARCHIVE + ".part")), 5),
                  "%s: the upload did not start" % row["name"])
            row["unplug"]()
            check(c.wait_panel_text(row["gone"], 15), "%s: no disconnect event" % row["name"])
            check(dfwsys.wait_until(lambda: not os.path.exists(fw.host(ARCHIVE + ".part")), 5),
                  "%s: the upload was not cancelled" % row["name"])
            row["plug"]()
            for _ in range(2):
                answer = row["query"]("*IDN?").strip()
                check(dfwsys.idn_ok(answer), "%s: after the cut upload *IDN? answered %r" % (row["name"], answer[:200]))
            check(fw.read(ARCHIVE, "rb") == b"old", "%s: the archive was replaced" % row["name"])
            errors_of(row["query"])


def link_events_reach_the_panel_in_order():
    with Firmware() as fw:
        fw.wait_ready()
        c = SimControl(fw)
        c.panel_clearlog()
        check(dfwsys.idn_ok(c.usb_query("*IDN?").strip()), "no identity over USB")
        check(dfwsys.idn_ok(c.gpib_query("*IDN?").strip()), "no identity over GPIB")
        # Silence: the watchdog reports both links gone after a few cycles.
        expected = ["SYST:COMM:CONN USB", "SYST:COMM:CONN GPIB", "SYST:COMM:DISC USB", "SYST:COMM:DISC GPIB"]

        def connection_lines():
            return [t for t in c.panel_texts() if t.startswith("SYST:COMM:CONN") or t.startswith("SYST:COMM:DISC")]
        dfwsys.wait_until(lambda: len(connection_lines()) >= 4, 20, step=0.2)
        lines = connection_lines()
        check(lines == expected, "connection lines %r, not %r" % (lines, expected))
        # Activity again: connected again.
        check(dfwsys.idn_ok(c.usb_query("*IDN?").strip()), "no identity over USB after the disconnect")
        check(c.wait_panel_text("SYST:COMM:CONN USB") and connection_lines()[-1] == "SYST:COMM:CONN USB",
              "no new connection line after new activity: %r" % connection_lines())


dfwsys.main({
    "usb_long_answer_is_one_message": usb_long_answer_is_one_message,
    "usb_device_clear_empties_the_link": usb_device_clear_empties_the_link,
    "gpib_end_and_long_answer": gpib_end_and_long_answer,
    "gpib_device_clear_empties_the_link": gpib_device_clear_empties_the_link,
    "link_events_reach_the_panel_in_order": link_events_reach_the_panel_in_order,
    "clear_drops_what_the_device_held_back": clear_drops_what_the_device_held_back,
    "unread_answers_are_interrupted": unread_answers_are_interrupted,
    "read_with_nothing_to_answer": read_with_nothing_to_answer,
    "unplug_cancels_an_upload": unplug_cancels_an_upload,
})
