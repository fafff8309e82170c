"""nivo-webapi refuses malformed, oversized and unknown requests early."""
import json
import socket

import pytest

from support.host import fixture_module_dir

ECHO = "Test.Echo"


@pytest.fixture(scope="module")
def shared_host(tmp_path_factory):
    from support.host import Host
    root = tmp_path_factory.mktemp("limits")
    h = Host(root, modules=fixture_module_dir())
    yield h
    assert h.stop() == 0


def calls_log(h):
    path = h.root / "handler-calls.log"
    return path.read_text().splitlines() if path.exists() else []


def entry(h, body, content_type="application/json", extra=None):
    headers = {"Authorization": "Bearer " + h.token,
               "Content-Type": content_type}
    headers.update(extra or {})
    status, _, data = h.request("POST", "/webapi/entry", body, headers)
    return status, json.loads(data) if data else None


def call_body(api=ECHO, version=1, method="echo", params=None):
    return json.dumps({"api": api, "version": version, "method": method,
                       "params": params or {}})


DEEP = "[" * 10000 + "]" * 10000
FORM = "application/x-www-form-urlencoded"

REFUSED = [
    ("unknown api", call_body(api="Test.Nothing"), "application/json", 404),
    ("unknown method", call_body(method="nothing"), "application/json", 404),
    ("unknown version", call_body(version=3), "application/json", 404),
    ("version zero", call_body(version=0), "application/json", 404),
    ("form unknown method", "api=Test.Echo&version=1&method=x", FORM, 404),
    ("malformed JSON", '{"api": "Test.Echo", "version": 1,', "application/json",
     400),
    ("trailing text", call_body() + " x", "application/json", 400),
    ("duplicate key", '{"api":"Test.Echo","api":"Test.Echo","version":1,'
     '"method":"echo"}', "application/json", 400),
    ("JSON root not object", "[1, 2]", "application/json", 400),
    ("version as text", call_body(version="1"), "application/json", 400),
    ("params not object", '{"api":"Test.Echo","version":1,"method":"echo",'
     '"params":[1]}', "application/json", 400),
    ("missing method", '{"api":"Test.Echo","version":1}', "application/json",
     400),
    ("JSON nested 10000 deep", '{"api":"Test.Echo","version":1,'
     '"method":"echo","params":{"a":' + DEEP + '}}', "application/json", 400),
    ("form param nested 10000 deep",
     "api=Test.Echo&version=1&method=echo&a=" + DEEP, FORM, 400),
    ("form version not a number", "api=Test.Echo&version=one&method=echo",
     FORM, 400),
    ("form repeated field", "api=Test.Echo&version=1&version=1&method=echo",
     FORM, 400),
    ("form bad escape", "api=Test.Echo&version=1&method=echo&s=%zz", FORM,
     400),
    ("form missing api", "version=1&method=echo", FORM, 400),
    ("other content type", call_body(), "text/plain", 400),
    ("1 MiB body", "x" * (1 << 20), "application/json", 413),
    ("64 KiB + 1 body", "s=" + "x" * (64 * 1024 - 1), FORM, 413),
]


@pytest.mark.parametrize("name,body,content_type,status", REFUSED,
                         ids=[r[0] for r in REFUSED])
def test_refused_requests_never_reach_a_handler(shared_host, name, body,
                                                content_type, status):
    got, answer = entry(shared_host, body, content_type)
    assert got == status
    assert answer["success"] is False
    assert answer["error"]["code"] == status
    assert answer["error"]["data"]["reason"]
    assert calls_log(shared_host) == []
    assert shared_host.proc.poll() is None


def test_a_body_just_under_the_cap_is_served(shared_host):
    padding = "x" * (60 * 1024)
    status, answer = entry(shared_host, call_body(params={"s": padding}))
    assert status == 200 and answer["data"]["params"]["s"] == padding
    (shared_host.root / "handler-calls.log").unlink()


def test_nesting_within_the_cap_is_served(shared_host):
    nested = json.loads("[" * 60 + "]" * 60)
    status, answer = entry(shared_host, call_body(params={"a": nested}))
    assert status == 200 and answer["data"]["params"]["a"] == nested
    (shared_host.root / "handler-calls.log").unlink()


@pytest.mark.parametrize("method,path,status", [
    ("GET", "/webapi/entry", 405),
    ("PUT", "/webapi/login", 405),
    ("POST", "/webapi/info", 405),
    ("GET", "/webapi/nothing", 404),
    ("POST", "/webapi/", 404),
])
def test_unknown_endpoints_and_methods(shared_host, method, path, status):
    got, headers, body = shared_host.request(
        method, path, headers={"Authorization": "Bearer " + shared_host.token})
    assert got == status
    assert json.loads(body)["error"]["code"] == status
    assert headers["cache-control"] == "no-store"


def test_an_oversized_header_is_refused_and_the_host_serves_on(shared_host):
    status, _, _ = shared_host.request(
        "POST", "/webapi/ping",
        headers={"Authorization": "Bearer " + shared_host.token,
                 "X-Filler": "y" * (100 * 1024)})
    assert status in (413, 431)
    assert shared_host.request(
        "POST", "/webapi/ping",
        headers={"Authorization": "Bearer " + shared_host.token})[0] == 200


def test_a_chunked_body_over_the_cap_is_refused(shared_host):
    with socket.create_connection((shared_host.hostname,
                                   shared_host.port), timeout=30) as s:
        s.sendall(("POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Bearer %s\r\n"
                   "Content-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n" %
                   shared_host.token).encode())
        chunk = b"y" * 16384
        for _ in range(8):
            s.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        s.sendall(b"0\r\n\r\n")
        answer = _read_head(s)
    assert answer.startswith(b"HTTP/1.1 413 ")
    assert calls_log(shared_host) == []


def _read_head(sock):
    """What the server sent up to the end of its status line and headers."""
    answer = b""
    while b"\r\n\r\n" not in answer:
        data = sock.recv(65536)
        if not data:
            break
        answer += data
    return answer


def _ping(h, timeout=10):
    """The status of one ping on a new connection; None when refused."""
    import http.client
    conn = http.client.HTTPConnection(h.hostname, h.port, timeout=timeout)
    try:
        conn.request("POST", "/webapi/ping",
                     headers={"Authorization": "Bearer " + h.token})
        return conn.getresponse().status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


PER_ADDRESS_LIMIT = 64


def test_connections_per_address_are_limited(host_factory):
    import time
    h = host_factory(modules=fixture_module_dir())
    idle = [socket.create_connection((h.hostname, h.port), timeout=30)
            for _ in range(PER_ADDRESS_LIMIT)]
    try:
        assert _ping(h) is None
        idle.pop().close()
        deadline = time.monotonic() + 20
        status = None
        while status is None and time.monotonic() < deadline:
            status = _ping(h)
            if status is None:
                time.sleep(0.05)
        assert status == 200
    finally:
        for s in idle:
            s.close()
    h.wait_for_log("http: Server reached connection limit")


def test_a_huge_declared_body_is_refused_before_it_is_sent(shared_host):
    with socket.create_connection((shared_host.hostname,
                                   shared_host.port), timeout=30) as s:
        s.sendall(("POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Bearer %s\r\n"
                   "Content-Type: application/json\r\n"
                   "Content-Length: %d\r\nExpect: 100-continue\r\n\r\n" %
                   (shared_host.token, 100 << 20)).encode())
        answer = _read_head(s)
    assert answer.startswith(b"HTTP/1.1 413 ")
    assert calls_log(shared_host) == []
