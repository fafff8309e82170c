/*
 * Sends a mail and, for an XOAUTH2 login whose token is managed, puts a prepared token in place
 * first and sends a second time when the server refuses the login.
 */
#include "oauth_send.h"

#include <string>
#include <utility>

#include "error_codes.h"
#include "oauth_refresh.h"

namespace nivo::syslib {
namespace {

bool LoginRefused(Status const& status) {
  return status.message().rfind("login failed: ", 0) == 0;
}

}  // namespace

Status SendWithOAuthRefresh(SmtpSettings settings, MailMessage const& message) {
  if (settings.login != SmtpLogin::kXoauth2) return SendMail(settings, message);
  std::string const given = settings.secret;
  OAuthLogin login = PrepareOAuthLogin(given, "");
  if (!login.managed) return SendMail(settings, message);
  if (login.failure != OAuthFailure::kNone)
    return NIVO_FAILURE(kErrMailNotSent, login.text);
  settings.secret = std::move(login.token);
  Status sent = SendMail(settings, message);
  if (sent.ok() || !LoginRefused(sent)) return sent;

  // The refused token goes along with the request; getting the same one back would only be refused
  // again, so the first failure is returned.
  OAuthLogin again = PrepareOAuthLogin(given, settings.secret);
  if (!again.managed || again.failure != OAuthFailure::kNone ||
      again.token == settings.secret)
    return sent;
  settings.secret = std::move(again.token);
  return SendMail(settings, message);
}

}  // namespace nivo::syslib
