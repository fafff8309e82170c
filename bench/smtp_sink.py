"""A local SMTP server that accepts every message and keeps a count.

Used by bench/run for send_test and the plain libcurl send: both talk to the
same server, so its cost is the same on both sides of the ratio.
"""
import socket
import threading

from aiosmtpd.controller import Controller


class _Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.messages = 0
        self.sessions = 0

    async def handle_EHLO(self, server, session, envelope, hostname,
                          responses):
        with self.lock:
            self.sessions += 1
        session.host_name = hostname
        return responses

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages += 1
        return "250 OK"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SmtpSink:
    def __init__(self):
        self.counter = _Counter()
        self.port = _free_port()
        self._controller = Controller(self.counter, hostname="127.0.0.1",
                                      port=self.port)

    def __enter__(self):
        self._controller.start()
        return self

    def __exit__(self, *exc):
        self._controller.stop()

    @property
    def messages(self):
        with self.counter.lock:
            return self.counter.messages

    @property
    def sessions(self):
        """EHLO greetings seen: one per SMTP connection a client opened."""
        with self.counter.lock:
            return self.counter.sessions
