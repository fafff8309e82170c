"""A lost settings key, through the host: the stored password survives, the
start says which file is wrong, the page is told, and `nivo-webapi key
export|import` brings the password back."""
import json
import os
import subprocess

from support import host as host_support
from support import state

AUTH = "NIVO.Core.Notification.Mail.Auth"
CONF = "NIVO.Core.Notification.Mail.Conf"


def run_key(root, command, stdin="", stdout=subprocess.PIPE):
    env = dict(os.environ)
    env.pop("NIVO_ROOT", None)
    env.pop("NIVO_KEY_FILE", None)
    return subprocess.run(
        [str(host_support.host_binary()), "key", command, "--root", str(root)],
        input=stdin, env=env, stdout=stdout, stderr=subprocess.PIPE, text=True,
        timeout=30)


def key_problem(h):
    session = h.login(token=h.token)
    status, _, body = h.request("GET", "/webapi/session",
                                headers=session.headers(with_csrf=False))
    assert status == 200
    return json.loads(body)["data"]["settings_key_problem"]


def test_a_lost_key_loses_nothing_and_a_backup_restores_it(host_factory,
                                                           tmp_path):
    root = tmp_path / "root"
    h = host_factory(root=root)
    status, answer = h.call(AUTH, "set", {"smtp_auth": {
        "enable": True, "user": "bob", "pass": "the password"}})
    assert status == 200 and answer["success"], answer
    assert key_problem(h) is None
    backup = run_key(root, "export")
    assert backup.returncode == 0, backup.stderr
    # A backup that cannot be written (a full disk) is a failure, and says
    # so without the key.
    with open("/dev/full", "w") as full:
        lost = run_key(root, "export", stdout=full)
    assert lost.returncode == 1, lost.stderr
    assert lost.stderr.count("\n") == 1 and "cannot write the key" in \
        lost.stderr, lost.stderr
    assert backup.stdout.strip() not in lost.stderr
    h.stop()
    key_file = root / "etc" / "nivo" / "secret.key"
    crypted = state.read_conf(h, state.SYSTEM_CONF)["eventpasscrypted"]

    for name, damage in (("missing", lambda: None),
                         ("another key",
                          lambda: key_file.write_bytes(b"k" * 32))):
        if key_file.exists():
            key_file.unlink()
        damage()
        h = host_factory(root=root)
        assert any("error" in line and str(key_file) in line
                   for line in h.log_lines()), (name, h.log_lines())
        problem = key_problem(h)
        assert problem and str(key_file) in problem, (name, problem)
        # A Conf/set that does not resend the password keeps it.
        status, answer = h.call(CONF, "set", {
            "enable_mail": True,
            "smtp_info": {"server": "smtp.example.com", "port": 25,
                          "ssl": False},
            "mail": ["a@example.com"], "send_welcome_mail": False})
        assert status == 200 and answer["success"], (name, answer)
        system = state.read_conf(h, state.SYSTEM_CONF)
        assert system["eventpasscrypted"] == crypted, name
        assert system["eventuser"] == "bob", name
        h.stop()
        if name == "missing":
            assert not key_file.exists(), "a new key was made"

    refused = run_key(root, "import", "A" * 43 + "=\n")
    assert refused.returncode == 1 and "none of the stored" in refused.stderr
    restored = run_key(root, "import", backup.stdout)
    assert restored.returncode == 0, restored.stderr
    h = host_factory(root=root)
    assert key_problem(h) is None
    record = state.mail_record(h)
    assert (record["user"], record["pass"]) == ("bob", "the password")
    assert (key_file.stat().st_mode & 0o777) == 0o600
