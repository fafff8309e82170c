"""Fixtures: host.

`host` starts the real nivo-webapi with the build's modules on a fresh
temporary state root; `host_factory(**opts)` starts one with other options.
Both stop every host they started when the test ends.

A Host object offers:
  .url, .root (pathlib.Path), .token, .token_file, .proc
  .call(api, method, params=None, version=1, form=False, headers=None,
        token=<the admin token>) -> (http_status, json_or_text)
      a form value given as JsonText("1e0") travels as that text exactly
  .request(method, path, body=None, headers=None) -> (status, headers, body)
      headers of the answer as a dict with lower-case names; body as bytes.
      A dict or list body is sent as JSON.
      Each opens a connection of its own and closes it.
  .client(timeout=90) -> Client: the same .call and .request over one
      keep-alive connection, for a loop of calls (a connection per call
      leaves a socket in TIME_WAIT each time and runs a machine with few
      ephemeral ports out of them).
  .login(token=None, password=None) -> Session (.cookie, .csrf, .status)
  .log_lines() -> the stderr lines so far
  .wait_for_log(text, timeout=10) -> the first line holding text
  .write_conf(device_path, key, value) writes key="value" under the root
  .device_path(path) -> where a device path lives under the root
  .stop(sig=SIGTERM, timeout=30) -> exit code

Only the Python standard library is used.
"""
import http.client
import json
import os
import pathlib
import select
import signal
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest

_DEFAULT = object()
_SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                    "WARNING: ThreadSanitizer",
                    "runtime error:")
_START_TIMEOUT = 30


def build_dir():
    return pathlib.Path(os.environ.get("NIVO_BUILD_DIR", "build/default"))


def source_dir():
    here = pathlib.Path(__file__).resolve().parents[3]
    return pathlib.Path(os.environ.get("NIVO_SOURCE_DIR", str(here)))


def host_binary():
    return build_dir() / "bin" / "nivo-webapi"


def module_dir():
    return build_dir() / "modules"


def fixture_module_dir():
    return build_dir() / "test-modules"


def mail_module_path():
    return module_dir() / "NIVO.Core.Notification.Mail.so"


def _escape_value(value):
    out = []
    for ch in value:
        if ord(ch) < 0x20 or ord(ch) == 0x7F:
            raise ValueError("control character in a settings value")
        if ch in '"\\$`':
            out.append("\\")
        out.append(ch)
    return "".join(out)


class Session:
    """A logged-in page session: cookie header value and CSRF token."""

    def __init__(self, status, cookie, csrf, set_cookie):
        self.status = status
        self.cookie = cookie
        self.csrf = csrf
        self.set_cookie = set_cookie

    def headers(self, with_csrf=True):
        headers = {"Cookie": self.cookie} if self.cookie else {}
        if with_csrf and self.csrf:
            headers["X-CSRF-Token"] = self.csrf
        return headers


