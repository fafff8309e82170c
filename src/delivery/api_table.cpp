#include "delivery_module.h"
#include "rules_route_handlers.h"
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
    {"NIVO.Core.Notification.Rules", 1, "preview", RulesPreview_v1},
    {"NIVO.Core.Notification.Rules", 1, "test", RulesTest_v1},
    // End of the table: every field zero.
    {nullptr, 0, nullptr, nullptr},
};

extern "C" APITableEntry const* GetAPITable() { return gTable; }
