"""Which state root the commands use: all of them the same default, a root
that does not exist refused before anything is made, reading commands that
leave the root as they found it, and files written by root on the
service's root that stay the service's."""
import json
import os
import subprocess

import pytest

from support import host as host_support
from support.host import Host
from support.service_root import SERVICE

AUTH = "NIVO.Core.Notification.Mail.Auth"


def tool(name):
    return str(host_support.build_dir() / "bin" / name)


def run(args, stdin="", env=None):
    child_env = dict(os.environ)
    child_env.pop("NIVO_ROOT", None)
    child_env.pop("NIVO_KEY_FILE", None)
    child_env.update(env or {})
    return subprocess.run(args, input=stdin, env=child_env,
                          capture_output=True, text=True, timeout=60)


def webapi(*args, stdin=""):
    return run([str(host_support.host_binary())] + list(args), stdin)


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


# (name, command line, standard input, exit status); ROOT: where --root goes
COMMANDS = [
    ("passwd", ["nivo-webapi", "passwd", "ROOT"], "a password\n", 1),
    ("events", ["nivo-webapi", "events", "ROOT"], "", 1),
    ("queue", ["nivo-webapi", "queue", "ROOT"], "", 1),
    ("key export", ["nivo-webapi", "key", "export", "ROOT"], "", 1),
    ("key import", ["nivo-webapi", "key", "import", "ROOT"], "A" * 43 + "=\n",
     1),
    ("nivo-notify", ["nivo-notify", "--subject", "s", "--body", "b",
                     "--to", "a@example.com", "ROOT"], "", 2),
    # sendmail's EX_USAGE: the root given is wrong.
    ("nivo-sendmail", ["nivo-sendmail", "ROOT", "a@example.com"],
     "Subject: s\n\nb\n", 64),
]


def test_a_root_that_does_not_exist_is_refused_and_not_made(tmp_path):
    missing = tmp_path / "mistyped" / "root"
    for name, line, stdin, status in COMMANDS:
        args = [tool(line[0])]
        for arg in line[1:]:
            args += ["--root", str(missing)] if arg == "ROOT" else [arg]
        done = run(args, stdin)
        assert done.returncode == status, (name, done.stderr)
        assert str(missing) in done.stderr and "does not exist" in \
            done.stderr, (name, done.stderr)
        assert done.stderr.count("\n") == 1, (name, done.stderr)
        assert not (tmp_path / "mistyped").exists(), name


def test_reading_commands_leave_the_root_as_they_found_it(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    queue = webapi("queue", "--root", str(root), "--limit", "20")
    assert queue.returncode == 0, queue.stderr
    assert queue.stdout == "no notification is queued\n"
    events = webapi("events", "--root", str(root))
    assert events.returncode == 0 and events.stdout == "", events.stderr
    assert files_under(root) == []


def test_every_command_takes_the_same_default_root(tmp_path):
    home = tmp_path / "home"
    default = home / ".local" / "state" / "nivo-webapi"
    default.mkdir(parents=True)
    env = {"HOME": str(home), "XDG_STATE_HOME": ""}
    notified = run([tool("nivo-notify"), "--subject", "from notify",
                    "--body", "b", "--to", "a@example.com"], env=env)
    assert notified.returncode == 0, notified.stderr
    sent = run([tool("nivo-sendmail"), "a@example.com"],
               "Subject: from sendmail\n\nb\n", env=env)
    assert sent.returncode == 0, sent.stderr
    listed = run([str(host_support.host_binary()), "queue"], env=env)
    assert listed.returncode == 0, listed.stderr
    assert "from notify" in listed.stdout, listed.stdout
    assert "from sendmail" in listed.stdout, listed.stdout
    assert "--root DIR" in run([str(host_support.host_binary()), "--help"],
                               env=env).stdout


# -- as root, on a root that belongs to the service's user --


def owner(path):
    info = path.stat()
    return (info.st_uid, info.st_gid)


def service_host(root):
    return Host(root, run_as=SERVICE)


def key_problem(h, session):
    status, _, body = h.request("GET", "/webapi/session",
                                headers=session.headers(with_csrf=False))
    assert status == 200
    return json.loads(body)["data"]["settings_key_problem"]


def test_root_restoring_the_key_and_password_leaves_them_the_services(
        service_root):
    if not host_support.mail_module_path().exists():
        pytest.skip("the mail module is not built")
    folder = service_root / "etc" / "nivo"
    credentials = folder / "webapi-auth.json"
    key_file = folder / "secret.key"

    # passwd on a fresh root makes the folders and the file for the service.
    done = webapi("passwd", "--root", str(service_root), stdin="pw one\n")
    assert done.returncode == 0, done.stderr
    for made in (service_root / "etc", folder, credentials):
        assert owner(made) == SERVICE, made
    assert (credentials.stat().st_mode & 0o777) == 0o600

    h = service_host(service_root)
    try:
        session = h.login(password="pw one")
        assert session.status == 200
        status, answer = h.call(AUTH, "set", {"smtp_auth": {
            "enable": True, "user": "bob", "pass": "the secret"}},
            token=None, headers=session.headers())
        assert status == 200 and answer["success"], answer
    finally:
        h.stop()
    backup = webapi("key", "export", "--root", str(service_root))
    assert backup.returncode == 0, backup.stderr

    # The key restored by root, the password changed by root: both stay
    # the service's, and the host starts and reads them as that user.
    key_file.unlink()
    restored = webapi("key", "import", "--root", str(service_root),
                      stdin=backup.stdout)
    assert restored.returncode == 0, restored.stderr
    assert owner(key_file) == SERVICE
    assert (key_file.stat().st_mode & 0o777) == 0o600
    done = webapi("passwd", "--root", str(service_root), stdin="pw two\n")
    assert done.returncode == 0, done.stderr
    assert owner(credentials) == SERVICE
    assert (credentials.stat().st_mode & 0o777) == 0o600
    assert [str(p) for p in service_root.rglob("*")
            if owner(p) != SERVICE] == []

    h = service_host(service_root)
    try:
        assert not [l for l in h.log_lines() if "error" in l], h.log_lines()
        session = h.login(password="pw two")
        assert session.status == 200
        assert key_problem(h, session) is None
    finally:
        h.stop()

    # A key file the service cannot read is told as such, with its path;
    # importing the key again as root mends it.
    os.chown(key_file, 0, 0)
    h = service_host(service_root)
    try:
        said = [l for l in h.log_lines() if str(key_file) in l]
        assert said and all("permission denied" in l.lower() and
                            "32 bytes" not in l for l in said), said
        problem = key_problem(h, h.login(password="pw two"))
        assert "permission denied" in problem.lower() and \
            "32 bytes" not in problem, problem
    finally:
        h.stop()
    restored = webapi("key", "import", "--root", str(service_root),
                      stdin=backup.stdout)
    assert restored.returncode == 0, restored.stderr
    assert owner(key_file) == SERVICE
    h = service_host(service_root)
    try:
        assert key_problem(h, h.login(password="pw two")) is None
    finally:
        h.stop()
