"""A VXI-11 controller speaking RPC by hand on one core-channel connection,
for tests that need a link beside other clients (test_exec, test_stream)."""
import socket
import struct

import dfwsys
from dfwsys import Failure, check

CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DESTROY_LINK = 10, 11, 12, 23
FLAG_END = 8
PIECE = 512  # below any maxRecvSize a client is given


def _mark(body):
    return struct.pack(">I", len(body) | 0x80000000) + body


def _opaque(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


class Vxi:
    def __init__(self, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", dfwsys.VXI_CORE_PORT), timeout=timeout)
        self.xid = 0x2000

    def _exact(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except (socket.timeout, ConnectionError) as e:
                raise Failure("VXI-11: no reply (%s)" % e)
            if not chunk:
                raise Failure("VXI-11: the server closed the connection")
            data += chunk
        return data

    def call(self, procedure, args):
        self.xid += 1
        header = struct.pack(">6I4I", self.xid, 0, 2, dfwsys.VXI_CORE_PROGRAM, 1, procedure, 0, 0, 0, 0)
        self.sock.sendall(_mark(header + args))
        body, last = b"", False
        while not last:
            (word,) = struct.unpack(">I", self._exact(4))
            last = bool(word & 0x80000000)
            body += self._exact(word & 0x7FFFFFFF)
        verf_len = struct.unpack(">I", body[16:20])[0]
        check(struct.unpack(">2I", body[4:12]) == (1, 0) and
              struct.unpack(">I", body[20 + verf_len:24 + verf_len])[0] == 0, "VXI-11: the call was refused")
        return body[24 + verf_len:]

    def create_link(self):
        error, lid = struct.unpack(">2I", self.call(CREATE_LINK, struct.pack(">3I", 0, 0, 0) + _opaque(b"inst0"))[:8])
        check(error == 0, "create_link answered error %d" % error)
        return lid

    def send(self, lid, data):
        """One program message in device_write pieces, END on the last."""
        for at in range(0, len(data), PIECE):
            piece = data[at:at + PIECE]
            flags = FLAG_END if at + PIECE >= len(data) else 0
            r = self.call(DEVICE_WRITE, struct.pack(">4I", lid, 5000, 0, flags) + _opaque(piece))
            error, size = struct.unpack(">2I", r[:8])
            check(error == 0 and size == len(piece), "device_write answered error %d, size %d" % (error, size))

    def query(self, lid, text):
        self.send(lid, text.encode() + b"\n")
        r = self.call(DEVICE_READ, struct.pack(">6I", lid, 4096, 5000, 0, 0, 0))
        error, _reason, n = struct.unpack(">3I", r[:12])
        check(error == 0, "device_read after %s answered error %d" % (text, error))
        return r[12:12 + n].decode(errors="replace")

    def destroy_link(self, lid):
        return struct.unpack(">I", self.call(DESTROY_LINK, struct.pack(">I", lid))[:4])[0]

    def close(self):
        self.sock.close()
