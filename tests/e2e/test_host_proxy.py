"""The host behind a reverse proxy: the forwarding headers of a trusted
proxy name the client, scheme and host; anyone else's are ignored; and
--base-path serves the page and the API under a prefix. The proxy is
simulated: requests that carry what nginx would add, from a loopback
address of our choosing."""
import http.client
import json

import pytest

from support.host import fixture_module_dir

PUBLIC = "nas.example"


def send(h, method, path, body=None, headers=None, source="127.0.0.1"):
    """One request from the loopback address `source`."""
    conn = http.client.HTTPConnection(h.hostname, h.port, timeout=30,
                                      source_address=(source, 0))
    headers = dict(headers or {})
    if body is not None:
        body = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    try:
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        return (answer.status, {k.lower(): v for k, v in answer.getheaders()},
                answer.read())
    finally:
        conn.close()


def through_proxy(client, proto="https"):
    """The headers a TLS-terminating proxy adds for the page at
    https://nas.example/ and a browser at `client`."""
    return {"Host": PUBLIC, "Origin": "%s://%s" % (proto, PUBLIC),
            "X-Forwarded-For": client, "X-Forwarded-Proto": proto,
            "X-Forwarded-Host": PUBLIC}


def start(host_factory, *args):
    return host_factory(modules=fixture_module_dir(),
                        extra_args=["--allow-host", PUBLIC] + list(args))


def test_a_login_through_the_proxy_needs_it_trusted(host_factory):
    untrusted = start(host_factory)
    status, _, body = send(untrusted, "POST", "/webapi/login",
                           {"token": untrusted.token},
                           through_proxy("198.51.100.7"))
    assert status == 403, body
    assert json.loads(body)["error"]["data"]["reason"] == (
        "cross-site request refused")
    untrusted.wait_for_log("refused cross-site request from 127.0.0.1 ")

    trusted = start(host_factory, "--trusted-proxy", "127.0.0.1")
    status, headers, body = send(trusted, "POST", "/webapi/login",
                                 {"token": trusted.token},
                                 through_proxy("198.51.100.7"))
    assert status == 200, body
    cookie = headers["set-cookie"]
    assert "; Secure" in cookie and "; Path=/;" in cookie + ";"
    trusted.wait_for_log("login from 198.51.100.7 with a token")
    # The session works through the proxy; a plain-HTTP hop gets no Secure.
    csrf = json.loads(body)["data"]["csrf_token"]
    status, _, _ = send(trusted, "POST", "/webapi/ping", {}, dict(
        through_proxy("198.51.100.7"), Cookie=cookie.split(";")[0],
        **{"X-CSRF-Token": csrf}))
    assert status == 200
    status, headers, _ = send(trusted, "POST", "/webapi/login",
                              {"token": trusted.token},
                              through_proxy("198.51.100.7", proto="http"))
    assert status == 200 and "Secure" not in headers["set-cookie"]


def test_headers_from_a_peer_not_trusted_are_ignored(host_factory):
    # Trusting 127.0.0.1 only, a client at 127.0.0.9 sends what a proxy
    # would: its own address is what counts, its scheme is plain HTTP.
    h = start(host_factory, "--trusted-proxy", "127.0.0.1")
    status, _, _ = send(h, "POST", "/webapi/login", {"token": h.token},
                        through_proxy("198.51.100.7"), source="127.0.0.9")
    assert status == 403
    for n in range(5):
        forged = dict(through_proxy("203.0.113.%d" % n, proto="http"),
                      Forwarded="for=203.0.113.%d;proto=http" % n)
        status, _, _ = send(h, "POST", "/webapi/login",
                            {"password": "guess %d" % n}, forged,
                            source="127.0.0.9")
        assert status == 401
    # Rotating forged addresses bought nothing: 127.0.0.9 is blocked.
    status, _, _ = send(h, "POST", "/webapi/login", {"token": h.token},
                        through_proxy("203.0.113.99", proto="http"),
                        source="127.0.0.9")
    assert status == 429
    h.wait_for_log("failed login from 127.0.0.9 with a password")
    assert not any("203.0.113." in line for line in h.log_lines())


