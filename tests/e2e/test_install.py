"""The installed tree: `cmake --install` into a temporary prefix gives a host
that finds its libraries, modules and page there, and a systemd unit whose
sandbox systemd rates at an exposure of at most 2.5."""
import json
import re
import shutil
import subprocess

import pytest

from support import host as host_support
from support.host import Host

CONF = "NIVO.Core.Notification.Mail.Conf"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    where = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(host_support.build_dir()),
                    "--prefix", str(where)], check=True, capture_output=True,
                   timeout=120)
    return where


def test_the_installed_host_serves_the_modules_and_the_page(prefix, tmp_path):
    h = Host(tmp_path / "root", binary=prefix / "bin" / "nivo-webapi",
             modules=prefix / "lib" / "nivo" / "modules",
             web=prefix / "share" / "nivo-webapi" / "web")
    try:
        status, answer = h.call(CONF, "get")
        assert status == 200 and answer["success"], answer
        status, _, body = h.request("GET", "/")
        assert status == 200 and b"<html" in body.lower()
        libs = subprocess.run(["ldd", str(prefix / "bin" / "nivo-webapi")],
                              capture_output=True, text=True).stdout
        assert "/lib/nivo/libnivosys.so" in libs, libs
    finally:
        h.stop()


def test_the_unit_is_sandboxed(prefix):
    unit = prefix / "lib" / "systemd" / "system" / "nivo-webapi.service"
    assert unit.is_file()
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    done = subprocess.run([analyze, "security", "--offline=true", str(unit)],
                          capture_output=True, text=True, timeout=60)
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)",
                      done.stdout)
    assert found, done.stdout + done.stderr
    print("exposure: %s" % found.group(1))
    assert float(found.group(1)) <= 2.5, done.stdout
