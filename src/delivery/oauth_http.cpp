#include "oauth_http.h"

#include <json/reader.h>

#include <exception>
#include <memory>
#include <vector>

#include "nivo/oauth.h"

namespace nivo::delivery {
namespace {

// The C answer, released whatever happens to its reader.
struct Answer {
  NIVO_OAUTH_ANSWER c{};
  ~Answer() { NIVOOAuthAnswerFree(&c); }
};

int Aborted(void* flag) {
  return static_cast<std::atomic<bool> const*>(flag)->load() ? 1 : 0;
}

// The answer's text as a JSON object; null when it is not one.
Json::Value ObjectOf(char const* text) {
  if (text == nullptr) return Json::Value();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::size_t const size = std::char_traits<char>::length(text);
  // The reader throws for text nested past its limit: such an answer is no
  // token answer either, and it must not end the thread that asked.
  try {
    if (reader->parse(text, text + size, &parsed, nullptr) && parsed.isObject())
      return parsed;
  } catch (std::exception const&) {
  }
  return Json::Value();
}

}  // namespace

HttpAnswer PostForm(std::string const& url, Fields const& form,
                    std::atomic<bool> const* abort) {
  std::vector<NIVO_OAUTH_FIELD> fields;
  for (auto const& [name, value] : form)
    fields.push_back({name.c_str(), value.c_str()});
  Answer answer;
  int const posted = NIVOOAuthPostForm(
      url.c_str(), fields.data(), static_cast<int>(fields.size()),
      abort != nullptr ? Aborted : nullptr,
      const_cast<std::atomic<bool>*>(abort), &answer.c);
  HttpAnswer result;
  if (posted == 0) {
    result.reached = true;
    result.status = answer.c.status;
    result.body = ObjectOf(answer.c.body);
  } else {
    result.error = answer.c.error != nullptr ? answer.c.error : "out of memory";
  }
  return result;
}

std::string TextMember(Json::Value const& body, char const* name) {
  if (!body.isObject()) return "";
  Json::Value const& value = body[name];
  return value.isString() ? value.asString() : "";
}

std::string PeerText(std::string const& text, std::size_t max) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= max) break;
    out += (c < 0x20 || c == 0x7F || c >= 0x80) ? ' ' : static_cast<char>(c);
  }
  return out;
}

}  // namespace nivo::delivery
