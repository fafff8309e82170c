"""Fixtures shared by the end-to-end tests; each lives in a module of support/."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

pytest_plugins = [
    "support.host",
    "support.tls",
    "support.smtpd",
    "support.revoke",
    "support.oauth_provider",
    "support.service_root",
    "support.channel_server",
    "support.mail_api",
]
