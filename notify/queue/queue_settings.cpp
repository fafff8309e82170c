/*
 * Turns the text of three settings files into the queue's numbers, switches and change marker,
 * keeping nothing between calls. `Value` fetches the raw text, and `Seconds` or `IsYes` interprets
 * it. A number that is absent or out of range leaves the default in place, while a file that
 * cannot be read fails the call. `SettingsFingerprint` looks only at file metadata, so a caller
 * can compare two results as text to notice a change.
 */
#include "queue/queue_settings.h"

#include <sys/stat.h>

#include "error_codes.h"
#include "message/mail_texts.h"
#include "nivo/error.h"
#include "nivo/file.h"
#include "nivo/oauth_keys.h"
#include "state_root.h"

namespace nivo::syslib::mailqueue {
namespace {

constexpr char kSmtpSettings[] = NIVO_SMTP_CONF;
constexpr char kSystemSettings[] = "/etc/nivoinfo.conf";
constexpr char kOauthSettings[] = NIVO_OAUTH_CONF;
constexpr int64_t kMaxSeconds = 31536000;
// The bounds of "notify_keep", as the Transport API stores it.
constexpr int64_t kMinKeep = 60;
constexpr int64_t kMaxKeep = 157680000;
constexpr int64_t kMaxSmtpIdle = 3600;

// The file where it is under the state root, for a message.
std::string ShownPath(char const* file) {
  Result<std::string> path = ResolveDevicePath(file);
  return path.ok() ? path.value() : std::string(file);
}

// Why a settings file could not be read, as the end of a message.
std::string ReadFailure(int code) {
  switch (code) {
    case kErrPermission:
      return ": permission denied";
    case kErrNotRegular:
      return ": not a regular file";
    case kErrIo:
      return ": read error";
    case kErrNoMemory:
      return ": out of memory";
    default:
      return "";
  }
}

// An empty result means there is nothing usable, which `Seconds` turns into its fallback. The
// buffer starts zeroed, so a successful call that writes nothing also gives "".
Result<std::string> Value(char const* file, char const* key) {
  char value[256] = {};
  if (NLIBCFileGetKeyValue(file, key, value, sizeof value, 0) < 0) {
    // A value too long for any number counts as absent.
    int const code = NLIBCErrGet();
    if (code == kErrValueTooLong) return std::string();
    return NIVO_FAILURE(kErrQueue,
                        std::string("cannot read the settings file ") +
                            ShownPath(file) + ReadFailure(code));
  }
  return std::string(value);
}

// `text` as a whole number within [min, max], else `fallback`.
int64_t Seconds(std::string const& text, int64_t min, int64_t max,
                int64_t fallback) {
  // Nine digits reach at most 999999999, so the loop below cannot overflow, and the largest bound,
  // 157680000, still fits. A longer text falls back even if its value is small, as "0000000060"
  // does.
  if (text.empty() || text.size() > 9) return fallback;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value >= min && value <= max ? value : fallback;
}

// The comparison is exact: "YES", "1" and an absent key all count as off.
Result<bool> IsYes(char const* key) {
  Result<std::string> value = Value(kSystemSettings, key);
  if (!value.ok()) return value.status();
  return value.value() == "yes";
}

}  // namespace

Result<QueueSettings> ReadQueueSettings() {
  QueueSettings settings;
  struct Field {
    char const* key;
    int64_t* value;
    int64_t min = 1;
    int64_t max = kMaxSeconds;
  };
  // Each entry points into `settings`, whose value is still the default when it is passed as the
  // fallback. With "7200", notify_smtp_idle exceeds its bound of 3600 and stays 5.
  for (Field field :
       {Field{"notify_retry_first", &settings.retry_first},
        Field{"notify_retry_max", &settings.retry_max},
        Field{"notify_give_up", &settings.give_up},
        Field{"notify_limit", &settings.limit},
        Field{"notify_limit_window", &settings.limit_window},
        Field{"notify_keep", &settings.keep, kMinKeep, kMaxKeep},
        Field{"notify_smtp_idle", &settings.smtp_idle, 1, kMaxSmtpIdle}}) {
    Result<std::string> text = Value(kSmtpSettings, field.key);
    if (!text.ok()) return text.status();
    *field.value = Seconds(text.value(), field.min, field.max, *field.value);
  }
  Result<std::string> language = Value(kSmtpSettings, "notify_language");
  if (!language.ok()) return language.status();
  settings.language = MailLanguageOr(language.value());
  return settings;
}

Result<bool> MailEnabled() { return IsYes("smtp_mail_enabled"); }

Result<bool> WelcomeMailEnabled() { return IsYes("sendnewusermail"); }

int64_t RetryDelay(QueueSettings const& settings, int64_t attempts) {
  int64_t delay = settings.retry_first;
  // Doubling stops once the maximum is reached, so a large attempt count cannot overflow. With 60
  // and 3600, attempt counts 1, 2 and 6 give 60, 120 and 1920; 7 reaches 3840 and is cut to 3600.
  // A retry_first above retry_max also gives retry_max.
  for (int64_t i = 1; i < attempts && delay < settings.retry_max; ++i)
    delay *= 2;
  return delay < settings.retry_max ? delay : settings.retry_max;
}

std::string SettingsFingerprint() {
  std::string print;
  for (char const* file : {kSystemSettings, kSmtpSettings, kOauthSettings}) {
    Result<std::string> path = ResolveDevicePath(file);
    struct stat st {};
    if (path.ok() && stat(path.value().c_str(), &st) == 0) {
      print += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) +
               ":" + std::to_string(st.st_size) + ":" +
               std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + ";";
    } else {
      // A file that is missing leaves a mark of its own, so its appearing or vanishing changes the
      // result too.
      print += "-;";
    }
  }
  return print;
}

}  // namespace nivo::syslib::mailqueue
