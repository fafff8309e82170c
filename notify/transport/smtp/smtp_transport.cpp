/*
 * Delivers queued mail over SMTP and turns each result into an Attempt that tells the queue
 * whether to retry. Send guards SendNow against exceptions; SendNow gets the settings from
 * Current, and SendTo builds the message, tries the main relay and then, after a transient failure
 * only, the backup. The cached settings and the two kept connections are shared by these calls
 * without a lock. Current ties them together: whenever it reads the settings anew, it closes both
 * connections.
 */
#include "transport/smtp/smtp_transport.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "message/local_mail.h"
#include "message/mail_name.h"
#include "nivo/error.h"
#include "nivo/mail.h"
#include "oauth/oauth_send.h"
#include "queue/queue_settings.h"
#include "transport/mail_record.h"
#include "transport/smtp/backup_relay.h"
#include "transport/smtp/mail_send.h"
#include "transport/smtp/smtp_connection.h"
#include "transport/smtp/smtp_destination.h"
#include "transport/smtp/smtp_sender.h"

namespace nivo::syslib::mailqueue {
namespace {

Outcome ClassOf(SmtpFailure failure) {
  switch (failure) {
    case SmtpFailure::kNone:
      return Outcome::kSent;
    case SmtpFailure::kTransient:
      return Outcome::kTransient;
    case SmtpFailure::kMessageRefused:
      return Outcome::kMessageRefused;
    case SmtpFailure::kSettingsRefused:
      return Outcome::kSettingsRefused;
  }
  // Reached only by a value outside the enumerators, which is then treated as worth a retry.
  return Outcome::kTransient;
}

// The report's refusals ("<address>: <reply>") other than the transient
// ones.
std::vector<Refusal> LastingRefusals(SendReport const& report) {
  std::vector<Refusal> out;
  for (std::string const& line : report.refused) {
    std::size_t const colon = line.find(": ");
    std::string address = line.substr(0, colon);
    // The deferred recipients may still get the message, so they must not be listed as refused for
    // good.
    if (std::find(report.deferred.begin(), report.deferred.end(), address) !=
        report.deferred.end())
      continue;
    out.push_back(Refusal{std::move(address), colon == std::string::npos
                                                  ? std::string()
                                                  : line.substr(colon + 2)});
  }
  return out;
}

// The attempt a send's report makes.
Attempt AttemptOfReport(SendReport const& report,
                        std::vector<std::string> const& recipients);

class SmtpTransport final : public Transport {
 public:
  Attempt Send(Content const& content) override;
  std::string Destination() override;
  // Closes the connections only; the cached settings stay, so the next delivery need not read them
  // again if their fingerprint is unchanged.
  void EndSession() override {
    session_.Close();
    backup_session_.Close();
  }

