#include "mail_module.h"

// The host keeps a pointer to this table for as long as the module is loaded;
// it is static data and never changes.
APITableEntry const gTable[] = {
    // API name, version, method, handler
    {"NIVO.Core.Notification.Mail", 1, "send_test", SendTestMail_v1},
    {"NIVO.Core.Notification.Mail.Conf", 1, "get", ConfGet_v1},
    {"NIVO.Core.Notification.Mail.Conf", 1, "set", ConfSet_v1},
    {"NIVO.Core.Notification.Mail.Auth", 1, "get", AuthGet_v1},
    {"NIVO.Core.Notification.Mail.Auth", 1, "set", AuthSet_v1},
    // End of the table: every field zero.
    {nullptr, 0, nullptr, nullptr},
};

extern "C" APITableEntry const* GetAPITable() { return gTable; }
