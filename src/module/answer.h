// How a handler turns an operation's integer result into exactly one answer.
#ifndef NIVO_MODULE_ANSWER_H_
#define NIVO_MODULE_ANSWER_H_

#include <json/value.h>

#include "mail_notify_webapi.h"
#include "nivo/webapi.h"

// What an answer carries: the operation's result value, or a null value.
enum class Payload { kResult, kNull };

// A result of 0 or more answers SetSuccess with the `on_success` payload;
// a negative one answers SetError with api.GetErrCode() and the `on_error`
// payload.
void Answer(int ret, MailNotifyWebAPI& api, Json::Value const& result,
            Payload on_success, Payload on_error, NIVO::APIResponse* response);

#endif  // NIVO_MODULE_ANSWER_H_
