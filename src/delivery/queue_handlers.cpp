#include <json/value.h>

#include "delivery_module.h"

void QueueList_v1(NIVO::APIRequest*, NIVO::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["items"] = Json::Value(Json::arrayValue);
  response->SetSuccess(data);
}
