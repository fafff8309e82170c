"""A small SMTP server for the page's browser tests.

Listens on 127.0.0.1 on an ephemeral port, offers AUTH without TLS, accepts
one login (--user/--password) and refuses any other with 535, refuses
each recipient given with --refuse with 550 and defers each one given with
--defer with 450 (every time). With
--tls-dir DIR it makes a test CA and a loopback server certificate there
(the end-to-end tests' PKI) and requires STARTTLS before AUTH and MAIL.
Prints one JSON object per line to stdout: first {"port": N, "ca_file": path
or null}, then one per message received: {"mail_from": ..., "rcpt_tos":
[...], "data": ..., "tls": bool}. Stops at end of stdin or on SIGTERM.
"""

import argparse
import asyncio
import json
import logging
import os
import pathlib
import signal
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


class Recorder:
    def __init__(self, refused, deferred):
        self.refused = refused
        self.deferred = deferred

    async def handle_RCPT(self, server, session, envelope, address,
                          rcpt_options):
        if address in self.refused:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if address in self.deferred:
            return "450 4.2.1 <%s>: Mailbox busy, try later" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        emit({
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "data": envelope.content.decode("utf-8", "replace"),
            "tls": session.ssl is not None,
        })
        return "250 OK"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and
              auth_data.login == user.encode() and
              auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False)
    return authenticate


async def main():
    # aiosmtpd 1.4 logs a warning about its own use of Session.login_data.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--tls-dir")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--defer", action="append", default=[])
    args = parser.parse_args()

    tls = {"auth_require_tls": False}
    ca_file = None
    if args.tls_dir:
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
        from support.tls import make_test_pki
        pki = make_test_pki(pathlib.Path(args.tls_dir), name="page test")
        tls = {"tls_context": pki.server_context(), "require_starttls": True,
               "auth_require_tls": True}
        ca_file = pki.ca_file

    loop = asyncio.get_running_loop()
    authenticator = make_authenticator(args.user, args.password)
    server = await loop.create_server(
        lambda: SMTP(Recorder(set(args.refuse), set(args.defer)),
                     hostname="localhost", authenticator=authenticator, **tls),
        "127.0.0.1", 0)
    emit({"port": server.sockets[0].getsockname()[1], "ca_file": ca_file})

    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    def on_stdin():
        if not sys.stdin.buffer.read1(4096):
            loop.remove_reader(sys.stdin.fileno())
            stop.set()

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    await stop.wait()
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    asyncio.run(main())
