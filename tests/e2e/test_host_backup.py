"""nivo-webapi backup and restore, run as an administrator would: the
archive is private, holds the settings with their secrets still encrypted
and both databases, and with --with-key is sealed with a passphrase; a
restore checks everything before it writes anything."""
import io
import os
import stat
import subprocess
import tarfile

import pytest

from support import host as host_support
from support import state
from support.service_root import SERVICE

CONF = "NIVO.Core.Notification.Mail.Conf"
QUEUE = "NIVO.Core.Notification.Mail.Queue"
PASSWORD = "pw-Backup-7d1f03c2"
PASSPHRASE = "correct horse battery"
SETTINGS = {
    "enable_mail": True,
    "smtp_info": {"server": "smtp.backup.example", "port": 587, "ssl": True},
    "mail": ["ops@example.com"],
    "send_welcome_mail": False,
    "subject_prefix": "[nas]",
    "sender_name": "NAS",
    "sender_mail": "nas@example.com",
    "smtp_auth": {"enable": True, "user": "mailer@example.com",
                  "pass": PASSWORD},
}


def run(*args, stdin=""):
    env = dict(os.environ)
    env.pop("NIVO_ROOT", None)
    env.pop("NIVO_KEY_FILE", None)
    return subprocess.run(list(args), input=stdin, env=env,
                          capture_output=True, text=True, timeout=120)


def webapi(*args, stdin=""):
    return run(str(host_support.host_binary()), *args, stdin=stdin)


def notify(root, subject):
    done = run(str(host_support.build_dir() / "bin" / "nivo-notify"),
               "--root", str(root), "--subject", subject, "--body", "b")
    assert done.returncode == 0, done.stderr
    return int(done.stdout.strip())


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture
def device(host_factory):
    """A device with stored settings, one queued mail and event records."""
    host = host_factory()
    assert host.call(CONF, "set", SETTINGS)[1]["success"]
    queued = notify(host.root, "Disk 2 failed")
    return host, queued


def passphrase_file(tmp_path, text=PASSPHRASE):
    path = tmp_path / "passphrase"
    path.write_text(text + "\n")
    return str(path)


def restored_host(host_factory, root, device_host):
    # The administrator's login comes back with the settings: the device's
    # token still works.
    host = host_factory(root=root, token_file=device_host.token_file)
    answer = host.call(CONF, "get")[1]
    assert answer["success"], answer
    return host, answer["data"]


def test_a_backup_is_private_and_keeps_secrets_encrypted(device, tmp_path):
    host, _ = device
    archive = tmp_path / "nas.backup"
    done = webapi("backup", str(archive), "--root", str(host.root))
    assert done.returncode == 0, done.stderr
    assert "the key is not in it" in done.stderr
    assert stat.S_IMODE(archive.stat().st_mode) == 0o600
    data = archive.read_bytes()
    assert PASSWORD.encode() not in data
    # An administrator can list it with tar.
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        names = tar.getnames()
    assert names[0] == "nivo-backup.json"
    assert {"etc/nivoinfo.conf", "var/lib/nivo/mailqueue.db",
            "var/lib/nivo/eventlog.db"} <= set(names)
    assert not any("secret.key" in n for n in names)
    # An existing file is never replaced.
    again = webapi("backup", str(archive), "--root", str(host.root))
    assert again.returncode == 1 and "exists" in again.stderr
    assert archive.read_bytes() == data


def test_restore_brings_back_settings_queue_and_events(
        device, tmp_path, host_factory):
    host, queued = device
    archive = tmp_path / "nas.backup"
    assert webapi("backup", str(archive), "--root",
                  str(host.root)).returncode == 0
    expected = host.call(CONF, "get")[1]["data"]
    events = [(e.code, e.text1) for e in state.events(host)]
    key = webapi("key", "export", "--root", str(host.root)).stdout

    fresh = tmp_path / "fresh"
    fresh.mkdir()
    done = webapi("restore", str(archive), "--root", str(fresh))
    assert done.returncode == 0, done.stderr
    # The key is not in this backup: the restore says the secrets wait for it.
    assert "but:" in done.stderr
    assert webapi("key", "import", "--root", str(fresh),
                  stdin=key).returncode == 0
    new_host, answer = restored_host(host_factory, fresh, host)
    assert answer == expected
    assert state.mail_record(new_host)["pass"] == PASSWORD
    items = new_host.call(QUEUE, "list")[1]["data"]["items"]
    assert [i["id"] for i in items] == [queued]
    assert [(e.code, e.text1) for e in state.events(new_host)][:len(events)] \
        == events


