#include "nivo/webapi.h"

namespace NIVO {

void APIResponse::SetSuccess(Json::Value const& data) {
  ++answers_;
  success_ = true;
  code_ = 0;
  data_ = data;
}

void APIResponse::SetError(int code, Json::Value const& data) {
  ++answers_;
  success_ = false;
  code_ = code;
  data_ = data;
}

}  // namespace NIVO
