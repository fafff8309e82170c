"""Queuing events through the service's C interface (nivo/notify.h), in a
child process on the host's root, as a device's own service would:

  queue_events(host, events)  NIVONotifyEnqueueEvents of every event in one
                              call (one commit); returns their ids

Each event is a dict with the NIVO_EVENT members (event, severity, title,
body, fields: list of "KEY=VALUE", to: list of addresses or None).
"""
import json
import os
import re
import subprocess
import sys

from support import host as host_support

_CHILD = r"""
import ctypes, json, sys
lib = ctypes.CDLL(sys.argv[1])
events = json.load(sys.stdin)
P = ctypes.c_char_p
class Event(ctypes.Structure):
    _fields_ = [("event", P), ("severity", P), ("title", P), ("body", P),
                ("fields", ctypes.POINTER(P)), ("to", ctypes.POINTER(P)),
                ("reply_to", P), ("name", P), ("original", P)]
def text(value):
    return None if value is None else value.encode()
def texts(values):
    if values is None:
        return None
    array = (P * (len(values) + 1))(*[v.encode() for v in values], None)
    keep.append(array)
    return ctypes.cast(array, ctypes.POINTER(P))
keep = []
batch = (Event * len(events))()
for slot, e in zip(batch, events):
    slot.event = text(e.get("event"))
    slot.severity = text(e.get("severity"))
    slot.title = text(e["title"])
    slot.body = text(e.get("body", ""))
    slot.fields = texts(e.get("fields"))
    slot.to = texts(e.get("to"))
ids = (ctypes.c_longlong * len(events))()
lib.NIVONotifyLastReason.restype = P
if lib.NIVONotifyEnqueueEvents(batch, len(events), 0, ids) != 0:
    sys.exit(lib.NIVONotifyLastReason().decode())
json.dump(list(ids), sys.stdout)
"""


def _sanitizer_runtimes(library):
    """The sanitizer runtimes a sanitizer build of `library` links: they
    must come first in a process that loads it (the asan preset)."""
    listing = subprocess.run(["ldd", library], capture_output=True,
                             text=True).stdout
    return [path for _, path in
            re.findall(r"(\S*lib(?:asan|ubsan)\.so\S*) => (\S+)", listing)]


def queue_events(host, events):
    env = dict(os.environ, NIVO_ROOT=str(host.root))
    env.pop("NIVO_KEY_FILE", None)
    library = str(host_support.build_dir() / "lib" / "libnivosys.so")
    runtimes = _sanitizer_runtimes(library)
    if runtimes:
        env["LD_PRELOAD"] = " ".join(runtimes + [env.get("LD_PRELOAD", "")])
        # Python's own allocations are no leak of the library.
        env["ASAN_OPTIONS"] = ":".join(
            p for p in (env.get("ASAN_OPTIONS", ""), "detect_leaks=0") if p)
    done = subprocess.run([sys.executable, "-c", _CHILD, library],
                          input=json.dumps(events).encode(),
                          capture_output=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
