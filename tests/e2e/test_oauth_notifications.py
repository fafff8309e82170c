"""Queued notifications with OAuth login: the delivery worker refreshes the
access token before each send, and while the provider wants a new sign-in
the notifications wait for it instead of failing."""
import time

from support.mailqueue import FAST, notify, queue_list, wait_until
from test_oauth_signin import SMTP_CONF, device, signed_in  # noqa: F401


def queue_fast(device):
    for key, value in FAST.items():
        device.host.write_conf(SMTP_CONF, key, value)


def queued(device, subject):
    result = notify(device.host, "--subject", subject, "--body", "body text")
    assert result.returncode == 0, result.stderr


def test_a_token_that_expires_between_two_notifications_is_refreshed(device):
    queue_fast(device)
    signed_in(device, lifetime=5)
    queued(device, "first")
    wait_until(lambda: len(device.smtp.messages) == 1, what="the first mail")
    time.sleep(5.5)  # the token the first mail went out with has expired
    queued(device, "second")
    wait_until(lambda: len(device.smtp.messages) == 2, what="the second mail")
    assert [m.login for m in device.smtp.messages] == [
        device.provider.account] * 2
    # Each went out with a token of its own, refreshed before the send.
    used = [a.secret for a in device.smtp.auth_attempts if a.success]
    assert len(used) == 2 and used[0] != used[1]
    assert device.provider.grants.count("refresh_token") >= 2


def test_notifications_wait_for_a_new_sign_in_and_then_go_out(device):
    queue_fast(device)
    signed_in(device)
    device.provider.revoke_all()
    queued(device, "while revoked")
    wait_until(lambda: device.status()["state"] == "sign_in_again",
               what="the sign-in-again state")
    [item] = wait_until(lambda: [i for i in queue_list(device.host)["items"]
                                 if i["attempts"] >= 1], what="an attempt")
    assert item["status"] not in ("failed", "sent", "not_sent"), item
    assert "sign in again" in item["last_reply"]
    time.sleep(2.5)  # longer than the shortened retry times
    assert not device.smtp.messages
    assert [i["status"] for i in queue_list(device.host)["items"]] != [
        "failed"]

    assert device.sign_in_google()["success"] is True
    wait_until(lambda: len(device.smtp.messages) == 1,
               what="the mail after the new sign-in")
    wait_until(lambda: [i["status"] for i in queue_list(device.host)["items"]]
               == ["sent"], what="the row recorded as sent")
