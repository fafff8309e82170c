"""Fixtures: revoke, a local OAuth token-revocation endpoint over HTTPS.

`revoke` is a RevokeServer listening on 127.0.0.1:<ephemeral> with the
server certificate of the `tls` fixture:
  url        "https://127.0.0.1:PORT/o/oauth2/revoke"
  ca_file    the CA that signed its certificate (the `tls` CA)
  status     the HTTP status it answers (200 unless a test sets another)
  stall      when True, it reads the request and then holds the answer
             back until the fixture ends (the client has to give up)
  on_request a callable run inside each request before the answer; what it
             returns is kept as the record's `snapshot` (a test uses it to
             see the state files at the moment the POST arrived)
  requests   the records so far, in arrival order
  wait_for_requests(n, timeout) -> the records once n have arrived
  configure(host) points the host's module at this endpoint and CA

`unreachable_url` is an https URL on a loopback port with no listener.

Each record: method, path, headers (dict with lower-case names), body
(bytes), time (time.monotonic() on arrival), snapshot.
Only the Python standard library is used.
"""
import dataclasses
import http.server
import socket
import threading
import time
from typing import Any, Callable, Dict, List, Optional

import pytest

from support.tls_server import TlsServer

REVOKE_PATH = "/o/oauth2/revoke"
SMTP_CONF = "/usr/nivo/etc/nivosmtp.conf"

# Upper bound on a held-back answer, so that a forgotten stall cannot keep
# the test run alive; the module's own limit is far below it.
_STALL_LIMIT_SECONDS = 120


@dataclasses.dataclass
class RevokeRequest:
    method: str
    path: str
    headers: Dict[str, str]
    body: bytes
    time: float
    snapshot: Any = None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - base class name
        pass  # the records are the log; stderr would only add noise

    def do_POST(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def _serve(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        record = RevokeRequest(
            method=self.command, path=self.path,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body, time=time.monotonic())
        if owner.on_request is not None:
            record.snapshot = owner.on_request(record)
        with owner.lock:
            owner.requests.append(record)
            owner.arrived.notify_all()
        if owner.stall:
            owner.released.wait(_STALL_LIMIT_SECONDS)
            self.close_connection = True
            return
        payload = b"{}"
        if owner.status != 200:
            payload = b'{"error":"invalid_token"}'
        self.send_response(owner.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True


class RevokeServer:
    def __init__(self, pki):
        self.ca_file = pki.ca_file
        self.status = 200
        self.stall = False
        self.on_request: Optional[Callable[[RevokeRequest], Any]] = None
        self.requests: List[RevokeRequest] = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.released = threading.Event()
        self._server = TlsServer(self, pki.server_context(), _Handler,
                                 _STALL_LIMIT_SECONDS)
        self.port = self._server.server_address[1]
        self.url = "https://127.0.0.1:%d%s" % (self.port, REVOKE_PATH)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def configure(self, host, url=None):
        """Points the module of `host` at this endpoint (or at `url`)."""
        host.write_conf(SMTP_CONF, "oauth_revoke_url", url or self.url)
        host.write_conf(SMTP_CONF, "oauth_ca_file", self.ca_file)

    def wait_for_requests(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d revocation request(s) arrived, "
                                         "expected %d" %
                                         (len(self.requests), count))
                self.arrived.wait(left)
            return list(self.requests)

    def close(self):
        self.released.set()
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def revoke(tls):
    server = RevokeServer(tls)
    yield server
    server.close()


@pytest.fixture
def unreachable_url():
    """An https URL whose port was just free: connecting is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "https://127.0.0.1:%d%s" % (port, REVOKE_PATH)
