"""Queued notifications with OAuth login: the delivery worker refreshes the
access token before each send, and while the provider wants a new sign-in
the notifications wait for it instead of failing."""
import time

from support.mailqueue import AUTH, FAST, notify, queue_list, rows, wait_until
from test_oauth_signin import (  # noqa: F401
    CONF, RECIPIENT, SMTP_CONF, device, signed_in)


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


REFUSED_LOGIN = ("535 5.7.139 Authentication unsuccessful, the request did "
                 "not meet the criteria to be authenticated successfully.")


def point_at(device, port, host="127.0.0.1"):
    """Stores `host`:`port` as the SMTP server (before the sign-in, which
    keeps the stored server)."""
    device.ok(CONF, "set", {
        "enable_mail": True,
        "smtp_info": {"server": host, "port": port, "ssl": True},
        "mail": [RECIPIENT], "send_welcome_mail": False,
        "sender_name": "NAS", "sender_mail": "nas@oauth.test"})


def attempts_of_the_only_row(device):
    [row] = rows(device.host)
    return row["attempts"]


def test_a_refused_oauth_login_is_tried_once_until_a_caller_changes_something(
        device, smtpd_factory):
    # Every send renews the token first (it lives within the renewal
    # margin) and once more after the refusal: the worker's own renewals
    # must not count as new settings.
    refusing = smtpd_factory("starttls", token=lambda token: False,
                             auth_reply=REFUSED_LOGIN)
    point_at(device, refusing.port, refusing.host)
    queue_fast(device)
    signed_in(device)
    grants_before = device.provider.grants.count("refresh_token")
    queued(device, "refused login")
    wait_until(lambda: attempts_of_the_only_row(device) >= 1,
               what="the first attempt")
    time.sleep(4)  # two of the shortened retry times
    [row] = rows(device.host)
    assert (row["attempts"], row["status"], row["next_attempt"]) == (
        1, "queued", None), row
    assert "535" in row["last_reply"]
    assert len(refusing.auth_attempts) <= 2
    assert device.provider.grants.count("refresh_token") - grants_before <= 2

    # A change by a caller makes it due at once.
    device.ok(AUTH, "set", {"smtp_auth": {
        "enable": True, "user": device.provider.account, "pass": "other"}})
    wait_until(lambda: attempts_of_the_only_row(device) == 2, timeout=5,
               what="the attempt after Auth/set")
    point_at(device, refusing.port, refusing.host)
    wait_until(lambda: attempts_of_the_only_row(device) == 3, timeout=5,
               what="the attempt after Conf/set")


def test_an_unreachable_server_is_retried_on_the_backoff_with_oauth_on(
        device, refused_port):
    point_at(device, refused_port)
    for key, value in FAST.items():
        device.host.write_conf(SMTP_CONF, key, value)
    device.host.write_conf(SMTP_CONF, "notify_retry_first", 2)
    device.host.write_conf(SMTP_CONF, "notify_retry_max", 2)
    signed_in(device)
    grants_before = device.provider.grants.count("refresh_token")
    queued(device, "unreachable")
    wait_until(lambda: attempts_of_the_only_row(device) >= 1,
               what="the first attempt")
    started = time.monotonic()
    time.sleep(5)
    elapsed = time.monotonic() - started
    [row] = rows(device.host)
    assert row["status"] == "retrying", row
    # One attempt every 2 s at most, each renewing the token at most once.
    allowed = 1 + int(elapsed // 2) + 1
    assert row["attempts"] <= allowed, row
    renewals = device.provider.grants.count("refresh_token") - grants_before
    assert renewals <= row["attempts"]
