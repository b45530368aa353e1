"""A POSIX message queue made by a test (ctypes: no module needed)."""
import ctypes
import os


class Mqueue:
    class Attr(ctypes.Structure):
        _fields_ = [("flags", ctypes.c_long), ("maxmsg", ctypes.c_long), ("msgsize", ctypes.c_long),
                    ("curmsgs", ctypes.c_long), ("reserved", ctypes.c_long * 4)]

    def __init__(self, name, depth, size, writable=False):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.mq_open.restype = ctypes.c_int
        self.name, self.size = name.encode(), size
        attr = self.Attr(0, depth, size, 0)
        mode = os.O_RDWR if writable else os.O_RDONLY
        self.fd = self.libc.mq_open(self.name, os.O_CREAT | mode | os.O_NONBLOCK, ctypes.c_uint(0o660),
                                    ctypes.byref(attr))
        assert self.fd >= 0, os.strerror(ctypes.get_errno())

    def send(self, data):
        assert self.libc.mq_send(self.fd, data, ctypes.c_size_t(len(data)), 0) == 0, \
            os.strerror(ctypes.get_errno())

    def receive(self):
        buf = ctypes.create_string_buffer(self.size)
        n = self.libc.mq_receive(self.fd, buf, ctypes.c_size_t(self.size), None)
        return buf.raw[:n] if n >= 0 else None

    def close(self):
        os.close(self.fd)
        self.libc.mq_unlink(self.name)
