#include "transport/transports.h"

#include "transport/http/http_transport.h"
#include "transport/mail_api/mail_api_transport.h"
#include "transport/mail_choice.h"
#include "transport/smtp/smtp_transport.h"

namespace nivo::syslib::mailqueue {
namespace {

// One row per way out; each lives in transport/<name>/.
constexpr TransportKind kTransports[] = {
    {"smtp", &MakeSmtpTransport},
    // The device's mail: SMTP or a mail API, as the settings choose.
    {"mail", &MakeChosenMailTransport},
    // The providers' mail APIs (transport/mail_api/, graph/, gmail/).
    {"graph", [] { return MakeMailApiTransport(MailWay::kGraph); }},
    {"gmail", [] { return MakeMailApiTransport(MailWay::kGmail); }},
    // The channel targets, one per kind (transport/http/).
    {"webhook", &MakeWebhookTransport},
    {"ntfy", &MakeNtfyTransport},
    {"gotify", &MakeGotifyTransport},
    {"slack", &MakeSlackTransport},
    {"discord", &MakeDiscordTransport},
    {"teams", &MakeTeamsTransport},
    {"telegram", &MakeTelegramTransport},
    {"pushover", &MakePushoverTransport},
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(std::string_view name) {
  for (TransportKind const& kind : kTransports) {
    if (name == kind.name) return kind.make();
  }
  return nullptr;
}

}  // namespace nivo::syslib::mailqueue
