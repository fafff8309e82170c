"""Each command's man page tells of every flag and subcommand its --help
names, and renders without a groff warning."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ["NIVO_SOURCE_DIR"])
BIN = pathlib.Path(os.environ["NIVO_BUILD_DIR"]) / "bin"

# (command, man page, words of --help that are not flags but must be told of)
PAGES = [
    ("nivo-webapi", "nivo-webapi.8",
     ["passwd", "events", "queue", "key export", "key import", "token"]),
    ("nivo-notify", "nivo-notify.1", []),
    ("nivo-sendmail", "nivo-sendmail.8", ["mailq", "newaliases"]),
]


def page_text(page):
    """The page's text with roff's escaped hyphens as plain ones."""
    text = (SOURCE / "docs" / "man" / page).read_text()
    return text.replace("\\-", "-").replace("\\fR", "").replace("\\fI", "")


def help_flags(command):
    done = subprocess.run([str(BIN / command), "--help"], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    flags = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", done.stdout))
    assert "--version" in flags, done.stdout
    return done.stdout, flags


@pytest.mark.parametrize("command,page,words", PAGES,
                         ids=[p[0] for p in PAGES])
def test_the_page_names_every_flag_of_the_help(command, page, words):
    text = page_text(page)
    _, flags = help_flags(command)
    missing = [f for f in sorted(flags)
               if not re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(f), text)]
    missing += [w for w in words if w not in text]
    assert not missing, "%s does not tell of %s" % (page, ", ".join(missing))


@pytest.mark.parametrize("page", [p[1] for p in PAGES])
def test_the_page_renders_cleanly(page):
    groff = shutil.which("groff")
    if groff is None:
        pytest.skip("groff is not installed")
    done = subprocess.run(
        [groff, "-man", "-ww", "-z", "-t", str(SOURCE / "docs" / "man" / page)],
        capture_output=True, text=True, timeout=30)
    assert done.returncode == 0 and done.stderr == "", done.stderr
