// "NIVO.Core.Notification.Events", "NIVO.Core.Notification.Rules" and
// "NIVO.Core.Notification.Groups" version 1: the event catalog, the rules
// that decide where each notification goes, the recipient groups, and the
// mute. Members, defaults and errors are those of nivo/rules.h (README:
// "Events, Groups and Rules APIs"); each handler answers what the rules'
// C interface answers.
#ifndef NIVO_DELIVERY_RULES_HANDLERS_H_
#define NIVO_DELIVERY_RULES_HANDLERS_H_

#include "nivo/webapi.h"

void EventsList_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);

void RulesList_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void RulesSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void RulesRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void RulesMute_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void RulesUnmute_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);

void GroupsList_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void GroupsSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);
void GroupsRemove_v1(NIVO::APIRequest* request, NIVO::APIResponse* response);

#endif  // NIVO_DELIVERY_RULES_HANDLERS_H_
