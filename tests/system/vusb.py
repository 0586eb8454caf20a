"""A pyusb backend for the simulation's virtual USB device controller.

devicefw's simulation (and the test instrument tests/kernel/usbhost/
usbtmc_instrument) serves the host side of the kernel stand-in's virtual USB
device controller on a Unix socket (protocol: sim/sim_usbhost.h). This
backend speaks that protocol, so that pyusb, and pyvisa-py over pyusb, talk to
the usbtmc gadget as to a device on a real bus: descriptors are read from
endpoint 0 with GET_DESCRIPTOR, SET_CONFIGURATION and SET_INTERFACE go to the
gadget, bulk transfers and halts follow the controller's rules.

pyvisa-py finds its devices with usb.core.find() and no backend, so install()
makes that find use this backend, and turns libusb's own backends off in this
process: no real USB device is ever opened. Use it before pyvisa-py opens a
USB resource:

    import vusb, pyvisa
    vusb.install("<data root>/tolvane/sim/usb.sock")
    rm = pyvisa.ResourceManager("@py")
    inst = rm.open_resource("USB0::0x03EB::0xAFFF::<serial>::INSTR")
    print(inst.query("*IDN?"))

Raw pyusb: dev = vusb.find(path) is usb.core.find(backend=...) for the
controller's device.
"""

import errno
import os
import socket
import struct
import threading

import usb.backend
import usb.core
import usb.util

OP_CONTROL = 1
OP_BULK_OUT = 2
OP_BULK_IN = 3
OP_CLEAR_HALT = 4
OP_RESET = 5
OP_ATTACHED = 6

MAX_DATA = 65536      # a bulk-IN transfer reads at most this much
MAX_WAIT_MS = 60000   # the server's longest wait for a NAKed transaction
REPLY_MARGIN_S = 10   # what the socket waits beyond that for the reply

DT_DEVICE, DT_CONFIG, DT_STRING, DT_INTERFACE, DT_ENDPOINT = 1, 2, 3, 4, 5


