/*
 * Connects the mail queue to the HTTP channel targets. A transport knows only its kind;
 * SendChannel loads the rule book, finds the target the message names, checks it and passes it to
 * SendToTarget, whose attempt it returns. The rules are loaded again for each message, so a change
 * to a target applies to items already queued. The Make functions differ only in the kind they
 * pass, which must equal the stored targets' kind text.
 */
#include "transport/http/http_transport.h"

#include <ctime>
#include <exception>

#include "rules/rule_book.h"
#include "transport/http/target_send.h"

namespace nivo::syslib::mailqueue {
namespace {

// Builds a refusal at the "settings" stage. Callers with a passing cause overwrite the outcome
// afterwards.
Attempt Refused(std::string text) {
  Attempt attempt;
  attempt.outcome = Outcome::kSettingsRefused;
  attempt.stage = "settings";
  attempt.text = "settings failed: " + std::move(text);
  return attempt;
}

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(std::string kind) : kind_(std::move(kind)) {}

  Attempt Send(Content const& /*content*/) override {
    return Refused("a " + kind_ + " target takes notifications, not mail");
  }

  Attempt SendChannel(notify::ChannelMessage const& message) override {
    try {
      Result<std::shared_ptr<notify::RuleBook const>> book =
          notify::LoadRuleBook();
      if (!book.ok()) {
        Attempt attempt = Refused(book.status().message());
        attempt.outcome = Outcome::kTransient;  // the file may come back
        return attempt;
      }
      for (notify::Target const& target : book.value()->targets) {
        // The first target with this name decides: if it fails a check below, no later one is
        // tried.
        if (target.name != message.target) continue;
        if (target.kind != kind_)
          return Refused("the target \"" + target.name + "\" is now a " +
                         target.kind + " target");
        if (!target.enabled)
          return Refused("the target \"" + target.name + "\" is switched off");
        // The time is taken before the request goes out; a Retry-After date is measured from it.
        return notify::http::SendToTarget(target, message, std::time(nullptr));
      }
      return Refused("there is no target \"" + message.target + "\"");
    } catch (std::exception const&) {
      // No std::exception from the work above reaches the queue; it becomes a transient attempt,
      // so the item is not refused for good.
      Attempt attempt = Refused("out of memory");
      attempt.outcome = Outcome::kTransient;
      return attempt;
    }
  }

  // Only the kind, since no target is known here; the attempt from SendToTarget carries the
  // destination of the target itself.
  std::string Destination() override { return kind_; }

 private:
  std::string kind_;
};

}  // namespace

std::unique_ptr<Transport> MakeHttpTransport(std::string kind) {
  return std::make_unique<HttpTransport>(std::move(kind));
}

std::unique_ptr<Transport> MakeWebhookTransport() {
  return MakeHttpTransport("webhook");
}
std::unique_ptr<Transport> MakeNtfyTransport() {
  return MakeHttpTransport("ntfy");
}
std::unique_ptr<Transport> MakeGotifyTransport() {
  return MakeHttpTransport("gotify");
}
std::unique_ptr<Transport> MakeSlackTransport() {
  return MakeHttpTransport("slack");
}
std::unique_ptr<Transport> MakeDiscordTransport() {
  return MakeHttpTransport("discord");
}
std::unique_ptr<Transport> MakeTeamsTransport() {
  return MakeHttpTransport("teams");
}
std::unique_ptr<Transport> MakeTelegramTransport() {
  return MakeHttpTransport("telegram");
}
std::unique_ptr<Transport> MakePushoverTransport() {
  return MakeHttpTransport("pushover");
}

}  // namespace nivo::syslib::mailqueue
