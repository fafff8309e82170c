"""Fixtures: oauth_provider, a local OAuth 2.0 provider over HTTPS.

It serves, on 127.0.0.1:<ephemeral> with the `tls` fixture's certificate:

  GET  /authorize     the authorization endpoint of the code grant (PKCE
                      S256 required). With `auto_consent` (the default) it
                      redirects at once, as for a user who already agreed;
                      otherwise it shows a consent page with "Allow" and
                      "Deny" buttons (POST /authorize).
  POST {tenant}/devicecode   the device authorization endpoint (RFC 8628)
  GET  /device        the page where a user types the device code
  POST {tenant}/token the token endpoint: authorization_code (checks the
                      PKCE verifier, the redirect address and single use),
                      the device_code grant (authorization_pending,
                      slow_down, expired_token, access_denied) and
                      refresh_token (with rotation: a refresh token works
                      once, its successor replaces it)
  POST /o/oauth2/revoke  revokes a refresh token and its access tokens
  POST /test/revoke-all  what revoke_all() does, for tests in another process

Access tokens live `access_lifetime` seconds (a few by default). Every
endpoint of a token-issuing kind checks the client id, and the client secret
when the provider has one.

Attributes and helpers for tests:
  url, authorize_url, token_url, device_url, revoke_url, ca_file
  client_id, client_secret       what the provider accepts
  account                        the address named in the id_token (None:
                                 no id_token in the answer)
  access_lifetime, device_expires_in, device_interval, code_lifetime
  auto_consent, deny_consent     how /authorize answers without a page
  slow_down_polls                answer slow_down to this many device polls
  token_delay                    seconds each token request takes
  token_outage                   when set, the token endpoint answers this
                                 HTTP status (a provider that is down)
  token_answer_body              when set (bytes), the token endpoint answers
                                 200 with exactly this body (a broken provider)
  configure(host, provider)      writes the endpoint keys of `provider`
                                 ("google", "microsoft") and the CA file
  follow(authorize_url) -> the address the browser ends on (code or error)
  approve(user_code) / deny(user_code)   what a user does on /device
  is_current_access_token(token) -> True while the token is valid: hand it
                                 to the SMTP server as its XOAUTH2 check
  revoke_all()                   every refresh and access token stops working
  expire_access_tokens()         access tokens stop working, refresh tokens stay
  issued_secrets()               every token, code and secret it handed out
  grants                         the grant_type of every token request
  tenants                        the tenant path of every device/token request
  revocations                    every token sent to the revocation endpoint

Only the Python standard library is used.
"""
import base64
import hashlib
import html
import http.server
import json
import secrets
import threading
import time
import urllib.parse
from typing import Dict, List, Optional

import pytest

from support.tls_server import TlsServer

SMTP_CONF = "/usr/nivo/etc/nivosmtp.conf"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"
_SOCKET_TIMEOUT = 30


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _unsigned_jwt(claims: dict) -> str:
    header = _b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    return header + "." + _b64url(json.dumps(claims).encode()) + "."


class _Code:
    def __init__(self, client_id, redirect_uri, challenge, scope, expires):
        self.client_id = client_id
        self.redirect_uri = redirect_uri
        self.challenge = challenge
        self.scope = scope
        self.expires = expires
        self.used = False


class _Device:
    def __init__(self, client_id, scope, user_code, expires):
        self.client_id = client_id
        self.scope = scope
        self.user_code = user_code
        self.expires = expires
        self.state = "pending"  # "pending", "approved", "denied", "done"
        self.last_poll = 0.0


