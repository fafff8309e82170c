"""Partial delivery through a real SMTP server: every recipient stays in
`to`, `refused` names the ones that refused a notification for good with the
server's reply, `waiting` the ones still owed it, and only those are tried
again."""
import subprocess
import time

import pytest

from support import host as host_support
from support import mailqueue as mq

OPS, GONE, BUSY = "ops@example.com", "gone@example.com", "busy@example.com"
GONE_550 = "550 5.1.1 <gone@example.com>: User unknown"
BUSY_451 = "451 4.3.0 <busy@example.com>: mailbox busy, try later"
BUSY_550 = "550 5.2.1 <busy@example.com>: mailbox disabled"


def answer_rcpt(server, replies):
    """The server answers RCPT TO for an address with the replies listed
    for it, one per attempt, and with 250 once they are used up. Returns
    the replies left, which the test may change."""
    accept = server.handle_RCPT
    left = {address: list(answers) for address, answers in replies.items()}

    async def handle_RCPT(srv, session, envelope, address, options):
        if left.get(address):
            return left[address].pop(0)
        return await accept(srv, session, envelope, address, options)

    server.handle_RCPT = handle_RCPT
    return left


def item_of(host, queue_id):
    return next(i for i in mq.queue_list(host)["items"] if i["id"] == queue_id)


def refused_of(item):
    return {r["address"]: r["reply"] for r in item["refused"]}


CASES = [
    # name, recipients, RCPT replies per address, final status, refused,
    # the recipients of each mail that arrived
    ("one of two refuses for good", [GONE, OPS], {GONE: [GONE_550] * 9},
     "sent", {GONE: GONE_550}, [[OPS]]),
    ("every one refuses for good", [GONE, BUSY],
     {GONE: [GONE_550] * 9, BUSY: [BUSY_550] * 9},
     "failed", {GONE: GONE_550, BUSY: BUSY_550}, []),
    ("550 and a first-time 451 with a third who takes it",
     [OPS, GONE, BUSY], {GONE: [GONE_550] * 9, BUSY: [BUSY_451]},
     "sent", {GONE: GONE_550}, [[OPS], [BUSY]]),
    ("550 and a first-time 451, nobody else", [GONE, BUSY],
     {GONE: [GONE_550] * 9, BUSY: [BUSY_451]},
     "sent", {GONE: GONE_550}, [[BUSY]]),
    ("a 451, then a 550 for the one owed it", [OPS, BUSY],
     {BUSY: [BUSY_451, BUSY_550]}, "sent", {BUSY: BUSY_550}, [[OPS]]),
]


@pytest.mark.parametrize("recipients,replies,status,refused,arrived",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_recipient_gets_its_own_outcome(host, smtpd_factory, recipients,
                                             replies, status, refused,
                                             arrived):
    server = smtpd_factory("plain")
    answer_rcpt(server, replies)
    mq.configure(host, server)
    args = ["--subject", "Pool degraded", "--body", "Disk 3 left."]
    for address in recipients:
        args += ["--to", address]
    result = mq.notify(host, *args)
    assert result.returncode == 0, result.stderr
    queue_id = int(result.stdout)
    item = mq.wait_until(
        lambda: (lambda i: i["status"] in ("sent", "failed") and i)(
            item_of(host, queue_id)), timeout=30, what="a final status")
    assert item["status"] == status
    assert item["to"] == recipients
    assert refused_of(item) == refused
    assert item["waiting"] == []
    time.sleep(3)  # three times the retry wait: nothing more goes out
    assert [m.rcpt_tos for m in server.messages] == arrived
    assert item_of(host, queue_id) == item


def test_while_one_is_owed_it_only_that_one_is_waiting(host, smtpd_factory):
    later = smtpd_factory("plain")
    left = answer_rcpt(later, {GONE: [GONE_550] * 9, BUSY: [BUSY_451] * 99})
    mq.configure(host, later, notify_retry_first=60, notify_retry_max=60)
    result = mq.notify(host, "--subject", "Fan failure", "--to", OPS,
                       "--to", GONE, "--to", BUSY, "--body", "x")
    queue_id = int(result.stdout)
    item = mq.wait_until(
        lambda: (lambda i: i["attempts"] >= 1 and i)(item_of(host, queue_id)),
        timeout=20, what="the first attempt")
    assert item["status"] == "retrying" and item["next_attempt"] is not None
    assert item["to"] == [OPS, GONE, BUSY]
    assert item["waiting"] == [BUSY]
    assert refused_of(item) == {GONE: GONE_550}
    assert [m.rcpt_tos for m in later.messages] == [[OPS]]

    printed = subprocess.run(
        [str(host_support.host_binary()), "queue", "--root", str(host.root),
         "--limit", "5"], capture_output=True, text=True, timeout=30)
    assert printed.returncode == 0, printed.stderr
    lines = printed.stdout.splitlines()
    assert lines[0].startswith("%d  retrying  1  " % queue_id)
    assert "    refused %s: %s" % (GONE, GONE_550) in lines
    assert "    waiting %s" % BUSY in lines

    # A retry asked for by hand goes to the one still owed it, alone.
    left[BUSY] = []
    status, answer = host.call(mq.QUEUE, "retry", {"id": queue_id})
    assert status == 200 and answer["success"], answer
    item = mq.wait_until(
        lambda: (lambda i: i["status"] == "sent" and i)(
            item_of(host, queue_id)), timeout=20, what="sent")
    assert [m.rcpt_tos for m in later.messages] == [[OPS], [BUSY]]
    assert item["waiting"] == [] and refused_of(item) == {GONE: GONE_550}


def test_the_stored_recipients_are_kept_whole(host, smtpd_factory):
    server = smtpd_factory("plain")
    answer_rcpt(server, {BUSY: [BUSY_451]})
    mq.configure(host, server, mail=(OPS, BUSY))
    queue_id = int(mq.notify(host, "--subject", "x", "--body", "x").stdout)
    item = mq.wait_until(
        lambda: (lambda i: i["status"] == "sent" and i)(
            item_of(host, queue_id)), timeout=30, what="sent")
    assert item["stored_recipients"] is True
    assert item["to"] == [OPS, BUSY]
    assert item["refused"] == [] and item["waiting"] == []
    assert [m.rcpt_tos for m in server.messages] == [[OPS], [BUSY]]
