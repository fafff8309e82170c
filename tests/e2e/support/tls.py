"""Fixtures: tls, a private test CA and a server certificate for loopback.

`tls` (session-scoped) is a TestPki made once per test session with the
openssl CLI in a temporary folder:
  ca_file    the CA certificate (PEM): hand it to a client as its trust store
  cert_file  the server certificate (PEM), signed by the CA, valid for
             127.0.0.1, ::1 and localhost
  key_file   the server's private key (PEM, unencrypted)
  ca_key_file  the CA's private key (what issue() signs with)
  server_context()  an ssl.SSLContext for a server presenting that cert
  client_context()  an ssl.SSLContext that trusts only the CA
  issue(ip)  a TestPki of the same CA whose server certificate is for the
             given loopback IP address (for servers bound to 127.x.y.z)

`untrusted_tls` is a second, unrelated PKI of the same shape: a server that
presents its certificate must be refused by a client that trusts `tls`.
"""
import dataclasses
import os
import pathlib
import ssl
import subprocess

import pytest

_SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {names}
"""
_LOOPBACK_NAMES = "IP:127.0.0.1, IP:::1, DNS:localhost"


@dataclasses.dataclass(frozen=True)
class TestPki:
    __test__ = False  # not a test class, whatever pytest's naming rule says

    ca_file: str
    cert_file: str
    key_file: str
    ca_key_file: str

    def server_context(self) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert_file, self.key_file)
        return context

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=self.ca_file)

    def issue(self, ip: str) -> "TestPki":
        folder = pathlib.Path(self.ca_file).parent / f"server-{ip}"
        if not (folder / "server.pem").exists():
            folder.mkdir(exist_ok=True)
            _server_certificate(folder, pathlib.Path(self.ca_file),
                                pathlib.Path(self.ca_key_file),
                                f"IP:{ip}", "nivo test server")
        return TestPki(ca_file=self.ca_file,
                       cert_file=str(folder / "server.pem"),
                       key_file=str(folder / "server.key"),
                       ca_key_file=self.ca_key_file)


def _openssl(*args: str, cwd: pathlib.Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_test_pki(folder: pathlib.Path, name: str = "nivo test") -> TestPki:
    """Creates a CA and a loopback server certificate in `folder`."""
    folder.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
             "-subj", f"/CN={name} CA", "-keyout", "ca.key", "-out", "ca.pem",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _server_certificate(folder, folder / "ca.pem", folder / "ca.key",
                        _LOOPBACK_NAMES, f"{name} server")
    return TestPki(ca_file=str(folder / "ca.pem"),
                   cert_file=str(folder / "server.pem"),
                   key_file=str(folder / "server.key"),
                   ca_key_file=str(folder / "ca.key"))


def _server_certificate(folder: pathlib.Path, ca_file: pathlib.Path,
                        ca_key: pathlib.Path, names: str, subject: str):
    _openssl("req", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", f"/CN={subject}", "-keyout", "server.key",
             "-out", "server.csr", cwd=folder)
    (folder / "server.ext").write_text(_SERVER_EXTENSIONS.format(names=names))
    _openssl("x509", "-req", "-in", "server.csr", "-CA", str(ca_file),
             "-CAkey", str(ca_key), "-set_serial",
             str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
             "-extfile", "server.ext", "-out", "server.pem", cwd=folder)


@pytest.fixture(scope="session")
def tls(tmp_path_factory) -> TestPki:
    return make_test_pki(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="session")
def untrusted_tls(tmp_path_factory) -> TestPki:
    return make_test_pki(tmp_path_factory.mktemp("tls-untrusted"),
                         name="stranger")
