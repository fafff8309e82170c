"""The end-to-end tests' local OAuth provider, for the browser tests.

Makes a test CA in a temporary folder, starts the provider on 127.0.0.1 on
an ephemeral port with consent pages (no automatic consent), and prints one
JSON line: {"url", "authorize_url", "token_url", "device_url", "revoke_url",
"ca_file", "client_id", "client_secret", "account"}. Stops at end of stdin
or on SIGTERM.
"""
import json
import os
import pathlib
import signal
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))

from support.oauth_provider import OAuthProvider  # noqa: E402
from support.tls import make_test_pki  # noqa: E402


def main():
    folder = tempfile.mkdtemp(prefix="nivo-oauth-")
    provider = OAuthProvider(make_test_pki(pathlib.Path(folder)))
    provider.auto_consent = False
    # Within the renewal margin: every send asks the provider first.
    provider.access_lifetime = 60
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.stdout.write(json.dumps({
        "url": provider.url,
        "authorize_url": provider.authorize_url,
        "token_url": provider.token_url,
        "device_url": provider.device_url,
        "revoke_url": provider.revoke_url,
        "ca_file": provider.ca_file,
        "client_id": provider.client_id,
        "client_secret": provider.client_secret,
        "account": provider.account,
    }) + "\n")
    sys.stdout.flush()
    try:
        sys.stdin.read()
    finally:
        provider.close()
        for path in pathlib.Path(folder).rglob("*"):
            if path.is_file():
                path.unlink()
        for path in sorted(pathlib.Path(folder).rglob("*"), reverse=True):
            path.rmdir()
        os.rmdir(folder)


if __name__ == "__main__":
    main()
