"""User nobody queues through nivo-enqueue installed as the package does it
(setgid to the queue's group, on the root it was built for): the batch is
stored with its user, nobody cannot read the queue, and the program cannot
be pointed at another root."""
import os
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
