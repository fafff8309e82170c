"""Settings changed by another program while the host runs: the very next
call answers from the settings as they stand, whether the file was replaced,
rewritten in place with a text of the same size, or the state root (a
symbolic link) was pointed at another folder."""
import os
import subprocess
import sys

import pytest

from support import host as host_support

CONF = "NIVO.Core.Notification.Mail.Conf"

# Run by another process: sets smtp_subject_prefix in the file argv[1] to
# argv[2], by renaming a new file over it or by writing it in place.
REWRITE = r"""
import os, re, sys
path, value, how = sys.argv[1:]
text = open(path).read()
text = re.sub(r'(?m)^smtp_subject_prefix=".*"$',
              'smtp_subject_prefix="%s"' % value, text)
if how == "rename":
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)
else:
    with open(path, "r+") as f:
        f.write(text)
"""


def subject_prefix(h):
    status, answer = h.call(CONF, "get")
    assert status == 200 and answer["success"], answer
    return answer["data"]["subject_prefix"]


def store(h, prefix):
    status, answer = h.call(CONF, "set", {
        "enable_mail": True,
        "smtp_info": {"server": "smtp.example.com", "port": 25, "ssl": False},
        "mail": ["a@example.com"], "send_welcome_mail": False,
        "subject_prefix": prefix})
    assert status == 200 and answer["success"], answer


def rewrite(path, value, how):
    subprocess.run([sys.executable, "-c", REWRITE, str(path), value, how],
                   check=True, timeout=30)


@pytest.mark.parametrize("how", ["rename", "in place"])
def test_the_next_call_sees_a_change_made_by_another_process(host, how):
    store(host, "[p00]")
    settings = host.device_path("/etc/nivoinfo.conf")
    for turn in range(1, 21):
        assert subject_prefix(host) == "[p%02d]" % (turn - 1)
        rewrite(settings, "[p%02d]" % turn, how)
        assert subject_prefix(host) == "[p%02d]" % turn, turn


def test_a_root_link_pointed_elsewhere_is_seen_at_once(host_factory,
                                                       tmp_path):
    if not host_support.mail_module_path().exists():
        pytest.skip("the mail module is not built")
    first, second = tmp_path / "first", tmp_path / "second"
    link = tmp_path / "root"
    first.mkdir()
    os.symlink(first, link)
    h = host_factory(root=link)
    store(h, "[first]")
    assert subject_prefix(h) == "[first]"
    # The other folder holds the same settings but for the prefix.
    second.mkdir()
    (second / "etc").mkdir()
    text = (first / "etc" / "nivoinfo.conf").read_text()
    (second / "etc" / "nivoinfo.conf").write_text(
        text.replace("[first]", "[other]"))
    for name in ("etc/nivo", "webapi-admin.token", "webapi-credentials"):
        source = first / name
        if source.exists():
            os.symlink(source, second / name)
    os.symlink(second, tmp_path / "new-link")
    os.rename(tmp_path / "new-link", link)
    assert subject_prefix(h) == "[other]"
