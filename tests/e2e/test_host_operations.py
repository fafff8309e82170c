"""The host as an operator runs it: SIGHUP reopens the log and reloads a
renewed certificate without a refused client, a reload that cannot be used
keeps what serves, and each way of failing to start says which it is."""
import shutil
import signal
import socket
import ssl
import subprocess
import time

import pytest

from support.host import fixture_module_dir, host_binary

ECHO = "Test.Echo"


def der(pem_file):
    return ssl.PEM_cert_to_DER_cert(open(pem_file).read())


def peer_certificate(host, context):
    with socket.create_connection(("127.0.0.1", host.port), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            return tls.getpeercert(binary_form=True)


def hangup(host, text):
    host.proc.send_signal(signal.SIGHUP)
    return host.wait_for_log(text, timeout=30)


def test_sighup_reopens_the_log_and_serves_on(host_factory):
    host = host_factory(modules=fixture_module_dir())
    with host.client() as kept:
        assert kept.call(ECHO, "echo")[0] == 200
        for _ in range(3):
            hangup(host, "SIGHUP: log reopened")
        # A connection open across the reload is still served.
        assert kept.call(ECHO, "echo")[0] == 200
    assert host.call(ECHO, "echo")[0] == 200
    assert host.proc.poll() is None
    host.stop()
    assert host.proc.returncode == 0


def test_sighup_reloads_a_renewed_certificate(host_factory, tls, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    shutil.copy(tls.cert_file, cert)
    shutil.copy(tls.key_file, key)
    host = host_factory(modules=fixture_module_dir(), tls_cert=cert,
                        tls_key=key, ca_file=tls.ca_file)
    context = tls.client_context()
    assert peer_certificate(host, context) == der(tls.cert_file)
    with host.client() as kept:
        assert kept.call(ECHO, "echo")[0] == 200

        renewed = tls.issue("127.0.0.1")
        shutil.copy(renewed.cert_file, cert)
        shutil.copy(renewed.key_file, key)
        hangup(host, "TLS certificate %s reloaded" % cert)
        assert peer_certificate(host, context) == der(renewed.cert_file)
        assert kept.call(ECHO, "echo")[0] == 200

        # What cannot be used is logged, and the pair in use keeps serving.
        for cert_text, key_text, said in [
                ("not a certificate\n", open(renewed.key_file).read(),
                 "holds no PEM certificate"),
                (open(tls.cert_file).read(), open(renewed.key_file).read(),
                 "not a usable matching PEM pair"),
        ]:
            cert.write_text(cert_text)
            key.write_text(key_text)
            line = hangup(host, said)
            assert "keeping the TLS certificate in use" in line
            assert peer_certificate(host, context) == der(renewed.cert_file)
    # The replaced daemon ends once its last connection has closed (the
    # host looks every 2 s); the socket it shared serves on.
    time.sleep(3)
    assert peer_certificate(host, context) == der(renewed.cert_file)
    assert host.call(ECHO, "echo")[0] == 200


@pytest.fixture
def taken_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def start(tmp_path, *args):
    root = tmp_path / "root"
    root.mkdir(exist_ok=True)
    return subprocess.run(
        [str(host_binary()), "--root", str(root), *args],
        capture_output=True, text=True, timeout=60)


def test_each_start_failure_names_its_cause(tmp_path, taken_port, tls):
    empty = tmp_path / "no-modules"
    empty.mkdir()
    no_pem = tmp_path / "no.pem"
    no_pem.write_text("hello\n")
    other = tls.issue("127.0.0.2")
    modules = ["--modules", str(fixture_module_dir())]
    cases = [
        (["--listen", "127.0.0.1:%d" % taken_port] + modules,
         "the port is in use by another program"),
        (["--listen", "192.0.2.1:0", "--allow-plain-http"] + modules,
         "the address is not one of this machine's"),
        (["--listen", "127.0.0.1:0", "--tls-cert", str(no_pem),
          "--tls-key", tls.key_file] + modules,
         "holds no PEM certificate"),
        (["--listen", "127.0.0.1:0", "--tls-cert", tls.cert_file,
          "--tls-key", str(no_pem)] + modules,
         "holds no PEM private key"),
        (["--listen", "127.0.0.1:0", "--tls-cert", tls.cert_file,
          "--tls-key", other.key_file] + modules,
         "not a usable matching PEM pair"),
        (["--listen", "127.0.0.1:0", "--modules", str(empty)],
         "no module loaded from %s" % empty),
    ]
    for args, said in cases:
        done = start(tmp_path, *args)
        assert done.returncode == 1, (args, done.stderr)
        assert said in done.stderr, (args, done.stderr)
        assert "listening on" not in done.stdout
