"""User nobody queues through nivo-enqueue installed as the package does it
(setgid to the queue's group, on the root it was built for): the batch is
stored with its user, nobody cannot read the queue, and the program cannot
be pointed at another root. It keeps working once the service has used the
queue, over a restart, a restore and a repair, and nobody's mail is
delivered, listed and logged as nobody's."""
import os
import re
import shutil
import subprocess

import pytest

from support import host as host_support
from support import mailqueue as mq

GROUP = 4242  # the queue's group; nobody is not in it
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def as_nobody(args, stdin=b"", env=None):
    return subprocess.run(NOBODY + args, input=stdin, env=env or {},
                          capture_output=True, timeout=60)


@pytest.fixture
def installed_root():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv")
    build = host_support.build_dir()
    root = build / "enqueue-root"
    shutil.rmtree(root, ignore_errors=True)
    for folder, mode, gid in [("", 0o710, GROUP), ("var", 0o710, GROUP),
                              ("var/lib", 0o710, GROUP),
                              ("var/lib/nivo", 0o2770, GROUP)]:
        path = root / folder
        path.mkdir(parents=True, exist_ok=True)
        os.chown(path, 0, gid)
        os.chmod(path, mode)
    # Where the developer build's commands look for it (the package's
    # /usr/lib/nivo).
    installed = build / "enqueue-installed"
    installed.mkdir(exist_ok=True)
    program = installed / "nivo-enqueue"
    shutil.copy(build / "bin" / "nivo-enqueue", program)
    os.chown(program, 0, GROUP)
    os.chmod(program, 0o2755)
    try:
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(installed, ignore_errors=True)


def test_nobody_queues_and_cannot_read_or_redirect_the_queue(installed_root):
    root = installed_root
    # The queue exists before the first start, made as at install.
    made = subprocess.run([str(mq.tool("nivo-sendmail")), "-bp", "--root",
                           str(root)], capture_output=True, timeout=60)
    assert made.returncode == 0, made.stderr
    subprocess.run([str(mq.tool("nivo-notify")), "--root", str(root),
                    "--subject", "made", "--body", "x", "--to",
                    "a@example.org"], check=True, capture_output=True)
    db = root / "var/lib/nivo/mailqueue.db"
    for suffix in ("", "-wal", "-shm"):
        st = os.stat(str(db) + suffix)
        assert st.st_gid == GROUP and st.st_mode & 0o777 == 0o660, suffix

    sent = as_nobody([str(mq.tool("nivo-sendmail")), "ops@example.net"],
                     b"Subject: from nobody\n\nhello\n",
                     env={"NIVO_ROOT": str(root)})
    assert sent.returncode == 0, sent.stderr
    # nobody cannot read the queue's files.
    for suffix in ("", "-wal", "-shm"):
        peek = as_nobody(["cat", str(db) + suffix])
        assert peek.returncode != 0 and peek.stdout == b"", suffix

    # Neither the environment nor an argument moves the program elsewhere.
    other = root.parent / "enqueue-other"
    other.mkdir(exist_ok=True)
    os.chmod(other, 0o777)
    try:
        program = str(host_support.build_dir() / "enqueue-installed" /
                      "nivo-enqueue")
        moved = as_nobody([program, "--root", str(other)], b"NIVODROP1\n")
        assert moved.returncode == 64, moved.stderr
        batch = (b"NIVODROP1\nE0:t5:movedb1:xT0:a15:ops@example.net")
        redirected = as_nobody([program], batch,
                               env={"NIVO_ROOT": str(other),
                                    "NIVO_KEY_FILE": str(other / "k")})
        assert redirected.returncode == 0, redirected.stderr
        assert list(other.iterdir()) == []
    finally:
        shutil.rmtree(other)

    # Handed in with the caller's user, for the worker to route.
    import sqlite3
    with sqlite3.connect(str(db)) as con:
        rows = con.execute("SELECT uid, user, count FROM submissions"
                           " ORDER BY id").fetchall()
    assert rows == [(65534, "nobody", 1), (65534, "nobody", 1)]


def nobody_sends(root, subject):
    sent = as_nobody([str(mq.tool("nivo-sendmail")), "ops@example.net"],
                     b"Subject: " + subject.encode() + b"\n\nhello\n",
                     env={"NIVO_ROOT": str(root)})
    assert sent.returncode == 0, (subject, sent.stderr)


def delivered(host, server, subject):
    """The mail reached the server, and the queue and the delivery log
    name nobody as the one who queued it."""
    mq.wait_until(lambda: any(m.message["Subject"].endswith(subject)
                              for m in server.messages), what=subject)
    item = next(i for i in mq.queue_list(host)["items"]
                if i["subject"].endswith(subject))
    assert item["submitted_by"] == {"uid": 65534, "name": "nobody"}
    pattern = re.compile(r"mail queue: id=%d user=nobody to=\S+ .*"
                         r"status=sent " % item["id"])
    mq.wait_until(lambda: any(pattern.search(l) for l in host.log_lines()),
                  what="the delivery log line of " + subject)


def test_nobody_keeps_queueing_after_the_service_has_used_the_queue(
        installed_root, host_factory, smtpd_factory, tmp_path):
    root = installed_root
    server = smtpd_factory(mode="plain")
    host = host_factory(root=root)
    mq.configure(host, server)
    first = mq.notify(host, "--subject", "as root", "--body", "x")
    assert first.returncode == 0, first.stderr
    mq.wait_until(lambda: len(server.messages) == 1, what="root's mail")

    # While the host runs and after it has delivered.
    nobody_sends(root, "while running")
    delivered(host, server, "while running")

    # After a restart: queued while it is stopped, sent once it is back.
    host.stop()
    nobody_sends(root, "while stopped")
    host = host_factory(root=root, token_file=host.token_file)
    delivered(host, server, "while stopped")

    # After a backup restored onto the device whose queue is gone: the
    # restore makes the queue's files.
    host.stop()
    archive = tmp_path / "device.backup"
    db = root / "var/lib/nivo/mailqueue.db"

    def webapi(command):
        done = subprocess.run([str(host_support.host_binary()), command,
                               str(archive), "--root", str(root)],
                              capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr

    webapi("backup")
    for suffix in ("", "-wal", "-shm"):
        os.unlink(str(db) + suffix)
    webapi("restore")
    nobody_sends(root, "after restore")
    host = host_factory(root=root, token_file=host.token_file)
    delivered(host, server, "after restore")
    host.stop()

    # After a repair of a damaged queue.
    with open(db, "r+b") as f:
        f.write(b"this is no database at all" * 4)
    for suffix in ("-wal", "-shm"):
        os.unlink(str(db) + suffix)
    repaired = mq.notify(host, "--subject", "repairs", "--body", "x")
    assert repaired.returncode == 0, repaired.stderr
    assert list(db.parent.glob("mailqueue.db.broken-*"))
    nobody_sends(root, "after repair")
    for suffix in ("", "-wal", "-shm"):
        st = os.stat(str(db) + suffix)
        assert st.st_gid == GROUP and st.st_mode & 0o7777 == 0o660, suffix
    assert os.stat(db.parent).st_mode & 0o7777 == 0o2770

    host = host_factory(root=root, token_file=host.token_file)
    delivered(host, server, "after repair")
