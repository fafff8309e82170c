"""nivo-webapi lets in only the administrator: token, session, CSRF, Origin."""
import json
import os
import stat
import subprocess

import pytest

from support.host import fixture_module_dir, host_binary

ECHO = "Test.Echo"


@pytest.fixture
def test_host(host_factory):
    return host_factory(modules=fixture_module_dir())


def calls_log(h):
    path = h.root / "handler-calls.log"
    return path.read_text().splitlines() if path.exists() else []


def pieces(secret, size=6):
    return {secret[i:i + size] for i in range(len(secret) - size + 1)}


def test_first_start_writes_the_token_once_and_stores_only_its_hash(
        host_factory, tmp_path):
    token_file = tmp_path / "admin.token"
    h = host_factory(modules=fixture_module_dir(), token_file=token_file)
    assert h.token and len(h.token) >= 40
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    assert ("nivo-webapi: admin token written to %s" % token_file
            in h.stdout_lines())
    auth_file = h.root / "etc" / "nivo" / "webapi-auth.json"
    assert stat.S_IMODE(auth_file.stat().st_mode) == 0o600
    stored = auth_file.read_text()
    everything = stored + "\n".join(h.stdout_lines() + h.log_lines())
    assert not pieces(h.token) & pieces(everything)
    assert h.call(ECHO, "echo")[0] == 200
    assert h.stop() == 0

    # A second start keeps the credential and writes no new token.
    token_file.unlink()
    again = host_factory(modules=fixture_module_dir(), root=h.root,
                         token_file=token_file)
    assert not token_file.exists()
    assert not any("admin token written" in l for l in again.stdout_lines())
    assert again.call(ECHO, "echo", token=h.token)[0] == 200


REFUSALS = [
    ("no credential", None, {}, 401),
    ("wrong token", "wrong-token-0123456789abcdefghijklmnopqrstuv", {}, 401),
    ("other scheme", None, {"Authorization": "Basic YWRtaW46YWRtaW4="}, 401),
    ("empty bearer", None, {"Authorization": "Bearer "}, 401),
    ("unknown session", None, {"Cookie": "nivo_session=forged"}, 401),
]


