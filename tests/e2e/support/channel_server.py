"""Fixture: channel_server, a local HTTPS server that records what the
channel targets send and answers as their services do.

`channel_server` listens on 127.0.0.1:<ephemeral> with the server
certificate of the `tls` fixture:
  url          "https://127.0.0.1:PORT"
  ca_file      the CA that signed its certificate (the `tls` CA)
  answer(prefix, status, body=b"", headers=None, delay=0)
               what a request whose path starts with `prefix` gets (the
               longest prefix wins), after `delay` seconds; unscripted
               paths get 200 "ok"
  requests     the records so far, in arrival order
  take()       the records so far, and forgets them
Each record: method, path, headers (dict, lower-case names), body (bytes),
at (time.time() when it arrived).
Only the Python standard library is used.
"""
import dataclasses
import http.server
import threading
import time
from typing import Dict, List

import pytest

from support.tls_server import TlsServer

_TIMEOUT_SECONDS = 30


@dataclasses.dataclass
class ChannelRequest:
    method: str
    path: str
    headers: Dict[str, str]
    body: bytes
    at: float = 0.0


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - base class name
        pass

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def _serve(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        record = ChannelRequest(
            method=self.command, path=self.path,
            headers={k.lower(): v for k, v in self.headers.items()},
            body=body, at=time.time())
        with owner.lock:
            owner.requests.append(record)
            status, payload, headers, delay = owner.reply_for(self.path)
        if delay:
            time.sleep(delay)
        try:
            self._answer(status, payload, headers)
        except OSError:
            pass  # the client gave up waiting

    def _answer(self, status, payload, headers):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True


class ChannelServer:
    def __init__(self, pki):
        self.ca_file = pki.ca_file
        self.requests: List[ChannelRequest] = []
        self.lock = threading.Lock()
        self._answers = {}
        self._server = TlsServer(self, pki.server_context(), _Handler,
                                 _TIMEOUT_SECONDS)
        self.url = "https://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def answer(self, prefix, status, body=b"", headers=None, delay=0):
        with self.lock:
            self._answers[prefix] = (status, body, dict(headers or {}), delay)

    def reply_for(self, path):
        best = None
        for prefix in self._answers:
            if path.startswith(prefix) and (best is None or
                                            len(prefix) > len(best)):
                best = prefix
        if best is None:
            return 200, b"ok", {"Content-Type": "text/plain"}, 0
        return self._answers[best]

    def take(self):
        with self.lock:
            taken, self.requests = self.requests, []
        return taken

    def close(self):
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def channel_server(tls):
    server = ChannelServer(tls)
    yield server
    server.close()
