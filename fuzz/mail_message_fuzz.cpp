// Fuzz target: the mail sender's message builder.
//
// Input fields: sender name, sender address, first and second recipient,
// subject prefix, host name, unique text, time (decimal seconds). Properties
// of every built message:
// - lines end in CRLF, with no bare CR or LF, and none exceeds 998 bytes;
// - the header section holds no control character and ends in an empty
//   line; when the addresses are ASCII it is all ASCII (the display name and
//   subject are RFC 2047 encoded when not);
// - the envelope holds the recipients as given, with no byte a server could
//   take for a command or a second address;
// and a line break in any header text or address is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_fields.h"
#include "message/mail_message.h"

namespace {

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool IsSafeAddress(std::string_view address) {
  for (unsigned char c : address) {
    if (c < 0x21 || c == 0x7F || c == '<' || c == '>') return false;
  }
  return !address.empty();
}

void CheckMessageText(std::string const& text, bool ascii_addresses) {
  size_t line_start = 0;
  bool in_headers = true;
  bool saw_blank = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    if (c == '\r') {
      NIVO_FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n');
      NIVO_FUZZ_CHECK(i - line_start <= 998);
      if (in_headers && i == line_start) {
        in_headers = false;
        saw_blank = true;
      }
      ++i;
      line_start = i + 1;
      continue;
    }
    NIVO_FUZZ_CHECK(c != '\n');
    if (in_headers) {
      unsigned char const u = static_cast<unsigned char>(c);
      NIVO_FUZZ_CHECK(u >= 0x20 && u != 0x7F);
      NIVO_FUZZ_CHECK(u < 0x80 || !ascii_addresses);
    }
  }
  NIVO_FUZZ_CHECK(line_start == text.size());
  NIVO_FUZZ_CHECK(saw_blank);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  std::vector<std::string> f = nivo::fuzz::SplitFields(data, size, 8);
  _tag_NIVO_MAIL_ record{};
  record.sender_name = f[0].data();
  record.sender_mail = f[1].data();
  record.mail1 = f[2].data();
  record.mail2 = f[3].data();
  record.subject_prefix = f[4].data();
  std::time_t const now =
      static_cast<std::time_t>(std::strtoll(f[7].c_str(), nullptr, 10));

  auto built = nivo::syslib::BuildTestMail(record, f[5], f[5], now, f[6]);
  // The record's texts end at their first NUL, as a C caller's would.
  std::string const mail1 = record.mail1;
  std::string const mail2 = record.mail2;
  bool const breaks = HasLineBreak(record.sender_name) ||
                      HasLineBreak(record.sender_mail) || HasLineBreak(mail1) ||
                      HasLineBreak(mail2) ||
                      HasLineBreak(record.subject_prefix);
  if (!built.ok()) {
    NIVO_FUZZ_CHECK(!HasLineBreak(built.status().message()));
    return 0;
  }
  NIVO_FUZZ_CHECK(!breaks);
  nivo::syslib::MailMessage const& message = built.value();
  CheckMessageText(message.text, IsAscii(record.sender_mail) &&
                                     IsAscii(mail1) && IsAscii(mail2));
  NIVO_FUZZ_CHECK(IsSafeAddress(message.envelope_from));
  NIVO_FUZZ_CHECK(!message.envelope_to.empty() &&
                  message.envelope_to.size() <= 2);
  for (std::string const& to : message.envelope_to) {
    NIVO_FUZZ_CHECK(IsSafeAddress(to));
  }
  NIVO_FUZZ_CHECK(message.envelope_to[0] == mail1);
  if (!mail2.empty()) NIVO_FUZZ_CHECK(message.envelope_to[1] == mail2);
  return 0;
}