@pytest.mark.parametrize("name,token,headers,status", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_unauthenticated_calls_are_refused_before_any_handler(
        test_host, name, token, headers, status):
    got, answer = test_host.call(ECHO, "echo", token=token, headers=headers)
    assert got == status
    assert answer["error"]["code"] == status
    assert "reason" in answer["error"]["data"]
    assert calls_log(test_host) == []
    for path, method in [("/webapi/info", "GET"), ("/webapi/ping", "POST"),
                         ("/webapi/events", "GET"), ("/webapi/session", "GET")]:
        all_headers = dict(headers)
        if token:
            all_headers["Authorization"] = "Bearer " + token
        assert test_host.request(method, path, headers=all_headers)[0] == 401


def test_wrong_token_is_logged_without_any_part_of_it(test_host):
    wrong = "Zq8wrongTokenValue_3fj2kLmN0pQrStUvWxYz12345"
    assert test_host.call(ECHO, "echo", token=wrong)[0] == 401
    line = test_host.wait_for_log("wrong admin token")
    assert "127.0.0.1" in line
    assert not pieces(wrong) & pieces("\n".join(test_host.log_lines()))


def test_session_cookie_needs_the_csrf_token_on_every_post(test_host):
    session = test_host.login(token=test_host.token)
    assert session.status == 200
    attributes = [a.strip() for a in session.set_cookie.split(";")]
    assert attributes[0].startswith("nivo_session=")
    assert {"HttpOnly", "SameSite=Strict", "Path=/"} <= set(attributes)
    assert "Secure" not in attributes
    assert session.csrf and session.csrf not in session.cookie

    no_csrf = test_host.call(ECHO, "echo", token=None,
                             headers=session.headers(with_csrf=False))
    assert no_csrf[0] == 403 and no_csrf[1]["error"]["code"] == 403
    flipped = ("B" if session.csrf[0] == "A" else "A") + session.csrf[1:]
    wrong = test_host.call(ECHO, "echo", token=None,
                           headers={**session.headers(),
                                    "X-CSRF-Token": flipped})
    assert wrong[0] == 403
    assert calls_log(test_host) == []

    assert test_host.call(ECHO, "echo", token=None,
                          headers=session.headers())[0] == 200
    status, _, body = test_host.request(
        "GET", "/webapi/session", headers=session.headers(with_csrf=False))
    assert status == 200
    assert json.loads(body)["data"]["csrf_token"] == session.csrf
    assert test_host.request("GET", "/webapi/info",
                             headers=session.headers(False))[0] == 200

    status, headers, _ = test_host.request("POST", "/webapi/logout",
                                           headers=session.headers())
    assert status == 200 and "Max-Age=0" in headers["set-cookie"]
    assert test_host.call(ECHO, "echo", token=None,
                          headers=session.headers())[0] == 401


def test_an_authorization_header_alone_decides(test_host):
    session = test_host.login(token=test_host.token)
    status, _ = test_host.call(ECHO, "echo", token="wrong",
                               headers=session.headers())
    assert status == 401


@pytest.mark.parametrize("origin", ["http://evil.example", "null",
                                    "http://127.0.0.1", "https://{host}"])
def test_a_foreign_origin_is_refused(test_host, origin):
    own = "%s:%d" % (test_host.hostname, test_host.port)
    status, answer = test_host.call(
        ECHO, "echo", headers={"Origin": origin.format(host=own)})
    assert status == 403 and answer["error"]["code"] == 403
    session_login = test_host.login(
        token=test_host.token, headers={"Origin": origin.format(host=own)})
    assert session_login.status == 403
    assert calls_log(test_host) == []


def test_the_own_origin_is_let_in(test_host):
    own = "http://%s:%d" % (test_host.hostname, test_host.port)
    assert test_host.call(ECHO, "echo", headers={"Origin": own})[0] == 200


def test_repeated_wrong_logins_are_refused_and_logged(test_host):
    statuses = [test_host.login(token="guess-%d-secretguess" % i).status
                for i in range(5)]
    assert statuses == [401] * 5
    status, headers, body = test_host.request(
        "POST", "/webapi/login", {"token": test_host.token})
    assert status == 429
    assert int(headers["retry-after"]) >= 1
    assert json.loads(body)["error"]["code"] == 429
    # Lines arrive through a pipe after the answers; the refusal is the last.
    test_host.wait_for_log("refused login from 127.0.0.1")
    failures = [l for l in test_host.log_lines() if "failed login" in l]
    assert len(failures) == 5 and "127.0.0.1" in failures[0]
    logs = "\n".join(test_host.log_lines())
    assert "secretguess" not in logs and test_host.token not in logs
    # The API token itself is not throttled by failed page logins.
    assert test_host.call(ECHO, "echo")[0] == 200


def test_malformed_logins_are_refused(test_host):
    for body in [{}, {"token": 5}, {"token": "a", "password": "b"}, [1]]:
        assert test_host.request("POST", "/webapi/login", body)[0] == 400
    assert test_host.request("POST", "/webapi/login", "{bad")[0] == 400


def test_passwd_sets_a_password_of_ones_own(host_factory, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    password = "correct horse battery staple"
    out = subprocess.run([str(host_binary()), "passwd", "--root", str(root)],
                         input=password + "\n", capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    stored = (root / "etc" / "nivo" / "webapi-auth.json").read_text()
    assert "$argon2id$" in stored and password not in stored
    assert password not in out.stdout + out.stderr

    # A password counts as a credential: no token is made.
    h = host_factory(modules=fixture_module_dir(), root=root)
    assert h.token is None
    assert h.login(password="wrong one").status == 401
    session = h.login(password=password)
    assert session.status == 200
    assert h.call(ECHO, "echo", token=None,
                  headers=session.headers())[0] == 200
    assert password not in "\n".join(h.log_lines())

    empty = subprocess.run([str(host_binary()), "passwd", "--root",
                            str(root)], input="", capture_output=True,
                           text=True, timeout=60)
    assert empty.returncode != 0


def test_plain_http_on_a_public_address_is_refused():
    out = subprocess.run([str(host_binary()), "--listen", "0.0.0.0:0",
                          "--root", "/nonexistent-never-created"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 2
    assert "--allow-plain-http" in out.stderr
    assert not os.path.exists("/nonexistent-never-created")


def test_https_serves_with_a_secure_cookie(host_factory, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048",
                    "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    h = host_factory(modules=fixture_module_dir(), tls_cert=cert,
                     tls_key=key, ca_file=cert)
    assert h.url.startswith("https://127.0.0.1:")
    assert h.call(ECHO, "echo")[0] == 200
    session = h.login(token=h.token)
    assert "Secure" in [a.strip() for a in session.set_cookie.split(";")]
    own = "https://127.0.0.1:%d" % h.port
    assert h.call(ECHO, "echo", headers={"Origin": own})[0] == 200
    assert h.call(ECHO, "echo", headers={
        "Origin": "http://127.0.0.1:%d" % h.port})[0] == 403


def test_help_lists_every_flag():
    out = subprocess.run([str(host_binary()), "--help"], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 0
    for flag in ["--listen", "--root", "--modules", "--web", "--token-file",
                 "--log-stderr", "--tls-cert", "--tls-key",
                 "--allow-plain-http", "passwd", "events", "--limit",
                 "--help"]:
        assert flag in out.stdout, flag
