"""Postfix as the queue's speed reference, run from a folder of the bench's
own and never made this machine's MTA.

The Debian package is fetched with `apt-get download` and unpacked with
`dpkg-deb -x` into build/bench-postfix/ (nothing is installed: no
/usr/sbin/sendmail, no /etc/postfix, no service). The bench writes its own
main.cf and master.cf there: its own queue_directory and data_directory,
smtpd on a loopback port only, every mail relayed to the bench's sink, no
local delivery, no chroot. Postfix insists on its `postfix` user and
`postdrop` group; they are created (system user and group, no home, no
shell) only when missing, and the bench says when it did.

Two figures per round, both to the same sink as the drain:
- submit and deliver: 10,000 messages handed to the extracted sendmail,
  one process after the other, with Postfix running; the time from the
  first submission to the 10,000th mail at the sink;
- drain: the same 10,000 submitted while Postfix is stopped (they wait in
  its maildrop, as ours wait in the queue database), then Postfix started;
  the time from the start to the 10,000th mail at the sink, and Postfix's
  CPU per message (every process of its own, from /proc, sampled).
"""
import grp
import os
import pathlib
import pwd
import shutil
import subprocess
import time

SOURCE = pathlib.Path(__file__).resolve().parents[1]
FOLDER = SOURCE / "build" / "bench-postfix"
TICKS = os.sysconf("SC_CLK_TCK")
# Postfix's default is 100; the sink is one Python process, so more
# parallel deliveries than this only queue at its door.
PROCESS_LIMIT = 20

MASTER_CF = """\
{smtpd_address} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


class Unavailable(Exception):
    """Postfix cannot be run this way here; the text says why."""


def _run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True,
                          **kw)


def ensure_account():
    """Creates the postfix user and postdrop group when missing; returns
    what was created (empty when both were there)."""
    made = []
    try:
        grp.getgrnam("postdrop")
    except KeyError:
        _run(["groupadd", "--system", "postdrop"])
        made.append("group postdrop")
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        _run(["useradd", "--system", "--no-create-home", "--home-dir",
              "/nonexistent", "--shell", "/usr/sbin/nologin", "--user-group",
              "postfix"])
        made.append("user postfix")
    return made


def unpack():
    """The extracted package's root folder and its version."""
    root = FOLDER / "root"
    if not (root / "usr/sbin/postfix").exists():
        FOLDER.mkdir(parents=True, exist_ok=True)
        for old in FOLDER.glob("postfix_*.deb"):
            old.unlink()
        try:
            _run(["apt-get", "download", "postfix"], cwd=FOLDER)
        except (OSError, subprocess.CalledProcessError) as e:
            raise Unavailable("apt-get download postfix failed: %s" % (
                getattr(e, "stderr", "") or e).strip().splitlines()[-1])
        deb = next(FOLDER.glob("postfix_*.deb"))
        _run(["dpkg-deb", "-x", str(deb), str(root)])
    version = _run(["dpkg-deb", "-f", str(next(FOLDER.glob("postfix_*.deb"))),
                    "Version"]).stdout.strip()
    return root, version


