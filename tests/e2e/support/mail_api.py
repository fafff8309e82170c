"""Fixture: mail_api, a local HTTPS endpoint that answers as Microsoft
Graph's sendMail and the Gmail API's messages.send do.

It listens on 127.0.0.1:<ephemeral> with the `tls` fixture's certificate
(its CA is the one oauth_provider.configure stores as oauth_ca_file):
  url          "https://127.0.0.1:PORT", for graph_url and gmail_url
  POST /v1.0/me/sendMail                   202 with an empty body
  POST /gmail/v1/users/me/messages/send    200 {"id": ..., "labelIds": [...]}
A request whose bearer token the `oauth_provider` does not hold as a current
access token gets 401, as the services answer a stale or revoked token.

  refuse_all   when True, every request gets 401 (a grant the service no
               longer honours, whatever token is shown)
  answers      statuses to give the next requests instead (first first)
  requests     every request: method, path, headers (lower-case), body,
               token (the bearer token or None), status (what it got)
  sent         the requests that were answered 2xx
Only the Python standard library is used.
"""
import dataclasses
import http.server
import json
import secrets
import threading
from typing import Dict, List, Optional

import pytest

from support.tls_server import TlsServer

GRAPH_PATH = "/v1.0/me/sendMail"
GMAIL_PATH = "/gmail/v1/users/me/messages/send"
_SOCKET_TIMEOUT = 30


@dataclasses.dataclass
class ApiRequest:
    method: str
    path: str
    headers: Dict[str, str]
    body: bytes
    token: Optional[str]
    status: int = 0

    def json(self):
        return json.loads(self.body)


class MailApi:
    def __init__(self, pki, provider):
        self.provider = provider
        self.refuse_all = False
        self.answers: List[int] = []
        self.requests: List[ApiRequest] = []
        self.lock = threading.Lock()
        self._server = TlsServer(self, pki.server_context(), _Handler,
                                 _SOCKET_TIMEOUT)
        self.url = "https://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    @property
    def sent(self):
        with self.lock:
            return [r for r in self.requests if 200 <= r.status < 300]

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def answer(self, record: ApiRequest):
        """The status and body for `record` (kept in self.requests)."""
        with self.lock:
            self.requests.append(record)
            if record.path not in (GRAPH_PATH, GMAIL_PATH):
                record.status = 404
            elif (self.refuse_all or record.token is None
                  or not self.provider.is_current_access_token(record.token)):
                record.status = 401
            elif self.answers:
                record.status = self.answers.pop(0)
            else:
                record.status = 202 if record.path == GRAPH_PATH else 200
        if record.status == 401:
            return 401, {"error": {"code": "InvalidAuthenticationToken"}}
        if record.status == 200:
            return 200, {"id": secrets.token_hex(8), "labelIds": ["SENT"]}
        if record.status == 202:
            return 202, None
        return record.status, {"error": {"code": "scripted"}}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - base class name
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        auth = headers.get("authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        record = ApiRequest("POST", self.path, headers, body, token)
        status, payload = self.server.owner.answer(record)
        data = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        if data:
            self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture
def mail_api(tls, oauth_provider):
    api = MailApi(tls, oauth_provider)
    yield api
    api.close()
