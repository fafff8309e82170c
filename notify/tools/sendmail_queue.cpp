#include "sendmail_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "drop_client.h"
#include "drop_encode.h"
#include "message_reader.h"
#include "nivo/error.h"
#include "nivo/mail.h"
#include "nivo/notify.h"
#include "utf8.h"

namespace nivo::tools {
namespace {

constexpr std::size_t kMaxSubject = 900;  // the queue's limit, in bytes
// The queue's view of the body (what its list and a digest show); the mail
// itself goes from the whole message.
constexpr std::size_t kMaxShownBody = 1 << 20;
constexpr char kEllipsis[] = "\u2026";

// One copy of the message as it is queued.
struct Notification {
  std::string subject;
  std::string body;
  // nullopt: the stored recipients.
  std::optional<std::vector<std::string>> recipients;
  std::optional<std::string> reply_to;
  std::string original;  // the message, LF line ends
};

QueueOutcome Refused(int status, std::string reason) {
  QueueOutcome out;
  out.status = status;
  out.reason = std::move(reason);
  return out;
}

bool Contains(std::vector<std::string> const& list, std::string const& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void AddNew(std::vector<std::string>* list, std::string const& item) {
  if (!Contains(*list, item)) list->push_back(item);
}

// The stored recipients; nullopt when the settings cannot be read.
std::optional<std::vector<std::string>> StoredRecipients() {
  std::vector<std::string> out;
  _tag_NIVO_MAIL_ record{};
  bool const read = NIVOMailGet(&record) >= 0;
  if (read) {
    for (char const* address : {record.mail1, record.mail2}) {
      if (address != nullptr && *address != '\0') out.emplace_back(address);
    }
  }
  NIVOMailFree(&record);
  if (!read) return std::nullopt;
  return out;
}

// `text` cut to at most `limit` bytes on a character's edge, ending in "…"
// when cut.
std::string Shortened(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit - std::strlen(kEllipsis);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  text.resize(cut);
  return text + kEllipsis;
}

// This host's name as a subject may show it: printable ASCII.
std::string ShownHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "this device";
  std::string out;
  for (char c : std::string(name)) {
    if (c > 32 && c < 127) out += c;
  }
  return out.empty() ? "this device" : out;
}

// The queue's subject: the decoded Subject with its control characters
// cleaned (the queue takes one line), shortened rather than refused: the
// mail matters more than its whole subject.
std::string QueueSubject(std::optional<std::string> const& field) {
  std::string subject = DecodeText(field.value_or(""));
  if (!nivo::syslib::IsUtf8(subject)) subject = Windows1252Text(subject);
  std::string cleaned;
  for (char c : subject) {
    unsigned char const u = static_cast<unsigned char>(c);
    bool const control = u < 0x20 || u == 0x7F;
    if (control && (cleaned.empty() || cleaned.back() == ' ')) continue;
    cleaned += control ? ' ' : c;
  }
  while (!cleaned.empty() && cleaned.back() == ' ') cleaned.pop_back();
  if (cleaned.empty())
    return "Message from " + ShownHostName() + " (no subject)";
  return Shortened(std::move(cleaned), kMaxSubject);
}

// CRLF read as LF, as the queue keeps the message.
std::string LfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Queues the copies of one message in one commit, or none of them, as
// local mail: a copy without addresses goes by the rules.
QueueOutcome QueueAll(std::vector<Notification> const& copies) {
  std::vector<std::vector<char const*>> lists(copies.size());
  std::vector<NIVO_EVENT> batch(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    Notification const& copy = copies[i];
    NIVO_EVENT& out = batch[i];
    out.event = "LocalMail";
    out.name = "sendmail";
    out.title = copy.subject.c_str();
    out.body = copy.body.c_str();
    if (copy.recipients) {
      for (auto const& address : *copy.recipients)
        lists[i].push_back(address.c_str());
      lists[i].push_back(nullptr);
      out.to = lists[i].data();
    }
    out.reply_to = copy.reply_to ? copy.reply_to->c_str() : nullptr;
    out.original = copy.original.c_str();
  }
  QueueOutcome outcome;
  if (UseEnqueueProgram()) {
    DropOutcome dropped = RunEnqueueProgram(
        EncodeDropBatch(batch.data(), static_cast<int>(batch.size()), true));
    if (dropped.status != 0) return Refused(dropped.status, dropped.reason);
    outcome.ids = std::move(dropped.ids);
    return outcome;
  }
  outcome.ids.resize(copies.size());
  if (NIVONotifyEnqueueEvents(batch.data(), static_cast<int>(batch.size()), 1,
                              outcome.ids.data()) != 0)
    return Refused(SendmailStatusFor(NLIBCErrGet()), NIVONotifyLastReason());
  return outcome;
}

}  // namespace

int SendmailStatusFor(int code) {
  switch (code) {
    case NIVO_ERR_VALUE_REFUSED:
    case NIVO_ERR_INVALID_ARGUMENT:
    case NIVO_ERR_WELCOME_MAIL_OFF:  // not a welcome mail: never expected
      return kSendmailDataErr;
    default:  // the disk, the queue, the settings: they may mend
      return kSendmailTempFail;
  }
}

QueueOutcome QueueMessage(std::string_view text, Envelope const& envelope) {
  std::string why;
  std::optional<InputMessage> message = ReadMessage(text, &why);
  if (!message) return Refused(kSendmailDataErr, "unusable message: " + why);

  // An address of the Bcc field that To and Cc do not name is kept out of
  // the To every other recipient sees: it gets a copy of its own.
  std::vector<std::string> shown, blind_field;
  for (char const* field : {"To", "Cc", "Bcc"}) {
    bool const blind = std::strcmp(field, "Bcc") == 0;
    for (auto const& value : message->Fields(field)) {
      for (auto const& address : AddressList(value))
        AddNew(blind ? &blind_field : &shown, address);
    }
  }
  auto is_blind = [&](std::string const& address) {
    return address.find('@') != std::string::npos &&
           Contains(blind_field, address) && !Contains(shown, address);
  };

  std::vector<std::string> recipients = envelope.recipients;
  if (envelope.from_headers) {
    recipients.insert(recipients.end(), shown.begin(), shown.end());
    recipients.insert(recipients.end(), blind_field.begin(), blind_field.end());
  }
  if (recipients.empty()) {
    return envelope.from_headers
               ? Refused(kSendmailDataErr,
                         "no recipient in the To, Cc or Bcc fields")
               : Refused(kSendmailUsage,
                         "no recipient given (name one, or use -t)");
  }
  std::vector<std::string> visible_to, blind_to;
  bool local = false;
  for (auto const& address : recipients) {
    if (address.find('@') == std::string::npos) {
      local = true;
    } else {
      AddNew(is_blind(address) ? &blind_to : &visible_to, address);
    }
  }
  // A local name beside addresses: the stored recipients join them now,
  // or, for a user who may not read them, when the worker routes it.
  if (local && !visible_to.empty() && UseEnqueueProgram()) {
    visible_to.push_back("root");
  } else if (local && !visible_to.empty()) {
    auto stored = StoredRecipients();
    if (!stored)
      return Refused(kSendmailTempFail,
                     "cannot read the stored recipients from the mail "
                     "settings");
    for (auto const& address : *stored) AddNew(&visible_to, address);
  }
  // The queue's limit holds for the message as a whole, blind copies
  // included.
  if (visible_to.size() + blind_to.size() > NIVO_NOTIFY_MAX_RECIPIENTS)
    return Refused(envelope.from_headers ? kSendmailDataErr : kSendmailUsage,
                   "more than " + std::to_string(NIVO_NOTIFY_MAX_RECIPIENTS) +
                       " recipients");

  Notification notification;
  notification.subject = QueueSubject(message->Field("Subject"));
  // A NUL of a decoded body would end the queue's text early.
  std::string body = TextBody(*message);
  std::replace(body.begin(), body.end(), '\0', ' ');
  notification.body = Shortened(std::move(body), kMaxShownBody);
  notification.original = LfLines(text);
  // The original sender, where there is a usable address, for replies.
  std::vector<std::string> reply;
  for (char const* field : {"Reply-To", "From"}) {
    if (auto value = message->Field(field); value && reply.empty())
      reply = AddressList(*value);
  }
  if (reply.empty() && envelope.sender) reply = AddressList(*envelope.sender);
  if (!reply.empty() && NIVONotifyCheckAddress(reply.front().c_str()) == 0)
    notification.reply_to = reply.front();

  // One copy for the visible recipients (only a local name: the stored
  // ones), one for each blind one.
  std::vector<Notification> copies;
  if (!visible_to.empty() || local) {
    copies.push_back(notification);
    if (!visible_to.empty()) copies.back().recipients = visible_to;
  }
  for (auto const& address : blind_to) {
    copies.push_back(notification);
    copies.back().recipients = std::vector<std::string>{address};
  }
  return QueueAll(copies);
}

}  // namespace nivo::tools