 private:
  struct Stored;
  // The reference is valid until stored_ is reset or a later call replaces it.
  Stored const& Current();
  Attempt SendNow(Content content);
  // `mail` is the record inside `stored`. `content` is a copy of its own, because the recipients
  // may be filled in.
  Attempt SendTo(_tag_NIVO_MAIL_ const& mail, Stored const& stored,
                 Content content);
  std::unique_ptr<Stored> stored_;
  // The connection kept for the next message (smtp_connection.h): bound to
  // the settings it was opened with, never used with other ones.
  SmtpConnection session_;
  // The same for the backup relay.
  SmtpConnection backup_session_;
};

// The stored settings as read for the last delivery, kept while the files
// that hold them are unchanged.
struct SmtpTransport::Stored {
  std::string fingerprint;
  _tag_NIVO_MAIL_ record{};
  bool readable = false;
  // Set only when `readable` is true, so check that before dereferencing it.
  std::optional<Result<SmtpSettings>> smtp;
  // The backup relay (backup_relay.h): nullopt for none.
  std::optional<Result<SmtpSettings>> backup;
  // Releases what the record holds, so pointers taken from it must not outlive this object.
  ~Stored() { NIVOMailFree(&record); }
};

SmtpTransport::Stored const& SmtpTransport::Current() {
  // The fingerprint is taken before the record is read. If the files change in between, the older
  // print is stored with the newer record, and the next call sees a difference and reads again.
  std::string print = SettingsFingerprint();
  if (!stored_ || stored_->fingerprint != print) {
    auto fresh = std::make_unique<Stored>();
    fresh->fingerprint = std::move(print);
    fresh->readable = NIVOMailGet(&fresh->record) >= 0;
    if (fresh->readable) {
      fresh->smtp = StoredSmtpSettings(fresh->record);
      // The backup is looked up only when the main settings are usable; otherwise it stays
      // nullopt.
      if (fresh->smtp->ok()) fresh->backup = BackupRelay(fresh->smtp->value());
    }
    // The old settings are replaced only once the new ones are complete.
    stored_ = std::move(fresh);
    // A new revision of the settings: a new connection, whatever changed.
    session_.Close();
    backup_session_.Close();
  }
  return *stored_;
}

Attempt SmtpTransport::SendNow(Content content) {
  Stored const& stored = Current();
  if (!stored.readable) {
    stored_.reset();  // read again next time
    return Refused(Outcome::kTransient,
                   "settings failed: the stored mail settings cannot be read");
  }
  _tag_NIVO_MAIL_ const& mail = stored.record;
  std::string const destination =
      SmtpDestination(Field(mail.server), mail.port);
  Attempt attempt = SendTo(mail, stored, std::move(content));
  // The backup relay names itself when it answered.
  if (attempt.destination.empty()) attempt.destination = destination;
  return attempt;
}

Attempt SmtpTransport::SendTo(_tag_NIVO_MAIL_ const& mail, Stored const& stored,
                              Content content) {
  // A message that names no recipients goes to the stored addresses, leaving out null and empty
  // ones. The filled list also becomes the attempt's `to`.
  if (content.recipients.empty()) {
    for (char const* address : {mail.mail1, mail.mail2}) {
      if (address != nullptr && *address != '\0')
        content.recipients.emplace_back(address);
    }
  }
  if (content.recipients.empty()) {
    return Refused(Outcome::kSettingsRefused,
                   "settings failed: no recipient is stored");
  }
  if (Field(mail.server).empty()) {
    return Refused(Outcome::kSettingsRefused,
                   "settings failed: no SMTP server is stored");
  }
  // SendNow has returned already if the record was unreadable, so the optional holds a value here.
  Result<SmtpSettings> const& smtp = *stored.smtp;
  if (!smtp.ok()) {
    return Refused(Outcome::kSettingsRefused,
                   "settings failed: " + smtp.status().message());
  }
  std::string const host_name = HostName();
  MailSender sender{Field(mail.sender_name), Field(mail.sender_mail),
                    Field(mail.subject_prefix)};
  Result<MailMessage> message =
      content.original ? BuildLocalMail(content, sender, host_name)
                       : BuildNotificationMail(content, sender, host_name);
  if (!message.ok()) {
    return Refused(Outcome::kSettingsRefused,
                   "settings failed: " + message.status().message());
  }
  SendReport report =
      SendReportWithOAuthRefresh(smtp.value(), message.value(), &session_);
  Attempt attempt = AttemptOfReport(report, content.recipients);
  // Only a relay that could not take it now gives way to the backup; a
  // refusal for good stands.
  if (report.accepted || attempt.outcome != Outcome::kTransient ||
      !stored.backup)
    return attempt;
  // Unusable backup settings do not change the outcome: the main relay's transient failure stands,
  // with a note added.
  if (!stored.backup->ok()) {
    attempt.text += "; backup relay: " + stored.backup->status().message();
    return attempt;
  }
  SmtpSettings const& backup = stored.backup->value();
  std::string const relay = SmtpDestination(backup.server, backup.port);
  SendReport second =
      SendReportWithOAuthRefresh(backup, message.value(), &backup_session_);
  Attempt by_backup = AttemptOfReport(second, content.recipients);
  // Even when the backup refuses for good, the main relay's attempt is returned, so the outcome
  // stays transient and the mail can be tried again. The text then reads like "connect failed:
  // ...; backup relay <relay>: login failed: ...".
  if (by_backup.outcome != Outcome::kSent) {
    attempt.text += "; backup relay " + relay + ": " + by_backup.text;
    return attempt;
  }
  by_backup.destination = relay;
  // The right side is built in full before the assignment, so the old text can be part of it. A
  // reply of "250 Ok" gives "sent by the backup relay <relay> (250 Ok) after: connect failed:
  // ...".
  by_backup.text =
      "sent by the backup relay " + relay + " (" +
      (by_backup.reply.empty() ? by_backup.text : by_backup.reply) +
      ") after: " + attempt.text;
  return by_backup;
}

Attempt AttemptOfReport(SendReport const& report,
                        std::vector<std::string> const& recipients) {
  // Lasting refusals are filled in either way; `deferred` and `reply` only when the server
  // accepted the message, `stage` only when it did not.
  Attempt attempt;
  attempt.to = recipients;
  attempt.refused = LastingRefusals(report);
  if (report.accepted) {
    // Some recipients may have refused it; the others have it.
    attempt.outcome = Outcome::kSent;
    // A partial success is still kSent, since a retry of the whole message would reach the others
    // twice. Its text names the failure, as in "sent, but recipient failed: ...".
    attempt.text = report.failure == SmtpFailure::kNone
                       ? "sent"
                       : "sent, but " + report.text;
    attempt.deferred = report.deferred;
    attempt.reply = report.reply;
    return attempt;
  }
  attempt.outcome = ClassOf(report.failure);
  // Not accepted and no failure named: try again rather than lose it.
  if (attempt.outcome == Outcome::kSent) attempt.outcome = Outcome::kTransient;
  attempt.stage = report.stage;
  attempt.text = report.text;
  return attempt;
}

std::string SmtpTransport::Destination() {
  try {
    // This may read changed settings and so close the kept connections, just as a send would.
    Stored const& stored = Current();
    // An unreadable record stays cached here; SendNow is what drops it to force a new read.
    if (!stored.readable) return "";
    return SmtpDestination(Field(stored.record.server), stored.record.port);
  } catch (std::exception const&) {
    stored_.reset();
    return "";
  }
}

Attempt SmtpTransport::Send(Content const& content) {
  try {
    // The copy of `content` is made inside the try, so running out of memory there is caught as
    // well.
    return SendNow(content);
  } catch (std::exception const&) {
    // With the cache gone, the next Current call reads the settings afresh and closes both
    // connections, so nothing from the interrupted send is carried on.
    stored_.reset();
    return Refused(Outcome::kTransient, "send failed: out of memory");
  }
}

}  // namespace

// No settings are read yet; the first Send or Destination does that.
std::unique_ptr<Transport> MakeSmtpTransport() {
  return std::make_unique<SmtpTransport>();
}

}  // namespace nivo::syslib::mailqueue
