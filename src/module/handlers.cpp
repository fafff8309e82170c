#include <json/value.h>

#include "answer.h"
#include "mail_module.h"
#include "mail_notify_webapi.h"

void SendTestMail_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  MailNotifyWebAPI api(request);
  Json::Value result;
  int const ret = api.SendTestMail(result);
  // A successful test sends nothing back; a failed one sends the SMTP error
  // text that the operation may have left in `result`.
  Answer(ret, api, result, Payload::kNull, Payload::kResult, response);
}

void ConfGet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  MailNotifyWebAPI api(request);
  Json::Value result;
  int const ret = api.ConfGet(result);
  // A failed read never sends its partly filled result.
  Answer(ret, api, result, Payload::kResult, Payload::kNull, response);
}

void ConfSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  MailNotifyWebAPI api(request);
  int const ret = api.ConfSet();
  Answer(ret, api, Json::Value(), Payload::kNull, Payload::kNull, response);
}

void AuthGet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  MailNotifyWebAPI api(request);
  Json::Value result;
  int const ret = api.AuthGet(result);
  Answer(ret, api, result, Payload::kResult, Payload::kNull, response);
}

void AuthSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  MailNotifyWebAPI api(request);
  int const ret = api.AuthSet();
  Answer(ret, api, Json::Value(), Payload::kNull, Payload::kNull, response);
}
