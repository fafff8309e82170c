#include "oauth/oauth_refresh.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "cipher.h"
#include "kv_file.h"
#include "mail_store.h"
#include "nivo/event_codes.h"
#include "nivo/oauth_keys.h"
#include "oauth/oauth_client.h"
#include "oauth/oauth_http.h"
#include "oauth/oauth_text.h"
#include "posix_error.h"
#include "state_root.h"
#include "unique_fd.h"
#include "write_batch.h"

namespace nivo::syslib {
namespace {

// Access tokens live minutes to hours; a year bounds a nonsense answer.
constexpr long kMaxLifetime = 365L * 24 * 3600;
constexpr long kDefaultLifetime = 3600;
// A token another sender has just stored is used while it has this long.
constexpr long kJustRefreshedMargin = 1;

OAuthLogin Failed(OAuthFailure failure, std::string text) {
  OAuthLogin login;
  login.managed = true;
  login.failure = failure;
  login.text = "login failed: " + std::move(text);
  return login;
}

OAuthLogin Token(std::string token) {
  OAuthLogin login;
  login.managed = true;
  login.token = std::move(token);
  return login;
}

// An exclusive flock held for the object's life.
class RefreshLock {
 public:
  Status Acquire() {
    Result<std::string> path = ResolveDevicePath(NIVO_OAUTH_LOCK);
    if (!path.ok()) return path.status();
    Status folders = CreateParentFolders(path.value());
    if (!folders.ok()) return folders;
    fd_ = UniqueFd(open(path.value().c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.valid())
      return PosixError("cannot open the OAuth lock", errno, __FILE_NAME__,
                        __LINE__);
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR)
        return PosixError("cannot lock the OAuth lock", errno, __FILE_NAME__,
                          __LINE__);
    }
    return Status();
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

struct Cached {
  std::string token;
  long expires_at = 0;  // 0: unknown
};

Result<Cached> ReadCached() {
  Result<std::string> token =
      ReadSecret(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_ACCESS_TOKEN);
  if (!token.ok()) {
    // A token that no longer decrypts (a new key) is as good as none.
    return Cached();
  }
  Result<std::string> at =
      ReadSetting(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_ACCESS_EXPIRES_AT);
  if (!at.ok()) return at.status();
  Cached cached;
  cached.token = token.value();
  cached.expires_at = ParseSeconds(at.value(), 0, 4102444800L);  // < 2100
  return cached;
}

bool Fresh(Cached const& cached, long now) {
  if (cached.token.empty()) return false;
  // A token stored without an absolute expiry is used until refused.
  return cached.expires_at == 0 ||
         cached.expires_at - now > NIVO_OAUTH_REFRESH_MARGIN;
}

std::string Text(Json::Value const& body, char const* name) {
  Json::Value const& value = body[name];
  return value.isString() ? value.asString() : std::string();
}

bool Printable(std::string const& text) {
  for (unsigned char c : text)
    if (c < 0x21 || c == 0x7F) return false;
  return true;
}

long Lifetime(Json::Value const& value) {
  // isInt64, not isIntegral: the JSON library throws for a number past the
  // signed 64-bit range, which a provider may send.
  if (value.isInt64() && value.asInt64() >= 1 &&
      value.asInt64() <= kMaxLifetime)
    return static_cast<long>(value.asInt64());
  if (value.isString())
    return ParseSeconds(value.asString(), kDefaultLifetime, kMaxLifetime);
  return kDefaultLifetime;
}

// The mark names the refused token by its stored (encrypted) form, so that
// a refresh token stored later by any writer makes the mark stale.
void MarkSignInAgain(std::string const& reason) {
  Result<std::string> sealed =
      ReadSetting(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_REFRESH_TOKEN);
  Status const marked = WriteKeys(
      NIVO_SMTP_CONF,
      {{NIVO_OAUTH_KEY_STATE, NIVO_OAUTH_STATE_SIGN_IN_AGAIN},
       {NIVO_OAUTH_KEY_STATE_REASON, reason},
       {NIVO_OAUTH_KEY_REFUSED_TOKEN, sealed.ok() ? sealed.value() : ""}});
  if (!marked.ok())
    syslog(LOG_ERR,
           "mail sender: cannot record that OAuth needs a new "
           "sign-in: %s",
           marked.message().c_str());
  syslog(LOG_WARNING, "mail sender: %s", reason.c_str());
  // A lost record has its own system-log line.
  (void)RecordEvent(PendingEvent{static_cast<int64_t>(std::time(nullptr)),
                                 NIVO_EVENT_LEVEL_INFO,
                                 NIVO_EVENT_CATEGORY_SETTINGS,
                                 NIVO_EVENT_OAUTH_SIGN_IN_AGAIN,
                                 {reason, "", "", ""}});
}

// Stores a successful answer; the rotated refresh token first, since the
// provider no longer accepts the old one.
Status Store(std::string const& access, long lifetime,
             std::string const& rotated, long now) {
  if (!rotated.empty()) {
    Result<std::string> sealed = Encrypt(rotated);
    if (!sealed.ok()) return sealed.status();
    Status const stored = WriteKeys(
        NIVO_SMTP_CONF, {{NIVO_OAUTH_KEY_REFRESH_TOKEN, sealed.value()}});
    if (!stored.ok()) return stored;
  }
  Result<std::string> sealed = Encrypt(access);
  if (!sealed.ok()) return sealed.status();
  return WriteKeys(
      NIVO_OAUTH_CONF,
      {{NIVO_OAUTH_KEY_ACCESS_TOKEN, sealed.value()},
       {NIVO_OAUTH_KEY_EXPIRE_IN, std::to_string(lifetime)},
       {NIVO_OAUTH_KEY_ACCESS_EXPIRES_AT, std::to_string(now + lifetime)}});
}

OAuthLogin Refresh(OAuthClient const& client, std::string const& refresh_token,
                   Cached const& cached, std::string const& rejected) {
  FormFields form = {{"grant_type", "refresh_token"},
                     {"refresh_token", refresh_token},
                     {"client_id", client.client_id}};
  if (!client.client_secret.empty())
    form.emplace_back("client_secret", client.client_secret);
  Result<FormReply> answer = PostForm(client.token_url, form, client.limits);
  long const now = static_cast<long>(std::time(nullptr));
  // A token that still works is better than none while the provider is out.
  bool const usable = !cached.token.empty() && cached.token != rejected &&
                      (cached.expires_at == 0 || cached.expires_at > now + 10);
  if (!answer.ok()) {
    if (usable) return Token(cached.token);
    return Failed(
        OAuthFailure::kTransient,
        "cannot refresh the OAuth access token: cannot reach the OAuth "
        "provider: " +
            answer.status().message());
  }
  long const status = answer.value().status;
  Json::Value const body = JsonObjectOf(answer.value().body);
  std::string const error = Text(body, "error");
  std::string const access = Text(body, "access_token");
  if (status == 200 && !access.empty()) {
    std::string const rotated = Text(body, "refresh_token");
    if (!Printable(access) || !Printable(rotated))
      return Failed(OAuthFailure::kTransient,
                    "the OAuth provider's answer holds a malformed token");
    long const lifetime = Lifetime(body["expires_in"]);
    Status const stored =
        Store(access, lifetime, rotated == refresh_token ? "" : rotated, now);
    if (!stored.ok()) {
      syslog(LOG_ERR, "mail sender: cannot store the refreshed OAuth token: %s",
             stored.message().c_str());
      return Failed(
          OAuthFailure::kTransient,
          "cannot store the refreshed OAuth token: " + stored.message());
    }
    return Token(access);
  }
  if (error == "invalid_grant") {
    std::string const reason =
        "the OAuth provider no longer accepts the device's sign-in "
        "(invalid_grant: revoked, expired or the password changed): sign in "
        "again on the mail settings page";
    MarkSignInAgain(reason);
    return Failed(OAuthFailure::kSignInAgain, reason);
  }
  if (error == "invalid_client" || error == "unauthorized_client") {
    return Failed(OAuthFailure::kRefused,
                  "the OAuth provider refused the client id or secret (" +
                      error + "): check them and sign in again");
  }
  if (usable) return Token(cached.token);
  std::string detail = "HTTP " + std::to_string(status);
  if (!error.empty() && Printable(error) && error.size() < 64)
    detail += " (" + error + ")";
  return Failed(
      OAuthFailure::kTransient,
      "the OAuth provider did not refresh the access token: " + detail);
}

bool IsStoredLogin(std::string const& given, Cached const& cached) {
  if (given.empty() || given == cached.token) return true;
  Result<MailSettings> stored = LoadMailSettings();
  return stored.ok() && stored.value().auth_type == 2 &&
         stored.value().pass == given;
}

OAuthLogin Prepare(std::string const& given, std::string const& rejected) {
  Result<std::optional<OAuthClient>> client = LoadOAuthClient();
  if (!client.ok())
    return Failed(OAuthFailure::kRefused, "cannot read the OAuth settings: " +
                                              client.status().message());
  if (!client.value().has_value()) return OAuthLogin();
  Result<std::string> refresh_token =
      ReadSecret(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_REFRESH_TOKEN);
  if (!refresh_token.ok())
    return Failed(OAuthFailure::kRefused,
                  "cannot read the OAuth refresh token: " +
                      refresh_token.status().message());
  if (refresh_token.value().empty()) return OAuthLogin();

  // What this sender saw before it waited: a token another sender stored
  // meanwhile is taken as it is, however short its life, so that senders
  // waiting together refresh once.
  Result<Cached> seen = ReadCached();
  RefreshLock lock;
  Status const locked = lock.Acquire();
  if (!locked.ok()) return Failed(OAuthFailure::kTransient, locked.message());
  Result<Cached> cached = ReadCached();
  if (!cached.ok())
    return Failed(OAuthFailure::kTransient, cached.status().message());
  if (!IsStoredLogin(given, cached.value())) return OAuthLogin();

  Result<std::string> state = ReadSetting(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_STATE);
  Result<std::string> refused =
      ReadSetting(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_REFUSED_TOKEN);
  Result<std::string> sealed =
      ReadSetting(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_REFRESH_TOKEN);
  if (state.ok() && state.value() == NIVO_OAUTH_STATE_SIGN_IN_AGAIN &&
      refused.ok() && sealed.ok() && refused.value() == sealed.value())
    return Failed(OAuthFailure::kSignInAgain,
                  "the OAuth sign-in is no longer valid: sign in again on the "
                  "mail settings page");

  long const now = static_cast<long>(std::time(nullptr));
  bool const refused_now =
      !rejected.empty() && cached.value().token == rejected;
  if (!refused_now && Fresh(cached.value(), now))
    return Token(cached.value().token);
  bool const refreshed_meanwhile =
      seen.ok() && !cached.value().token.empty() &&
      cached.value().token != seen.value().token &&
      cached.value().token != rejected &&
      cached.value().expires_at > now + kJustRefreshedMargin;
  if (refreshed_meanwhile) return Token(cached.value().token);
  // The stored refresh token is read again under the lock: another sender
  // may have rotated it while this one waited.
  Result<std::string> current =
      ReadSecret(NIVO_SMTP_CONF, NIVO_OAUTH_KEY_REFRESH_TOKEN);
  if (!current.ok() || current.value().empty())
    return Failed(OAuthFailure::kRefused, "no OAuth refresh token is stored");
  return Refresh(*client.value(), current.value(), cached.value(), rejected);
}

}  // namespace

OAuthLogin PrepareOAuthLogin(std::string const& given,
                             std::string const& rejected) {
  // On a thread of its own: a write batch is per thread, and these writes
  // must reach the files before the lock is released.
  try {
    return std::async(std::launch::async,
                      [&] {
                        try {
                          return Prepare(given, rejected);
                        } catch (std::exception const&) {
                          return Failed(
                              OAuthFailure::kTransient,
                              "out of memory while preparing the OAuth login");
                        }
                      })
        .get();
  } catch (std::exception const&) {
    return Failed(OAuthFailure::kTransient,
                  "cannot start the OAuth token refresh");
  }
}

void MarkOAuthSignInAgain(std::string const& reason) {
  // On a thread of its own, as the refresh: these writes must reach the
  // files now, not when the caller's write batch commits.
  try {
    std::async(std::launch::async, [&] {
      try {
        MarkSignInAgain(reason);
      } catch (std::exception const&) {
        syslog(LOG_ERR,
               "mail sender: out of memory while recording that OAuth needs "
               "a new sign-in");
      }
    }).get();
  } catch (std::exception const&) {
    syslog(LOG_ERR,
           "mail sender: cannot record that OAuth needs a new sign-in");
  }
}

}  // namespace nivo::syslib