class OAuthProvider:
    def __init__(self, pki):
        self.ca_file = pki.ca_file
        self.client_id = "nivo-test-client.apps.local"
        self.client_secret = "cs-" + secrets.token_urlsafe(18)
        self.account = "admin@oauth.test"
        self.access_lifetime = 3
        self.code_lifetime = 60
        self.device_expires_in = 60
        self.device_interval = 1
        self.auto_consent = True
        self.deny_consent = False
        self.slow_down_polls = 0
        self.token_delay = 0.0
        self.token_outage = None
        self.token_answer_body = None
        self.grants: List[str] = []
        self.tenants: List[str] = []
        self.scopes: List[str] = []
        self.revocations: List[str] = []
        self.lock = threading.Lock()
        self._codes: Dict[str, _Code] = {}
        self._devices: Dict[str, _Device] = {}
        self._refresh: Dict[str, bool] = {}  # token -> still valid
        self._access: Dict[str, float] = {}  # token -> expiry (monotonic)
        self._issued: List[str] = [self.client_secret]
        self._server = TlsServer(self, pki.server_context(), _Handler,
                                 _SOCKET_TIMEOUT)
        self.port = self._server.server_address[1]
        self.url = "https://127.0.0.1:%d" % self.port
        self.authorize_url = self.url + "/authorize"
        self.token_url = self.url + "/{tenant}/token"
        self.device_url = self.url + "/{tenant}/devicecode"
        self.revoke_url = self.url + "/o/oauth2/revoke"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    # -- set-up --------------------------------------------------------

    def configure(self, host, provider="google"):
        """Points the host's sign-in, refresh and revocation here."""
        if provider == "google":
            host.write_conf(SMTP_CONF, "oauth_google_authorize_url",
                            self.authorize_url)
            host.write_conf(SMTP_CONF, "oauth_google_token_url",
                            self.url + "/google/token")
        elif provider == "microsoft":
            host.write_conf(SMTP_CONF, "oauth_microsoft_device_url",
                            self.device_url)
            host.write_conf(SMTP_CONF, "oauth_microsoft_token_url",
                            self.token_url)
        else:
            raise ValueError("unknown provider %r" % provider)
        host.write_conf(SMTP_CONF, "oauth_revoke_url", self.revoke_url)
        host.write_conf(SMTP_CONF, "oauth_ca_file", self.ca_file)

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    # -- what a user or a test does --------------------------------------

    def follow(self, authorize_url: str, consent: Optional[bool] = None):
        """Opens the authorization address as a browser would and returns
        where the browser ends: the redirect address with code or error."""
        parts = urllib.parse.urlsplit(authorize_url)
        query = dict(urllib.parse.parse_qsl(parts.query))
        allow = (not self.deny_consent) if consent is None else consent
        location = self._decide(query, allow)
        if location is None:
            raise AssertionError("the provider refused the authorization "
                                 "request: %s" % authorize_url)
        return location

    def approve(self, user_code: str):
        self._set_device_state(user_code, "approved")

    def deny(self, user_code: str):
        self._set_device_state(user_code, "denied")

    def _set_device_state(self, user_code, state):
        with self.lock:
            for device in self._devices.values():
                if device.user_code == user_code.strip().upper():
                    device.state = state
                    return True
        raise AssertionError("no device code %r" % user_code)

    def is_current_access_token(self, token: str) -> bool:
        with self.lock:
            expiry = self._access.get(token)
        return expiry is not None and time.monotonic() < expiry

    def current_refresh_tokens(self) -> List[str]:
        with self.lock:
            return [t for t, valid in self._refresh.items() if valid]

    def revoke_all(self):
        with self.lock:
            for token in self._refresh:
                self._refresh[token] = False
            self._access.clear()

    def expire_access_tokens(self):
        with self.lock:
            self._access.clear()

    def issued_secrets(self) -> List[str]:
        with self.lock:
            return list(self._issued)

    # -- endpoints -------------------------------------------------------

    def _decide(self, query, allow):
        """The redirect address for an authorization request, or None when
        the request itself is bad (the provider then shows an error)."""
        redirect_uri = query.get("redirect_uri", "")
        if (query.get("client_id") != self.client_id or not redirect_uri
                or query.get("response_type") != "code"):
            return None
        state = query.get("state")
        answer = {}
        if not allow:
            answer["error"] = "access_denied"
        elif (query.get("code_challenge_method") != "S256"
              or not query.get("code_challenge")):
            answer["error"] = "invalid_request"
        else:
            code = "ac-" + secrets.token_urlsafe(18)
            with self.lock:
                self._codes[code] = _Code(
                    self.client_id, redirect_uri, query["code_challenge"],
                    query.get("scope", ""),
                    time.monotonic() + self.code_lifetime)
                self._issued.append(code)
                self.scopes.append(query.get("scope", ""))
            answer["code"] = code
        if state is not None:
            answer["state"] = state
        separator = "&" if "?" in redirect_uri else "?"
        return redirect_uri + separator + urllib.parse.urlencode(answer)

    def _client_ok(self, form):
        if form.get("client_id") != self.client_id:
            return False
        return (self.client_secret is None
                or form.get("client_secret") == self.client_secret)

    def _tokens(self, scope):
        """Issues a new access and refresh token (under self.lock)."""
        access = "at-" + secrets.token_urlsafe(24)
        refresh = "rt-" + secrets.token_urlsafe(24)
        self._access[access] = time.monotonic() + self.access_lifetime
        self._refresh[refresh] = True
        self._issued += [access, refresh]
        answer = {"access_token": access, "token_type": "Bearer",
                  "expires_in": self.access_lifetime,
                  "refresh_token": refresh, "scope": scope}
        if self.account:
            answer["id_token"] = _unsigned_jwt({"email": self.account,
                                                "sub": "1234"})
        return answer

    def token(self, tenant, form):
        grant = form.get("grant_type", "")
        if self.token_delay:
            time.sleep(self.token_delay)
        with self.lock:
            self.grants.append(grant)
            self.tenants.append(tenant)
        if self.token_outage:
            return self.token_outage, {"error": "temporarily_unavailable"}
        if not self._client_ok(form):
            return 401, {"error": "invalid_client"}
        if grant == "authorization_code":
            return self._code_grant(form)
        if grant == DEVICE_GRANT:
            return self._device_grant(form)
        if grant == "refresh_token":
            return self._refresh_grant(form)
        return 400, {"error": "unsupported_grant_type"}

    def _code_grant(self, form):
        with self.lock:
            code = self._codes.get(form.get("code", ""))
            if code is None or code.used or time.monotonic() > code.expires:
                return 400, {"error": "invalid_grant",
                             "error_description": "unknown or used code"}
            code.used = True
            if form.get("redirect_uri") != code.redirect_uri:
                return 400, {"error": "invalid_grant",
                             "error_description": "redirect_uri mismatch"}
            verifier = form.get("code_verifier", "")
            digest = _b64url(hashlib.sha256(verifier.encode()).digest())
            if not verifier or digest != code.challenge:
                return 400, {"error": "invalid_grant",
                             "error_description": "PKCE verification failed"}
            return 200, self._tokens(code.scope)

    def _device_grant(self, form):
        with self.lock:
            device = self._devices.get(form.get("device_code", ""))
            if device is None or device.state == "done":
                return 400, {"error": "invalid_grant"}
            now = time.monotonic()
            if now > device.expires:
                return 400, {"error": "expired_token"}
            if self.slow_down_polls > 0:
                self.slow_down_polls -= 1
                return 400, {"error": "slow_down"}
            device.last_poll = now
            if device.state == "denied":
                return 400, {"error": "access_denied"}
            if device.state == "pending":
                return 400, {"error": "authorization_pending"}
            device.state = "done"
            return 200, self._tokens(device.scope)

    def _refresh_grant(self, form):
        with self.lock:
            old = form.get("refresh_token", "")
            if not self._refresh.get(old):
                return 400, {"error": "invalid_grant",
                             "error_description": "token revoked or expired"}
            self._refresh[old] = False  # rotation: each one works once
            return 200, self._tokens(form.get("scope", ""))

    def device_authorization(self, tenant, form):
        with self.lock:
            self.tenants.append(tenant)
        if form.get("client_id") != self.client_id:
            return 400, {"error": "invalid_client"}
        device_code = "dc-" + secrets.token_urlsafe(24)
        user_code = "%04d-%04d" % (secrets.randbelow(10000),
                                   secrets.randbelow(10000))
        with self.lock:
            self._devices[device_code] = _Device(
                self.client_id, form.get("scope", ""), user_code,
                time.monotonic() + self.device_expires_in)
            self._issued.append(device_code)
            self.scopes.append(form.get("scope", ""))
        return 200, {"device_code": device_code, "user_code": user_code,
                     "verification_uri": self.url + "/device",
                     "expires_in": self.device_expires_in,
                     "interval": self.device_interval,
                     "message": "Open the page and enter the code."}

    def revoke(self, form):
        token = form.get("token", "")
        with self.lock:
            self.revocations.append(token)
            if not self._refresh.get(token):  # unknown or revoked already
                return 400, {"error": "invalid_token"}
            self._refresh[token] = False
        return 200, {}


