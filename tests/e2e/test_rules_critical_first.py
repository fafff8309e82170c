"""The critical first: whatever the queue holds and however slow the server
is, a critical notification goes out at once in a lane of its own."""
import time

from support import events
from support import mailqueue as mq


def test_a_critical_notification_passes_ten_thousand_infos_to_a_slow_server(
        host, smtpd_factory):
    # Each mail takes the server eight seconds to take: longer than the
    # critical may wait, so a lane of its own is the only way in time.
    server = smtpd_factory("plain", data_delay=8)
    mq.configure(host, server, smtp_timeout=30, smtp_data_timeout=30)
    started = time.monotonic()
    ids = events.queue_events(host, [
        {"event": "BackupFinished", "title": "Backup %d finished" % i,
         "body": "ok", "fields": ["job=%d" % i]} for i in range(10000)])
    assert len(ids) == 10000 and len(set(ids)) == 10000
    assert time.monotonic() - started < 60
    mq.wait_until(lambda: server.messages, timeout=20,
                  what="the infos under way")

    queued_at = time.monotonic()
    [critical] = events.queue_events(host, [
        {"event": "DiskFailed", "title": "Disk 2 failed", "body": "Replace it.",
         "fields": ["disk=2"]}])
    mq.wait_until(lambda: any(m.message["Subject"].endswith("Disk 2 failed")
                              for m in list(server.messages)), timeout=5,
                  what="the critical mail at the server")
    assert time.monotonic() - queued_at < 5
    item = next(i for i in mq.queue_list(host, 1000)["items"]
                if i["id"] == critical)
    assert (item["severity"], item["event"], item["notification_id"]) == (
        "critical", "DiskFailed", critical)
    # The infos are still waiting their turn.
    infos = mq.queue_list(host, 1000)["items"]
    assert sum(i["status"] in ("queued", "held") for i in infos) > 900
