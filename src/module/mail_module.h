// The entry points of the mail-notification module, looked up by the host.
//
// GetAPITable (plain C name) returns the constant table gTable: five rows of
// (API name, version, method, handler) and an all-zero end row. The handlers
// keep their C++ names. Each handler builds one MailNotifyWebAPI around the
// request, calls one operation and answers with exactly one SetSuccess or
// SetError. REQUIRES: `request` and `response` are valid for the call.
// Exceptions from the JSON library or the host pass through to the host.
#ifndef NIVO_MODULE_MAIL_MODULE_H_
#define NIVO_MODULE_MAIL_MODULE_H_

#include "nivo/export.h"
#include "nivo/webapi.h"

extern NIVO_EXPORT APITableEntry const gTable[];

extern "C" NIVO_EXPORT APITableEntry const* GetAPITable();

NIVO_EXPORT void SendTestMail_v1(NIVO::APIRequest* request,
                                 NIVO::APIResponse* response);
NIVO_EXPORT void ConfGet_v1(NIVO::APIRequest* request,
                            NIVO::APIResponse* response);
NIVO_EXPORT void ConfSet_v1(NIVO::APIRequest* request,
                            NIVO::APIResponse* response);
NIVO_EXPORT void AuthGet_v1(NIVO::APIRequest* request,
                            NIVO::APIResponse* response);
NIVO_EXPORT void AuthSet_v1(NIVO::APIRequest* request,
                            NIVO::APIResponse* response);

#endif  // NIVO_MODULE_MAIL_MODULE_H_