class _Fields:
    """A descriptor as pyusb reads it: its fields as attributes."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def _error(status, what):
    code = -status
    text = "%s: %s" % (what, os.strerror(code))
    if code == errno.ETIMEDOUT:
        return usb.core.USBTimeoutError(text, status, code)
    return usb.core.USBError(text, status, code)


def _parse_config(raw, index):
    """The configuration descriptor with its interfaces (one list of alternate
    settings per interface) and their endpoints; unknown descriptors go to
    the extra_descriptors of the one they follow."""
    (length, kind, total, count, value, iconf, attributes, power) = struct.unpack_from("<BBHBBBBB", raw)
    config = _Fields(bLength=length, bDescriptorType=kind, wTotalLength=total, bNumInterfaces=count,
                     bConfigurationValue=value, iConfiguration=iconf, bmAttributes=attributes, bMaxPower=power,
                     extra_descriptors=[], index=index, interfaces=[])
    owner = config
    at = length
    while at + 2 <= len(raw):
        size, kind = raw[at], raw[at + 1]
        if size < 2 or at + size > len(raw):
            break
        d = raw[at:at + size]
        if kind == DT_INTERFACE and size >= 9:
            f = struct.unpack_from("<BBBBBBBBB", d)
            owner = _Fields(bLength=f[0], bDescriptorType=f[1], bInterfaceNumber=f[2], bAlternateSetting=f[3],
                            bNumEndpoints=f[4], bInterfaceClass=f[5], bInterfaceSubClass=f[6],
                            bInterfaceProtocol=f[7], iInterface=f[8], extra_descriptors=[], endpoints=[])
            alts = [a for a in config.interfaces if a[0].bInterfaceNumber == owner.bInterfaceNumber]
            if alts:
                alts[0].append(owner)
            else:
                config.interfaces.append([owner])
            interface = owner
        elif kind == DT_ENDPOINT and size >= 7 and owner is not config:
            f = struct.unpack_from("<BBBBHB", d)
            owner = _Fields(bLength=f[0], bDescriptorType=f[1], bEndpointAddress=f[2], bmAttributes=f[3],
                            wMaxPacketSize=f[4], bInterval=f[5], bRefresh=0, bSynchAddress=0,
                            extra_descriptors=[])
            interface.endpoints.append(owner)
        else:
            owner.extra_descriptors.extend(d)
        at += size
    return config


class _Device:
    """The one device on the virtual bus, with the descriptors read at enumeration."""

    def __init__(self, descriptor, configs):
        self.descriptor = descriptor
        self.configs = configs


class VirtualBackend(usb.backend.IBackend):
    """pyusb's backend interface over the socket at path. One connection,
    opened when first needed and shared by every device object."""

    def __init__(self, path):
        usb.backend.IBackend.__init__(self)
        self.path = path
        self._sock = None
        self._lock = threading.Lock()

    # ---- the connection ----
    def close(self):
        with self._lock:
            if self._sock:
                self._sock.close()
                self._sock = None

    def _call(self, op, payload=b"", wait_ms=0):
        """One request; answers (status, data). A lost connection is ENODEV."""
        wait_s = min(wait_ms or MAX_WAIT_MS, MAX_WAIT_MS) / 1000.0 + REPLY_MARGIN_S
        with self._lock:
            try:
                if self._sock is None:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.settimeout(REPLY_MARGIN_S)
                    s.connect(self.path)
                    self._sock = s
                self._sock.settimeout(wait_s)
                self._sock.sendall(struct.pack("<IB", 1 + len(payload), op) + payload)
                (length,) = struct.unpack("<I", self._recv(4))
                body = self._recv(length)
            except (OSError, ValueError) as e:
                if self._sock:
                    self._sock.close()
                    self._sock = None
                raise usb.core.USBError("virtual controller at %s: %s" % (self.path, e), None, errno.ENODEV)
        (status,) = struct.unpack_from("<i", body)
        return status, body[4:]

    def _recv(self, n):
        out = b""
        while len(out) < n:
            chunk = self._sock.recv(n - len(out))
            if not chunk:
                raise ValueError("the server closed the connection")
            out += chunk
        return out

    def _control(self, request_type, request, value, index, length_or_data, timeout):
        out = bytes(length_or_data) if not (request_type & 0x80) else b""
        length = length_or_data if request_type & 0x80 else len(out)
        payload = struct.pack("<BBHHHI", request_type, request, value, index, length, timeout or 0) + out
        status, data = self._call(OP_CONTROL, payload, timeout)
        if status < 0:
            raise _error(status, "control request %02x %02x" % (request_type, request))
        return data if request_type & 0x80 else status

    # ---- enumeration ----
    def enumerate_devices(self):
        if not os.path.exists(self.path):
            return []
        try:
            status, _ = self._call(OP_ATTACHED)
            if status != 1:
                return []
            raw = self._control(0x80, 6, DT_DEVICE << 8, 0, 18, 1000)
        except usb.core.USBError:
            return []
        f = struct.unpack("<BBHBBBBHHHBBBB", bytes(raw))
        descriptor = _Fields(bLength=f[0], bDescriptorType=f[1], bcdUSB=f[2], bDeviceClass=f[3],
                             bDeviceSubClass=f[4], bDeviceProtocol=f[5], bMaxPacketSize0=f[6], idVendor=f[7],
                             idProduct=f[8], bcdDevice=f[9], iManufacturer=f[10], iProduct=f[11],
                             iSerialNumber=f[12], bNumConfigurations=f[13], bus=1, address=1, port_number=1,
                             port_numbers=(1,), speed=usb.util.SPEED_FULL)
        configs = []
        for i in range(descriptor.bNumConfigurations):
            head = self._control(0x80, 6, DT_CONFIG << 8 | i, 0, 9, 1000)
            (total,) = struct.unpack_from("<H", bytes(head), 2)
            configs.append(_parse_config(bytes(self._control(0x80, 6, DT_CONFIG << 8 | i, 0, total, 1000)), i))
        return [_Device(descriptor, configs)]

    def get_device_descriptor(self, dev):
        return dev.descriptor

    def get_configuration_descriptor(self, dev, config):
        return dev.configs[config]

    def get_interface_descriptor(self, dev, intf, alt, config):
        return dev.configs[config].interfaces[intf][alt]

    def get_endpoint_descriptor(self, dev, ep, intf, alt, config):
        return dev.configs[config].interfaces[intf][alt].endpoints[ep]

    # ---- the device ----
    def open_device(self, dev):
        return dev

    def close_device(self, dev_handle):
        pass

    def set_configuration(self, dev_handle, config_value):
        self._control(0x00, 9, config_value, 0, b"", 1000)

    def get_configuration(self, dev_handle):
        return self._control(0x80, 8, 0, 0, 1, 1000)[0]

    def set_interface_altsetting(self, dev_handle, intf, altsetting):
        self._control(0x01, 11, altsetting, intf, b"", 1000)

    def claim_interface(self, dev_handle, intf):
        pass

    def release_interface(self, dev_handle, intf):
        pass

    def is_kernel_driver_active(self, dev_handle, intf):
        return False

    def detach_kernel_driver(self, dev_handle, intf):
        pass

    def attach_kernel_driver(self, dev_handle, intf):
        pass

    def clear_halt(self, dev_handle, ep):
        status, _ = self._call(OP_CLEAR_HALT, struct.pack("<B", ep))
        if status < 0:
            raise _error(status, "clear halt of %02x" % ep)

    def reset_device(self, dev_handle):
        self._call(OP_RESET)

    # ---- transfers ----
    def bulk_write(self, dev_handle, ep, intf, data, timeout):
        status, _ = self._call(OP_BULK_OUT, struct.pack("<BI", ep, timeout or 0) + data.tobytes(), timeout)
        if status < 0:
            raise _error(status, "bulk OUT %02x" % ep)
        return status

    def bulk_read(self, dev_handle, ep, intf, buff, timeout):
        size = min(len(buff) * buff.itemsize, MAX_DATA)
        status, data = self._call(OP_BULK_IN, struct.pack("<BII", ep, size, timeout or 0), timeout)
        if status < 0:
            raise _error(status, "bulk IN %02x" % ep)
        view = memoryview(buff).cast("B")
        view[:len(data)] = data
        return len(data)

    intr_write = bulk_write
    intr_read = bulk_read

    def ctrl_transfer(self, dev_handle, bmRequestType, bRequest, wValue, wIndex, data, timeout):
        if bmRequestType & 0x80:
            answer = self._control(bmRequestType, bRequest, wValue, wIndex, len(data) * data.itemsize, timeout)
            memoryview(data).cast("B")[:len(answer)] = answer
            return len(answer)
        return self._control(bmRequestType, bRequest, wValue, wIndex, data.tobytes(), timeout)


_backends = {}
_installed = None
_original_find = usb.core.find


def backend(path):
    """The process's backend for the controller at path."""
    path = os.path.abspath(path)
    if path not in _backends:
        _backends[path] = VirtualBackend(path)
    return _backends[path]


def find(path, find_all=False, **kwargs):
    """usb.core.find on the controller at path."""
    return _original_find(find_all=find_all, backend=backend(path), **kwargs)


def _find(find_all=False, backend=None, custom_match=None, **kwargs):
    return _original_find(find_all=find_all, backend=backend or _installed, custom_match=custom_match, **kwargs)


def install(path):
    """Every usb.core.find of this process without a backend (pyvisa-py's) uses
    the controller at path; libusb's own backends answer that they are absent.
    Answers the backend."""
    global _installed
    import usb.backend.libusb0
    import usb.backend.libusb1
    import usb.backend.openusb
    for module in (usb.backend.libusb1, usb.backend.libusb0, usb.backend.openusb):
        module.get_backend = lambda *args, **kwargs: None
    _installed = backend(path)
    usb.core.find = _find
    return _installed
