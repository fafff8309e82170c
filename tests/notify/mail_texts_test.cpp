// The device's own mail texts: every catalog complete and consistent with
// the English one, the lookup's placeholders and plurals, and the test mail
// and digests written in a language other than English.
#include "message/mail_texts.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "message/mail_locale.h"
#include "message/mail_message.h"
#include "message/notification_message.h"
#include "message/rule_digest_message.h"

namespace nivo::syslib {
namespace {

// Holds the mail texts to their rules, with the English catalog as the reference for the others.
// Placeholders turns a text into the set of names in its braces, so translations may reorder or
// repeat them and still match. Later tests build digests and test mails from a locale with a fixed
// offset. The test mail is then taken apart again by the two decoders, so that the comparison is
// with readable text and not with its encoded form.
std::set<std::string> Placeholders(std::string const& text) {
  std::set<std::string> names;
  std::regex const placeholder("\\{([a-z_]+)\\}");
  // A default-constructed iterator marks the end. Group 1 is the name without its braces.
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end;
       it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(MailTextsTest, EveryCatalogHasEveryKeyWithTheSamePlaceholders) {
  MailCatalog const* english = MailCatalogOf("en");
  ASSERT_NE(english, nullptr);
  ASSERT_FALSE(english->empty());
  for (std::string const& language : MailLanguages()) {
    SCOPED_TRACE(language);
    MailCatalog const* catalog = MailCatalogOf(language);
    ASSERT_NE(catalog, nullptr) << "does not parse";
    // Finds keys that English lacks; the loop after it finds English keys that are missing here.
    // Only both together show that the key sets are equal.
    for (auto const& [key, forms] : *catalog)
      EXPECT_TRUE(english->count(key)) << key << " is not an English key";
    for (auto const& [key, english_forms] : *english) {
      auto const found = catalog->find(key);
      // ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(found, catalog->end()) << key << " is missing";
      auto const& forms = found->second;
      // A text without plurals is stored under the empty form, so an English entry lacking that
      // form is one chosen by a count.
      bool const plural = !english_forms.count("");
      // Collected over all English forms, since a single one may lack the count that another has.
      std::set<std::string> wanted;
      for (auto const& [form, text] : english_forms) {
        auto const names = Placeholders(text);
        wanted.insert(names.begin(), names.end());
      }
      for (auto const& [form, text] : forms) {
        EXPECT_FALSE(text.empty()) << key;
        if (plural) {
          EXPECT_TRUE(form == "one" || form == "other") << key << ": " << form;
        } else {
          EXPECT_EQ(form, "") << key << " counts only in some languages";
        }
        std::set<std::string> names = Placeholders(text);
        // A form may leave out the count it is chosen by ("one day").
        if (plural && !names.count("count")) names.insert("count");
        EXPECT_EQ(names, wanted) << key << " (" << form << ")";
      }
      if (plural) {
        // The form "other" is required and "one" is not: a language with one form for every number
        // has just "other".
        EXPECT_TRUE(forms.count("other")) << key;
      }
    }
  }
}

TEST(MailTextsTest, EveryCatalogFileIsBuiltIn) {
  std::set<std::string> files;
  std::string const folder =
      std::string(NIVO_SOURCE_DIR) + "/notify/message/locales";
  DIR* dir = opendir(folder.c_str());
  ASSERT_NE(dir, nullptr) << folder;
  while (dirent* entry = readdir(dir)) {
    std::string const name = entry->d_name;
    // The size test keeps substr in range for short names such as "." and "..", and leaves out a
    // file called just ".json". "de.json" becomes "de".
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json")
      files.insert(name.substr(0, name.size() - 5));
  }
  closedir(dir);
  std::vector<std::string> const& tags = MailLanguages();
  // Compared as sets, so order does not matter, and both a file that is not built in and a
  // language without a file fail.
  EXPECT_EQ(files, std::set<std::string>(tags.begin(), tags.end()));
}

TEST(MailTextsTest, Lookup) {
  struct Case {
    char const* name;
    std::string got;
    std::string want;
  };
  // Values are put in once and not searched again: a rule named "{count}" keeps its braces
  // although the text has a count of 2. In French 0 takes "other", not the form for 1. Lookups
  // that miss do not fail: an unknown language gives the English text, an unknown key gives the
  // key, and a missing value leaves the placeholder.
  Case const cases[] = {
      {"placeholder", MailText("de", "test_mail.subject", {{"host", "nas1"}}),
       "Testmail von nas1"},
      {"a value's braces stay as they are",
       MailCountText("en", "digest.rule.subject", 2, {{"rule", "{count}"}}),
       "2 notifications collected by the rule \"{count}\""},
      {"one", MailCountText("fr", "digest.limit.mails", 1), "1 e-mail"},
      {"other", MailCountText("fr", "digest.limit.mails", 0), "0 e-mails"},
      {"a language with one form", MailCountText("ja", "digest.limit.mails", 1),
       "1通"},
      {"an unknown language is English",
       MailText("xx", "test_mail.subject", {{"host", "h"}}),
       "Test message from h"},
      {"an unknown key is itself", MailText("de", "no.such.key"),
       "no.such.key"},
      {"a placeholder not given stays", MailText("en", "test_mail.subject"),
       "Test message from {host}"},
  };
  for (Case const& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(MailLanguageOr("zh-CN"), "zh-CN");
  // Tags are matched with their exact case; one that does not match falls back to English.
  EXPECT_EQ(MailLanguageOr("ZH-cn"), "en");
}

// 2026-12-22 16:37:53 UTC, a Tuesday.
constexpr std::time_t kNow = 1797957473;

// The offset is the same for every moment, so no time zone data is needed. It is captured by value
// because the function lives on in the returned locale.
MailLocale Locale(std::string language, int64_t offset) {
  MailLocale locale;
  locale.language = std::move(language);
  locale.utc_offset = [offset](std::time_t) { return offset; };
  return locale;
}

TEST(MailTextsTest, MomentsInTheDevicesZoneExceptEnglish) {
  // The offset of one hour is passed but has no effect in English, which stays with UTC.
  EXPECT_EQ(MailMoment(Locale("en", 3600), kNow), "2026-12-22 16:37:53 UTC");
  EXPECT_EQ(MailMoment(Locale("de", 3600), kNow),
            "22.12.2026, 17:37:53 UTC+01:00");
  // -16200 seconds are 4 hours 30 minutes west, so 16:37:53 becomes 12:07:53. The sign belongs to
  // the whole offset, and the minutes are printed without one of their own.
  EXPECT_EQ(MailMoment(Locale("fr", -16200), kNow),
            "22/12/2026 12:07:53 UTC-04:30");
  // Past midnight there: the date moves too.
  EXPECT_EQ(MailMoment(Locale("ja", 32400), kNow),
            "2026年12月23日 01:37:53 UTC+09:00");
  // With an offset of 0 the zone is plain "UTC", with no +00:00 after it.
  EXPECT_EQ(MailMoment(Locale("zh-CN", 0), kNow),
            "2026年12月22日 16:37:53 UTC");
}

TEST(MailTextsTest, DigestsInGermanAndJapanese) {
  // One text ends in a line feed and the other does not; in the digest both end in exactly one.
  // The second is 60 seconds later, which gives 17:38:53 in its heading.
  std::vector<HeldNotification> const held = {{kNow, "Platte 2", "defekt\n"},
                                              {kNow + 60, "Platte 3", "heiß"}};
  NotificationContent de = DigestContent(held, 1, 60, Locale("de", 3600));
  EXPECT_EQ(de.subject,
            "2 Benachrichtigungen von der Mail-Grenze zurückgehalten");
  EXPECT_EQ(de.body,
            "Es kamen mehr Benachrichtigungen, als die Grenze von 1 Mail pro "
            "60 Sekunden zulässt. Diese wurden zurückgehalten und werden "
            "zusammen gesendet:\n"
            "\n--- 1 von 2, 22.12.2026, 17:37:53 UTC+01:00: Platte 2\n\n"
            "defekt\n"
            "\n--- 2 von 2, 22.12.2026, 17:38:53 UTC+01:00: Platte 3\n\n"
            "heiß\n");
  // A single notification and an interval of one second, so the numbers in the Japanese text are
  // all 1.
  NotificationContent ja =
      RuleDigestContent({held[0]}, "夜間", 1, Locale("ja", 32400));
  EXPECT_EQ(ja.subject, "ルール「夜間」のダイジェスト: 通知1件");
  EXPECT_EQ(ja.body,
            "ルール「夜間」は、一致した通知を1秒ごとにまとめて送信します。"
            "前回のダイジェスト以降、通知1件が届きました:\n"
            "\n--- 1/1、2026年12月23日 01:37:53 UTC+09:00: Platte 2\n\n"
            "defekt\n");
}

// Header lines unfolded, with RFC 2047 words decoded (base64, UTF-8).
std::string DecodedHeader(std::string const& text, std::string const& name) {
  // The name is searched after a line end, so a header on the very first line is not found, and
  // the case of the name must match.
  std::size_t start = text.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "<none>";
  // The 4 are the CRLF before the name and the colon and space after it.
  start += name.size() + 4;
  std::string value;
  std::size_t end = start;
  for (;;) {
    end = text.find("\r\n", start);
    value += text.substr(start, end - start);
    // The character after the CRLF decides: a space continues the header, anything else starts the
    // next one. At the end of the head it is the carriage return of the blank line.
    if (text[end + 2] != ' ') break;
    start = end + 3;  // a fold: CRLF and one space
    value += ' ';
  }
  static std::string const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Group 1 is the base64 text. The space after a word is taken along only when another encoded
  // word follows, since RFC 2047 drops white space between two such words; a space before plain
  // text is kept.
  std::regex const word("=\\?UTF-8\\?B\\?([^?]*)\\?=( (?==\\?))?");
  std::string rest = value;
  std::smatch m;
  while (std::regex_search(rest, m, word)) {
    out += m.prefix();
    unsigned bits = 0;
    int count = 0;
    for (char c : m[1].str()) {
      auto pos = kAlphabet.find(c);
      if (pos == std::string::npos) break;
      // Each character adds 6 bits and a byte leaves once 8 are there. In "SGk=" the values 18 and
      // 6 make 1158, and shifting by 4 gives 72, "H". With 36 for "k" the remaining bits give 105,
      // "i", and "=" ends the loop. Older bits stay in the variable, so the byte is masked.
      bits = bits << 6 | static_cast<unsigned>(pos);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out += static_cast<char>(bits >> count & 0xFF);
      }
    }
    rest = m.suffix();
  }
  // What follows the last encoded word is plain. A header with no encoded word comes back just
  // unfolded.
  return out + rest;
}

// "=" before a CRLF is a soft line break and vanishes; "=" before two hex digits is one byte, so
// "=C3=A9" gives the two bytes of "é". Both skip 2 more characters on top of the loop's own step.
// Where the digits are not hex, stoi throws and the test fails.
std::string DecodedQuotedPrintable(std::string const& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && text.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (text[i] == '=') {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(MailTextsTest, TestMailInJapaneseAndChinese) {
  struct Case {
    char const* language;
    int64_t offset;
    std::string subject;
    std::string moment;
  };
  Case const cases[] = {
      {"ja", 32400, "[NAS] nas1からのテストメール",
       "2026年12月23日 01:37:53 UTC+09:00"},
      {"zh-CN", 28800, "[NAS] 来自 nas1 的测试邮件",
       "2026年12月23日 00:37:53 UTC+08:00"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.language);
    _tag_NIVO_MAIL_ record{};
    // The record has plain char pointers, hence the casts. The literals behind them must not be
    // written to.
    record.mail1 = const_cast<char*>("admin@example.com");
    record.subject_prefix = const_cast<char*>("[NAS]");
    Result<MailMessage> built = BuildTestMail(record, "nas1", "", kNow, "a1",
                                              {}, Locale(c.language, c.offset));
    ASSERT_TRUE(built.ok());
    std::string const& text = built.value().text;
    std::size_t const split = text.find("\r\n\r\n");
    // The head keeps the CRLF of its last line, so the loop below, which looks for line ends,
    // checks that line as well. The body starts after all 4 bytes of the separator.
    std::string const head = text.substr(0, split + 2);
    for (std::size_t at = 0, end; (end = head.find("\r\n", at)) != head.npos;
         at = end + 2) {
      // 78 characters without the CRLF is the line length that RFC 5322 recommends.
      EXPECT_LE(end - at, 78u) << head.substr(at, end - at);
      // Where char is signed, a byte from 0x80 up is negative and fails the first test; where it
      // is unsigned, it fails the second.
      for (char ch : head.substr(at, end - at))
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "raw byte in a header";
    }
    EXPECT_EQ(DecodedHeader(text, "Subject"), c.subject);
    EXPECT_NE(head.find("Content-Type: text/plain; charset=UTF-8\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos);
    std::string const body = text.substr(split + 4);
    // 76 is the limit of quoted-printable, and the "=" of a soft break counts towards it.
    for (std::size_t at = 0, end; (end = body.find("\r\n", at)) != body.npos;
         at = end + 2)
      EXPECT_LE(end - at, 76u);
    // The wanted body comes from the catalog itself, so a changed wording does not break this
    // test; what is checked is the moment, the host and the encoding.
    std::string want = MailText(c.language, "test_mail.body",
                                {{"host", "nas1"}, {"moment", c.moment}});
    // The catalog has bare line feeds, while lines in a mail end in CRLF.
    want = std::regex_replace(want, std::regex("\n"), "\r\n");
    EXPECT_EQ(DecodedQuotedPrintable(body), want);
  }
}

}  // namespace
}  // namespace nivo::syslib
