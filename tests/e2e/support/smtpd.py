"""Fixtures: smtpd_factory, a real SMTP server (aiosmtpd) on loopback.

    server = smtpd_factory(mode="starttls", user="u", password="p")
    ... send to server.host / server.port ...
    server.messages       every message accepted (ReceivedMessage)
    server.auth_attempts  every credential a client presented (AuthAttempt)
    server.auth_commands  the mechanism of every AUTH command, even refused
    server.ehlo_count     EHLO/HELO commands seen (0: no client talked)

Modes:
  "plain"     no TLS at all; AUTH (when configured) is offered in clear
  "starttls"  STARTTLS offered; by default required before anything but
              EHLO/QUIT, with AUTH only after it (require_starttls=False:
              offered only, AUTH offered in clear too)
  "tls"       implicit TLS: the TLS handshake comes first, on any port

Options of the factory (the fields of SmtpConfig; pass config=SmtpConfig(...)
or the fields as keywords):
  pki             a support.tls.TestPki (default: the session's `tls`)
  port            0 (default): an ephemeral port on 127.0.0.1. Any other
                  port (465 for implicit TLS) is bound on a random address
                  of 127.0.0.0/8, with a certificate issued for it, so that
                  parallel tests do not collide
  user, password  AUTH LOGIN and PLAIN accept exactly this pair
  token           AUTH XOAUTH2 accepts exactly this bearer token; a callable
                  (such as oauth_provider.is_current_access_token) decides
                  for every token presented
  mechanisms      the AUTH mechanisms offered (default: all configured ones)
  auth_reply      the reply to a refused login (lines joined by "\r\n"
                  make a multi-line reply, e.g. "535-5.7.8 a\r\n535 5.7.8 b")
  reject_rcpt     addresses answered with `reject_reply` (a 550 by default;
                  "{address}" in it is the address; may be multi-line)
  reject_sender   addresses refused at MAIL FROM with a 553
  stall_data      the server never answers the end of DATA
  data_delay      seconds a slow relay takes to answer the end of DATA; it
                  keeps the message (server.messages) before it answers,
                  also when the client has gone by then
  host            bind this loopback address (with `port`) exactly, e.g. to
                  bring a server up where one was down before
  number_replies  the end of DATA is answered "250 2.0.0 Ok: queued as N",
                  N counting the messages from 1, so every reply is its own

What the server saw, besides messages and logins:
  server.ehlo_names   the argument of every EHLO/HELO
  server.peers        the client address (host, port) of every EHLO/HELO
  server.connections  the client address of every connection accepted
  server.open_peers   the client addresses of the connections open now
  message.peer        the client address of the connection that brought it

`refused_port` is a loopback port where nothing listens (connections are
refused); `stalling_port` accepts TCP connections and never says a word.
Every server is stopped at the end of the test.
"""
import asyncio
import base64
import binascii
import dataclasses
import email
import email.policy
import random
import socket
import threading
from typing import List, Optional, Tuple

import pytest
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

@dataclasses.dataclass
class SmtpConfig:
    """Everything a test server can be asked to do (see the module text)."""
    mode: str = "plain"
    port: int = 0
    user: Optional[str] = None
    password: Optional[str] = None
    token: Optional[str] = None
    mechanisms: Optional[List[str]] = None
    require_starttls: bool = True
    auth_reply: Optional[str] = None
    reject_rcpt: Tuple[str, ...] = ()
    reject_reply: Optional[str] = None
    reject_sender: Tuple[str, ...] = ()
    stall_data: bool = False
    data_delay: float = 0
    host: Optional[str] = None
    number_replies: bool = False


DEFAULT_REJECT_REPLY = ("550 5.1.1 <{address}>: Recipient address rejected: "
                        "User unknown in local recipient table")
_AUTH_INVALID = "535 5.7.8 Username and Password not accepted"


@dataclasses.dataclass
class ReceivedMessage:
    mail_from: str
    rcpt_tos: List[str]
    data: bytes  # the message as it travelled, dot-unstuffed
    message: email.message.EmailMessage
    tls: bool
    login: Optional[str]  # the authenticated login, None without AUTH
    peer: Optional[tuple] = None  # the client address of its connection


