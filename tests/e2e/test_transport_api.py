"""The Transport API of the delivery module through the real host: the
sender's and the queue's settings, the CA certificate of a private server,
and the revision that tells a stale page from a current one."""
import errno
import subprocess
import threading

import pytest

from support.host import JsonText
from support.state import codes_and_texts, events, last_event_id, read_conf

TRANSPORT = "NIVO.Core.Notification.Mail.Transport"
CONF = "NIVO.Core.Notification.Mail.Conf"
MAIL = "NIVO.Core.Notification.Mail"
SETTINGS = "/usr/nivo/etc/nivosmtp.conf"
CA_COPY = "/usr/nivo/etc/nivosmtp_ca.pem"

DEFAULTS = {
    "smtp_tls_mode": "",
    "smtp_allow_plain_login": False,
    "smtp_helo_name": "",
    "smtp_connect_timeout": 15,
    "smtp_timeout": 60,
    "smtp_data_timeout": 600,
    "notify_retry_first": 60,
    "notify_retry_max": 3600,
    "notify_give_up": 172800,
    "notify_limit": 20,
    "notify_limit_window": 3600,
    "notify_keep": 2592000,
}


def get(host):
    status, answer = host.call(TRANSPORT, "get")
    assert status == 200 and answer["success"], answer
    return answer["data"]


def test_a_fresh_device_reads_the_defaults(host):
    data = get(host)
    assert {k: data[k] for k in DEFAULTS} == DEFAULTS
    assert data["ca_cert"] is None
    assert len(data["revision"]) == 16


def test_changes_are_stored_and_each_writes_one_event(host):
    before = last_event_id(host)
    change = {
        "smtp_tls_mode": "implicit",
        "smtp_allow_plain_login": True,
        "smtp_helo_name": "nas.example.net",
        "smtp_connect_timeout": 5,
        "smtp_data_timeout": 900,
        "notify_limit": 50,
        "notify_keep": 60,
    }
    status, answer = host.call(TRANSPORT, "set", change)
    assert answer["success"], answer
    assert {k: answer["data"][k] for k in change} == change
    stored = read_conf(host, SETTINGS)
    assert stored["smtp_tls_mode"] == "implicit"
    assert stored["smtp_allow_plain_login"] == "yes"
    assert stored["smtp_connect_timeout"] == "5"
    assert stored["smtp_data_timeout"] == "900"
    assert stored["notify_keep"] == "60"
    assert codes_and_texts(events(host, before)) == [
        (0x11802001, "implicit"), (0x11802002, "yes"),
        (0x11802003, "nas.example.net"), (0x11802004, "5"),
        (0x1180200E, "900"), (0x1180200B, "50"), (0x1180200D, "60")]

    # The same values again change nothing and record nothing.
    mark = last_event_id(host)
    assert host.call(TRANSPORT, "set", change)[1]["success"]
    assert events(host, mark) == []
    # Clearing the EHLO name goes back to the automatic one.
    assert host.call(TRANSPORT, "set", {"smtp_helo_name": ""})[1]["success"]
    assert codes_and_texts(events(host, mark)) == [(0x11802003, "")]
    assert get(host)["smtp_helo_name"] == ""


@pytest.mark.parametrize("name", ["nas.example.net", "NAS-01.corp.example",
                                  "[192.0.2.1]", "[IPv6:2001:db8::1]"])
def test_ehlo_names_a_relay_accepts_are_stored(host, name):
    answer = host.call(TRANSPORT, "set", {"smtp_helo_name": name})[1]
    assert answer["success"], answer
    assert read_conf(host, SETTINGS)["smtp_helo_name"] == name


REFUSED = [
    ("tls mode unknown", "smtp_tls_mode", "tls"),
    ("tls mode not a string", "smtp_tls_mode", 1),
    ("plain login as text", "smtp_allow_plain_login", "yes"),
    ("EHLO name of one label", "smtp_helo_name", "nas"),
    ("EHLO name with a space", "smtp_helo_name", "my nas.example.net"),
    ("EHLO name with a line feed", "smtp_helo_name", "a.example\nRCPT"),
    ("EHLO literal out of range", "smtp_helo_name", "[300.1.2.3]"),
    ("connect time zero", "smtp_connect_timeout", 0),
    ("connect time too long", "smtp_connect_timeout", 301),
    ("time as text", "smtp_timeout", "60"),
    ("time with a fraction", "smtp_timeout", 1.5),
    ("time written as a decimal", "smtp_timeout", 30.0),
    ("data wait written as a decimal", "smtp_data_timeout", 600.0),
    ("data wait under ten seconds", "smtp_data_timeout", 9),
    ("data wait over an hour", "smtp_data_timeout", 3601),
    ("limit zero", "notify_limit", 0),
    ("history kept under a minute", "notify_keep", 59),
    ("history kept over five years", "notify_keep", 157680001),
    ("retry cap below the first retry", "notify_retry_max", 30),
    ("CA as a number", "ca_cert", 5),
    ("CA that is no PEM", "ca_cert", "hello"),
    ("revision as a number", "revision", 7),
]