def test_a_backup_with_the_key_is_sealed_and_restores_a_bare_device(
        device, tmp_path, host_factory):
    host, _ = device
    archive = tmp_path / "sealed.backup"
    done = webapi("backup", str(archive), "--root", str(host.root),
                  "--with-key", "--passphrase-file", passphrase_file(tmp_path))
    assert done.returncode == 0, done.stderr
    data = archive.read_bytes()
    assert b"smtp.backup.example" not in data
    assert not tarfile.is_tarfile(str(archive))

    bare = tmp_path / "bare"
    bare.mkdir()
    wrong = webapi("restore", str(archive), "--root", str(bare),
                   "--passphrase-file", passphrase_file(tmp_path, "not it!!"))
    assert wrong.returncode == 1 and "passphrase is wrong" in wrong.stderr
    assert files_under(bare) == []
    cut = tmp_path / "cut.backup"
    cut.write_bytes(data[:-20])
    short = webapi("restore", str(cut), "--root", str(bare),
                   "--passphrase-file", passphrase_file(tmp_path))
    assert short.returncode == 1 and files_under(bare) == []

    done = webapi("restore", str(archive), "--root", str(bare),
                  "--passphrase-file", passphrase_file(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "and the key" in done.stderr and "but:" not in done.stderr
    new_host, answer = restored_host(host_factory, bare, host)
    assert answer["smtp_info"]["server"] == "smtp.backup.example"
    assert state.mail_record(new_host)["pass"] == PASSWORD


def test_a_short_passphrase_is_refused(device, tmp_path):
    host, _ = device
    archive = tmp_path / "weak.backup"
    done = webapi("backup", str(archive), "--root", str(host.root),
                  "--with-key", "--passphrase-file",
                  passphrase_file(tmp_path, "short"))
    assert done.returncode == 1 and "at least 8" in done.stderr
    assert not archive.exists()


def crafted(entries):
    """A tar stream of (name, bytes, type) as tar(1) would write it."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data, kind in entries:
            info = tarfile.TarInfo(name)
            info.type = kind
            if kind == tarfile.SYMTYPE:
                info.linkname = "/etc/passwd"
            else:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE
                      else None)
    return out.getvalue()


MANIFEST = (b'{"format":1,"created":0,"with_key":false}\n', tarfile.REGTYPE)


@pytest.mark.parametrize("entry", [
    ("../escape", b"x", tarfile.REGTYPE),
    ("etc/../../escape", b"x", tarfile.REGTYPE),
    ("etc/nivo/secret.key", b"k" * 32, tarfile.REGTYPE),
    ("etc/passwd", b"root::0:0::/:/bin/sh\n", tarfile.REGTYPE),
    ("etc/nivo/link", b"", tarfile.SYMTYPE),
    ("var/lib/nivo/eventlog.db", b"not a database", tarfile.REGTYPE),
])
def test_a_crafted_archive_restores_nothing(tmp_path, entry):
    root = tmp_path / "root"
    root.mkdir()
    archive = tmp_path / "crafted.backup"
    archive.write_bytes(crafted([("nivo-backup.json",) + MANIFEST,
                                 ("etc/nivoinfo.conf", b'smtp_port="25"\n',
                                  tarfile.REGTYPE), entry]))
    done = webapi("restore", str(archive), "--root", str(root))
    assert done.returncode == 1, done.stderr
    assert files_under(root) == []
    assert not (tmp_path / "escape").exists()


def test_root_restoring_onto_the_services_root_leaves_it_the_services(
        device, tmp_path, service_root, host_factory):
    host, queued = device
    archive = tmp_path / "sealed.backup"
    assert webapi("backup", str(archive), "--root", str(host.root),
                  "--with-key", "--passphrase-file",
                  passphrase_file(tmp_path)).returncode == 0
    done = webapi("restore", str(archive), "--root", str(service_root),
                  "--passphrase-file", passphrase_file(tmp_path))
    assert done.returncode == 0, done.stderr
    foreign = [str(p) for p in service_root.rglob("*")
               if (p.lstat().st_uid, p.lstat().st_gid) != SERVICE]
    assert foreign == []
    token = tmp_path / "service.token"
    token.write_bytes(host.token_file.read_bytes())
    os.chown(token, *SERVICE)
    served = host_support.Host(service_root, run_as=SERVICE, token_file=token)
    try:
        assert not [l for l in served.log_lines() if "error" in l.lower()], \
            served.log_lines()
        items = served.call(QUEUE, "list")[1]["data"]["items"]
        assert [i["id"] for i in items] == [queued]
    finally:
        served.stop()
