// nivo-sendmail: the sendmail interface for the device's programs (smartd,
// mdadm --monitor, cron, ZED, mail). It reads one RFC 5322 message on
// stdin and queues it as a notification: its Subject (after the stored
// prefix) and its body are kept; its From is replaced by the stored sender
// and kept as Reply-To. It never talks SMTP itself.
//
//   nivo-sendmail [-t] [-i] [-f ADDR] [-F NAME] [--root DIR] [ADDR...]
//
// -t adds the To, Cc and Bcc addresses of the message to those given (each
// Bcc address gets a copy of its own, so no other recipient sees it); at
// most 100 recipients in all, else it is refused with exit status 2. A
// local name without '@' ("root") stands for the stored recipients.
// Without -i (or -oi) a line holding a single "." ends the message. Other
// flags of the sendmail interface are accepted and ignored. Exit status: 0
// queued, 2 bad arguments or an unusable message, 1 could not queue.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "message_reader.h"
#include "nivo/error.h"
#include "nivo/mail.h"
#include "nivo/notify.h"
#include "tool_common.h"

namespace {

using namespace nivo::tools;

constexpr char kProgram[] = "nivo-sendmail";
constexpr std::size_t kMaxMessage = 8 << 20;
constexpr std::size_t kMaxSubject = 900;     // the queue's limit, in bytes
constexpr char kEllipsis[] = "\u2026";

constexpr char kUsage[] =
    "usage: nivo-sendmail [-t] [-i] [-f ADDR] [-F NAME] [--root DIR] "
    "[ADDR...]\n"
    "Queues the message read from stdin as a notification. -t adds the To,\n"
    "Cc and Bcc addresses; a local name such as root stands for the stored\n"
    "recipients. Without -i (or -oi) a line of a single \".\" ends it.\n";

int Bad(std::string const& why) {
  Say(kProgram, why);
  return kBadInput;
}

// One copy of the message as it is queued.
struct Notification {
  std::string subject;
  std::string body;
  // nullopt: the stored recipients.
  std::optional<std::vector<std::string>> recipients;
  std::optional<std::string> reply_to;
};

// Queues the copies of one message in one commit, or none of them.
bool QueueAll(std::vector<Notification> const& copies) {
  std::vector<std::vector<char const*>> lists(copies.size());
  std::vector<NIVO_NOTIFICATION> batch(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    Notification const& copy = copies[i];
    NIVO_NOTIFICATION& out = batch[i];
    out.name = "sendmail";
    out.subject = copy.subject.c_str();
    out.body = copy.body.c_str();
    if (copy.recipients) {
      for (auto const& address : *copy.recipients)
        lists[i].push_back(address.c_str());
      lists[i].push_back(nullptr);
      out.recipients = lists[i].data();
    }
    out.reply_to = copy.reply_to ? copy.reply_to->c_str() : nullptr;
  }
  std::vector<long long> ids(copies.size());
  return NIVONotifyEnqueue(batch.data(), static_cast<int>(batch.size()),
                           ids.data()) == 0;
}

// Flags of the sendmail interface that take a value (attached or next).
bool TakesValue(char flag) { return std::strchr("fFrBNRVLhXCO", flag); }

// Cuts the input at a line holding only "." (sendmail without -i).
std::string CutAtDot(std::string text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t stop = end == std::string::npos ? text.size() : end;
    std::string_view line(text.data() + pos, stop - pos);
    if (line == "." || line == ".\r") {
      text.resize(pos);
      break;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return text;
}

std::vector<std::string> StoredRecipients() {
  std::vector<std::string> out;
  _tag_NIVO_MAIL_ record{};
  if (NIVOMailGet(&record) >= 0) {
    for (char const* address : {record.mail1, record.mail2}) {
      if (address != nullptr && *address != '\0') out.emplace_back(address);
    }
  }
  NIVOMailFree(&record);
  return out;
}

int Run(int argc, char** argv) {
  bool from_headers = false, dot_ends = true;
  std::optional<std::string> envelope_from, root;
  std::vector<std::string> recipients;
  int i = 1;
  for (; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return kQueued;
    }
    if (arg == "--root" || arg.rfind("--root=", 0) == 0) {
      if (arg == "--root") {
        if (i + 1 >= argc) return Bad("--root needs a folder");
        root = argv[++i];
      } else {
        root = arg.substr(7);
      }
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg.rfind("--", 0) == 0) continue;  // long options: ignored
    // Letters may be grouped as getopt allows ("-ti", "-oi", "-Ffoo").
    for (std::size_t k = 1; k < arg.size(); ++k) {
      char const flag = arg[k];
      std::string rest = arg.substr(k + 1);
      if (flag == 't') {
        from_headers = true;
      } else if (flag == 'i') {
        dot_ends = false;
      } else if (flag == 'o') {
        if (rest.empty() && i + 1 < argc) rest = argv[++i];
        if (rest == "i") dot_ends = false;
        break;
      } else if (flag == 'b') {
        // -bm is delivering mail, the default; other modes are not offered.
        if (rest != "m")
          return Bad("the mode -b" + rest + " is not offered (only -bm)");
        break;
      } else if (TakesValue(flag)) {
        if (rest.empty()) {
          if (i + 1 >= argc)
            return Bad(std::string("-") + flag + " needs a value");
          rest = argv[++i];
        }
        if (flag == 'f' || flag == 'r') envelope_from = rest;
        break;
      } else if (std::strchr("deMpq", flag)) {
        break;  // an attached value of an ignored flag ("-q30m", "-d0.1")
      }
      // Every other flag of the interface (-v, -m, -n, -U, -G, ...) is
      // ignored.
    }
  }
  for (; i < argc; ++i) {
    for (auto const& address : AddressList(argv[i]))
      recipients.push_back(address);
  }
  if (auto why = UseRoot(root)) {
    Say(kProgram, *why);
    return root ? kBadInput : kCouldNotQueue;
  }

  std::string why;
  std::optional<std::string> input = ReadAll(stdin, kMaxMessage, &why);
  if (!input) return Bad(why);
  if (dot_ends) *input = CutAtDot(std::move(*input));
  std::optional<InputMessage> message = ReadMessage(*input, &why);
  if (!message) return Bad("unusable message: " + why);

  // Bcc addresses are kept out of the To every other recipient sees: each
  // gets a copy of its own.
  std::vector<std::string> hidden;
  if (from_headers) {
    for (char const* field : {"To", "Cc", "Bcc"}) {
      for (auto const& value : message->Fields(field)) {
        for (auto const& address : AddressList(value)) {
          bool const blind = std::strcmp(field, "Bcc") == 0 &&
                             address.find('@') != std::string::npos;
          (blind ? hidden : recipients).push_back(address);
        }
      }
    }
  }
  if (recipients.empty() && hidden.empty())
    return Bad(from_headers ? "no recipient in the To, Cc or Bcc fields"
                            : "no recipient given (name one, or use -t)");
  auto add_new = [](std::vector<std::string>* list,
                    std::string const& address) {
    if (std::find(list->begin(), list->end(), address) == list->end())
      list->push_back(address);
  };
  std::vector<std::string> explicit_to;
  bool local = false;
  for (auto const& address : recipients) {
    if (address.find('@') == std::string::npos) {
      local = true;
    } else {
      add_new(&explicit_to, address);
    }
  }
  if (local && !explicit_to.empty()) {
    for (auto const& address : StoredRecipients())
      add_new(&explicit_to, address);
  }
  std::vector<std::string> blind_to;
  for (auto const& address : hidden) {
    if (std::find(explicit_to.begin(), explicit_to.end(), address) ==
        explicit_to.end())
      add_new(&blind_to, address);
  }

  // The queue's limit holds for the message as a whole, blind copies
  // included.
  if (explicit_to.size() + blind_to.size() > NIVO_NOTIFY_MAX_RECIPIENTS)
    return Bad("more than " + std::to_string(NIVO_NOTIFY_MAX_RECIPIENTS) +
               " recipients");

  Notification notification;
  notification.subject = DecodeText(message->Field("Subject").value_or(""));
  if (notification.subject.empty()) notification.subject = "(no subject)";
  if (notification.subject.size() > kMaxSubject) {
    // Shortened, not refused: the mail matters more than its whole subject.
    std::string& subject = notification.subject;
    std::size_t cut = kMaxSubject - std::strlen(kEllipsis);
    while (cut > 0 && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80)
      --cut;
    subject.resize(cut);
    subject += kEllipsis;
  }
  std::optional<std::string> body = TextBody(*message, &why);
  if (!body) return Bad("unusable message: " + why);
  // The queue takes text: a NUL would end it early.
  if (body->find('\0') != std::string::npos)
    return Bad("the body holds a NUL byte");
  notification.body = std::move(*body);
  // The original sender, where there is a usable address, for replies.
  std::vector<std::string> reply;
  for (char const* field : {"Reply-To", "From"}) {
    if (auto value = message->Field(field); value && reply.empty())
      reply = AddressList(*value);
  }
  if (reply.empty() && envelope_from) reply = AddressList(*envelope_from);
  if (!reply.empty() && NIVONotifyCheckAddress(reply.front().c_str()) == 0)
    notification.reply_to = reply.front();

  // One copy for the visible recipients (only a local name: the stored
  // ones), one for each blind one; all queued or none.
  std::vector<Notification> copies;
  if (!explicit_to.empty() || local) {
    copies.push_back(notification);
    if (!explicit_to.empty()) copies.back().recipients = explicit_to;
  }
  for (auto const& address : blind_to) {
    copies.push_back(notification);
    copies.back().recipients = std::vector<std::string>{address};
  }
  if (!QueueAll(copies)) {
    Say(kProgram, NIVONotifyLastReason());
    int status = ExitFor(NLIBCErrGet());
    return status == kWelcomeMailOff ? kBadInput : status;
  }
  return kQueued;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (std::exception const& e) {
    Say(kProgram, std::string("could not queue: ") + e.what());
    return kCouldNotQueue;
  }
}
