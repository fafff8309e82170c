// nivo-notify: queues one notification mail from the command line.
//
//   nivo-notify --subject TEXT [--body TEXT | --body-file FILE]
//               [--to ADDR]... [--event NAME] [--severity WORD]
//               [--field KEY=VALUE]... [--root DIR]
//   nivo-notify --version | --help
//
// Without --body or --body-file the body is read from stdin. Without --to
// the rules decide who gets it (the stored recipients, as long as the
// rules are the default). --event names the event (Custom without it);
// its severity is the event catalog's unless --severity gives one. Prints the
// queue id on stdout. Exit status: 0 queued (also when mail notifications are
// off: then recorded as not sent, and said so on stderr; also when the id
// cannot be printed), 2 bad arguments or input, 1 could not queue, 3 a welcome
// mail while welcome mails are switched off.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "drop_client.h"
#include "drop_encode.h"
#include "nivo/error.h"
#include "nivo/notify.h"
#include "tool_common.h"

namespace {

using namespace nivo::tools;

constexpr char kProgram[] = "nivo-notify";
constexpr std::size_t kMaxBody = 4 << 20;

constexpr char kUsage[] =
    "usage: nivo-notify --subject TEXT [--body TEXT | --body-file FILE]\n"
    "                   [--to ADDR]... [--event NAME] [--severity WORD]\n"
    "                   [--field KEY=VALUE]... [--root DIR]\n"
    "Queues one notification mail; the body is read from stdin unless\n"
    "--body or --body-file gives it. Without --to the rules decide who\n"
    "gets it. --event names the event (Custom without it), --severity is\n"
    "critical, error, warning, notice or info (the event's own without\n"
    "it), --field adds a field. Prints the notification id. --version\n"
    "prints the version.\n"
    "Exit status: 0 queued, 1 could not queue, 2 bad arguments or input,\n"
    "3 a welcome mail while welcome mails are switched off.\n";

bool KnownSeverity(std::string const& word) {
  for (char const* known : {"critical", "error", "warning", "notice", "info"})
    if (word == known) return true;
  return false;
}

int Bad(std::string const& why) {
  Say(kProgram, why);
  return kBadInput;
}

int Run(int argc, char** argv) {
  std::optional<std::string> subject, body, body_file, root, event, severity;
  std::vector<std::string> to, fields;
  for (int i = 1; i < argc; ++i) {
    std::string const flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--version") {
      std::printf("%s %s\n", kProgram, NIVO_VERSION);
      return 0;
    }
    std::optional<std::string> value;
    std::string name = flag;
    if (std::size_t eq = flag.find('=');
        flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = flag.substr(0, eq);
      value = flag.substr(eq + 1);
    }
    bool const known = name == "--subject" || name == "--body" ||
                       name == "--body-file" || name == "--to" ||
                       name == "--event" || name == "--root" ||
                       name == "--severity" || name == "--field";
    if (!known) return Bad("unknown argument " + flag + " (see --help)");
    if (!value) {
      if (i + 1 >= argc) return Bad(name + " needs a value");
      value = argv[++i];
    }
    auto once = [&](std::optional<std::string>* slot) {
      if (*slot) return false;
      *slot = *value;
      return true;
    };
    bool ok = true;
    if (name == "--subject") ok = once(&subject);
    if (name == "--body") ok = once(&body);
    if (name == "--body-file") ok = once(&body_file);
    if (name == "--root") ok = once(&root);
    if (name == "--event") ok = once(&event);
    if (name == "--severity") ok = once(&severity);
    if (name == "--field") fields.push_back(*value);
    if (name == "--to") to.push_back(*value);
    if (!ok) return Bad(name + " is given twice");
  }
  if (!subject) return Bad("--subject is required (see --help)");
  if (body && body_file) return Bad("give --body or --body-file, not both");
  if (severity && !KnownSeverity(*severity))
    return Bad("--severity must be critical, error, warning, notice or info");
  for (auto const& field : fields) {
    if (field.find('=') == std::string::npos || field[0] == '=')
      return Bad("--field must be given as KEY=VALUE");
  }
  NIVONotifyMarkSubmitter();
  if (auto why = UseRoot(root)) {
    Say(kProgram, *why);
    return root ? kBadInput : kCouldNotQueue;
  }

  std::string why;
  if (body_file) {
    body = ReadFile(*body_file, kMaxBody, &why);
    if (!body) return Bad(why);
  } else if (!body) {
    body = ReadAll(stdin, kMaxBody, &why);
    if (!body) return Bad(why);
  }

  if (body->find('\0') != std::string::npos)
    return Bad("the body holds a NUL byte");
  std::vector<char const*> recipients, field_list;
  for (auto const& address : to) recipients.push_back(address.c_str());
  recipients.push_back(nullptr);
  for (auto const& field : fields) field_list.push_back(field.c_str());
  field_list.push_back(nullptr);
  NIVO_EVENT notification{};
  notification.event = event ? event->c_str() : nullptr;
  notification.severity = severity ? severity->c_str() : nullptr;
  notification.title = subject->c_str();
  notification.body = body->c_str();
  notification.fields = field_list.data();
  if (!to.empty()) notification.to = recipients.data();
  long long id = 0;
  if (UseEnqueueProgram()) {
    DropOutcome dropped =
        RunEnqueueProgram(EncodeDropBatch(&notification, 1, false));
    if (dropped.status != 0) {
      Say(kProgram, dropped.reason);
      return dropped.status == 65 ? kBadInput : kCouldNotQueue;
    }
    id = dropped.ids.front();
  } else if (NIVONotifyEnqueueEvents(&notification, 1, 0, &id) != 0) {
    Say(kProgram, NIVONotifyLastReason());
    return ExitFor(NLIBCErrGet());
  }
  if (NIVONotifyMailEnabled() == 0) {
    Say(kProgram, "mail notifications are switched off: recorded as not sent");
  }
  // It is queued: a caller told otherwise would queue it again.
  errno = 0;
  std::printf("%lld\n", id);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Say(kProgram, "queued as " + std::to_string(id) +
                      ", but cannot print its id: " + std::strerror(errno));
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
