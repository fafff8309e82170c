"""The disk fills up while the server takes a notification: the worker
keeps the outcome and records it once there is space again, so exactly one
copy arrives and the row ends "sent". The state root is a small tmpfs, so
this needs root (mount); elsewhere it is skipped."""
import errno
import os
import subprocess
import time

import pytest

from support import mailqueue as mq


@pytest.fixture
def small_disk(tmp_path):
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=32m,mode=0755", "tmpfs",
         str(mount_point)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs: %s" % mounted.stderr.decode())
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], check=True)


def fill(folder):
    """Writes a file into `folder` until the disk is full; returns it."""
    filler = folder / "filler"
    chunk = b"\0" * 65536
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(chunk)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    return filler


def test_a_full_disk_after_the_send_does_not_send_it_again(
        host_factory, smtpd_factory, small_disk):
    server = smtpd_factory("plain")
    host = host_factory(root=small_disk / "device")
    mq.configure(host, server)
    fillers = []
    take = server.handle_DATA

    async def handle_DATA(srv, session, envelope):
        # The disk is full by the time the server says it has the mail.
        if not fillers:
            fillers.append(fill(small_disk))
        return await take(srv, session, envelope)

    server.handle_DATA = handle_DATA
    result = mq.notify(host, "--subject", "Disk 1 failed", "--body", "x")
    assert result.returncode == 0, result.stderr
    queue_id = int(result.stdout)
    mq.wait_until(lambda: len(server.messages) == 1, what="the mail")
    host.wait_for_log("is kept until there is space", timeout=20)
    # Three times the retry wait: the row is still under way, nothing more
    # has gone out.
    time.sleep(3)
    assert len(server.messages) == 1
    assert [r["status"] for r in mq.rows(host)] == ["sending"]

    fillers[0].unlink()
    row = mq.wait_until(
        lambda: (lambda r: r["status"] == "sent" and r)(mq.rows(host)[0]),
        timeout=30, what="the row sent")
    assert row["id"] == queue_id and row["attempts"] == 1
    assert len(mq.attempts(host, queue_id)) == 1
    time.sleep(3)
    assert len(server.messages) == 1
    assert server.messages[0].message["Message-ID"] == row["message_id"]
    host.wait_for_log("there is space again")
