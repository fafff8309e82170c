"""Guessing from many addresses, wrong admin tokens, foreign host names and
trailing bytes behind a JSON body, through the real host."""
import http.client
import json

import pytest

from support.host import fixture_module_dir

ECHO = "Test.Echo"


@pytest.fixture
def test_host(host_factory):
    return host_factory(modules=fixture_module_dir(),
                        extra_args=["--allow-host", "NAS.example."])


def post_from(h, source, path, body, headers=None):
    """A POST from the loopback address `source` (all of 127/8 is ours)."""
    conn = http.client.HTTPConnection(h.hostname, h.port, timeout=30,
                                      source_address=(source, 0))
    try:
        conn.request("POST", path, body=json.dumps(body).encode(),
                     headers=dict({"Content-Type": "application/json"},
                                  **(headers or {})))
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        conn.close()


def source(n):
    return "127.0.%d.%d" % (1 + n // 250, 1 + n % 250)


def test_guesses_from_rotating_addresses_meet_429(test_host):
    guesses = 0
    statuses = []
    for n in range(400):
        status, headers, _ = post_from(test_host, source(n), "/webapi/login",
                                       {"password": "guess %d" % n})
        statuses.append(status)
        if status == 429:
            assert int(headers["Retry-After"]) >= 1
            break
        assert status == 401
        guesses += 1
    assert statuses[-1] == 429, "400 guesses from 400 addresses, no 429"
    assert guesses <= 30
    # Everyone's login waits now, whatever the address, the right one too;
    # the admin token still works for API clients.
    status, _, _ = post_from(test_host, "127.0.99.1", "/webapi/login",
                             {"token": test_host.token})
    assert status == 429
    assert test_host.call(ECHO, "echo")[0] == 200
    line = test_host.wait_for_log("login failure budget spent")
    assert "30 failures" in line
    print("guesses before 429: %d" % guesses)


def test_wrong_admin_tokens_count_as_failed_logins(test_host):
    for n in range(5):
        status, _, _ = post_from(
            test_host, "127.0.50.1", "/webapi/entry",
            {"api": ECHO, "version": 1, "method": "echo", "params": {}},
            headers={"Authorization": "Bearer wrong-%d" % n})
        assert status == 401
    status, _, _ = post_from(
        test_host, "127.0.50.1", "/webapi/entry",
        {"api": ECHO, "version": 1, "method": "echo", "params": {}},
        headers={"Authorization": "Bearer wrong-again"})
    assert status == 429
    status, _, _ = post_from(test_host, "127.0.50.1", "/webapi/login",
                             {"token": test_host.token})
    assert status == 429
    assert post_from(test_host, "127.0.51.1", "/webapi/login",
                     {"token": test_host.token})[0] == 200


@pytest.mark.parametrize("host_header,status", [
    ("evil.example", 421),
    ("evil.example:%(port)d", 421),
    ("127.0.0.1.evil.example", 421),
    ("[::1", 421),
    ("localhost:%(port)d", 200),
    ("LOCALHOST.", 200),
    ("127.0.0.1:%(port)d", 200),
    ("[::1]:%(port)d", 200),
    ("192.0.2.10", 200),
    ("nas.example:%(port)d", 200),
])
def test_only_served_host_names_are_answered(test_host, host_header, status):
    header = host_header % {"port": test_host.port}
    got, _, body = test_host.request(
        "GET", "/webapi/info", headers={
            "Host": header, "Authorization": "Bearer " + test_host.token})
    assert got == status, body
    if status == 421:
        assert json.loads(body)["error"]["code"] == 421
        got, _, _ = test_host.request("GET", "/", headers={"Host": header})
        assert got == 421


def test_a_nul_byte_after_the_json_body_is_refused(test_host):
    body = json.dumps({"api": ECHO, "version": 1, "method": "echo",
                       "params": {}}).encode() + b"\0{\"x\":1}"
    status, _, data = test_host.request(
        "POST", "/webapi/entry", body=body,
        headers={"Content-Type": "application/json",
                 "Authorization": "Bearer " + test_host.token})
    assert status == 400, data
