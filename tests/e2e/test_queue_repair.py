"""A damaged queue database through the real commands and host: it is set
aside beside itself, the rows SQLite can still read go on in a fresh one,
nivo-notify keeps queueing (exit 0), the worker delivers what was recovered,
and Queue/list reports the repair."""
import collections
import random
import sqlite3
import time

import pytest

from support import mailqueue as mq

COUNT = 60
PAGE = 4096


def leaves_of(path, table):
    db = sqlite3.connect(str(path))
    try:
        return sorted(n for (n,) in db.execute(
            "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf'",
            (table,)))
    finally:
        db.close()


def checkpoint(path):
    """Everything in the database file itself, no -wal left."""
    db = sqlite3.connect(str(path))
    try:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.execute("PRAGMA journal_mode=DELETE")
    finally:
        db.close()


def overwrite_pages(path, pages):
    rng = random.Random(7)
    with open(path, "r+b") as f:
        for page in pages:
            f.seek((page - 1) * PAGE)
            f.write(bytes(rng.randrange(256) for _ in range(PAGE)))


def damage_middle_leaves(path):
    leaves = leaves_of(path, "notifications")
    middle = len(leaves) // 2
    overwrite_pages(path, leaves[middle:middle + 2])


def damage_by_truncation(path):
    leaves = leaves_of(path, "notifications")
    with open(path, "r+b") as f:
        f.truncate((leaves[len(leaves) // 2] - 1) * PAGE)


def damage_header(path):
    with open(path, "r+b") as f:
        f.write(b"this is no database at all" * 4)


DAMAGE = [("middle leaves", damage_middle_leaves, "some"),
          ("truncated", damage_by_truncation, "some"),
          ("header", damage_header, "none")]


@pytest.mark.parametrize("damage,expect", [d[1:] for d in DAMAGE],
                         ids=[d[0] for d in DAMAGE])
def test_a_damaged_queue_is_set_aside_and_what_is_readable_goes_on(
        host_factory, smtpd_factory, tmp_path, damage, expect):
    server = smtpd_factory("plain")
    root = tmp_path / "device"
    host = host_factory(root=root)
    mq.configure(host, server, notify_limit=1000000, notify_limit_window=1)
    host.stop()
    for i in range(COUNT):
        result = mq.notify(host, "--subject", "before %02d" % i, "--body",
                           ("line %d " % i) * 200)
        assert result.returncode == 0, result.stderr
    before = {r["id"]: r for r in mq.rows(host)}
    path = host.device_path(mq.QUEUE_DB)
    checkpoint(path)
    damage(path)
    damaged = path.read_bytes()
    started = int(time.time())

    result = mq.notify(host, "--subject", "after", "--body", "x")
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    after_id = int(result.stdout)
    repaired_by_command = any(path.parent.glob("mailqueue.db.broken-*"))
    assert repaired_by_command or damage is damage_middle_leaves

    host = host_factory(root=root)
    listed = mq.wait_until(
        lambda: (lambda d: d["delivery"]["repaired"] and d)(
            mq.queue_list(host, 1000)),
        timeout=30, what="the repair record")
    record = listed["delivery"]["repaired"]
    assert set(record) == {"at", "set_aside", "recovered"}
    assert started <= record["at"] <= time.time()
    aside = path.parent / record["set_aside"]
    assert "/" not in record["set_aside"]
    assert record["set_aside"].startswith("mailqueue.db.broken-")
    assert [p.name for p in path.parent.glob("mailqueue.db.broken-*")
            if not p.name.endswith(("-wal", "-shm"))] == [record["set_aside"]]
    if repaired_by_command:
        assert aside.read_bytes() == damaged  # left exactly as it was found

    # Every old row listed is one of the originals, unchanged.
    items = {i["id"]: i for i in listed["items"]}
    assert after_id in items and items[after_id]["subject"] == "after"
    recovered = [i for i in items.values() if i["id"] != after_id]
    for item in recovered:
        original = before[item["id"]]
        assert item["subject"] == original["subject"]
        assert item["message_id"] == original["message_id"]
    if expect == "none":
        assert recovered == [] and record["recovered"] == 0
    else:
        assert 0 < len(recovered) < COUNT
        # The command's own row went into the damaged file when the damage
        # was out of its way, and came back from it.
        assert record["recovered"] == len(recovered) + (
            0 if repaired_by_command else 1)

    # The worker delivers what is in the fresh queue, each once.
    wanted = {i["message_id"] for i in items.values()}
    mq.wait_until(lambda: all(i["status"] == "sent" for i in
                              mq.queue_list(host, 1000)["items"]),
                  timeout=60, what="every recovered row sent")
    received = collections.Counter(
        m.message["Message-ID"] for m in server.messages)
    assert set(received) == wanted and max(received.values()) == 1

    # One line in the system log for the repair, if this host made it, and
    # no failure repeated every few seconds.
    time.sleep(3)
    lines = host.log_lines()
    repairs = [l for l in lines if "set aside as" in l]
    assert len(repairs) == (0 if repaired_by_command else 1), repairs
    if repairs:
        assert str(aside) in repairs[0] and str(path) in repairs[0]
    assert not [l for l in lines if "mail queue:" in l and "malformed" in l
                and "set aside" not in l]


def test_a_newer_queue_is_refused_and_left_as_it_is(host):
    mq.configure(host, enable=False)
    assert mq.notify(host, "--subject", "x", "--body", "x").returncode == 0
    host.stop()
    path = host.device_path(mq.QUEUE_DB)
    checkpoint(path)
    db = sqlite3.connect(str(path))
    db.execute("PRAGMA user_version = 99")
    db.close()
    unchanged = path.read_bytes()
    result = mq.notify(host, "--subject", "y", "--body", "y")
    assert result.returncode == 1
    assert result.stderr.count(b"\n") == 1 and result.stdout == b""
    line = result.stderr.decode()
    assert str(path) in line and "version 99" in line and "version 4" in line
    assert path.read_bytes() == unchanged
    assert not path.with_name(path.name + "-wal").exists()
