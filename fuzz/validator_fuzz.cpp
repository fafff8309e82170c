// Fuzz target: the module's parameter rules, through a request built from
// fuzzed JSON (the object's members are the request's parameters).
//
// Each parameter list a handler checks is run on a fresh handler object with
// the scripted fake system library. Properties:
// - a refusal writes exactly one system-log line and sets 4600; a pass writes
//   none and leaves the initial code;
// - the rules let through no text with a control character into anything
//   that is stored in a settings line or put into a mail header (the password
//   may hold any byte: it is stored only encrypted);
// - nothing throws.
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_syslib.h"
#include "fuzz_fields.h"
#include "mail_notify_webapi.h"
#include "nivo/webapi.h"

namespace {

struct NameList {
  std::vector<char const*> names;
};

// The lists of ConfSet, AuthSet and SendTestMail, and each rule alone.
std::vector<NameList> const& Lists() {
  static std::vector<NameList> const lists = {
      {{"smtp_info", "mail", "send_welcome_mail", "sender_name", "sender_mail",
        "subject_prefix", "smtp_auth"}},
      {{"smtp_auth"}},
      {{"smtp_info", "mail", "subject_prefix", "smtp_auth"}},
      {{"smtp_info"}},
      {{"mail"}},
      {{"subject_prefix"}},
      {{"send_welcome_mail"}},
      {{"sender_name"}},
      {{"sender_mail"}},
  };
  return lists;
}

bool HasControlChar(std::string const& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The member as a string, or "" when it is absent or not a string.
std::string TextOf(Json::Value const& value, char const* name) {
  if (!value.isObject()) return "";
  Json::Value const& member = value[name];
  return member.isString() ? member.asString() : "";
}

void CheckPassedTexts(Json::Value const& params, NameList const& list) {
  for (char const* name : list.names) {
    std::string n = name;
    Json::Value const& value = params[name];
    if (n == "smtp_info") {
      NIVO_FUZZ_CHECK(!HasControlChar(TextOf(value, "server")));
    } else if (n == "mail") {
      for (Json::ArrayIndex i = 0; i < value.size() && i < 2; ++i) {
        if (value[i].isString()) {
          NIVO_FUZZ_CHECK(!HasControlChar(value[i].asString()));
        }
      }
    } else if (n == "smtp_auth") {
      if (value.isObject() && value["enable"].isBool() &&
          value["enable"].asBool()) {
        NIVO_FUZZ_CHECK(!HasControlChar(TextOf(value, "user")));
      }
    } else if (value.isString()) {
      // subject_prefix, sender_name, sender_mail
      NIVO_FUZZ_CHECK(!HasControlChar(value.asString()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value params;
  std::string errors;
  char const* text = reinterpret_cast<char const*>(data);
  try {
    if (!reader->parse(text, text + size, &params, &errors)) return 0;
  } catch (Json::Exception const&) {
    return 0;  // the host refuses such a body before any module sees it
  }
  if (!params.isObject()) return 0;

  NIVO::APIRequest request("NIVO.Core.Notification.Mail", 1, "set", params);
  for (NameList const& list : Lists()) {
    nivo_fake::Reset();
    MailNotifyWebAPI handler(&request);
    std::vector<char const*> names = list.names;
    bool const passed = handler.CheckRequestParams(
        names.data(), static_cast<int>(names.size()));
    size_t const lines = nivo_fake::State().log.size();
    if (passed) {
      NIVO_FUZZ_CHECK(lines == 0);
      NIVO_FUZZ_CHECK(handler.GetErrCode() == ERR_MAIL_UNKNOWN);
      CheckPassedTexts(params, list);
    } else {
      NIVO_FUZZ_CHECK(lines == 1);
      NIVO_FUZZ_CHECK(handler.GetErrCode() == ERR_MAIL_BAD_PARAMETER);
    }
  }
  return 0;
}
