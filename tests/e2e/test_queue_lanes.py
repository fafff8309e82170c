"""Deliveries in lanes, one per destination: an attempt stuck at one SMTP
server holds up no notification for another, and an idle worker holds no
lane thread or lane connection."""
import os
import time

from support import mailqueue as mq


def test_a_stalled_server_holds_up_no_delivery_to_the_new_one(
        host, smtpd_factory):
    # The old server never answers the end of the data: the attempt stays
    # under way until the wait for that reply (smtp_data_timeout) ends.
    stalled = smtpd_factory("plain", stall_data=True)
    mq.configure(host, stalled, smtp_timeout=8, smtp_data_timeout=10)
    stuck = int(mq.notify(host, "--subject", "stuck", "--body", "x").stdout)
    mq.wait_until(lambda: mq.rows(host)[0]["status"] == "sending",
                  what="the attempt under way")
    working = smtpd_factory("plain")
    mq.configure(host, working, smtp_timeout=8, smtp_data_timeout=10)
    queued_at = time.monotonic()
    fresh = int(mq.notify(host, "--subject", "fresh", "--body", "x").stdout)
    mq.wait_until(lambda: len(working.messages) == 1, timeout=5,
                  what="the new notification at the new server")
    assert time.monotonic() - queued_at < 5
    # The server has it; its outcome is recorded right after.
    mq.wait_until(lambda: {r["id"]: r["status"] for r in mq.rows(host)}
                  == {stuck: "sending", fresh: "sent"}, timeout=5,
                  what="the new one recorded sent, the stuck one still sending")
    # The stuck attempt times out and goes to the new server in its turn.
    mq.wait_until(lambda: len(working.messages) == 2, timeout=40,
                  what="the stuck notification, again, at the new server")
    mq.wait_until(lambda: all(r["status"] == "sent" for r in mq.rows(host)),
                  what="both sent")
    assert mq.queue_list(host)["delivery"]["failing_since"] is None


def _threads(host):
    return len(os.listdir("/proc/%d/task" % host.proc.pid))


def _queue_descriptors(host):
    """The host's descriptors of the queue database file: one per SQLite
    connection open, and one per connection closed while another held a
    lock on the file (SQLite keeps those for its next connection)."""
    database = os.path.realpath(host.device_path(mq.QUEUE_DB))
    fds = "/proc/%d/fd" % host.proc.pid
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(os.path.join(fds, fd)) == database
        except OSError:
            pass  # closed meanwhile
    return count


def test_a_lane_starts_with_a_mail_and_ends_after_the_idle_time(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_smtp_idle=3)
    # Nothing has been queued: the scheduler's is the one connection, no
    # lane has a thread or a connection.
    mq.wait_until(lambda: _queue_descriptors(host) == 1,
                  what="the scheduler's queue connection alone")
    # The first send starts the SMTP time limits' one thread, for good.
    expected_threads = _threads(host) + 1
    for n in range(2):
        queued_at = time.monotonic()
        assert mq.notify(host, "--subject", "mail %d" % n,
                         "--body", "x").returncode == 0
        mq.wait_until(lambda: len(server.messages) == n + 1, timeout=5,
                      what="mail %d at the server" % n)
        assert time.monotonic() - queued_at < 5
        # The lane's thread and its SMTP session stay for the idle time...
        assert server.open_peers
        assert _threads(host) == expected_threads + 1
        # ...then both end (SQLite keeps the descriptor of the lane's closed
        # queue connection for the next one).
        mq.wait_until(lambda: not server.open_peers and
                      _threads(host) == expected_threads, timeout=20,
                      what="the idle lane ended")
        assert _queue_descriptors(host) == 2
    assert len(server.connections) == 2
    mq.wait_until(lambda: all(r["status"] == "sent" for r in mq.rows(host)),
                  what="both sent")