@dataclasses.dataclass
class AuthAttempt:
    mechanism: str
    login: str
    secret: str  # the password or bearer token the client presented
    success: bool
    tls: bool


def _uses_tls(server: SMTP) -> bool:
    if server._tls_protocol is not None:
        return True
    transport = server.transport
    return (transport is not None
            and transport.get_extra_info("ssl_object") is not None)


class _RecordingSmtp(SMTP):
    """aiosmtpd's server plus XOAUTH2 and a record of every AUTH command."""

    def __init__(self, handler, *, owner, **kwargs):
        self._owner = owner
        self._peer = None
        super().__init__(handler, **kwargs)

    def connection_made(self, transport):
        self._peer = tuple(transport.get_extra_info("peername")[:2])
        with self._owner.lock:
            self._owner.connections.append(self._peer)
            self._owner.open_peers.add(self._peer)
        super().connection_made(transport)

    def connection_lost(self, exc):
        with self._owner.lock:
            self._owner.open_peers.discard(self._peer)
        super().connection_lost(exc)

    async def smtp_AUTH(self, arg):
        if arg:
            with self._owner.lock:
                self._owner.auth_commands.append(arg.split()[0].upper())
        return await super().smtp_AUTH(arg)

    async def auth_XOAUTH2(self, _, args):
        if len(args) == 1:
            blob = await self.challenge_auth("", encode_to_b64=False)
            if not isinstance(blob, bytes):
                return AuthResult(success=False)
        else:
            try:
                blob = base64.b64decode(args[1].encode(), validate=True)
            except binascii.Error:
                await self.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        fields = dict(part.split("=", 1)
                      for part in blob.decode("utf-8", "replace").split("\x01")
                      if "=" in part)
        token = fields.get("auth", "")
        token = token[len("Bearer "):] if token.startswith("Bearer ") else ""
        login = fields.get("user", "")
        return self._owner.check("XOAUTH2", login, token, self)


