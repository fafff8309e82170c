"""A message with many recipients (nivo-sendmail -t with Bcc) against the
rate limit: at most 100 recipients in all, and its copies take one turn of
the limit together, so that a notification queued after it is not held
back behind each copy."""
import time

from support import mailqueue as mq

BCC = ["reader%02d@example.net" % i for i in range(12)]


def bulk(addresses, to="list@example.org"):
    return ("To: %s\nBcc: %s\nSubject: newsletter\n\nmonthly report\n" % (
        to, ",\n ".join(addresses))).encode()


def arrived(server, subject):
    return [m for m in server.messages
            if subject in str(m.message["Subject"]) or
            subject in m.message.get_content()]


def test_the_recipient_limit_counts_to_cc_and_bcc_together(host):
    mq.configure(host, enable=False)  # only what is queued matters here
    refused = mq.sendmail(host, "-t", "-i", input=bulk(
        ["r%03d@example.net" % i for i in range(100)]))
    assert refused.returncode == 65  # EX_DATAERR
    assert refused.stderr == b"nivo-sendmail: more than 100 recipients\n"
    assert mq.rows(host) == []
    queued = mq.sendmail(host, "-t", "-i", input=bulk(
        ["r%03d@example.net" % i for i in range(99)]))
    assert queued.returncode == 0, queued.stderr
    rows = mq.rows(host)
    assert len(rows) == 100  # the To copy and one per Bcc address
    assert len({r["message_id"] for r in rows}) == 1


def test_an_alert_after_a_bulk_message_goes_out_in_the_next_turn(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_limit=2, notify_limit_window=4)
    result = mq.sendmail(host, "-t", "-i", input=bulk(BCC))
    assert result.returncode == 0, result.stderr
    # The copies of the message: one turn of the two the window allows.
    mq.wait_until(lambda: len(server.messages) == 13, what="every copy")
    assert sorted(r for m in server.messages for r in m.rcpt_tos) == sorted(
        BCC + ["list@example.org"])
    queued_at = time.monotonic()
    assert mq.notify(host, "--subject", "UPS on battery", "--body",
                     "x").returncode == 0
    mq.wait_until(lambda: arrived(server, "UPS on battery"), timeout=3,
                  what="the alert in the second turn")
    assert time.monotonic() - queued_at < 3
    # The window is used up now: the next one waits for a digest.
    assert mq.notify(host, "--subject", "third", "--body", "x").returncode == 0
    time.sleep(1)
    assert not arrived(server, "third")
    assert [r["status"] for r in mq.rows(host)][-1] == "held"


def test_a_held_bulk_message_does_not_hold_back_a_later_alert(
        host, smtpd_factory):
    server = smtpd_factory("plain")
    mq.configure(host, server, notify_limit=1, notify_limit_window=3)
    assert mq.notify(host, "--subject", "first", "--body", "x").returncode == 0
    mq.wait_until(lambda: arrived(server, "first"), what="the first mail")
    # The window is used up: the bulk message and the alert are held.
    result = mq.sendmail(host, "-t", "-i", input=bulk(BCC))
    assert result.returncode == 0, result.stderr
    assert mq.notify(host, "--subject", "UPS on battery", "--body",
                     "x").returncode == 0
    queued_at = time.monotonic()
    mq.wait_until(lambda: sum(r["status"] == "held" for r in mq.rows(host))
                  == 14, what="the bulk message and the alert held")
    # The next turn sends every held notification, each recipient its own
    # digest: the alert does not wait behind the twelve blind copies.
    mq.wait_until(lambda: arrived(server, "UPS on battery"), timeout=6,
                  what="the alert in the next turn")
    assert time.monotonic() - queued_at < 6
    mq.wait_until(lambda: all(r["status"] == "sent" for r in mq.rows(host)),
                  what="every copy sent")
    for address in BCC:
        [mail] = [m for m in server.messages if m.rcpt_tos == [address]]
        raw = mail.data
        assert b"monthly report" in raw
        assert all(other.encode() not in raw for other in BCC
                   if other != address)
