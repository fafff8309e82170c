"""kill -9 of the host while its worker delivers a queue of notifications:
afterwards every one has arrived, none is missing, and only messages that
were in flight at a kill arrived twice, with the same Message-ID.

NIVO_FULL_SIZE=1 (make check-all) runs the full size: 1,000
notifications and 20 kills; the default run is smaller."""
import collections
import os
import random
import signal
import time

from support import mailqueue as mq

FULL = os.environ.get("NIVO_FULL_SIZE") == "1"
COUNT = 1000 if FULL else 200
KILLS = 20 if FULL else 5


def test_kill_during_delivery_loses_nothing(host_factory, smtpd_factory,
                                            tmp_path):
    server = smtpd_factory("plain")
    root = tmp_path / "device"
    host = host_factory(root=root)
    mq.configure(host, server, notify_limit=1000000, notify_limit_window=1)
    host.stop()
    for i in range(COUNT):
        result = mq.notify(host, "--subject", "crash %04d" % i, "--body",
                           "notification %d" % i)
        assert result.returncode == 0, result.stderr
    assert len(mq.rows(host)) == COUNT

    rng = random.Random(12)
    kills = 0
    while kills < KILLS:
        host = host_factory(root=root)
        delivered = len(server.messages)
        # Kill once some mail went out in this run, at a random moment.
        mq.wait_until(lambda: len(server.messages) > delivered, timeout=60,
                      what="a delivery after the restart")
        time.sleep(rng.uniform(0.0, 0.3))
        if all(r["status"] == "sent" for r in mq.rows(host)):
            break  # everything went out before this kill
        host.stop(sig=signal.SIGKILL)
        kills += 1
    host = host_factory(root=root)
    mq.wait_until(lambda: all(r["status"] == "sent" for r in mq.rows(host)),
                  timeout=300, interval=0.2, what="every notification sent")

    stored = {r["message_id"]: r["subject"] for r in mq.rows(host)}
    received = collections.Counter(
        m.message["Message-ID"] for m in server.messages)
    assert set(received) == set(stored)  # none missing, none foreign
    for message in server.messages:
        subject = str(message.message["Subject"])
        assert subject.endswith(stored[message.message["Message-ID"]])
    duplicates = sum(n - 1 for n in received.values())
    # One message at most is in flight when a kill comes.
    assert duplicates <= kills, (duplicates, kills)
