"""nivo-webapi under many clients at once, and stopping under load."""
import http.client
import json
import signal
import threading

from support.host import fixture_module_dir

ECHO = "Test.Echo"
CLIENTS = 200
CALLS_PER_CLIENT = 5
# The clients come from four loopback addresses, each within the host's
# per-address connection limit.
SOURCES = 4


def echo_body(client, call):
    return json.dumps({"api": ECHO, "version": 1, "method": "echo",
                       "params": {"s": "client %d" % client, "i": call}})


def test_200_keep_alive_clients_each_get_their_own_answers(host_factory):
    h = host_factory(modules=fixture_module_dir())
    headers = {"Authorization": "Bearer " + h.token,
               "Content-Type": "application/json"}
    barrier = threading.Barrier(CLIENTS)
    failures = []

    def client(number):
        try:
            conn = http.client.HTTPConnection(
                h.hostname, h.port, timeout=120,
                source_address=("127.0.0.%d" % (1 + number % SOURCES), 0))
            conn.connect()
            barrier.wait(60)  # every connection is open before any call
            for call in range(CALLS_PER_CLIENT):
                conn.request("POST", "/webapi/entry", echo_body(number, call),
                             headers)
                answer = conn.getresponse()
                data = json.loads(answer.read())
                expected = {"s": "client %d" % number, "i": call}
                if answer.status != 200 or data["data"]["params"] != expected:
                    failures.append((number, call, answer.status, data))
                if answer.getheader("Connection", "").lower() == "close":
                    failures.append((number, call, "connection closed"))
            conn.close()
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append((number, repr(error)))

    threads = [threading.Thread(target=client, args=(n,))
               for n in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    assert failures == []
    calls = (h.root / "handler-calls.log").read_text().splitlines()
    assert len(calls) == CLIENTS * CALLS_PER_CLIENT
    assert h.stop() == 0


def test_sigterm_under_load_stops_cleanly(host_factory):
    h = host_factory(modules=fixture_module_dir())
    headers = {"Authorization": "Bearer " + h.token,
               "Content-Type": "application/json"}
    stop = threading.Event()
    started = threading.Barrier(21)
    answered = []
    wrong = []

    def client(number):
        conn = http.client.HTTPConnection(h.hostname, h.port, timeout=60)
        try:
            started.wait(30)
            call = 0
            while not stop.is_set():
                conn.request("POST", "/webapi/entry", echo_body(number, call),
                             headers)
                answer = conn.getresponse()
                data = json.loads(answer.read())
                # Answers during shutdown are right or a plain refusal.
                if answer.status == 200:
                    if data["data"]["params"]["s"] != "client %d" % number:
                        wrong.append(data)
                    answered.append(1)
                elif answer.status != 503:
                    wrong.append((answer.status, data))
                call += 1
        except (OSError, http.client.HTTPException):
            pass  # the host went away mid-call: expected
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
    for t in threads:
        t.start()
    started.wait(30)
    # Wait for real load before stopping.
    while len(answered) < 200 and h.proc.poll() is None:
        threading.Event().wait(0.01)
    h.proc.send_signal(signal.SIGTERM)
    code = h.proc.wait(60)
    stop.set()
    for t in threads:
        t.join(60)
    assert code == 0
    assert wrong == []
    assert any("stopping on SIGTERM" in l for l in h.log_lines())
    assert not any("AddressSanitizer" in l or "runtime error" in l
                   for l in h.log_lines())
