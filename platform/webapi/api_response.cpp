/*
 * Keeps the latest answer a handler set, with its data either as a value or as JSON text that is
 * parsed at the first GetData and kept.
 */
#include <json/reader.h>

#include <memory>
#include <utility>

#include "nivo/webapi.h"

namespace NIVO {

void APIResponse::SetSuccess(Json::Value const& data) {
  ++answers_;
  success_ = true;
  code_ = 0;
  data_ = data;
  data_read_ = true;
  // Drops text from an earlier SetSuccessJson, which this answer replaces.
  data_json_.clear();
}

void APIResponse::SetSuccessJson(std::string json) {
  ++answers_;
  success_ = true;
  code_ = 0;
  data_ = Json::Value();
  data_read_ = false;
  data_json_ = std::move(json);
}

void APIResponse::SetError(int code, Json::Value const& data) {
  ++answers_;
  success_ = false;
  code_ = code;
  data_ = data;
  data_read_ = true;
  data_json_.clear();
}

Json::Value const& APIResponse::GetData() const {
  if (!data_read_) {
    // Set before parsing, so text that fails to parse is tried once and then reads as null.
    data_read_ = true;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    char const* begin = data_json_.data();
    if (!reader->parse(begin, begin + data_json_.size(), &data_, nullptr))
      data_ = Json::Value();
  }
  return data_;
}

}  // namespace NIVO
