// The handler object's own members; the operations have a file each.
#include "mail_notify_webapi.h"

MailNotifyWebAPI::MailNotifyWebAPI(NIVO::APIRequest* request)
    : errCode(ERR_MAIL_UNKNOWN), request(request) {}

MailNotifyWebAPI::~MailNotifyWebAPI() = default;

void MailNotifyWebAPI::SetErrCode(int code) { errCode = code; }

int MailNotifyWebAPI::GetErrCode() { return errCode; }
