// Fuzz target: local mail (a message handed to nivo-sendmail) as it goes
// out, from any bytes a local program may write.
//
// Input: the message. Properties of every mail built from it:
// - lines end in CRLF, with no bare CR or LF;
// - the header starts with the stored sender's From, holds one From and
//   one Subject, no Bcc, and no control character but tab;
// - the envelope is the stored sender and the recipients given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_fields.h"
#include "message/local_mail.h"
#include "message/mime_entity.h"

namespace {

constexpr char kFrom[] = "From: \"NAS\" <nas@example.com>\r\n";

void CheckMail(std::string const& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r')
      NIVO_FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n');
    if (text[i] == '\n') NIVO_FUZZ_CHECK(i > 0 && text[i - 1] == '\r');
  }
  size_t const end = text.find("\r\n\r\n");
  NIVO_FUZZ_CHECK(end != std::string::npos);
  std::string const header = text.substr(0, end + 2);
  NIVO_FUZZ_CHECK(header.rfind(kFrom, 0) == 0);
  for (unsigned char c : header) {
    NIVO_FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\r' || c == '\n');
    NIVO_FUZZ_CHECK(c != 0x7F);
  }
  nivo::syslib::MimeEntity const read = nivo::syslib::ReadEntity(
      nivo::syslib::LfLineEnds(header + "\r\n"), false);
  int from = 0, subject = 0;
  for (auto const& field : read.fields) {
    std::string const name = nivo::syslib::LowerAscii(field.name);
    from += name == "from";
    subject += name == "subject";
    NIVO_FUZZ_CHECK(name != "bcc");
  }
  NIVO_FUZZ_CHECK(from == 1 && subject == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  nivo::syslib::NotificationContent content;
  content.subject = "queued subject";
  content.body = "queued body";
  content.message_id = "<1.a@nas.example>";
  content.date = 1797957473;
  content.recipients = {"ops@example.com"};
  content.reply_to = "op@home.example";
  content.original = std::string(reinterpret_cast<char const*>(data), size);
  auto built = nivo::syslib::BuildLocalMail(
      content, {"NAS", "nas@example.com", "[NAS]"}, "nas");
  NIVO_FUZZ_CHECK(built.ok());
  CheckMail(built.value().text);
  NIVO_FUZZ_CHECK(built.value().envelope_from == "nas@example.com");
  NIVO_FUZZ_CHECK(built.value().envelope_to == content.recipients);
  return 0;
}
