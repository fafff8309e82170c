// The texts the device writes in its own mails (the test mail, digests), in
// the language stored as "notify_language": one catalog per language,
// message/locales/<tag>.json, built into the library.
//
// A catalog is a flat JSON object: a key names a text (never an English
// sentence), its value is the text or, for a text that counts, an object of
// plural forms ("one", "other"; "other" alone for a language without
// them) chosen by the "count" placeholder. Placeholders are written
// "{name}"; a name that is not given stays as written.
#ifndef NIVO_NOTIFY_MESSAGE_MAIL_TEXTS_H_
#define NIVO_NOTIFY_MESSAGE_MAIL_TEXTS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivo::syslib {

inline constexpr char kDefaultMailLanguage[] = "en";

// The language tags there is a catalog for, in the order the settings list
// them: "en", "de", "fr", "ja", "zh-CN".
std::vector<std::string> const& MailLanguages();
bool IsMailLanguage(std::string_view tag);

// `tag` when it is one of MailLanguages(), else "en".
std::string MailLanguageOr(std::string_view tag);

using MailTextParams = std::vector<std::pair<std::string, std::string>>;

// The text `key` of `language` (English for an unknown language or a key
// its catalog lacks; the key itself when no catalog has it) with its
// placeholders replaced, once: a value's own braces are never read as
// placeholders. `count` chooses the plural form and is also "{count}".
std::string MailText(std::string_view language, std::string_view key,
                     MailTextParams const& params = {});
std::string MailCountText(std::string_view language, std::string_view key,
                          int64_t count, MailTextParams params = {});

// One catalog as it was read, for the build's check: each key with its
// forms ("" for a text without plural forms).
using MailCatalog = std::map<std::string, std::map<std::string, std::string>>;
// nullptr for a language without a catalog, or one that does not parse.
MailCatalog const* MailCatalogOf(std::string_view language);

}  // namespace nivo::syslib

#endif  // NIVO_NOTIFY_MESSAGE_MAIL_TEXTS_H_