class Host:
    def __init__(self, root, modules=None, web=None, token_file=None,
                 extra_args=(), env=None, listen="127.0.0.1:0",
                 tls_cert=None, tls_key=None, ca_file=None, binary=None,
                 run_as=None):
        self.root = pathlib.Path(root)
        self.token_file = pathlib.Path(token_file) if token_file else (
            self.root / "webapi-admin.token")
        self.token = None
        self.url = None
        self._lines = []
        self._stdout = []
        self._lock = threading.Lock()
        self._pumps = []  # readers of the host's stderr still open
        self._ssl_context = None
        args = [str(binary or host_binary()), "--listen", listen,
                "--log-stderr", "--root", str(self.root),
                "--token-file", str(self.token_file),
                "--modules", str(modules or module_dir())]
        if web:
            args += ["--web", str(web)]
        if tls_cert:
            args += ["--tls-cert", str(tls_cert), "--tls-key", str(tls_key)]
            self._ssl_context = ssl.create_default_context(
                cafile=str(ca_file) if ca_file else None)
            if not ca_file:
                self._ssl_context.check_hostname = False
                self._ssl_context.verify_mode = ssl.CERT_NONE
        args += list(extra_args)
        if run_as is not None:
            # (uid, gid): the host runs as that user, as the service does.
            args = ["setpriv", "--reuid", str(run_as[0]), "--regid",
                    str(run_as[1]), "--clear-groups"] + args
        child_env = dict(os.environ)
        child_env.pop("NIVO_ROOT", None)
        child_env.pop("NIVO_KEY_FILE", None)
        child_env.update(env or {})
        self.args = args
        self.proc = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=child_env)
        self._stderr_thread = threading.Thread(
            target=self._drain, args=(self.proc.stderr, self._lines),
            daemon=True)
        self._stderr_thread.start()
        self._read_banner()

    def _drain(self, stream, sink):
        # The pipe is read without blocking, by this thread and by
        # log_lines() alike, so that a line the host wrote before it
        # answered is in log_lines() once the answer has arrived.
        fd = stream.fileno()
        os.set_blocking(fd, False)
        partial = [b""]

        def pump():
            while True:
                try:
                    data = os.read(fd, 65536)
                except BlockingIOError:
                    return True
                if not data:
                    if partial[0]:
                        sink.append(partial[0].decode("utf-8", "replace"))
                        partial[0] = b""
                    return False
                *lines, partial[0] = (partial[0] + data).split(b"\n")
                sink.extend(l.decode("utf-8", "replace") for l in lines)

        with self._lock:
            self._pumps.append(pump)
        while True:
            select.select([fd], [], [])
            with self._lock:
                if not pump():
                    self._pumps.remove(pump)
                    break
        stream.close()

    def _read_banner(self):
        """Reads stdout until the listening line; the rest is drained."""
        deadline = time.monotonic() + _START_TIMEOUT
        lines = []

        def reader():
            for raw in iter(self.proc.stdout.readline, b""):
                line = raw.decode("utf-8", "replace").rstrip("\n")
                with self._lock:
                    self._stdout.append(line)
                    lines.append(line)

        threading.Thread(target=reader, daemon=True).start()
        while time.monotonic() < deadline:
            with self._lock:
                found = [l for l in lines if "listening on " in l]
            if found:
                break
            if self.proc.poll() is not None:
                time.sleep(0.2)
                raise RuntimeError(
                    "nivo-webapi exited with %s before listening:\n%s" %
                    (self.proc.returncode, "\n".join(self.log_lines())))
            time.sleep(0.02)
        else:
            self.proc.kill()
            raise RuntimeError("nivo-webapi did not start:\n" +
                               "\n".join(self.log_lines()))
        self.url = found[0].split("listening on ", 1)[1].strip()
        parsed = urllib.parse.urlsplit(self.url)
        self.scheme = parsed.scheme
        self.hostname = parsed.hostname
        self.port = parsed.port
        if self.token_file.exists():
            self.token = self.token_file.read_text().strip()

    # -- paths and files under the root --

    def device_path(self, path):
        """Where the system library keeps a device path under the root."""
        if not path.startswith("/"):
            raise ValueError("device paths are absolute")
        if path.startswith("/tmp/"):
            return self.root / "run" / "nivo" / path[len("/tmp/"):]
        return self.root / path.lstrip("/")

    def write_conf(self, device_path, key, value):
        """Sets key="value" in a settings file under the root."""
        target = self.device_path(device_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        lines = []
        if target.exists():
            lines = [l for l in target.read_text().splitlines()
                     if not l.startswith(key + "=")]
        lines.append('%s="%s"' % (key, _escape_value(str(value))))
        target.write_text("\n".join(lines) + "\n")
        return target

    # -- logs --

    def log_lines(self):
        with self._lock:
            for pump in list(self._pumps):
                pump()
            return list(self._lines)

    def stdout_lines(self):
        with self._lock:
            return list(self._stdout)

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.log_lines():
                if text in line:
                    return line
            time.sleep(0.02)
        raise AssertionError("no log line with %r in:\n%s" %
                             (text, "\n".join(self.log_lines())))

    # -- HTTP --

    def connection(self, timeout=30):
        if self.scheme == "https":
            return http.client.HTTPSConnection(
                self.hostname, self.port, timeout=timeout,
                context=self._ssl_context)
        return http.client.HTTPConnection(self.hostname, self.port,
                                          timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=90):
        body, headers = _request_body(body, headers)
        conn = self.connection(timeout)
        try:
            return _exchange(conn, method, path, body, headers)
        finally:
            conn.close()

    def call(self, api, method, params=None, version=1, form=False,
             headers=None, token=_DEFAULT, timeout=90):
        """One POST /webapi/entry; the answer's JSON (or text if not JSON)."""
        body, headers = self._entry(api, method, params, version, form,
                                    headers, token)
        status, _, data = self.request("POST", "/webapi/entry", body,
                                       headers, timeout)
        return status, _decode(data)

    def client(self, timeout=90):
        """A Client: calls over one keep-alive connection."""
        return Client(self, timeout)

    def _entry(self, api, method, params, version, form, headers, token):
        """The body and headers of a POST /webapi/entry."""
        headers = dict(headers or {})
        if token is _DEFAULT:
            token = self.token
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        params = params or {}
        if form:
            fields = [("api", api), ("version", str(version)),
                      ("method", method)]
            fields += [(k, v if isinstance(v, JsonText) else json.dumps(v))
                       for k, v in params.items()]
            body = urllib.parse.urlencode(fields)
            headers.setdefault("Content-Type",
                               "application/x-www-form-urlencoded")
        else:
            body = json.dumps({"api": api, "version": version,
                               "method": method, "params": params})
            headers.setdefault("Content-Type", "application/json")
        return body, headers

    def login(self, token=None, password=None, headers=None):
        body = {}
        if token is not None:
            body["token"] = token
        if password is not None:
            body["password"] = password
        status, answer_headers, data = self.request(
            "POST", "/webapi/login", body, headers)
        set_cookie = answer_headers.get("set-cookie", "")
        cookie = set_cookie.split(";", 1)[0] if set_cookie else None
        decoded = _decode(data)
        csrf = None
        if isinstance(decoded, dict) and decoded.get("success"):
            csrf = decoded["data"]["csrf_token"]
        return Session(status, cookie, csrf, set_cookie)

    # -- life --

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._stderr_thread.join(5)
        return self.proc.returncode


class Client:
    """Calls to one host over one keep-alive connection (HTTP/1.1), opened
    on first use and again only when the host closed it. One thread at a
    time. Use it as a context manager, or call close().

    .call and .request take the arguments of Host.call and Host.request
    (without timeout: the client's holds). A request on a reused
    connection that the host closed before answering (its idle timeout)
    is sent once more on a new one; any other failure is raised.
    .connections counts the connections opened.
    """

    def __init__(self, host, timeout=90):
        self._host = host
        self._timeout = timeout
        self._conn = None
        self.connections = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def request(self, method, path, body=None, headers=None):
        body, headers = _request_body(body, headers)
        reused = self._conn is not None and self._conn.sock is not None
        try:
            return _exchange(self._open(), method, path, body, headers)
        except (http.client.RemoteDisconnected, BrokenPipeError,
                ConnectionResetError):
            self.close()
            if not reused:
                raise
        except BaseException:
            self.close()
            raise
        try:
            return _exchange(self._open(), method, path, body, headers)
        except BaseException:
            self.close()
            raise

    def call(self, api, method, params=None, version=1, form=False,
             headers=None, token=_DEFAULT):
        body, headers = self._host._entry(api, method, params, version, form,
                                          headers, token)
        status, _, data = self.request("POST", "/webapi/entry", body, headers)
        return status, _decode(data)

    def _open(self):
        if self._conn is None:
            self._conn = self._host.connection(self._timeout)
        if self._conn.sock is None:
            # http.client connects here, or after an answer that closed
            # the connection ("Connection: close").
            self._conn.connect()
            self.connections += 1
        return self._conn


def _request_body(body, headers):
    headers = dict(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        body = body.encode()
    return body, headers


def _exchange(conn, method, path, body, headers):
    """One request and its whole answer on `conn`."""
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    data = answer.read()
    answer_headers = {k.lower(): v for k, v in answer.getheaders()}
    return answer.status, answer_headers, data


class JsonText(str):
    """A form value sent as this JSON text, not as json.dumps makes it."""


def _decode(data):
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return data.decode("utf-8", "replace")


def start_host(root, **opts):
    return Host(root, **opts)


@pytest.fixture
def host_factory(tmp_path):
    """Starts hosts with options; each gets its own root unless given one."""
    started = []
    count = [0]

    def factory(**opts):
        if "root" in opts:
            root = pathlib.Path(opts.pop("root"))
        else:
            count[0] += 1
            root = tmp_path / ("root%d" % count[0])
        root.mkdir(parents=True, exist_ok=True)
        started.append(Host(root, **opts))
        return started[-1]

    yield factory
    reports = []
    for h in started:
        h.stop()
        reports += [l for l in h.log_lines() if any(
            mark in l for mark in _SANITIZER_MARKS)]
    assert not reports, "sanitizer reports:\n" + "\n".join(reports)


@pytest.fixture
def host(host_factory):
    """The host with the build's modules on a fresh temporary root."""
    if not mail_module_path().exists():
        pytest.skip("the mail module is not built: %s" % mail_module_path())
    return host_factory()
