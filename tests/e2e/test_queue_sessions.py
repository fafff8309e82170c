"""A backlog for one SMTP server goes out over one connection, several
messages per session: each keeps its own outcome and reply, a refused one
does not end the session for the others, new settings mean a new
connection, and an idle connection is closed."""
import pytest

from support import mailqueue as mq

REFUSED = "gone@example.com"


def queued_id(result):
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def final_rows(host, count):
    return mq.wait_until(
        lambda: (lambda rows: len(rows) == count and all(
            r["status"] in ("sent", "failed") for r in rows) and rows)(
                mq.rows(host)),
        timeout=60, what="%d final rows" % count)


def test_a_backlog_goes_over_one_connection_each_mail_with_its_own_reply(
        host_factory, smtpd_factory, tmp_path):
    root = tmp_path / "device"
    host = host_factory(root=root)
    server = smtpd_factory("plain", number_replies=True,
                           reject_rcpt={REFUSED})
    mq.configure(host, server, notify_limit=100)
    host.stop()
    # Queued while no worker runs: 20 mails are due at once when it starts,
    # the 8th refused by the server.
    ids = []
    for n in range(20):
        to = ["--to", REFUSED] if n == 7 else []
        ids.append(queued_id(mq.notify(
            host, "--subject", "backlog %d" % n, "--body", "x", *to)))
    host = host_factory(root=root)
    rows = final_rows(host, 20)

    # libcurl closes the connection after the message no recipient took:
    # the mails before it share one connection, the mails after it another.
    peers = [m.peer for m in server.messages]
    assert len(peers) == 19
    assert len(set(peers[:7])) == 1 and len(set(peers[7:])) == 1, peers
    assert len(server.connections) == 2, server.connections
    by_message_id = {m.message["Message-ID"]: n + 1
                     for n, m in enumerate(server.messages)}
    replies = set()
    for row in rows:
        attempts = mq.attempts(host, row["id"])
        assert len(attempts) == 1 and row["attempts"] == 1, row
        if row["id"] == ids[7]:
            assert row["status"] == "failed" and "550" in row["last_reply"]
            assert attempts[0]["outcome"] == "failed"
            continue
        assert row["status"] == "sent", row
        number = by_message_id[row["message_id"]]
        assert attempts[0]["reply"] == "250 2.0.0 Ok: queued as %d" % number
        replies.add(attempts[0]["reply"])
    assert len(replies) == 19


def test_new_settings_between_two_mails_make_a_new_connection(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_smtp_idle=60)
    first = queued_id(mq.notify(host, "--subject", "one", "--body", "x"))
    mq.wait_until(lambda: len(server.messages) == 1, what="the first mail")
    # The first connection is kept for the next mail...
    assert len(server.open_peers) == 1
    queued_id(mq.notify(host, "--subject", "two", "--body", "x"))
    mq.wait_until(lambda: len(server.messages) == 2, what="the second mail")
    assert len(server.connections) == 1
    # ...until the settings change: a new subject prefix is enough.
    mq.configure(host, server, prefix="[nas-02]", notify_smtp_idle=60)
    queued_id(mq.notify(host, "--subject", "three", "--body", "x"))
    mq.wait_until(lambda: len(server.messages) == 3, what="the third mail")
    assert len(server.connections) == 2
    assert server.messages[2].peer != server.messages[0].peer
    mq.wait_until(lambda: len(server.open_peers) == 1,
                  what="the old connection closed")
    # The server has the third mail a moment before the worker records it.
    mq.wait_until(lambda: all(r["status"] == "sent" for r in mq.rows(host)),
                  what="every row sent (the first is %d)" % first)


def test_an_idle_lane_closes_its_connection(host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_smtp_idle=1)
    queued_id(mq.notify(host, "--subject", "one", "--body", "x"))
    mq.wait_until(lambda: len(server.messages) == 1, what="the mail")
    mq.wait_until(lambda: not server.open_peers, timeout=15,
                  what="the idle connection closed")
    # The next mail opens a new one.
    queued_id(mq.notify(host, "--subject", "two", "--body", "x"))
    mq.wait_until(lambda: len(server.messages) == 2, what="the second mail")
    assert len(server.connections) == 2
