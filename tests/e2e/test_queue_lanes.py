"""Deliveries in lanes, one per destination: an attempt stuck at one SMTP
server holds up no notification for another."""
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
