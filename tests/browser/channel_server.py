"""The end-to-end tests' recording HTTPS server of the channel targets, for
the browser tests.

Makes a test CA in a temporary folder, starts the server on 127.0.0.1 on an
ephemeral port and prints one JSON line {"url", "ca_file"}; then one JSON
line per request it receives: {"method", "path", "headers" (lower-case
names), "body"}. Each JSON line read on stdin, {"prefix", "status", "body"},
scripts what a path answers (see support/channel_server.py). Stops at end
of stdin or on SIGTERM.
"""
import json
import pathlib
import shutil
import signal
import sys
import tempfile
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))

from support.channel_server import ChannelServer  # noqa: E402
from support.tls import make_test_pki  # noqa: E402

_POLL_SECONDS = 0.05


def _report(server, stop):
    while not stop.wait(_POLL_SECONDS):
        for record in server.take():
            sys.stdout.write(json.dumps({
                "method": record.method,
                "path": record.path,
                "headers": record.headers,
                "body": record.body.decode("utf-8", "replace"),
            }) + "\n")
        sys.stdout.flush()


def main():
    folder = tempfile.mkdtemp(prefix="nivo-channel-")
    server = ChannelServer(make_test_pki(pathlib.Path(folder)))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.stdout.write(json.dumps({"url": server.url,
                                 "ca_file": server.ca_file}) + "\n")
    sys.stdout.flush()
    stop = threading.Event()
    reporter = threading.Thread(target=_report, args=(server, stop),
                                daemon=True)
    reporter.start()
    try:
        for line in sys.stdin:
            if line.strip():
                order = json.loads(line)
                server.answer(order["prefix"], order["status"],
                              order.get("body", "").encode())
    finally:
        stop.set()
        reporter.join()
        server.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