def test_the_throttle_counts_the_forwarded_client(host_factory):
    h = start(host_factory, "--trusted-proxy", "127.0.0.0/8")
    attacker, other = "198.51.100.66", "2001:db8::5"
    for n in range(5):
        status, _, _ = send(h, "POST", "/webapi/login",
                            {"password": "guess %d" % n},
                            through_proxy("10.9.9.9, " + attacker))
        assert status == 401
    status, headers, _ = send(h, "POST", "/webapi/login", {"token": h.token},
                              through_proxy(attacker))
    assert status == 429 and int(headers["retry-after"]) >= 1
    # Another client behind the same proxy (and the same peer) is not
    # blocked, whether the proxy says so in Forwarded or X-Forwarded-For.
    status, _, _ = send(h, "POST", "/webapi/login", {"token": h.token},
                        through_proxy(other))
    assert status == 200
    status, _, _ = send(h, "POST", "/webapi/login", {"token": h.token}, dict(
        through_proxy(attacker),
        Forwarded='for="[%s]:4711";proto=https;host=%s' % (other, PUBLIC)))
    assert status == 200
    h.wait_for_log("failed login from %s with a password" % attacker)
    h.wait_for_log("failure 5 from %s (a wrong password)" % attacker)
    h.wait_for_log("login from %s with a token" % other)


@pytest.mark.parametrize("forwarded_for", [
    "not an address", "198.51.100.1:port", "[2001:db8::1", "", ",,,",
    "\"quoted\"", "999.1.1.1", "x" * 4000,
])
def test_malformed_forwarding_headers_are_ignored(host_factory,
                                                  forwarded_for):
    h = start(host_factory, "--trusted-proxy", "127.0.0.1")
    headers = {"X-Forwarded-For": forwarded_for, "X-Forwarded-Proto": "gopher",
               "X-Forwarded-Host": "a/b", "Forwarded": "for=\"[;proto=",
               "Authorization": "Bearer " + h.token}
    status, _, _ = send(h, "POST", "/webapi/ping", {}, headers)
    assert status == 200
    assert h.proc.poll() is None


def test_the_page_and_the_api_live_under_the_base_path(host_factory):
    h = start(host_factory, "--base-path", "/nas/nivo")
    assert h.url.endswith(":%d/nas/nivo/" % h.port)
    status, headers, body = send(h, "GET", "/nas/nivo/")
    assert status == 200 and b"<html" in body.lower()
    assert headers["content-type"].startswith("text/html")
    assert send(h, "GET", "/nas/nivo/app.js")[0] == 200
    status, headers, _ = send(h, "GET", "/nas/nivo")
    assert status == 308 and headers["location"] == "/nas/nivo/"
    auth = {"Authorization": "Bearer " + h.token}
    assert send(h, "POST", "/nas/nivo/webapi/ping", {}, auth)[0] == 200
    status, headers, body = send(h, "POST", "/nas/nivo/webapi/login",
                                 {"token": h.token})
    assert status == 200, body
    assert "; Path=/nas/nivo;" in headers["set-cookie"] + ";"
    status, headers, _ = send(h, "GET", "/nas/nivo/webapi/session", None,
                              {"Cookie": headers["set-cookie"].split(";")[0]})
    assert status == 200
    for outside in ["/", "/app.js", "/webapi/ping", "/nas", "/nas/", "/nas/niv",
                    "/nas/nivox/", "/nas/nivo-webapi/ping", "/other/nas/nivo/"]:
        method = "POST" if "webapi" in outside else "GET"
        status, _, body = send(h, method, outside, {} if method == "POST"
                               else None, auth)
        assert status == 404, outside
    assert not (h.root / "handler-calls.log").exists()
