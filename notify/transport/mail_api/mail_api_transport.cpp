/*
 * Adapts the mail APIs to the Transport interface. Each Send reads the stored settings afresh,
 * fills in missing recipients, builds the MIME message and passes it with its separate parts to
 * SendByMailApi. The object keeps nothing but its way between sends, so changed settings apply to
 * the next one.
 */
#include "transport/mail_api/mail_api_transport.h"

#include <exception>
#include <utility>

#include "message/local_mail.h"
#include "message/mail_name.h"
#include "message/notification_message.h"
#include "nivo/mail.h"
#include "nivo/mail_transport_keys.h"
#include "transport/mail_api/mail_api_send.h"
#include "transport/mail_record.h"

namespace nivo::syslib::mailqueue {
namespace {

class MailApiTransport final : public Transport {
 public:
  explicit MailApiTransport(MailWay way) : way_(way) {}

  Attempt Send(Content const& content) override {
    try {
      // SendNow takes its content by value, and that copy is made inside the try, so running out
      // of memory there also becomes a transient attempt.
      return SendNow(content);
    } catch (std::exception const&) {
      return Refused(Outcome::kTransient, "send failed: out of memory");
    }
  }

  std::string Destination() override {
    try {
      Result<MailWayChoice> choice = Choice();
      return choice.ok() ? MailApiDestination(choice.value()) : "";
    } catch (std::exception const&) {
      return "";
    }
  }

 private:
  // The stored address of this transport's API.
  Result<MailWayChoice> Choice() const {
    Result<MailWayChoice> choice = ReadMailWay();
    // The settings can change between the creation or choice of this transport and this read. If
    // the file now says SMTP, a Graph transport would get an empty address, so it goes on with
    // kGraph and the default Graph URL.
    if (choice.ok() && choice.value().way != way_) {
      // Chosen elsewhere meanwhile: this way's own address still applies.
      MailWayChoice own;
      own.way = way_;
      own.api_url = way_ == MailWay::kGraph ? NIVO_MAIL_DEFAULT_GRAPH_URL
                                            : NIVO_MAIL_DEFAULT_GMAIL_URL;
      return own;
    }
    return choice;
  }

  Attempt SendNow(Content content) {
    Result<MailWayChoice> choice = Choice();
    StoredRecord stored;
    // An unreadable record is transient, unlike the refusals below, which come from what the
    // settings or the content hold.
    if (!choice.ok() || NIVOMailGet(&stored.record) < 0)
      return Refused(Outcome::kTransient,
                     "settings failed: the stored mail settings cannot be "
                     "read");
    // A reference into stored, which therefore has to live until the end of the send.
    _tag_NIVO_MAIL_ const& mail = stored.record;
    // The two stored addresses are a fallback only: recipients named by the content are never
    // added to. This must precede building the message, which is given the same content.
    if (content.recipients.empty()) {
      for (char const* address : {mail.mail1, mail.mail2}) {
        if (address != nullptr && *address != '\0')
          content.recipients.emplace_back(address);
      }
    }
    if (content.recipients.empty())
      return Refused(Outcome::kSettingsRefused,
                     "settings failed: no recipient is stored");
    MailSender sender{Field(mail.sender_name), Field(mail.sender_mail),
                      Field(mail.subject_prefix)};
    std::string const host_name = HostName();
    // The same bytes the SMTP path would send.
    Result<MailMessage> message =
        content.original ? BuildLocalMail(content, sender, host_name)
                         : BuildNotificationMail(content, sender, host_name);
    if (!message.ok())
      return Refused(Outcome::kSettingsRefused,
                     "settings failed: " + message.status().message());
    ApiMail api;
    // The prefix and one space go in front, so "[NAS]" and "Disk failed" give "[NAS] Disk failed";
    // without a prefix no stray space is left.
    api.subject = sender.subject_prefix.empty()
                      ? content.subject
                      : sender.subject_prefix + " " + content.subject;
    api.body = content.body;
    api.to = content.recipients;
    api.reply_to = content.reply_to;
    // Moves the text out, so message must not be read after this.
    api.mime = std::move(message.value().text);
    return SendByMailApi(choice.value(), api, mail.auth_type, Field(mail.pass));
  }

  MailWay const way_;
};

}  // namespace

std::unique_ptr<Transport> MakeMailApiTransport(MailWay way) {
  return std::make_unique<MailApiTransport>(way);
}

}  // namespace nivo::syslib::mailqueue
