"""Fixture: service_root, a fresh state root owned by another user (nobody),
as the package's tmpfiles rule makes it before the service first starts, in
a folder that user can enter. The tests run as root and play the
administrator (sudo) on it; SERVICE is that user's (uid, gid)."""
import os
import pathlib
import shutil
import tempfile

import pytest

SERVICE = (65534, 65534)  # nobody, nogroup


@pytest.fixture
def service_root():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv")
    outer = pathlib.Path(tempfile.mkdtemp(prefix="nivo-service-root-"))
    try:
        os.chmod(outer, 0o755)
        root = outer / "root"
        root.mkdir(mode=0o700)
        os.chown(root, *SERVICE)
        yield root
    finally:
        shutil.rmtree(outer)
