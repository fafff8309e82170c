"""The newest entry of debian/changelog is the version every command
reports, so that a release bumps both or neither."""
import os
import pathlib
import re
import subprocess

SOURCE = pathlib.Path(os.environ["NIVO_SOURCE_DIR"])
BIN = pathlib.Path(os.environ["NIVO_BUILD_DIR"]) / "bin"


def test_the_changelog_and_the_commands_agree():
    first = (SOURCE / "debian" / "changelog").read_text().splitlines()[0]
    found = re.match(r"nivo-webapi \(([^)]+)\) ", first)
    assert found, first
    # A native package: the version is the project's, without a revision.
    debian = found.group(1)
    assert "-" not in debian, debian
    for command in ["nivo-webapi", "nivo-notify", "nivo-sendmail"]:
        done = subprocess.run([str(BIN / command), "--version"],
                              capture_output=True, text=True, timeout=30)
        assert done.stdout.strip() == "%s %s" % (command, debian), done.stdout
