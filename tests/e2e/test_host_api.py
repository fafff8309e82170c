"""nivo-webapi serves module calls: wire forms, answers, loading, workers."""
import concurrent.futures
import json
import os
import sqlite3
import subprocess
import threading
import time

import pytest

from support.host import (build_dir, host_binary, mail_module_path,
                          fixture_module_dir)

ECHO = "Test.Echo"


@pytest.fixture
def test_host(host_factory):
    return host_factory(modules=fixture_module_dir())


def calls_log(h):
    path = h.root / "handler-calls.log"
    return path.read_text().splitlines() if path.exists() else []


PARAMS = [
    ("string", {"s": "plain text"}),
    ("string that looks like JSON", {"s": "true"}),
    ("string with specials", {"s": "a&b=c%d+e \"q\" \u00e9"}),
    ("integer", {"i": 587}),
    ("boolean", {"b": False}),
    ("object", {"o": {"enable": True, "user": "u"}}),
    ("array", {"a": ["x@example.com", ""]}),
    ("null", {"n": None}),
    ("several", {"s": "x", "i": -1, "b": True}),
]


@pytest.mark.parametrize("name,params", PARAMS, ids=[p[0] for p in PARAMS])
def test_both_wire_forms_give_the_same_typed_parameters(test_host, name,
                                                        params):
    json_status, json_answer = test_host.call(ECHO, "echo", params)
    form_status, form_answer = test_host.call(ECHO, "echo", params, form=True)
    assert (json_status, form_status) == (200, 200)
    assert json_answer == form_answer
    assert json_answer["success"] is True
    assert json_answer["data"]["params"] == params


def test_form_value_that_is_not_json_arrives_as_a_string(test_host):
    status, _, body = test_host.request(
        "POST", "/webapi/entry",
        "api=Test.Echo&version=1&method=echo&s=hello+world&text=%7Bbroken",
        {"Authorization": "Bearer " + test_host.token,
         "Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200
    params = json.loads(body)["data"]["params"]
    assert params == {"s": "hello world", "text": "{broken"}


def test_versions_are_dispatched_apart(test_host):
    assert test_host.call(ECHO, "echo", version=2)[1]["data"] == {"version": 2}
    assert test_host.call(ECHO, "echo")[1]["data"]["version"] == 1


def test_module_error_is_answered_with_its_code_and_data(test_host):
    status, answer = test_host.call(ECHO, "fail")
    assert status == 200
    assert answer == {"success": False,
                      "error": {"code": 4600, "data": {"why": "asked to"}}}


@pytest.mark.parametrize("method,log", [
    ("throw", "failed with an exception: test module throws on purpose"),
    ("silent", "gave no answer"),
])
def test_misbehaving_handler_gives_500_and_the_host_carries_on(
        test_host, method, log):
    status, answer = test_host.call(ECHO, method)
    assert status == 500
    assert answer["success"] is False and answer["error"]["code"] == 500
    test_host.wait_for_log(log)
    assert test_host.call(ECHO, "echo")[0] == 200
    assert test_host.proc.poll() is None


def test_info_lists_the_loaded_rows_and_ping_calls_no_module(test_host):
    status, _, body = test_host.request(
        "GET", "/webapi/info", headers={"Authorization": "Bearer " +
                                        test_host.token})
    rows = json.loads(body)["data"]
    assert status == 200
    assert {"api": ECHO, "version": 2, "method": "echo"} in rows
    assert {"api": "NIVO.Core.Notification.Mail", "version": 1,
            "method": "send_test"} in rows
    assert not any(r["api"] == "Test.Bad" for r in rows)
    status, headers, body = test_host.request(
        "POST", "/webapi/ping", headers={"Authorization": "Bearer " +
                                         test_host.token})
    assert (status, json.loads(body)) == (200, {"success": True, "data": None})
    assert headers["cache-control"] == "no-store"
    assert calls_log(test_host) == []


MALFORMED = [
    ("bad_no_entry.so", "has no GetAPITable"),
    ("bad_null_handler.so", "row 2 has no handler"),
    ("bad_null_table.so", "GetAPITable returned no table"),
    ("bad_unterminated.so", "no end row within"),
    ("bad_zero_version.so", "row 1 has a version below 1"),
    ("zz_duplicate_row.so", "duplicate row Test.Echo v1 echo"),
]


def test_malformed_modules_are_refused_while_the_good_one_serves(test_host):
    for module, reason in MALFORMED:
        line = test_host.wait_for_log(module)
        assert "refused module" in line and reason in line, line
    assert test_host.call(ECHO, "echo")[0] == 200
    # Not even the well-formed row of a refused module is served.
    status, answer = test_host.call("Test.Bad", "ok")
    assert status == 404 and answer["error"]["code"] == 404
    assert test_host.call("Test.Bad", "unique")[0] == 404


def test_slow_handler_does_not_stall_other_requests(test_host):
    done = []

    def slow():
        test_host.call(ECHO, "sleep", {"ms": 3000})
        done.append("slow")

    thread = threading.Thread(target=slow)
    thread.start()
    time.sleep(0.3)  # lets the slow call reach its handler first
    for _ in range(5):
        assert test_host.call(ECHO, "echo")[0] == 200
        done.append("fast")
    thread.join()
    assert done[:5] == ["fast"] * 5 and done[-1] == "slow"


def test_send_test_calls_run_side_by_side(test_host):
    # The host treats a module's rows alike: no row of its own knowledge.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(
            lambda _: test_host.call("NIVO.Core.Notification.Mail",
                                     "send_test"), range(8)))
    assert all(r == (200, {"success": True, "data": None}) for r in results)
    assert [l.split()[0] for l in calls_log(test_host)].count("send_test") == 8
    assert test_host.call(ECHO, "overlap")[1]["data"]["max"] > 1


