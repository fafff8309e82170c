// The notification service's OAuth pieces that a sign-in needs: the one
// HTTP client of every request to a provider, the provider table, and the
// text forms of OAuth values. The service's own token refresh uses the same
// pieces; the keys they read are in nivo/oauth_keys.h.
//
// C interface: no exception crosses it; out of memory is a failure like any
// other. The functions keep no state between calls and are thread-safe.
//
// Ownership: every pointer argument belongs to the caller and is only read
// during the call, except the records a function fills. A record's strings
// are allocated by the function that fills it and released only by its
// Free function (every non-null one, then nulled); the caller zero-fills a
// record before the first use. A string returned by NIVOOAuthEncodeForm is
// released with NIVOOAuthFreeText.
//
// Errors: each function says what its result means. Error texts are one
// printable line for people; none holds a token, a secret or a form value.
#ifndef NIVO_OAUTH_H_
#define NIVO_OAUTH_H_

#include "nivo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// One field of a form: `name`=`value`, both NUL-terminated.
typedef struct NIVO_OAUTH_FIELD {
  char const* name;
  char const* value;
} NIVO_OAUTH_FIELD;

// What the administrator typed for a custom provider; null counts as "".
typedef struct NIVO_OAUTH_CUSTOM {
  char const* authorize_url;
  char const* device_url;
  char const* token_url;
  char const* scope;
} NIVO_OAUTH_CUSTOM;

// The endpoints and scope of a provider. "" for an endpoint the provider
// does not have.
typedef struct NIVO_OAUTH_PROVIDER {
  char* authorize_url;  // the code grant's authorization endpoint
  char* device_url;     // the device grant's authorization endpoint
  char* token_url;
  char* scope;
  char* error;  // why NIVOOAuthProviderGet refused or failed, else null
} NIVO_OAUTH_PROVIDER;

// What NIVOOAuthPostForm received.
typedef struct NIVO_OAUTH_ANSWER {
  long status;  // the HTTP status; 0 when no answer came
  char* body;   // the answer's body (at most 64 KiB), "" when none
  char* error;  // why no answer came, else null
} NIVO_OAUTH_ANSWER;

// Asked while a request runs; non-zero ends it (then no answer came).
typedef int (*NIVOOAuthAbortCheck)(void* context);

// Results of NIVOOAuthProviderGet besides 0.
#define NIVO_OAUTH_REFUSED 1      // the request names no usable provider
#define NIVO_OAUTH_UNREADABLE -1  // the SMTP settings cannot be read

// Fills `out` with the endpoints of `provider` ("google", "microsoft" or
// "custom") for `tenant` ("" for "common"), "{tenant}" replaced in each.
// Google and Microsoft: the endpoint keys of the SMTP settings, else the
// provider's own addresses, and the provider's scope (`custom` is not
// used). Custom: `custom` when not null, else the stored oauth_custom_*
// keys. A provider with a device endpoint uses the device grant, any other
// the code grant.
// Returns 0; NIVO_OAUTH_REFUSED for an unknown provider, a tenant that is
// not a plain name (NIVOOAuthIsTenant), a custom provider without a scope or
// without both start endpoints, or a start or token endpoint that is not an
// https address; NIVO_OAUTH_UNREADABLE when the settings cannot be read.
// Either failure leaves `out->error` set (null only when out of memory)
// and the rest of `out` null.
NIVO_EXPORT int NIVOOAuthProviderGet(char const* provider, char const* tenant,
                                     NIVO_OAUTH_CUSTOM const* custom,
                                     NIVO_OAUTH_PROVIDER* out);

NIVO_EXPORT void NIVOOAuthProviderFree(NIVO_OAUTH_PROVIDER* provider);

// Non-zero for a tenant name or id: 1 to 128 letters, digits, '-', '.', '_'.
NIVO_EXPORT int NIVOOAuthIsTenant(char const* tenant);

// POSTs the `count` fields, form-encoded, to the https address `url` with
// "Accept: application/json", and fills `answer`. The server's certificate
// is always verified (against "oauth_ca_file" when set), only https is
// spoken, redirects are not followed, and the time limits are
// "oauth_connect_timeout" and "oauth_timeout" of the SMTP settings (each 1
// to 3600 s, else 10 and 30). `abort`, when not null, is asked with
// `context` during the request. Neither form nor answer is logged.
// Returns 0 when an HTTP answer came, whatever its status; -1 when none did
// (no connection, TLS refused, timed out, aborted, an answer past 64 KiB,
// bad arguments), with `answer->error` saying why.
NIVO_EXPORT int NIVOOAuthPostForm(char const* url,
                                  NIVO_OAUTH_FIELD const* fields, int count,
                                  NIVOOAuthAbortCheck abort, void* context,
                                  NIVO_OAUTH_ANSWER* answer);

NIVO_EXPORT void NIVOOAuthAnswerFree(NIVO_OAUTH_ANSWER* answer);

// "a=1&b=2": the fields with each value percent-encoded (RFC 3986
// unreserved characters stay as they are). Null when out of memory or for
// bad arguments.
NIVO_EXPORT char* NIVOOAuthEncodeForm(NIVO_OAUTH_FIELD const* fields,
                                      int count);

NIVO_EXPORT void NIVOOAuthFreeText(char* text);

// `text` as a whole number of seconds from 1 to `max` (decimal digits only,
// no sign or space); `fallback` for anything else, and for null.
NIVO_EXPORT long NIVOOAuthSeconds(char const* text, long fallback, long max);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NIVO_OAUTH_H_
