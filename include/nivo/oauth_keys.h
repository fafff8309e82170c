// The keys of the OAuth sign-in that the device keeps, shared by the system
// library (which refreshes the access token before a send) and the module
// that signs in.
//
// In "/usr/nivo/etc/nivosmtp.conf" (the SMTP settings file):
//   oauth_provider        "google", "microsoft" or "custom"; absent: the
//                         device did not sign in itself, so a stored token
//                         is used as it is and never refreshed
//   oauth_client_id       the OAuth client the administrator registered
//   oauth_client_secret   its secret, encrypted (NLIBCryptSzEncrypt); absent
//                         for a public client
//   oauth_tenant          Microsoft: the tenant ("common" when absent)
//   oauth_google_authorize_url, oauth_google_token_url,
//   oauth_microsoft_device_url, oauth_microsoft_token_url,
//   oauth_custom_authorize_url, oauth_custom_device_url,
//   oauth_custom_token_url, oauth_custom_scope
//                         the endpoints ("{tenant}" is replaced by the
//                         tenant); absent: the provider's own addresses
//   oauth_ca_file         CA bundle for a private provider
//   oauth_connect_timeout, oauth_timeout   seconds (10 and 30 by default)
//   oauth_revoke_url      where a Google refresh token is given back
//   oauth_redirect_uri    where the code grant sends the browser
//   oauth_state           "sign_in_again" once the provider refused the
//                         stored refresh token; absent or "" otherwise
//   oauth_state_reason    why, as one line for people
//   oauth_refused_token   the stored (encrypted) refresh token the provider
//                         refused; the mark holds only while it is stored
//   smtp_refresh_token    the refresh token, encrypted (written by Conf/set,
//                         and by the library when the provider rotates it)
// In "/tmp/nivosmtpoauth.conf":
//   smtp_access_token     the access token, encrypted
//   smtp_expire_in        its lifetime in seconds, as the provider gave it
//   smtp_access_expires_at  when it expires: seconds since the epoch
#ifndef NIVO_OAUTH_KEYS_H_
#define NIVO_OAUTH_KEYS_H_

// The files (device paths). NIVO_OAUTH_LOCK is held while a token is
// refreshed, so that concurrent senders refresh once.
#define NIVO_SMTP_CONF "/usr/nivo/etc/nivosmtp.conf"
#define NIVO_OAUTH_CONF "/tmp/nivosmtpoauth.conf"
#define NIVO_OAUTH_LOCK "/tmp/nivosmtpoauth.lock"

// The keys, as listed above. Plain macros, so that C and C++ callers, and
// the string tables of both, name them the same way.
#define NIVO_OAUTH_KEY_PROVIDER "oauth_provider"
#define NIVO_OAUTH_KEY_CLIENT_ID "oauth_client_id"
#define NIVO_OAUTH_KEY_CLIENT_SECRET "oauth_client_secret"
#define NIVO_OAUTH_KEY_TENANT "oauth_tenant"
#define NIVO_OAUTH_KEY_GOOGLE_AUTHORIZE_URL "oauth_google_authorize_url"
#define NIVO_OAUTH_KEY_GOOGLE_TOKEN_URL "oauth_google_token_url"
#define NIVO_OAUTH_KEY_MICROSOFT_DEVICE_URL "oauth_microsoft_device_url"
#define NIVO_OAUTH_KEY_MICROSOFT_TOKEN_URL "oauth_microsoft_token_url"
#define NIVO_OAUTH_KEY_CUSTOM_AUTHORIZE_URL "oauth_custom_authorize_url"
#define NIVO_OAUTH_KEY_CUSTOM_DEVICE_URL "oauth_custom_device_url"
#define NIVO_OAUTH_KEY_CUSTOM_TOKEN_URL "oauth_custom_token_url"
#define NIVO_OAUTH_KEY_CUSTOM_SCOPE "oauth_custom_scope"
#define NIVO_OAUTH_KEY_CA_FILE "oauth_ca_file"
#define NIVO_OAUTH_KEY_CONNECT_TIMEOUT "oauth_connect_timeout"
#define NIVO_OAUTH_KEY_TIMEOUT "oauth_timeout"
#define NIVO_OAUTH_KEY_REVOKE_URL "oauth_revoke_url"
#define NIVO_OAUTH_KEY_REDIRECT_URI "oauth_redirect_uri"
#define NIVO_OAUTH_KEY_STATE "oauth_state"
#define NIVO_OAUTH_KEY_STATE_REASON "oauth_state_reason"
#define NIVO_OAUTH_KEY_REFUSED_TOKEN "oauth_refused_token"
#define NIVO_OAUTH_KEY_REFRESH_TOKEN "smtp_refresh_token"
#define NIVO_OAUTH_KEY_ACCESS_TOKEN "smtp_access_token"
#define NIVO_OAUTH_KEY_EXPIRE_IN "smtp_expire_in"
#define NIVO_OAUTH_KEY_ACCESS_EXPIRES_AT "smtp_access_expires_at"

// The values of NIVO_OAUTH_KEY_PROVIDER and NIVO_OAUTH_KEY_STATE.
#define NIVO_OAUTH_PROVIDER_GOOGLE "google"
#define NIVO_OAUTH_PROVIDER_MICROSOFT "microsoft"
#define NIVO_OAUTH_PROVIDER_CUSTOM "custom"
#define NIVO_OAUTH_STATE_SIGN_IN_AGAIN "sign_in_again"

// The time limits of every request to a provider when the settings give
// none (or one that is not a whole number of seconds from 1 to the maximum).
#define NIVO_OAUTH_DEFAULT_CONNECT_TIMEOUT 10
#define NIVO_OAUTH_DEFAULT_TIMEOUT 30
#define NIVO_OAUTH_MAX_TIMEOUT 3600

#define NIVO_OAUTH_DEFAULT_GOOGLE_AUTHORIZE_URL \
  "https://accounts.google.com/o/oauth2/v2/auth"
#define NIVO_OAUTH_DEFAULT_GOOGLE_TOKEN_URL \
  "https://oauth2.googleapis.com/token"
// Where a Google refresh token is given back when OAuth login is switched
// off, unless "oauth_revoke_url" names another endpoint.
#define NIVO_OAUTH_DEFAULT_GOOGLE_REVOKE_URL \
  "https://accounts.google.com/o/oauth2/revoke"
#define NIVO_OAUTH_DEFAULT_MICROSOFT_DEVICE_URL \
  "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/devicecode"
#define NIVO_OAUTH_DEFAULT_MICROSOFT_TOKEN_URL \
  "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token"

// Seconds before its expiry at which an access token counts as expired.
#define NIVO_OAUTH_REFRESH_MARGIN 300

#endif  // NIVO_OAUTH_KEYS_H_
