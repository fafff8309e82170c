"""The front door stays open: clients that trickle bytes or hold connections
without a request cannot keep others out."""
import http.client
import json
import socket
import time

import pytest

from support.host import fixture_module_dir
from support.trickle import Trickle

CONF_GET = json.dumps({"api": "NIVO.Core.Notification.Mail.Conf",
                       "version": 1, "method": "get"})
HEAD = ("POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer %s\r\nContent-Type: application/json\r\n")


def _closed_within(sock, step, limit):
    """Seconds until the server ended the connection while `step()` sends one
    more byte every 0.25 s; None when it lasted `limit` seconds."""
    start = time.monotonic()
    sock.settimeout(0.25)
    while time.monotonic() - start < limit:
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - start
        except socket.timeout:
            pass
        except OSError:
            return time.monotonic() - start
        try:
            step()
        except OSError:
            return time.monotonic() - start
    return None


@pytest.mark.parametrize("phase", ["head", "body"])
def test_a_trickled_request_is_cut_at_its_deadline(host_factory, phase):
    h = host_factory(modules=fixture_module_dir(),
                     extra_args=["--head-timeout", "2", "--body-timeout", "2"])
    with socket.create_connection((h.hostname, h.port), timeout=30) as s:
        if phase == "head":
            s.sendall((HEAD % h.token).encode())
            step = lambda: s.send(b"X")  # noqa: E731 - a header that never ends
        else:
            s.sendall((HEAD % h.token + "Content-Length: 100000\r\n\r\n")
                      .encode())
            step = lambda: s.send(b" ")  # noqa: E731
        # Each byte would restart an idle timeout (30 s); the deadline holds.
        took = _closed_within(s, step, limit=25)
    assert took is not None and took >= 1.5
    assert not (h.root / "handler-calls.log").exists()
    assert h.request("POST", "/webapi/ping",
                     headers={"Authorization": "Bearer " + h.token})[0] == 200


def test_a_fresh_client_is_answered_past_3000_trickling_connections(host):
    # 30 addresses x 100 connections: past the per-address limit (64) of
    # each, and past the total limit (1024) together.
    answers = []
    with Trickle(host.hostname, host.port, sources=30, per_source=100) as t:
        t.wait_rounds(1)
        for _ in range(10):
            conn = http.client.HTTPConnection(
                host.hostname, host.port, timeout=60,
                source_address=("127.0.0.200", 0))
            try:
                conn.request("POST", "/webapi/entry", CONF_GET, {
                    "Authorization": "Bearer " + host.token,
                    "Content-Type": "application/json"})
                answer = conn.getresponse()
                answers.append((answer.status,
                                json.loads(answer.read())["success"]))
            finally:
                conn.close()
            time.sleep(0.2)
        t.wait_rounds(1)
        held = t.alive()
    assert answers == [(200, True)] * 10
    # The trickle held connections up to what the host let it: it refused
    # past each address's limit, and closed the waiting ones near its total.
    assert 0 < held < 1024
    assert t.closed_by_host > 3000 - 1024