def test_static_page_files_and_their_limits(host_factory, tmp_path):
    web = tmp_path / "web"
    (web / "sub").mkdir(parents=True)
    (web / "index.html").write_text("<!doctype html><title>t</title>")
    (web / "app.js").write_text("export {};")
    (web / "sub" / "style.css").write_text("body{}")
    (tmp_path / "secret.txt").write_text("outside")
    os.symlink(tmp_path / "secret.txt", web / "link.txt")
    h = host_factory(modules=fixture_module_dir(), web=web)

    status, headers, body = h.request("GET", "/")
    assert status == 200 and body.startswith(b"<!doctype html>")
    assert headers["content-type"].startswith("text/html")
    assert headers["content-security-policy"] == (
        "default-src 'self'; frame-ancestors 'none'")
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["referrer-policy"] == "no-referrer"
    assert h.request("GET", "/app.js")[1]["content-type"].startswith(
        "text/javascript")
    assert h.request("GET", "/sub/style.css")[1]["content-type"].startswith(
        "text/css")
    for path in ["/link.txt", "/../secret.txt", "/sub/../index.html",
                 "/sub", "/missing.html", "/%2e%2e/secret.txt",
                 "//etc/passwd"]:
        status, _, body = h.request("GET", path)
        assert status == 404, path
        assert b"outside" not in body
    assert h.request("POST", "/index.html")[0] == 405


def _add_events(root, rows):
    db_path = root / "var" / "lib" / "nivo" / "eventlog.db"
    db_path.parent.mkdir(parents=True, exist_ok=True)
    db = sqlite3.connect(str(db_path))
    db.execute("CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY "
               "AUTOINCREMENT, time INTEGER NOT NULL, level INTEGER, "
               "category INTEGER, code INTEGER NOT NULL, text1 TEXT, "
               "text2 TEXT, text3 TEXT, text4 TEXT)")
    db.executemany("INSERT INTO events(time, level, category, code, text1, "
                   "text2, text3, text4) VALUES (?, 2, 1, ?, ?, '', '', '')",
                   rows)
    db.commit()
    db.close()


def test_events_endpoint_and_subcommand_show_the_newest_first(test_host):
    headers = {"Authorization": "Bearer " + test_host.token}
    status, _, body = test_host.request("GET", "/webapi/events", headers=headers)
    assert (status, json.loads(body)["data"]) == (200, [])
    _add_events(test_host.root, [(1700000000, 0x11801002, "smtp.example.com"),
                                 (1700000100, 0x11801008, "587")])
    status, _, body = test_host.request("GET", "/webapi/events?limit=1",
                                        headers=headers)
    events = json.loads(body)["data"]
    assert status == 200 and len(events) == 1
    assert events[0]["code"] == 0x11801008 and events[0]["text"] == "587"
    assert events[0]["message"] == "SMTP port changed to 587."
    for bad in ["0", "501", "x", "-1"]:
        assert test_host.request("GET", "/webapi/events?limit=" + bad,
                                 headers=headers)[0] == 400, bad
    out = subprocess.run([str(host_binary()), "events", "--root",
                          str(test_host.root), "--limit", "5"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2
    assert "0x11801008" in lines[0] and "SMTP port changed to 587." in lines[0]
    assert 'SMTP server changed to "smtp.example.com".' in lines[1]


def _tool(h, *args):
    out = subprocess.run([str(build_dir() / "bin" / "nivosys-tool"), *args],
                         capture_output=True, text=True, timeout=30,
                         env={**os.environ, "NIVO_ROOT": str(h.root)})
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_conf_get_and_auth_get_return_what_the_system_library_stored(host):
    if not (build_dir() / "bin" / "nivosys-tool").exists():
        pytest.skip("nivosys-tool is not built")
    conf = "/etc/nivoinfo.conf"
    for key, value in [("smtp_server", "smtp.example.com"),
                       ("smtp_port", "587"), ("smtp_ssl", "1"),
                       ("smtp_mail1", "admin@example.com"),
                       ("smtp_mail2", ""), ("smtp_subject_prefix", "[NAS]"),
                       ("smtp_sender_name", "Storage \"box\""),
                       ("smtp_sender_mail", "nas@example.com"),
                       ("eventauth", "yes"), ("eventuser", "mailer"),
                       ("eventpasscrypted", _tool(host, "encrypt", "pw$1")),
                       ("smtp_mail_enabled", "Yes"),
                       ("sendnewusermail", "yes")]:
        _tool(host, "set", conf, key, value)
    conf_answers = [host.call("NIVO.Core.Notification.Mail.Conf", "get",
                              form=form) for form in (False, True)]
    auth_answers = [host.call("NIVO.Core.Notification.Mail.Auth", "get",
                              form=form) for form in (False, True)]
    assert conf_answers[0] == conf_answers[1]
    assert auth_answers[0] == auth_answers[1]
    status, answer = conf_answers[0]
    assert status == 200 and answer["success"] is True, answer
    assert answer["data"] == {
        "smtp_info": {"server": "smtp.example.com", "port": 587, "ssl": True},
        "smtp_auth": {"enable": True, "user": "mailer"},
        "mail": ["admin@example.com", ""],
        "subject_prefix": "[NAS]",
        "enable_mail": True,
        "send_welcome_mail": True,
        "sender_name": "Storage \"box\"",
        "sender_mail": "nas@example.com",
        "enable_oauth": False,
    }
    assert auth_answers[0] == (200, {"success": True, "data": {
        "smtp_auth": {"enable": True, "user": "mailer"}}})
    assert not any("pw$1" in l for l in host.log_lines())