class SmtpServer:
    def __init__(self, pki, config: SmtpConfig):
        if config.mode not in ("plain", "starttls", "tls"):
            raise ValueError(f"unknown mode {config.mode!r}")
        self.config = config
        self.mode = config.mode
        self.host = "127.0.0.1"
        if config.host is not None:
            self.host = config.host
        elif config.port != 0:
            self.host = "127.{}.{}.{}".format(*random.sample(range(2, 250), 3))
            pki = pki.issue(self.host)
        self.messages: List[ReceivedMessage] = []
        self.auth_attempts: List[AuthAttempt] = []
        self.auth_commands: List[str] = []
        self.ehlo_names: List[str] = []
        self.peers: List[tuple] = []
        self.connections: List[tuple] = []
        self.open_peers = set()
        self.ehlo_count = 0
        self.lock = threading.Lock()
        self._user, self._password = config.user, config.password
        self._token = config.token
        self._reject_rcpt = set(config.reject_rcpt)
        self._reject_reply = config.reject_reply or DEFAULT_REJECT_REPLY
        self._reject_sender = set(config.reject_sender)
        self._stall_data = config.stall_data
        self._data_delay = config.data_delay
        self._number_replies = config.number_replies
        self._auth_reply = config.auth_reply or _AUTH_INVALID
        mode, user, token = config.mode, config.user, config.token
        mechanisms = config.mechanisms

        offered = []
        if user is not None:
            offered += ["LOGIN", "PLAIN"]
        if token is not None:
            offered.append("XOAUTH2")
        if mechanisms is not None:
            offered = [m for m in offered if m in mechanisms]
        excluded = [m for m in ("LOGIN", "PLAIN", "XOAUTH2")
                    if m not in offered]

        smtp_kwargs = dict(
            server_hostname="smtp.test",
            authenticator=self._authenticate,
            auth_exclude_mechanism=excluded,
            # Under implicit TLS aiosmtpd does not see the TLS layer itself;
            # in plain mode the tests want AUTH offered in clear on purpose.
            auth_require_tls=(mode == "starttls"
                              and config.require_starttls),
        )
        ssl_context = None
        if mode == "starttls":
            smtp_kwargs.update(tls_context=pki.server_context(),
                               require_starttls=config.require_starttls)
        elif mode == "tls":
            ssl_context = pki.server_context()

        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, config.port))
        self.port = sock.getsockname()[1]
        self._controller = _Controller(self, sock, ssl_context=ssl_context,
                                       **smtp_kwargs)
        self._controller.start()
        # The controller's own start-up probe is no client of the tests.
        with self.lock:
            self.ehlo_count = 0
            self.ehlo_names.clear()
            self.peers.clear()
            self.connections.clear()
            self.open_peers.clear()

    def stop(self):
        if self._controller is not None:
            self._controller.stop()
            self._controller = None

    # Credentials --------------------------------------------------------

    def check(self, mechanism, login, secret, server):
        if mechanism == "XOAUTH2":
            if callable(self._token):
                success = bool(secret) and self._token(secret)
            else:
                success = self._token is not None and secret == self._token
        else:
            success = (self._user is not None and login == self._user
                       and secret == self._password)
        with self.lock:
            self.auth_attempts.append(AuthAttempt(
                mechanism, login, secret, success, _uses_tls(server)))
        if success:
            return AuthResult(success=True, auth_data=LoginPassword(
                login.encode(), b""))
        return AuthResult(success=False, handled=False,
                          message=self._auth_reply)

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        secret = auth_data.password.decode("utf-8", "replace")
        return self.check(mechanism, login, secret, server)

    # Handler hooks (aiosmtpd calls them by name) -------------------------

    async def handle_EHLO(self, server, session, envelope, hostname,
                          responses):
        with self.lock:
            self.ehlo_count += 1
            self.ehlo_names.append(hostname)
            self.peers.append(tuple(session.peer[:2]))
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, server, session, envelope, address,
                          mail_options):
        if address in self._reject_sender:
            return f"553 5.7.1 <{address}>: Sender address rejected"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address,
                          rcpt_options):
        if address in self._reject_rcpt:
            return self._reject_reply.format(address=address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self._stall_data:
            await asyncio.sleep(3600)
        data = envelope.original_content
        message = email.message_from_bytes(data, policy=email.policy.default)
        login = session.login_data
        with self.lock:
            self.messages.append(ReceivedMessage(
                mail_from=envelope.mail_from,
                rcpt_tos=list(envelope.rcpt_tos),
                data=data,
                message=message,
                tls=_uses_tls(server),
                login=login.decode("utf-8", "replace") if login else None,
                peer=tuple(session.peer[:2])))
            number = len(self.messages)
        if self._data_delay:
            await asyncio.sleep(self._data_delay)
        if self._number_replies:
            return f"250 2.0.0 Ok: queued as {number}"
        return "250 2.0.0 Ok: queued"


class _Controller(Controller):
    """A Controller on an already bound socket (so port 0 works)."""

    def __init__(self, owner, sock, **kwargs):
        self._owner = owner
        self._sock = sock
        super().__init__(owner, hostname=owner.host, port=owner.port, **kwargs)

    def factory(self):
        return _RecordingSmtp(self.handler, owner=self._owner,
                              **self.SMTP_kwargs)

    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self._sock,
                                       ssl=self.ssl_context)


@pytest.fixture
def smtpd_factory(tls):
    servers = []

    def make(mode="plain", pki=None, config=None, **options):
        server = SmtpServer(pki or tls,
                            config or SmtpConfig(mode=mode, **options))
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


@pytest.fixture
def refused_port():
    # A bound socket that never listens: the kernel refuses connections to it
    # for as long as the test holds the port.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    yield sock.getsockname()[1]
    sock.close()


@pytest.fixture
def stalling_port():
    # Listening without ever accepting: the kernel completes the TCP
    # handshake from its backlog, and no greeting ever comes.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    yield sock.getsockname()[1]
    sock.close()
