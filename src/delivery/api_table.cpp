/*
 * Binds each pair of API name and method, at version 1, to the handler that answers it, and hands
 * the rows out through one exported function. Rows of one API share its name and differ by method,
 * so "list" can appear under several names. A new method needs its handler declared in an included
 * header and a row above the closing zero row. delivery_module.h must stay included: its extern
 * declaration gives the const array external linkage, which a namespace-scope const lacks by
 * default.
 */
#include "delivery_module.h"
#include "rules_handlers.h"
#include "rules_route_handlers.h"
#include "targets_handlers.h"
#include "transport_api.h"

// The host keeps a pointer to this table for as long as the module is loaded;
// it is static data and never changes.
APITableEntry const gTable[] = {
    // API name, version, method, handler
    {"NIVO.Core.Notification.Mail.Queue", 1, "list", QueueList_v1},
    {"NIVO.Core.Notification.Mail.Queue", 1, "retry", QueueRetry_v1},
    {"NIVO.Core.Notification.Mail.Queue", 1, "remove", QueueRemove_v1},
    {"NIVO.Core.Notification.Mail.OAuth", 1, "start", OAuthStart_v1},
    {"NIVO.Core.Notification.Mail.OAuth", 1, "finish", OAuthFinish_v1},
    {"NIVO.Core.Notification.Mail.OAuth", 1, "status", OAuthStatus_v1},
    {"NIVO.Core.Notification.Mail.OAuth", 1, "cancel", OAuthCancel_v1},
    {"NIVO.Core.Notification.Mail.Transport", 1, "get", TransportGet_v1},
    {"NIVO.Core.Notification.Mail.Transport", 1, "set", TransportSet_v1},
    {"NIVO.Core.Notification.Events", 1, "list", EventsList_v1},
    {"NIVO.Core.Notification.Groups", 1, "list", GroupsList_v1},
    {"NIVO.Core.Notification.Groups", 1, "set", GroupsSet_v1},
    {"NIVO.Core.Notification.Groups", 1, "remove", GroupsRemove_v1},
    {"NIVO.Core.Notification.Rules", 1, "list", RulesList_v1},
    {"NIVO.Core.Notification.Rules", 1, "set", RulesSet_v1},
    {"NIVO.Core.Notification.Rules", 1, "remove", RulesRemove_v1},
    {"NIVO.Core.Notification.Rules", 1, "mute", RulesMute_v1},
    {"NIVO.Core.Notification.Rules", 1, "unmute", RulesUnmute_v1},
    {"NIVO.Core.Notification.Rules", 1, "preview", RulesPreview_v1},
    {"NIVO.Core.Notification.Rules", 1, "test", RulesTest_v1},
    {"NIVO.Core.Notification.Targets", 1, "list", TargetsList_v1},
    {"NIVO.Core.Notification.Targets", 1, "set", TargetsSet_v1},
    {"NIVO.Core.Notification.Targets", 1, "remove", TargetsRemove_v1},
    {"NIVO.Core.Notification.Targets", 1, "test", TargetsTest_v1},
    // End of the table: every field zero.
    {nullptr, 0, nullptr, nullptr},
};

// Returns the address of the first row without a length, so a reader has to stop at the zero row.
// C linkage keeps the symbol name unmangled, and the export marking comes from the declaration in
// the header.
extern "C" APITableEntry const* GetAPITable() { return gTable; }
