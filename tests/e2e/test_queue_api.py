"""The delivery module through the real host: its Queue API rows are served,
and the list of a fresh device is empty."""

QUEUE = "NIVO.Core.Notification.Mail.Queue"


def test_a_fresh_device_lists_no_deliveries(host):
    host.wait_for_log("NIVO.Core.Notification.Mail.Delivery.so")
    status, answer = host.call(QUEUE, "list", {"limit": 10})
    assert status == 200, answer
    assert answer["success"] is True
    assert answer["data"]["items"] == []
