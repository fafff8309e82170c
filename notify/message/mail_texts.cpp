/*
 * Serves the mail texts in several languages from JSON built into the program. The first lookup
 * parses all the catalogs, which stay in memory unchanged from then on. A request passes through
 * Lookup, which picks a form of the key in the wanted language, then in the default one, and hands
 * it to Fill for the placeholders. If neither catalog has the key, the key itself becomes the
 * text.
 */
#include "message/mail_texts.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

// Generated at build time from message/locales (embed_text.cmake).
namespace nivo::notify {
extern char const kMailTextsEn[];
extern char const kMailTextsDe[];
extern char const kMailTextsFr[];
extern char const kMailTextsJa[];
extern char const kMailTextsZhCn[];
}  // namespace nivo::notify

namespace nivo::syslib {
namespace {

using notify::kMailTextsDe;
using notify::kMailTextsEn;
using notify::kMailTextsFr;
using notify::kMailTextsJa;
using notify::kMailTextsZhCn;

struct Source {
  char const* tag;
  char const* json;
};

// This order is also the order in which MailLanguages lists the tags. Tags are compared exactly,
// so "zh-cn" does not match "zh-CN".
Source const kSources[] = {
    {"en", kMailTextsEn}, {"de", kMailTextsDe},      {"fr", kMailTextsFr},
    {"ja", kMailTextsJa}, {"zh-CN", kMailTextsZhCn},
};

// Empty when the text does not parse: the build's check catches that, and
// the English fallback keeps mails readable meanwhile.
std::unique_ptr<MailCatalog> Parse(char const* json) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  std::string const text = json;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr) ||
      !root.isObject()) {
    return nullptr;
  }
  auto catalog = std::make_unique<MailCatalog>();
  for (std::string const& key : root.getMemberNames()) {
    Json::Value const& value = root[key];
    // The entry is made before the value's type is known. A value that is neither string nor
    // object leaves it without forms, and Form then treats the key as lacking.
    auto& forms = (*catalog)[key];
    if (value.isString()) {
      // A plain string is stored under the empty form name, beside which named forms such as "one"
      // and "other" can be looked up alike.
      forms[""] = value.asString();
    } else if (value.isObject()) {
      for (std::string const& form : value.getMemberNames()) {
        if (value[form].isString()) forms[form] = value[form].asString();
      }
    }
  }
  return catalog;
}

struct Catalogs {
  // The transparent comparison lets MailCatalogOf search with a string_view without building a
  // string.
  std::map<std::string, std::unique_ptr<MailCatalog>, std::less<>> by_tag;
};

Catalogs const& AllCatalogs() {
  // Built once, on first use, even when threads race for it. It is not freed, so references and
  // pointers into the catalogs hold until the process ends.
  static Catalogs const* const catalogs = [] {
    auto* made = new Catalogs;
    for (Source const& source : kSources)
      made->by_tag[source.tag] = Parse(source.json);
    return made;
  }();
  return *catalogs;
}

// The form of `key` in `language`, nullptr when that catalog lacks it.
std::string const* Form(std::string_view language, std::string_view key,
                        int64_t const* count) {
  MailCatalog const* catalog = MailCatalogOf(language);
  if (catalog == nullptr) return nullptr;
  auto const entry = catalog->find(std::string(key));
  if (entry == catalog->end()) return nullptr;
  auto const& forms = entry->second;
  // Only a count of exactly 1 asks for "one"; 0 and negative counts ask for "other".
  char const* wanted = count == nullptr ? "" : *count == 1 ? "one" : "other";
  // The wanted form comes first, then "other", then the plain string. A count of 1 on a key that
  // has just a plain string tries "one" and "other" and ends at the plain one.
  for (char const* name : {wanted, "other", ""}) {
    auto const form = forms.find(name);
    if (form != forms.end()) return &form->second;
  }
  return nullptr;
}

std::string Fill(std::string const& text, MailTextParams const& params) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t const open = text.find('{', i);
    if (open == std::string::npos) break;
    std::size_t const close = text.find('}', open + 1);
    // Without a closing brace the rest is plain text; the append after the loop copies it from i,
    // including what precedes the open brace.
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    std::string const name = text.substr(open + 1, close - open - 1);
    bool found = false;
    for (auto const& [param, value] : params) {
      if (param == name) {
        out += value;
        found = true;
        break;
      }
    }
    // An unknown placeholder stays visible with its braces: "{a} of {b}" with only a=3 gives "3 of
    // {b}".
    if (!found) out.append(text, open, close - open + 1);
    // The scan goes on in the template behind the brace, so braces inside an inserted value are
    // not expanded.
    i = close + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}

std::string Lookup(std::string_view language, std::string_view key,
                   MailTextParams const& params, int64_t const* count) {
  std::string const* form = Form(language, key, count);
  if (form == nullptr) form = Form(kDefaultMailLanguage, key, count);
  if (form == nullptr) return std::string(key);
  return Fill(*form, params);
}

}  // namespace

std::vector<std::string> const& MailLanguages() {
  static std::vector<std::string> const* const tags = [] {
    auto* list = new std::vector<std::string>;
    for (Source const& source : kSources) list->push_back(source.tag);
    return list;
  }();
  return *tags;
}

bool IsMailLanguage(std::string_view tag) {
  for (Source const& source : kSources) {
    if (tag == source.tag) return true;
  }
  return false;
}

std::string MailLanguageOr(std::string_view tag) {
  return IsMailLanguage(tag) ? std::string(tag) : kDefaultMailLanguage;
}

MailCatalog const* MailCatalogOf(std::string_view language) {
  Catalogs const& catalogs = AllCatalogs();
  auto const found = catalogs.by_tag.find(language);
  // Null means either an unknown tag or a catalog that did not parse; Form handles both alike.
  return found == catalogs.by_tag.end() ? nullptr : found->second.get();
}

std::string MailText(std::string_view language, std::string_view key,
                     MailTextParams const& params) {
  return Lookup(language, key, params, nullptr);
}

std::string MailCountText(std::string_view language, std::string_view key,
                          int64_t count, MailTextParams params) {
  // Fill takes the first match, so a "count" the caller passed in params wins over this one.
  params.emplace_back("count", std::to_string(count));
  return Lookup(language, key, params, &count);
}

}  // namespace nivo::syslib
