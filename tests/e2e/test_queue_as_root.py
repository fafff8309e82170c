"""Mail that root queues on the service's root (cron, apt or smartd calling
sendmail, possibly before the service's first start) leaves a queue the
service can open: every file it made belongs to the service's user."""
import os
import subprocess

import pytest

from support import host as host_support
from support import mailqueue as mq
from support.host import Host
from support.service_root import SERVICE


def as_root(args, stdin=""):
    env = {k: v for k, v in os.environ.items() if k != "NIVO_ROOT"}
    binary = str(host_support.build_dir() / "bin" / args[0])
    return subprocess.run([binary] + args[1:], input=stdin, env=env,
                          capture_output=True, text=True, timeout=60)


def test_mail_queued_by_root_is_delivered_from_by_the_service(service_root):
    root = str(service_root)
    for args, stdin in [
            (["nivo-sendmail", "--root", root, "ops@example.net"],
             "Subject: from cron\n\nThe job printed this.\n"),
            (["nivo-notify", "--root", root, "--subject", "from a script",
              "--body", "b", "--to", "ops@example.net"], "")]:
        done = as_root(args, stdin)
        assert done.returncode == 0, (args[0], done.stderr)

    strangers = [str(p) for p in service_root.rglob("*")
                 if (p.stat().st_uid, p.stat().st_gid) != SERVICE]
    assert strangers == []

    h = Host(service_root, run_as=SERVICE)
    try:
        h.wait_for_log("NIVO.Core.Notification.Mail.Delivery.so")
        status, answer = h.call(mq.QUEUE, "list", {})
        assert status == 200 and answer["success"], answer
        assert sorted(i["subject"] for i in answer["data"]["items"]) == [
            "from a script", "from cron"]
        assert not [l for l in h.log_lines() if "queue" in l and
                    ("unable" in l or "cannot" in l)], h.log_lines()
    finally:
        h.stop()
