// The test message builder: headers, encodings, folding and refusals.
#include "message/mail_message.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "error_codes.h"

namespace nivo::syslib {
namespace {

// 2026-12-22 16:37:53 UTC, a Tuesday.
constexpr std::time_t kNow = 1797957473;

// Holds the texts that the record will point to. The defaults make a mail that the builder
// accepts, so a test sets only the fields it is about.
struct Fields {
  std::string sender_name = "Storage Box";
  std::string sender_mail = "box@example.com";
  std::string mail1 = "admin@example.com";
  std::string mail2;
  std::string subject_prefix;
  int auth_type = 0;
  std::string user;
};

// The fixed time and the token "a1b2c3" make Date and Message-ID predictable, so tests can compare
// them as whole strings. The record's pointers lead into f, which has to outlive the call.
Result<MailMessage> Build(Fields const& f, std::string host = "nas1",
                          std::string domain = "") {
  // The record does not own these texts here; the builder only reads them.
  _tag_NIVO_MAIL_ record{};
  record.sender_name = const_cast<char*>(f.sender_name.c_str());
  record.sender_mail = const_cast<char*>(f.sender_mail.c_str());
  record.mail1 = const_cast<char*>(f.mail1.c_str());
  record.mail2 = const_cast<char*>(f.mail2.c_str());
  record.subject_prefix = const_cast<char*>(f.subject_prefix.c_str());
  record.auth_type = f.auth_type;
  record.user = const_cast<char*>(f.user.c_str());
  return BuildTestMail(record, host, domain, kNow, "a1b2c3");
}

// Collects six bits per character and emits a byte whenever eight are there. For "Zg==", Z is 25
// and g is 32, giving 25 * 64 + 32 = 1632 in 12 bits; shifted right by 4 that is 102, "f". The
// four bits left over are dropped.
std::string DecodeBase64(std::string const& text) {
  static std::string const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    // The padding character "=" is not in the alphabet, so it ends the loop, as would any other
    // foreign character.
    if (pos == std::string::npos) break;
    // Bits already emitted are never cleared. They move up and out of the unsigned value, and the
    // 0xFF mask below keeps them out of the next byte.
    bits = bits << 6 | static_cast<unsigned>(pos);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

// RFC 2047 decoding of B-encoded UTF-8 words; white space between two
// adjacent encoded words is dropped, as RFC 2047 section 6.2 says.
std::string DecodeWords(std::string const& value) {
  static std::regex const kWord(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
  std::string out;
  auto begin = std::sregex_iterator(value.begin(), value.end(), kWord);
  std::size_t last = 0;
  bool previous_was_word = false;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    std::string between = value.substr(last, it->position() - last);
    bool blank = between.find_first_not_of(" \t") == std::string::npos;
    // Only a blank gap between two words is dropped. Blank text before the first word stays, and
    // so does a gap with other text in it, such as a plain word between two encoded ones.
    if (!(previous_was_word && blank)) out += between;
    out += DecodeBase64((*it)[1]);
    last = it->position() + it->length();
    previous_was_word = true;
  }
  out += value.substr(last);
  return out;
}

// The message as Parse splits it. raw_lines covers header and body lines alike and keeps the
// folding, so line lengths can be checked there, while headers serves to compare values.
struct Parsed {
  std::map<std::string, std::string> headers;  // unfolded values
  std::vector<std::string> raw_lines;          // every line, CRLF removed
  std::string body;
};

// Splits the message, failing the test on a bare CR or LF.
Parsed Parse(std::string const& text) {
  Parsed parsed;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "last line lacks CRLF";
    // The expectation above does not end the function, so the loop must be left here before npos
    // is used as a length and a position.
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    // The line was cut at the first CRLF, so a CR or LF still inside it stands alone.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    parsed.raw_lines.push_back(line);
    pos = end + 2;
  }
  std::string current;
  std::size_t i = 0;
  // The first empty line ends the headers; i stays on it for the body loop further down.
  for (; i < parsed.raw_lines.size() && !parsed.raw_lines[i].empty(); ++i) {
    std::string const& line = parsed.raw_lines[i];
    if (line[0] == ' ' || line[0] == '\t') {
      parsed.headers[current] += line;  // unfolding keeps the white space
      continue;
    }
    auto colon = line.find(':');
    EXPECT_NE(colon, std::string::npos) << line;
    current = line.substr(0, colon);
    EXPECT_EQ(parsed.headers.count(current), 0u) << "repeated " << current;
    // Without a colon, colon + 1 wraps round to 0 and the whole line becomes both name and value.
    // That is harmless here, since the expectation above has already failed the test.
    parsed.headers[current] = line.substr(colon + 1);
  }
  for (auto& [name, value] : parsed.headers) {
    // Runs after unfolding, so it removes the space after the colon even when the value began on a
    // continuation line. A value of spaces alone becomes empty, because erasing npos characters
    // clears it.
    value.erase(0, value.find_first_not_of(' '));
  }
  // The increment steps over the empty separator line. If there was none, i is already at the end
  // and the body stays empty. Lines are joined with a plain LF, which is enough for the searches
  // in the tests.
  for (++i; i < parsed.raw_lines.size(); ++i)
    parsed.body += parsed.raw_lines[i] + "\n";
  return parsed;
}

TEST(MailMessageTest, BuildsACompleteMessageWithCrlfLines) {
  Fields fields;
  fields.mail2 = "second@example.com";
  fields.subject_prefix = "[NAS]";
  auto message = Build(fields);
  ASSERT_TRUE(message.ok()) << message.status().message();

  EXPECT_EQ(message.value().envelope_from, "box@example.com");
  EXPECT_EQ(
      message.value().envelope_to,
      (std::vector<std::string>{"admin@example.com", "second@example.com"}));

  // Looking up a header that is absent adds an empty string, so a missing header shows up as a
  // failed comparison and not as a crash. This is also why p is not const.
  Parsed p = Parse(message.value().text);
  EXPECT_EQ(p.headers["Date"], "Tue, 22 Dec 2026 16:37:53 +0000");
  EXPECT_EQ(p.headers["From"], "\"Storage Box\" <box@example.com>");
  EXPECT_EQ(p.headers["To"], "admin@example.com, second@example.com");
  EXPECT_EQ(p.headers["Subject"], "[NAS] Test message from nas1");
  // The ID is made of the UTC time as digits, the token passed by Build and the host name, which
  // stands in because the domain is empty.
  EXPECT_EQ(p.headers["Message-ID"], "<20261222163753.a1b2c3@nas1>");
  EXPECT_EQ(p.headers["MIME-Version"], "1.0");
  EXPECT_EQ(p.headers["Content-Type"], "text/plain; charset=UTF-8");
  EXPECT_EQ(p.headers["Content-Transfer-Encoding"], "7bit");
  EXPECT_NE(p.body.find("test message"), std::string::npos);
  EXPECT_NE(p.body.find("Tue, 22 Dec 2026 16:37:53 +0000"), std::string::npos)
      << "the body says when it was sent";
  // The same text whether or not a login was made: it claims none.
  EXPECT_EQ(p.body.find("login"), std::string::npos);
  // Content-Transfer-Encoding says 7bit, so no byte may reach 0x80. The loop variable is unsigned
  // because a signed char would turn such bytes negative and let them pass.
  for (unsigned char c : message.value().text) EXPECT_LT(c, 0x80);
}

TEST(MailMessageTest, EncodesAndFoldsHeaders) {
  std::string three_byte_name;
  // 85 signs of three bytes make 255 bytes, or 340 base64 characters. An encoded word has at most
  // 75 characters, 12 of them framing, which leaves room for 60 base64 characters or 15 signs, so
  // the name must be split into six words or more.
  for (int i = 0; i < 85; ++i) three_byte_name += "\xE2\x82\xAC";  // euro sign
  struct Case {
    char const* name;
    std::string sender_name;
    std::string subject_prefix;
    std::string sender_mail;
    std::string want_from;     // after unfolding and decoding
    std::string want_subject;  // after unfolding and decoding
  };
  // An encoded name is expected without quotes, since RFC 2047 does not allow an encoded word
  // inside a quoted string. Plain ASCII names are quoted, with a backslash before each quote and
  // backslash.
  std::vector<Case> const cases = {
      {"ascii name is quoted", "Box", "", "b@x.org", "\"Box\" <b@x.org>",
       "Test message from nas1"},
      {"quote and backslash escaped", "A \"B\" \\C", "", "b@x.org",
       "\"A \\\"B\\\" \\\\C\" <b@x.org>", "Test message from nas1"},
      {"non-ascii name encoded", "J\xC3\xBCrgen M\xC3\xBCller", "", "b@x.org",
       "J\xC3\xBCrgen M\xC3\xBCller <b@x.org>", "Test message from nas1"},
      {"long multibyte name", three_byte_name, "", "b@x.org",
       three_byte_name + " <b@x.org>", "Test message from nas1"},
      {"empty name gives the bare address", "", "", "b@x.org", "b@x.org",
       "Test message from nas1"},
      {"empty address falls back", "Box", "", "", "\"Box\" <nivo@nas1>",
       "Test message from nas1"},
      {"non-ascii prefix encoded", "", "\xC3\x84rger", "b@x.org", "b@x.org",
       "\xC3\x84rger Test message from nas1"},
      // The first encoded word shares its line with "Subject: ".
      {"long non-ascii prefix", "", three_byte_name, "b@x.org", "b@x.org",
       three_byte_name + " Test message from nas1"},
      {"encoded-word look-alike prefix", "", "=?x?=", "b@x.org", "b@x.org",
       "=?x?= Test message from nas1"},
      {"tab in prefix", "", "a\tb", "b@x.org", "b@x.org",
       "a\tb Test message from nas1"},
      {"long ascii prefix folds", "",
       "one two three four five six seven eight nine ten eleven twelve "
       "thirteen fourteen fifteen",
       "b@x.org", "b@x.org",
       "one two three four five six seven eight nine ten eleven twelve "
       "thirteen fourteen fifteen Test message from nas1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields;
    fields.sender_name = c.sender_name;
    fields.sender_mail = c.sender_mail;
    fields.subject_prefix = c.subject_prefix;
    auto message = Build(fields);
    ASSERT_TRUE(message.ok()) << message.status().message();
    Parsed p = Parse(message.value().text);
    EXPECT_EQ(DecodeWords(p.headers["From"]), c.want_from);
    EXPECT_EQ(DecodeWords(p.headers["Subject"]), c.want_subject);
    for (auto const& line : p.raw_lines) {
      // 78 characters without the CRLF is the line length RFC 5322 recommends. The body lines are
      // in raw_lines too and must keep to it as well.
      EXPECT_LE(line.size(), 78u) << line;
      // The empty line between headers and body is exempt; a line made of blanks alone is not, as
      // it could be taken for that separator.
      EXPECT_EQ(
          line.find_first_not_of(" \t") == std::string::npos && !line.empty(),
          false)
          << "a folded line holds only white space";
    }
    static std::regex const kWord(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
    std::string const& text = message.value().text;
    // Searches the raw text, not the unfolded headers, so a word broken by a fold would not match
    // and its text would fail the comparisons above.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kWord);
         it != std::sregex_iterator(); ++it) {
      EXPECT_LE(it->length(), 75) << "RFC 2047 word too long";
      std::string decoded = DecodeBase64((*it)[1]);
      // Each word holds whole characters: it neither starts nor ends inside
      // a UTF-8 sequence.
      ASSERT_FALSE(decoded.empty());
      // UTF-8 continuation bytes have the form 10xxxxxx. The euro sign starts with 0xE2, which
      // masks to 0xC0 and passes; its second byte 0x82 masks to 0x80 and would fail.
      EXPECT_NE(static_cast<unsigned char>(decoded.front()) & 0xC0, 0x80);
      unsigned char last = static_cast<unsigned char>(decoded.back());
      // Catches a word that ends in a lead byte. A three-byte character cut after its second byte
      // passes here, but then the next word starts with a continuation byte and fails the check
      // above.
      EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80) << "cut sequence";
    }
  }
}

// An address cannot be folded, so here the hard limit of 998 characters applies instead of 78.
// Each address has 612 characters; both on one line would exceed the limit, so To has to fold
// between them.
TEST(MailMessageTest, KeepsLongAddressesWithinTheLineLimit) {
  Fields fields;
  fields.mail1 = std::string(600, 'a') + "@example.com";
  fields.mail2 = std::string(600, 'b') + "@example.com";
  fields.sender_mail = std::string(600, 'c') + "@example.com";
  fields.sender_name = std::string(256, 'n');
  auto message = Build(fields);
  ASSERT_TRUE(message.ok()) << message.status().message();
  Parsed p = Parse(message.value().text);
  for (auto const& line : p.raw_lines) EXPECT_LE(line.size(), 998u);
  // Unfolding keeps the white space of the continuation line, so this also shows that the fold
  // adds nothing beyond the single space after the comma.
  EXPECT_EQ(p.headers["To"], fields.mail1 + ", " + fields.mail2);
}

TEST(MailMessageTest, RefusesLineBreaksAndUnusableAddresses) {
  struct Case {
    char const* name;
    Fields fields;
    char const* want;  // part of the refusal text
  };
  // Each case starts from accepted defaults and changes one field, so a refusal can only come from
  // that field.
  auto with = [](auto change) {
    Fields f;
    change(f);
    return f;
  };
  // A line break let through would start a header line or SMTP command of its own. The over-long
  // case also lacks an "@", yet the length is what must be reported; the 612-character addresses
  // in the test above are still accepted.
  std::vector<Case> const cases = {
      {"LF in sender name",
       with([](Fields& f) { f.sender_name = "a\nBcc: x@y"; }),
       "sender name holds a line break"},
      {"CR in sender name", with([](Fields& f) { f.sender_name = "a\rb"; }),
       "sender name holds a line break"},
      {"CRLF in subject prefix",
       with([](Fields& f) { f.subject_prefix = "x\r\nBcc: e@v.il"; }),
       "subject prefix holds a line break"},
      {"LF in sender address",
       with([](Fields& f) { f.sender_mail = "a@b.c\nRCPT TO:<e@v.il>"; }),
       "sender address holds a line break"},
      {"CR in first recipient", with([](Fields& f) { f.mail1 = "a@b.c\r"; }),
       "first recipient holds a line break"},
      {"LF in second recipient", with([](Fields& f) { f.mail2 = "a@b.c\nx"; }),
       "second recipient holds a line break"},
      {"empty first recipient", with([](Fields& f) { f.mail1 = ""; }),
       "first recipient is empty"},
      {"angle bracket in recipient",
       with([](Fields& f) { f.mail1 = "a@b.c> NOTIFY=NEVER"; }),
       "first recipient holds a space or angle bracket"},
      {"tab in sender address",
       with([](Fields& f) { f.sender_mail = "a\t@b.c"; }),
       "sender address holds a control character"},
      {"over-long recipient",
       with([](Fields& f) { f.mail2 = std::string(901, 'a'); }),
       "second recipient is too long"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = Build(c.fields);
    // The status code and text below mean something only after a refusal, so an accepted message
    // ends the test here.
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.status().code(), kErrMailNotSent);
    EXPECT_NE(message.status().message().find(c.want), std::string::npos)
        << message.status().message();
  }
}

// The braces set every pointer in the record to null, and only the first recipient is filled in.
// The null second recipient adds no envelope entry, and the empty token becomes "0" in the
// Message-ID.
TEST(MailMessageTest, NullFieldsCountAsEmpty) {
  std::string mail1 = "a@b.c";
  _tag_NIVO_MAIL_ record{};
  record.mail1 = mail1.data();
  auto message = BuildTestMail(record, "nas1", "", kNow, "");
  ASSERT_TRUE(message.ok()) << message.status().message();
  EXPECT_EQ(message.value().envelope_from, "nivo@nas1");
  EXPECT_EQ(message.value().envelope_to, std::vector<std::string>{"a@b.c"});
  Parsed p = Parse(message.value().text);
  EXPECT_EQ(p.headers["Message-ID"], "<20261222163753.0@nas1>");
  EXPECT_EQ(p.headers["Subject"], "Test message from nas1");
}

TEST(MailMessageTest, ReplacesAnUnusableHostName) {
  struct Case {
    std::string host;
    std::string want;
  };
  // The last host has 254 characters, one more than the 253 a DNS name may have.
  std::vector<Case> const cases = {
      {"nas-1.example.com", "nas-1.example.com"},
      {"", "localhost"},
      {"bad host", "localhost"},
      {"evil\r\nBcc: x@y", "localhost"},
      {"-leading", "localhost"},
      {std::string(254, 'h'), "localhost"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(MailHostName(c.host), c.want);
    Fields fields;
    // With no sender address the builder makes one from the host, so the replacement name shows in
    // the envelope as well as in the subject.
    fields.sender_mail = "";
    auto message = Build(fields, c.host);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message.value().envelope_from, "nivo@" + c.want);
    EXPECT_EQ(Parse(message.value().text).headers["Subject"],
              "Test message from " + c.want);
  }
}

// Relays refuse bare host names: the Message-ID and the device's own sender
// address take the mail domain; an empty sender address prefers the login.
TEST(MailMessageTest, MailDomainAndSenderFallback) {
  struct Case {
    char const* name;
    std::string domain;
    int auth_type;
    std::string user;
    std::string want_from;
    std::string want_id_domain;
  };
  // The login is taken as sender only when authentication is on (1 or 2 here) and the text has
  // exactly one "@". Otherwise the address is "nivo@" plus the domain, or plus the host if the
  // domain is unusable.
  std::vector<Case> const cases = {
      {"fqdn", "nas1.example.net", 0, "", "nivo@nas1.example.net",
       "nas1.example.net"},
      {"address literal", "[192.0.2.7]", 0, "", "nivo@[192.0.2.7]",
       "[192.0.2.7]"},
      {"IPv6 literal", "[IPv6:2001:db8::7]", 0, "", "nivo@[IPv6:2001:db8::7]",
       "[IPv6:2001:db8::7]"},
      {"unusable domain gives way to the host", "bad domain", 0, "",
       "nivo@nas1", "nas1"},
      {"login that is an address", "nas1.example.net", 1, "me@example.com",
       "me@example.com", "nas1.example.net"},
      {"OAuth login that is an address", "nas1.example.net", 2,
       "me@example.com", "me@example.com", "nas1.example.net"},
      {"login that is no address", "nas1.example.net", 1, "me",
       "nivo@nas1.example.net", "nas1.example.net"},
      {"login with two @", "nas1.example.net", 1, "a@b@c",
       "nivo@nas1.example.net", "nas1.example.net"},
      {"login while authentication is off", "nas1.example.net", 0,
       "me@example.com", "nivo@nas1.example.net", "nas1.example.net"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Fields fields;
    fields.sender_mail = "";
    // Without a name, From is the bare address, so the same expected text serves for the envelope
    // and the header.
    fields.sender_name = "";
    fields.auth_type = c.auth_type;
    fields.user = c.user;
    auto message = Build(fields, "nas1", c.domain);
    ASSERT_TRUE(message.ok()) << message.status().message();
    EXPECT_EQ(message.value().envelope_from, c.want_from);
    Parsed p = Parse(message.value().text);
    EXPECT_EQ(p.headers["From"], c.want_from);
    // The Message-ID keeps the device's own domain even where the login supplies the sender
    // address.
    EXPECT_EQ(p.headers["Message-ID"],
              "<20261222163753.a1b2c3@" + c.want_id_domain + ">");
    // The subject names the host, not the mail domain, whichever domain was given.
    EXPECT_EQ(p.headers["Subject"], "Test message from nas1");
  }
}

}  // namespace
}  // namespace nivo::syslib