@pytest.mark.parametrize("name,param,value", REFUSED,
                         ids=[case[0] for case in REFUSED])
def test_a_refused_value_writes_nothing(host, name, param, value):
    before = last_event_id(host)
    # A good value beside the bad one is not stored either.
    status, answer = host.call(TRANSPORT, "set",
                               {"notify_limit_window": 600, param: value})
    assert status == 200
    assert answer["success"] is False, name
    assert answer["error"]["code"] == 4600
    assert answer["error"]["data"]["param"] == param
    assert answer["error"]["data"]["reason"]
    assert get(host)["notify_limit_window"] == 3600
    assert events(host, before) == []
    # Lines arrive through a pipe after the answer.
    host.wait_for_log(f"Bad parameter. {param}")
    if isinstance(value, str) and len(value) > 5:
        assert not any(value in line for line in host.log_lines())


@pytest.mark.parametrize("text", ["1e1", "30.0", "3e1", "-0.0"])
def test_a_form_integer_written_as_a_decimal_is_refused(host, text):
    status, answer = host.call(TRANSPORT, "set",
                               {"smtp_timeout": JsonText(text)}, form=True)
    assert answer["success"] is False, answer
    assert answer["error"]["code"] == 4600
    assert answer["error"]["data"] == {"param": "smtp_timeout",
                                       "reason": "not an integer"}
    assert get(host)["smtp_timeout"] == 60


def test_the_data_wait_reads_back_and_a_bad_hand_edit_as_the_default(host):
    assert host.call(TRANSPORT, "set",
                     {"smtp_data_timeout": 10})[1]["data"][
                         "smtp_data_timeout"] == 10
    host.write_conf(SETTINGS, "smtp_data_timeout", "5")
    assert get(host)["smtp_data_timeout"] == 600


def test_what_is_not_a_ca_certificate_is_refused_by_name(host, tls, tmp_path):
    key = open(tls.key_file).read()
    csr = subprocess.run(
        ["openssl", "req", "-new", "-key", tls.key_file, "-subj", "/CN=x"],
        check=True, capture_output=True, text=True).stdout
    lines = open(tls.ca_file).read().splitlines()
    lines[2] = lines[2][:10] + lines[2][10:20][::-1] + lines[2][20:]
    damaged = "\n".join(lines) + "\n"
    ca = open(tls.ca_file).read()
    unreadable = ("-----BEGIN CERTIFICATE-----\n!!!!\n"
                  "-----END CERTIFICATE-----\n")
    for pem, reason in [(key, "private key"), (csr, "not a certificate"),
                        (damaged, "damaged"), ("text", "no certificate"),
                        # A good certificate first, and behind it what the
                        # PEM reader stops at: the rest is checked all the
                        # same, since the text is stored whole.
                        (ca + unreadable, "certificate 2 is damaged"),
                        (ca + unreadable + key, "private key"),
                        (ca + "\0" + key, "private key")]:
        answer = host.call(TRANSPORT, "set", {"ca_cert": pem})[1]
        assert answer["error"]["code"] == 4600
        assert reason in answer["error"]["data"]["reason"], answer
    # The private key was never written anywhere under the root.
    body = key.split("\n")[1]
    for path in host.root.rglob("*"):
        if path.is_file():
            assert body.encode() not in path.read_bytes(), path


def _expired_certificate(folder):
    """A self-signed certificate that was valid only in January 2020."""
    (folder / "index.txt").write_text("")
    (folder / "serial").write_text("01\n")
    (folder / "ca.cnf").write_text(
        "[ca]\ndefault_ca = old\n[old]\ndatabase = index.txt\n"
        "serial = serial\nnew_certs_dir = .\ndefault_md = sha256\n"
        "policy = any\n[any]\ncommonName = supplied\n")
    run = lambda *args: subprocess.run(["openssl", *args], cwd=folder,
                                       check=True, capture_output=True)
    run("req", "-new", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=expired CA",
        "-keyout", "key.pem", "-out", "req.pem")
    run("ca", "-batch", "-notext", "-config", "ca.cnf", "-selfsign",
        "-keyfile", "key.pem", "-in", "req.pem", "-startdate",
        "200101000000Z", "-enddate", "200201000000Z", "-out", "cert.pem")
    return (folder / "cert.pem").read_text()


def test_an_expired_certificate_is_refused_with_its_date(host, tmp_path):
    answer = host.call(TRANSPORT, "set",
                       {"ca_cert": _expired_certificate(tmp_path)})[1]
    assert answer["error"]["code"] == 4600
    assert answer["error"]["data"]["reason"] == (
        'the certificate "CN=expired CA" expired on 2020-02-01 00:00 UTC')
    assert "smtp_ca_file" not in read_conf(host, SETTINGS)