class Postfix:
    """One instance: its own configuration, queue and data folders."""

    def __init__(self, root, work, sink_port, smtpd_port):
        self.root = root
        self.work = work
        self.conf = work / "conf"
        self.queue = work / "queue"
        self.env = dict(os.environ, LD_LIBRARY_PATH=str(root / "usr/lib/postfix"),
                        MAIL_CONFIG=str(self.conf))
        self.conf.mkdir(parents=True)
        # sendmail starts postdrop with an environment of three fixed
        # variables, so the unpacked libraries are named by a wrapper; the
        # other commands are the package's own.
        (work / "sbin").mkdir()
        for program in (root / "usr/sbin").iterdir():
            if program.name != "postdrop":
                (work / "sbin" / program.name).symlink_to(program)
        wrapper = work / "sbin" / "postdrop"
        wrapper.write_text("#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s \"$@\"\n" % (
            root / "usr/lib/postfix", root / "usr/sbin/postdrop"))
        wrapper.chmod(0o755)
        (work / "data").mkdir()
        account = pwd.getpwnam("postfix")
        os.chown(work / "data", account.pw_uid, account.pw_gid)
        self.queue.mkdir()
        main = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": work / "data",
            "command_directory": work / "sbin",
            "daemon_directory": root / "usr/lib/postfix/sbin",
            "shlib_directory": root / "usr/lib/postfix",
            "meta_directory": root / "etc/postfix",
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": "bench.localdomain",
            "mydomain": "localdomain",
            "myorigin": "bench.localdomain",
            "mydestination": "",
            "inet_interfaces": "loopback-only",
            "inet_protocols": "ipv4",
            "relayhost": "[127.0.0.1]:%d" % sink_port,
            "local_transport": "error:local delivery is off",
            "alias_maps": "",
            "alias_database": "",
            "local_recipient_maps": "",
            "smtp_host_lookup": "native",
            "default_process_limit": PROCESS_LIMIT,
            "maillog_file": work / "maillog",
            "maillog_file_prefixes": work,
            "biff": "no",
            # Postfix clears the environment of its programs: the unpacked
            # package's libraries are named again here.
            "import_environment": "MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ"
                                  " LANG=C POSTLOG_SERVICE POSTLOG_HOSTNAME"
                                  " LD_LIBRARY_PATH=%s" % (
                                      root / "usr/lib/postfix"),
        }
        (self.conf / "main.cf").write_text(
            "".join("%s = %s\n" % kv for kv in main.items()))
        (self.conf / "master.cf").write_text(MASTER_CF.format(
            smtpd_address="127.0.0.1:%d" % smtpd_port))
        (self.conf / "dynamicmaps.cf").write_text("")

    def command(self, name, *args):
        return [str(self.work / "sbin" / name), "-c", str(self.conf)] + \
            list(args)

    def start(self):
        try:
            _run(self.command("postfix", "start"), env=self.env)
        except subprocess.CalledProcessError as e:
            log = self.work / "maillog"
            lines = [l for l in (log.read_text().splitlines()
                                 if log.exists() else [])
                     if "fatal:" in l] or (e.stderr + e.stdout).splitlines()
            raise Unavailable("postfix start failed: %s" % (
                lines[-1] if lines else "exit status %d" % e.returncode))

    def stop(self):
        subprocess.run(self.command("postfix", "stop"), env=self.env,
                       capture_output=True)

    def submit(self, n):
        """Message n through the extracted sendmail, one process."""
        message = ("From: nas@example.com\nTo: ops@example.com\n"
                   "Subject: [bench] Bench notification %d\n\n"
                   "A notification body of a few words.\n" % n)
        subprocess.run([str(self.work / "sbin/sendmail"), "-C",
                        str(self.conf), "-f", "nas@example.com", "-t"],
                       input=message, text=True, env=self.env, check=True,
                       capture_output=True)


def wait_for(sink, count, timeout=600):
    deadline = time.monotonic() + timeout
    while sink.messages < count:
        if time.monotonic() > deadline:
            raise RuntimeError("the sink has %d of %d" % (sink.messages, count))
        time.sleep(0.005)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(sink, count, work):
    """{"submit_deliver": s, "drain": s, "drain_cpu": s} for `count`."""
    root, _ = unpack()
    out = {}
    shutil.rmtree(work, ignore_errors=True)
    # Submit and deliver, Postfix running.
    postfix = Postfix(root, work / "running", sink.port, free_port())
    postfix.start()
    try:
        before = sink.messages
        start = time.perf_counter()
        for n in range(count):
            postfix.submit(n)
        out["submitted"] = time.perf_counter() - start
        wait_for(sink, before + count)
        out["submit_deliver"] = time.perf_counter() - start
    finally:
        postfix.stop()
    # Drain: submitted while stopped, then started.
    postfix = Postfix(root, work / "drain", sink.port, free_port())
    postfix.start()  # makes the queue's folders with their owners
    postfix.stop()
    time.sleep(1)
    for n in range(count):
        postfix.submit(n)
    before = sink.messages
    start = time.perf_counter()
    postfix.start()
    try:
        # Sampled all along: a daemon that exits when idle would be
        # missed by one sample at the end.
        seen = {}
        while sink.messages < before + count:
            for pid, seconds in _cpu_by_pid(root).items():
                seen[pid] = max(seen.get(pid, 0.0), seconds)
            time.sleep(0.05)
        out["drain"] = time.perf_counter() - start
        for pid, seconds in _cpu_by_pid(root).items():
            seen[pid] = max(seen.get(pid, 0.0), seconds)
        out["drain_cpu"] = sum(seen.values())
    finally:
        postfix.stop()
    shutil.rmtree(work, ignore_errors=True)
    return out


def _cpu_by_pid(root):
    prefix = str(root)
    found = {}
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            if not os.readlink(proc / "exe").startswith(prefix):
                continue
            fields = (proc / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        found[int(proc.name)] = (int(fields[11]) + int(fields[12])) / TICKS
    return found
