"""Monitoring through the real host: /healthz for a load balancer or a
service manager, /metrics (Prometheus text) for a scraper, and the read-only
token that reaches those two and nothing else."""
import re
import sqlite3
import subprocess

from support import mailqueue as mq

STATUSES = ["queued", "sending", "sent", "retrying", "failed", "held",
            "not_sent", "unmatched", "suppressed", "dropped"]
SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (-?[0-9]+)$')
LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')


def read_only_token(host):
    result = subprocess.run(
        [mq.tool("nivo-webapi"), "token", "--read-only", "--root",
         str(host.root)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "replaces any earlier one" in result.stderr
    token = result.stdout.strip()
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", token), result.stdout
    return token


def bearer(token):
    return {"Authorization": "Bearer " + token}


def healthz(host, path="/healthz"):
    status, headers, body = host.request("GET", path)
    assert headers["content-type"] == "application/json"
    return status, body


def metrics(host, token, path="/metrics"):
    """{(name, ((label, value), ...)): value} of a scrape, after checking
    that every sample's family has its HELP and TYPE lines."""
    status, headers, body = host.request("GET", path, None, bearer(token))
    assert status == 200, body
    assert headers["content-type"] == "text/plain; version=0.0.4"
    described, typed, samples = set(), {}, {}
    for line in body.decode().splitlines():
        if line.startswith("# HELP "):
            described.add(line.split(" ")[2])
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            typed[name] = kind
        else:
            match = SAMPLE.match(line)
            assert match, line
            name, labels, value = match.groups()
            assert name in described and name in typed, line
            samples[(name, tuple(LABEL.findall(labels or "")))] = int(value)
    assert typed["nivo_queue_items"] == "gauge"
    assert typed["nivo_deliveries_total"] == "counter"
    assert typed["nivo_http_requests_total"] == "counter"
    return samples


def by_label(samples, name):
    return {labels[0][1]: value for (n, labels), value in samples.items()
            if n == name}


def one(samples, name):
    return samples[(name, ())]


def queued_id(result):
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def attempt_figures(host):
    db = sqlite3.connect(str(host.device_path(mq.QUEUE_DB)), timeout=30)
    try:
        outcomes = dict(db.execute(
            "SELECT outcome, count(*) FROM attempts GROUP BY outcome"))
        last = db.execute("SELECT max(time) FROM attempts WHERE outcome"
                          " IN ('sent', 'sent in digest')").fetchone()[0]
        return outcomes, last
    finally:
        db.close()


def test_healthz_fails_while_delivery_fails_and_recovers(host, refused_port):
    assert healthz(host) == (200, b'{"status":"ok"}')
    mq.configure(host, port=refused_port, notify_retry_first=3600,
                 notify_retry_max=3600)
    queue_id = queued_id(mq.notify(host, "--subject", "UPS on battery",
                                   "--body", "x"))
    mq.wait_until(lambda: healthz(host)[0] == 503, what="healthz failing")
    assert healthz(host) == (503, b'{"status":"failing"}')
    failing_since = mq.queue_list(host)["delivery"]["failing_since"]
    samples = metrics(host, host.token)
    assert one(samples, "nivo_delivery_failing_since_timestamp_seconds") == \
        failing_since
    status, answer = host.call(mq.QUEUE, "remove", {"id": queue_id})
    assert answer["success"], answer
    assert healthz(host) == (200, b'{"status":"ok"}')
    assert one(metrics(host, host.token),
               "nivo_delivery_failing_since_timestamp_seconds") == 0


def test_metrics_match_the_queue_for_both_tokens(host, smtpd_factory,
                                                 refused_port):
    server = smtpd_factory("plain")
    mq.configure(host, server)
    sent = [queued_id(mq.notify(host, "--subject", "Scrub done %d" % i,
                                "--body", "x")) for i in range(2)]
    mq.wait_until(lambda: len(server.messages) == 2 and
                  all(r["status"] == "sent" for r in mq.rows(host)),
                  what="two mails sent")
    mq.configure(host, port=refused_port, notify_retry_first=3600,
                 notify_retry_max=3600)
    waiting = queued_id(mq.notify(host, "--subject", "Fan failed",
                                  "--body", "x"))
    mq.wait_until(lambda: [r["status"] for r in mq.rows(host)
                           if r["id"] == waiting] == ["retrying"],
                  what="the third retrying")
    assert sorted(r["id"] for r in mq.rows(host)) == sorted(sent + [waiting])
    outcomes, last = attempt_figures(host)
    assert outcomes == {"sent": 2, "retrying": 1}

    read_only = read_only_token(host)
    for token in (host.token, read_only):
        samples = metrics(host, token)
        assert by_label(samples, "nivo_queue_items") == dict(
            {s: 0 for s in STATUSES}, sent=2, retrying=1)
        assert by_label(samples, "nivo_deliveries_total") == outcomes
        assert one(samples,
                   "nivo_last_delivery_success_timestamp_seconds") == last
        assert one(samples,
                   "nivo_delivery_failing_since_timestamp_seconds") > 0
        assert one(samples, "nivo_oauth_token_expiry_timestamp_seconds") == 0

    # Every answer counts by status, refusals too.
    before = by_label(metrics(host, read_only), "nivo_http_requests_total")
    assert host.request("GET", "/metrics")[0] == 401
    after = by_label(metrics(host, read_only), "nivo_http_requests_total")
    assert after["401"] == before.get("401", 0) + 1
    assert after["200"] == before["200"] + 1


def test_the_read_only_token_reaches_monitoring_only(host):
    token = read_only_token(host)
    samples = metrics(host, token)
    # Before anything was queued: every status there, each 0.
    assert by_label(samples, "nivo_queue_items") == {s: 0 for s in STATUSES}
    assert by_label(samples, "nivo_deliveries_total") == {}
    assert one(samples, "nivo_last_delivery_success_timestamp_seconds") == 0
    assert healthz(host)[0] == 200
    # A session of the page is an administrator's, so it reaches /metrics.
    session = host.login(token=host.token)
    status, headers, _ = host.request("GET", "/metrics", None,
                                      {"Cookie": session.cookie})
    assert status == 200
    # Five refusals: as many wrong tokens as the login throttle lets pass.
    assert host.login(token=token).status == 401
    status, answer = host.call(mq.QUEUE, "list", {"limit": 1}, token=token)
    assert status == 401, answer
    for method, path in [("GET", "/webapi/events"), ("GET", "/webapi/info"),
                         ("POST", "/webapi/ping")]:
        status, _, body = host.request(method, path, {} if method == "POST"
                                       else None, bearer(token))
        assert status == 401, (path, body)
    assert host.request("GET", "/metrics")[0] == 401
    stored = (host.root / "etc/nivo/webapi-auth.json").read_text()
    assert token not in stored and "readonly_token_blake2b" in stored


def test_a_second_read_only_token_replaces_the_first(host):
    first = read_only_token(host)
    assert metrics(host, first)
    second = read_only_token(host)
    assert second != first
    assert host.request("GET", "/metrics", None, bearer(first))[0] == 401
    assert metrics(host, second)
    # The admin's token and the page's login are untouched by it.
    status, answer = host.call(mq.QUEUE, "list", {"limit": 1})
    assert status == 200 and answer["success"]


def test_monitoring_follows_the_host_rules(host_factory):
    h = host_factory(extra_args=["--base-path", "/nas"])
    assert healthz(h, "/nas/healthz") == (200, b'{"status":"ok"}')
    assert metrics(h, h.token, "/nas/metrics")
    for outside in ["/healthz", "/metrics"]:
        assert h.request("GET", outside, None, bearer(h.token))[0] == 404
    status, headers, _ = h.request("POST", "/nas/healthz", {})
    assert status == 405 and headers["allow"] == "GET, HEAD"
    status, _, _ = h.request("GET", "/nas/metrics", "x" * (65 * 1024),
                             bearer(h.token))
    assert status == 413
    status, _, _ = h.request("GET", "/nas/metrics", None,
                             dict(bearer(h.token),
                                  Origin="http://elsewhere.example"))
    assert status == 403


def test_token_wants_read_only_and_an_existing_root(tmp_path):
    for args, message in [(["token"], "token wants --read-only"),
                          (["token", "--read-only", "--root",
                            str(tmp_path / "absent")], "does not exist")]:
        result = subprocess.run([mq.tool("nivo-webapi")] + args,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode != 0 and message in result.stderr
        assert result.stdout == ""
