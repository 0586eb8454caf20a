#!/usr/bin/python3
"""The ADC sampler's raw sample stream on TCP port 2020 and the MEAS:NOIS? block."""
import os
import socket
import struct
import time

import dfwsys
from dfwsys import Failure, Firmware, ScpiSocket, SimControl, check
from vxi_raw import Vxi

STREAM_PORT = 2020


def connect_stream(timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", STREAM_PORT), timeout=timeout)
        except OSError:
            if time.monotonic() >= deadline:
                raise Failure("the stream port %d does not accept a client" % STREAM_PORT)
            time.sleep(0.05)


def receive(sock, n, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        try:
            piece = sock.recv(n - len(data))
        except socket.timeout:
            break  # a stream that stalls ends here; the caller counts the bytes
        if not piece:
            break
        data += piece
    return data


def check_ramp(data, what):
    words = struct.unpack("<%dH" % (len(data) // 2), data)
    for i in range(1, len(words)):
        if (words[i] - words[i - 1]) & 0xFFFF != 1:
            raise Failure("%s: word %d is %d after %d, not the next ramp value" % (what, i, words[i], words[i - 1]))


def stream_carries_the_adc_samples_to_one_client():
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        ctl.call("adc", "ramp")
        scpi = ScpiSocket()
        scpi.send(b"CONF:NOIS:SAMP 5000;:CONF:NOIS:CHAN 2;:CONF:NOIS:DIV 8\n")
        client = connect_stream()
        scpi.send(b"MEAS:NOIS\n")
        data = receive(client, 5000 * 4)
        check(len(data) == 20000, "the client got %d bytes, not 20000" % len(data))
        check_ramp(data, "stream")
        # They came through the sampler module's SSC receiver.
        frames = int(ctl.call("adc", "frames")[0])
        check(frames >= 5000, "the module's receiver took %d frames, not 5000" % frames)
        # Nothing follows the acquisition's samples.
        client.settimeout(0.5)
        try:
            extra = client.recv(1)
        except socket.timeout:
            extra = b""
        check(extra == b"", "bytes beyond the acquisition arrived")
        check(scpi.query("MEAS:NOIS:VAL?") == "5000", "the valid count is not 5000")
        # A second client is refused while the first is connected.
        try:
            second = socket.create_connection(("127.0.0.1", STREAM_PORT), timeout=2)
            second.settimeout(2)
            got = second.recv(1)  # a backlog slot, never served: closed or silent
            second.close()
            check(got == b"", "a second client was served")
        except (ConnectionRefusedError, socket.timeout):
            pass
        client.close()
        # The next client is served after the first has gone.
        client = connect_stream()
        scpi.send(b"MEAS:NOIS\n")
        data = receive(client, 20000)
        check(len(data) == 20000, "the next client got %d bytes" % len(data))
        check_ramp(data, "second stream")
        client.close()
        check(scpi.query("SYST:ERR?").startswith("0,"), "the error queue is not empty")
        scpi.close()
        ctl.close()


def block_query_carries_the_adc_samples():
    with Firmware() as fw:
        fw.wait_ready()
        ctl = SimControl(fw)
        ctl.call("adc", "ramp")
        scpi = ScpiSocket()
        scpi.send(b"CONF:NOIS:SAMP 1000;:CONF:NOIS:CHAN 2\nMEAS:NOIS?\n")
        head = receive(scpi.sock, 8)
        check(len(head) == 8, "no block header")
        zero, length = struct.unpack("<II", head)
        check(zero == 0 and length == 4000, "block header %r" % head)
        data = receive(scpi.sock, length)
        check(len(data) == length, "the block carried %d bytes" % len(data))
        check_ramp(data, "block")
        check(scpi.query("SYST:ERR?").startswith("0,"), "the error queue is not empty")
        scpi.close()
        ctl.close()


# 400,000 two-channel frames: 1,600,000 bytes, long enough to outlast the
# other clients' coming and going.
LONG_STREAM_FRAMES = 400000


def stream_survives_other_clients():
    """A lost client or VXI-11 link clears its own link only: the sample
    stream of another client runs whole while the SCPI socket client that
    started it closes, a VXI-11 link is destroyed, or a VXI-11 client's
    connection ends without destroy_link."""
    def socket_closes(started):
        started.close()

    def vxi_destroy_link(_started):
        vxi = Vxi()
        lid = vxi.create_link()
        check(dfwsys.idn_ok(vxi.query(lid, "*IDN?").strip()), "the VXI-11 link answered no identity")
        check(vxi.destroy_link(lid) == 0, "destroy_link failed")
        vxi.close()

    def vxi_connection_ends(_started):
        vxi = Vxi()
        vxi.create_link()
        vxi.close()

    rows = [("the SCPI socket client that started it closes", socket_closes, True),
            ("a VXI-11 link is created and destroyed", vxi_destroy_link, False),
            ("a VXI-11 client's connection ends", vxi_connection_ends, False)]
    fw = Firmware()
    with fw:
        if not dfwsys.rpcbind_available():
            dfwsys.skip("rpcbind is not installed: VXI-11 needs a portmapper")
        fw.wait_ready(vxi=True)
        ctl = SimControl(fw)
        ctl.call("adc", "ramp")
        want = LONG_STREAM_FRAMES * 4
        for name, meanwhile, closes in rows:
            scpi = ScpiSocket()
            scpi.send(b"CONF:NOIS:SAMP %d;:CONF:NOIS:CHAN 2;:CONF:NOIS:DIV 8\n" % LONG_STREAM_FRAMES)
            client = connect_stream()
            scpi.send(b"MEAS:NOIS\n")
            # The stream runs before the other client comes and goes.
            data = receive(client, 4000)
            check(len(data) == 4000, "%s: the stream did not start (%d bytes)" % (name, len(data)))
            meanwhile(scpi)
            data += receive(client, want - len(data), timeout=20.0)
            check(len(data) == want, "%s: the stream ended after %d bytes, not %d" % (name, len(data), want))
            check_ramp(data, name)
            client.close()
            if closes:
                scpi = ScpiSocket()
            check(scpi.query("MEAS:NOIS:VAL?") == str(LONG_STREAM_FRAMES), "%s: the valid count is not %d"
                  % (name, LONG_STREAM_FRAMES))
            check(scpi.query("SYST:ERR?").startswith("0,"), "%s: the error queue is not empty" % name)
            scpi.close()
        ctl.close()


if __name__ == "__main__":
    dfwsys.main({
        "stream_carries_the_adc_samples_to_one_client": stream_carries_the_adc_samples_to_one_client,
        "block_query_carries_the_adc_samples": block_query_carries_the_adc_samples,
        "stream_survives_other_clients": stream_survives_other_clients,
    })
