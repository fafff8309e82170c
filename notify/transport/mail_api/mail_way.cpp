/*
 * Reads which way mail goes out and at which API address. ReadMailWay loads the settings file and
 * leaves the decision to MailWayIn, which also serves callers that already hold a snapshot. The
 * names written by MailWayName are the ones MailWayIn compares with, so the two must change
 * together.
 */
#include "transport/mail_api/mail_way.h"

#include <memory>
#include <optional>

#include "kv_file.h"
#include "nivo/mail_transport_keys.h"
#include "nivo/oauth_keys.h"
#include "transport/http/url_text.h"

namespace nivo::syslib::mailqueue {

Result<MailWayChoice> ReadMailWay() {
  Result<std::shared_ptr<KvDocument const>> document =
      ReadDocument(NIVO_SMTP_CONF);
  if (!document.ok()) return document.status();
  return MailWayIn(*document.value());
}

MailWayChoice MailWayIn(KvDocument const& settings) {
  std::string const way = settings.Get(NIVO_MAIL_KEY_TRANSPORT).value_or("");
  MailWayChoice choice;
  // Both API branches set key and fallback together, and the SMTP branch returns early, so neither
  // is null when used below.
  char const* key = nullptr;
  char const* fallback = nullptr;
  if (way == NIVO_MAIL_TRANSPORT_GRAPH) {
    choice.way = MailWay::kGraph;
    key = NIVO_MAIL_KEY_GRAPH_URL;
    fallback = NIVO_MAIL_DEFAULT_GRAPH_URL;
  } else if (way == NIVO_MAIL_TRANSPORT_GMAIL) {
    choice.way = MailWay::kGmail;
    key = NIVO_MAIL_KEY_GMAIL_URL;
    fallback = NIVO_MAIL_DEFAULT_GMAIL_URL;
  } else {
    return choice;
  }
  choice.api_url = settings.Get(key).value_or("");
  if (choice.api_url.empty()) choice.api_url = fallback;
  return choice;
}

char const* MailWayName(MailWay way) {
  switch (way) {
    case MailWay::kGraph:
      return NIVO_MAIL_TRANSPORT_GRAPH;
    case MailWay::kGmail:
      return NIVO_MAIL_TRANSPORT_GMAIL;
    // Listed without a default case, so compilers that check enum switches can point out a new
    // way.
    case MailWay::kSmtp:
      break;
  }
  return NIVO_MAIL_TRANSPORT_SMTP;
}

std::string MailApiDestination(MailWayChoice const& choice) {
  std::optional<notify::http::UrlParts> parts =
      notify::http::ParseHttpUrl(choice.api_url);
  return std::string(MailWayName(choice.way)) + ":" +
         (parts ? parts->authority : std::string("(an address)"));
}

}  // namespace nivo::syslib::mailqueue