_CONSENT_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Test provider</title></head>
<body><h1>Allow access to your mail?</h1>
<form method="post" action="/authorize">
<input type="hidden" name="query" value="{query}">
<button name="decision" value="allow">Allow</button>
<button name="decision" value="deny">Deny</button>
</form></body></html>
"""

_DEVICE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Test provider</title></head>
<body><h1>Enter the code</h1>
<form method="post" action="/device">
<label>Code <input name="user_code" autocomplete="off"></label>
<button name="decision" value="allow">Allow</button>
<button name="decision" value="deny">Deny</button>
</form></body></html>
"""

_DONE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Test provider</title></head>
<body><h1>{text}</h1></body></html>
"""


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - base class name
        pass

    def _form(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        return dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                           keep_blank_values=True))

    def _send(self, status, body: bytes, content_type, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _json(self, status, payload):
        self._send(status, json.dumps(payload).encode(), "application/json")

    def _html(self, text):
        self._send(200, text.encode(), "text/html; charset=utf-8")

    def _redirect(self, location):
        self._send(302, b"", "text/plain", [("Location", location)])

    def do_GET(self):
        provider = self.server.owner
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/authorize":
            query = dict(urllib.parse.parse_qsl(parts.query))
            if provider.auto_consent:
                location = provider._decide(query, not provider.deny_consent)
                if location is None:
                    self._html(_DONE_PAGE.format(text="Bad request"))
                else:
                    self._redirect(location)
                return
            self._html(_CONSENT_PAGE.format(query=html.escape(parts.query)))
        elif parts.path == "/device":
            self._html(_DEVICE_PAGE)
        else:
            self._send(404, b"not found", "text/plain")

    def do_POST(self):
        provider = self.server.owner
        path = urllib.parse.urlsplit(self.path).path
        form = self._form()
        if path == "/authorize":
            query = dict(urllib.parse.parse_qsl(form.get("query", "")))
            location = provider._decide(query, form.get("decision") == "allow")
            if location is None:
                self._html(_DONE_PAGE.format(text="Bad request"))
            else:
                self._redirect(location)
        elif path == "/device":
            try:
                if form.get("decision") == "allow":
                    provider.approve(form.get("user_code", ""))
                else:
                    provider.deny(form.get("user_code", ""))
                text = "You may close this window"
            except AssertionError:
                text = "Unknown code"
            self._html(_DONE_PAGE.format(text=text))
        elif path.endswith("/token"):
            answer = provider.token(path[:-len("/token")].strip("/"), form)
            if provider.token_answer_body is not None:
                self._send(200, provider.token_answer_body, "application/json")
            else:
                self._json(*answer)
        elif path.endswith("/devicecode"):
            self._json(*provider.device_authorization(
                path[:-len("/devicecode")].strip("/"), form))
        elif path == "/o/oauth2/revoke":
            self._json(*provider.revoke(form))
        elif path == "/test/revoke-all":
            provider.revoke_all()
            self._json(200, {})
        else:
            self._send(404, b"not found", "text/plain")


@pytest.fixture
def oauth_provider(tls):
    provider = OAuthProvider(tls)
    yield provider
    provider.close()
