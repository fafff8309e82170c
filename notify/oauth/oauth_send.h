// A send whose OAuth login uses the device's own, refreshed access token
// (oauth_refresh.h).
#ifndef NIVO_SYSLIB_OAUTH_SEND_H_
#define NIVO_SYSLIB_OAUTH_SEND_H_

#include "message/mail_message.h"
#include "result.h"
#include "transport/smtp/smtp_sender.h"

namespace nivo::syslib {

// SendMailReport, except for an XOAUTH2 login with the stored sign-in: the
// token is refreshed first when it is missing or about to expire, and a
// login the server refuses is refreshed once and tried again. A token that
// cannot be had fails at the "login" stage without a word to the server:
// kTransient when the provider could not be reached or failed, else
// kSettingsRefused (sign in again, or fix the client settings). After a
// refused login whose refresh failed, that failure is the report.
SendReport SendReportWithOAuthRefresh(SmtpSettings settings,
                                      MailMessage const& message);
// The same over `session` (SendMailReport); a refreshed token is a binding
// of its own, so it never goes over a connection of the old one.
SendReport SendReportWithOAuthRefresh(SmtpSettings settings,
                                      MailMessage const& message,
                                      SmtpConnection* session);

// The same as a Status: kErrMailNotSent with the report's text.
Status SendWithOAuthRefresh(SmtpSettings settings, MailMessage const& message);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_OAUTH_SEND_H_
