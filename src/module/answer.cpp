/*
 * Branches on the sign of `ret` and makes one response call, reading the error code from `api`
 * only on failure.
 */
#include "answer.h"

void Answer(int ret, MailNotifyWebAPI& api, Json::Value const& result,
            Payload on_success, Payload on_error, NIVO::APIResponse* response) {
  Json::Value const none;
  if (ret >= 0) {
    response->SetSuccess(on_success == Payload::kResult ? result : none);
  } else {
    response->SetError(api.GetErrCode(),
                       on_error == Payload::kResult ? result : none);
  }
}