def test_an_uploaded_ca_lets_the_test_mail_trust_a_private_server(
        host, tls, smtpd_factory):
    server = smtpd_factory(mode="starttls")
    request = {"smtp_info": {"server": "127.0.0.1", "port": server.port,
                             "ssl": True},
               "mail": ["ops@example.com"]}
    refused = host.call(MAIL, "send_test", request)[1]
    assert refused["success"] is False
    assert "TLS" in refused["error"]["data"]["err_msg"] or \
        "certificate" in refused["error"]["data"]["err_msg"]

    before = last_event_id(host)
    answer = host.call(TRANSPORT, "set",
                       {"ca_cert": open(tls.ca_file).read()})[1]
    assert answer["success"], answer
    ca = answer["data"]["ca_cert"]
    assert ca["subject"] == "CN=nivo test CA"
    assert ca["count"] == 1 and ca["expires"].endswith("UTC")
    copy = host.device_path(CA_COPY)
    assert copy.read_text() == open(tls.ca_file).read()
    assert read_conf(host, SETTINGS)["smtp_ca_file"] == str(copy)
    [row] = events(host, before)
    assert (row.code, row.text1, row.text2) == (0x11802006, "CN=nivo test CA",
                                                ca["expires"])

    sent = host.call(MAIL, "send_test", request)[1]
    assert sent["success"], sent
    assert server.messages and server.messages[0].tls

    # Removing it forgets the copy and goes back to the system's CAs.
    mark = last_event_id(host)
    answer = host.call(TRANSPORT, "set", {"ca_cert": ""})[1]
    assert answer["success"] and answer["data"]["ca_cert"] is None
    assert not copy.exists()
    assert codes_and_texts(events(host, mark)) == [(0x11802007, "")]


def test_a_save_based_on_an_old_revision_is_refused(host):
    first = get(host)["revision"]
    # Any stored mail setting moves the revision: here, another
    # administrator's Conf / set.
    assert host.call(CONF, "set", {
        "enable_mail": True,
        "smtp_info": {"server": "smtp.example.net", "port": 587, "ssl": True},
        "mail": ["ops@example.com", ""], "send_welcome_mail": False,
    })[1]["success"]
    second = get(host)["revision"]
    assert second != first
    assert get(host)["revision"] == second  # reading moves nothing

    before = last_event_id(host)
    answer = host.call(TRANSPORT, "set",
                       {"revision": first, "notify_limit": 5})[1]
    assert answer["error"]["code"] == 4602
    assert answer["error"]["data"]["revision"] == second
    assert get(host)["notify_limit"] == 20
    assert events(host, before) == []

    answer = host.call(TRANSPORT, "set",
                       {"revision": second, "notify_limit": 5})[1]
    assert answer["success"], answer
    assert answer["data"]["revision"] not in (first, second)


def test_saves_given_one_revision_at_once_let_exactly_one_through(host):
    revision = get(host)["revision"]
    before = last_event_id(host)
    limits = list(range(101, 109))
    answers = {}
    start = threading.Barrier(len(limits))

    def save(limit):
        start.wait(timeout=30)
        answers[limit] = host.call(TRANSPORT, "set", {
            "revision": revision, "notify_limit": limit})

    threads = [threading.Thread(target=save, args=(n,)) for n in limits]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert all(status == 200 for status, _ in answers.values()), answers
    won = [n for n, (_, a) in answers.items() if a["success"]]
    assert len(won) == 1, answers
    stored = get(host)
    assert stored["notify_limit"] == won[0]
    for limit, (_, answer) in answers.items():
        if limit != won[0]:
            assert answer["error"] == {"code": 4602, "data": {
                "revision": stored["revision"]}}
    assert codes_and_texts(events(host, before)) == [
        (0x1180200B, str(won[0]))]


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs to put a state root on; skips where none can be
    mounted (mounting needs root)."""
    where = tmp_path / "small"
    where.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs",
         str(where)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small tmpfs for a full disk (needs "
                    "root): " + mounted.stderr.strip())
    yield where
    subprocess.run(["umount", "-l", str(where)], check=True)


def fill(folder):
    """Writes a file in `folder` until the disk is full; its path."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as out:
        for _ in range(10000):  # far more than 2 MiB in 4 KiB blocks
            try:
                out.write(b"\0" * 4096)
            except OSError as error:
                assert error.errno == errno.ENOSPC
                return filler
    raise AssertionError("the disk never filled")


def test_a_save_on_a_full_disk_is_answered_4601_and_stores_nothing(
        small_disk, host_factory):
    host = host_factory(root=small_disk / "root")
    assert host.call(TRANSPORT, "set", {"notify_limit": 7})[1]["success"]
    before = last_event_id(host)
    filler = fill(small_disk)

    status, answer = host.call(TRANSPORT, "set", {"notify_limit": 8})
    assert status == 200, answer
    assert answer["success"] is False
    assert answer["error"]["code"] == 4601
    assert "disk is full" in answer["error"]["data"]["reason"]
    assert read_conf(host, SETTINGS)["notify_limit"] == "7"
    assert events(host, before) == []

    filler.unlink()
    answer = host.call(TRANSPORT, "set", {"notify_limit": 8})[1]
    assert answer["success"], answer
    assert read_conf(host, SETTINGS)["notify_limit"] == "8"
