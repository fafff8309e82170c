"""Clients that hold connections open without ever finishing a request.

    with Trickle("127.0.0.1", port, sources=30, per_source=100) as t:
        t.wait_rounds(2)
        ...  # t.opened, t.alive(), t.closed_by_host

Opens `per_source` connections from each of the loopback addresses
127.0.0.10 .. 127.0.0.(10 + sources - 1), sends each a partial request head,
then one more byte of head on every connection each `interval` seconds (so
no idle timeout ever fires) until the block ends. A connection the server
refuses or closes is counted and not reopened. Loopback only; the process's
descriptor limit is raised to what the connections need.
"""
import resource
import socket
import threading

_HEAD = b"POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: "


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        limit = wanted if hard == resource.RLIM_INFINITY else min(wanted,
                                                                   hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))


def source_address(number):
    return "127.0.0.%d" % (10 + number)


class Trickle:
    def __init__(self, host, port, sources=30, per_source=100, interval=1.0):
        if not host.startswith("127."):
            raise ValueError("loopback only")
        self.host, self.port = host, port
        self.sources, self.per_source = sources, per_source
        self.interval = interval
        self.opened = 0
        self.closed_by_host = 0
        self.rounds = 0  # passes of one byte per connection so far
        self._sockets = []
        self._lock = threading.Condition()
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        raise_descriptor_limit(self.sources * self.per_source + 512)
        # Round robin over the addresses, so each reaches its limit together.
        for _ in range(self.per_source):
            for source in range(self.sources):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    s.bind((source_address(source), 0))
                    s.settimeout(5)
                    s.connect((self.host, self.port))
                    s.sendall(_HEAD)
                    s.setblocking(False)
                except OSError:
                    s.close()
                    self.closed_by_host += 1
                    continue
                self.opened += 1
                self._sockets.append(s)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(self.interval):
            with self._lock:
                kept = []
                for s in self._sockets:
                    try:
                        # Whatever the server sent (a refusal, or the end
                        # of the stream) ends it.
                        try:
                            s.recv(4096, socket.MSG_PEEK)
                            raise OSError("answered or closed")
                        except BlockingIOError:
                            pass
                        s.send(b"x")
                        kept.append(s)
                    except OSError:
                        s.close()
                        self.closed_by_host += 1
                self._sockets = kept
                self.rounds += 1
                self._lock.notify_all()

    def wait_rounds(self, count, timeout=60):
        """Waits until `count` more passes have been made."""
        with self._lock:
            goal = self.rounds + count
            self._lock.wait_for(lambda: self.rounds >= goal, timeout)

    def alive(self):
        with self._lock:
            return len(self._sockets)

    def __exit__(self, *exc):
        self._stop.set()
        if self._thread:
            self._thread.join(30)
        with self._lock:
            for s in self._sockets:
                s.close()
            self._sockets = []
