// The C functions of nivo/oauth.h over the provider table, the HTTP client
// and the text forms of this folder. Every entry point catches what the C++
// code may throw (out of memory), so that no exception crosses it.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "nivo/oauth.h"
#include "oauth/oauth_http.h"
#include "oauth/oauth_provider.h"
#include "oauth/oauth_text.h"

namespace nivo::syslib {
namespace {

// Needs no allocation of its own, so it is at hand in the handlers that run after one has failed.
constexpr char kOutOfMemory[] = "out of memory";

// A malloc'ed copy, released with free(); throws when out of memory.
char* Copy(std::string const& text) {
  // The copy ends at the first NUL byte, since strdup sees a C string.
  char* copy = strdup(text.c_str());
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

// Clearing the pointer lets the same field be released twice: free() ignores null.
void Release(char** text) {
  std::free(*text);
  *text = nullptr;
}

// Building a std::string from a null pointer is undefined, so an absent argument becomes "".
std::string Text(char const* text) { return text != nullptr ? text : ""; }

// The fields, or false for a malformed list.
bool FieldsOf(NIVO_OAUTH_FIELD const* fields, int count, FormFields* out) {
  // A count of 0 is valid even with null fields and gives an empty form; a count of 2 with null
  // fields is malformed.
  if (count < 0 || (count > 0 && fields == nullptr)) return false;
  for (int i = 0; i < count; ++i) {
    if (fields[i].name == nullptr || fields[i].value == nullptr) return false;
    out->emplace_back(fields[i].name, fields[i].value);
  }
  return true;
}

// Sets `*error` to `message` when it can; the result of a failed call.
template <typename Failed>
Failed Failure(char** error, char const* message, Failed result) {
  // The old message is freed first, so `*error` must be null or malloc'ed. The handlers below call
  // this, so it uses strdup rather than Copy, whose exception would escape into the C caller.
  std::free(*error);
  *error = strdup(message);  // null when even this is out of memory
  return result;
}

}  // namespace
}  // namespace nivo::syslib

using nivo::syslib::Copy;
using nivo::syslib::Failure;
using nivo::syslib::kOutOfMemory;
using nivo::syslib::Release;
using nivo::syslib::Text;

extern "C" {

// Returns 0 with the endpoint texts set and `error` null; otherwise `error` holds the reason and
// the endpoints stay null. The caller releases either result with NIVOOAuthProviderFree.
int NIVOOAuthProviderGet(char const* provider, char const* tenant,
                         NIVO_OAUTH_CUSTOM const* custom,
                         NIVO_OAUTH_PROVIDER* out) {
  if (out == nullptr) return NIVO_OAUTH_REFUSED;
  // Frees what `out` already points to, so the caller must pass a zeroed struct or one filled by
  // an earlier call, not an uninitialized one.
  NIVOOAuthProviderFree(out);
  try {
    nivo::syslib::ProviderEndpoints given;
    if (custom != nullptr) {
      given.authorize_url = Text(custom->authorize_url);
      given.device_url = Text(custom->device_url);
      given.token_url = Text(custom->token_url);
      given.scope = Text(custom->scope);
    }
    // A null `custom` must stay null here: it selects the stored custom endpoints, while a struct
    // of empty strings would replace them and be refused for lacking a scope.
    nivo::syslib::ProviderLookup const found = nivo::syslib::LookUpProvider(
        Text(provider), Text(tenant), custom != nullptr ? &given : nullptr);
    if (found.outcome != nivo::syslib::ProviderLookup::kLoaded) {
      out->error = Copy(found.error);
      return found.outcome == nivo::syslib::ProviderLookup::kRefused
                 ? NIVO_OAUTH_REFUSED
                 : NIVO_OAUTH_UNREADABLE;
    }
    out->authorize_url = Copy(found.endpoints.authorize_url);
    out->device_url = Copy(found.endpoints.device_url);
    out->token_url = Copy(found.endpoints.token_url);
    out->scope = Copy(found.endpoints.scope);
    return 0;
  } catch (std::exception const&) {
    // Copies made before the failure are released: if copying token_url throws, authorize_url and
    // device_url are already held.
    NIVOOAuthProviderFree(out);
    return Failure(&out->error, kOutOfMemory, NIVO_OAUTH_UNREADABLE);
  }
}

void NIVOOAuthProviderFree(NIVO_OAUTH_PROVIDER* provider) {
  if (provider == nullptr) return;
  for (char** text : {&provider->authorize_url, &provider->device_url,
                      &provider->token_url, &provider->scope, &provider->error})
    Release(text);
}

int NIVOOAuthIsTenant(char const* tenant) {
  return tenant != nullptr && nivo::syslib::IsTenant(tenant) ? 1 : 0;
}

// Returns 0 for any HTTP answer, so a 400 with an error body is a success here and the caller must
// look at `status`. -1 means no usable answer, with the reason in `error`.
int NIVOOAuthPostForm(char const* url, NIVO_OAUTH_FIELD const* fields,
                      int count, NIVOOAuthAbortCheck abort, void* context,
                      NIVO_OAUTH_ANSWER* answer) {
  if (answer == nullptr) return -1;
  NIVOOAuthAnswerFree(answer);
  try {
    nivo::syslib::FormFields form;
    if (url == nullptr || !nivo::syslib::FieldsOf(fields, count, &form))
      return Failure(&answer->error, "bad arguments", -1);
    nivo::syslib::Result<nivo::syslib::FormReply> reply =
        nivo::syslib::PostForm(url, form, nivo::syslib::LoadOAuthLimits(),
                               abort, context);
    if (!reply.ok()) {
      answer->error = Copy(reply.status().message());
      return -1;
    }
    answer->body = Copy(reply.value().body);
    answer->status = reply.value().status;
    return 0;
  } catch (std::exception const&) {
    NIVOOAuthAnswerFree(answer);
    return Failure(&answer->error, kOutOfMemory, -1);
  }
}

// Releases the texts but not the struct, which stays the caller's and can be reused.
void NIVOOAuthAnswerFree(NIVO_OAUTH_ANSWER* answer) {
  if (answer == nullptr) return;
  answer->status = 0;
  Release(&answer->body);
  Release(&answer->error);
}

// Null stands for both a malformed list and lack of memory; other results are released with
// NIVOOAuthFreeText.
char* NIVOOAuthEncodeForm(NIVO_OAUTH_FIELD const* fields, int count) {
  try {
    nivo::syslib::FormFields form;
    if (!nivo::syslib::FieldsOf(fields, count, &form)) return nullptr;
    return Copy(nivo::syslib::EncodeForm(form));
  } catch (std::exception const&) {
    return nullptr;
  }
}

void NIVOOAuthFreeText(char* text) { std::free(text); }

long NIVOOAuthSeconds(char const* text, long fallback, long max) {
  if (text == nullptr) return fallback;
  return nivo::syslib::ParseSeconds(text, fallback, max);
}

}  // extern "C"
