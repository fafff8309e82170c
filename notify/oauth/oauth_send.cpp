/*
 * Puts the current access token into an XOAUTH2 send and gives a refused login one second try.
 * Both report functions end in the overload with a session, and SendWithOAuthRefresh turns its
 * report into a Status. A token that PrepareOAuthLogin does not manage goes out as given. No state
 * is kept here between calls.
 */
#include "oauth/oauth_send.h"

#include <string>
#include <utility>

#include "error_codes.h"
#include "oauth/oauth_refresh.h"
#include "transport/smtp/smtp_failure_text.h"
#include "transport/smtp/smtp_transcript.h"

namespace nivo::syslib {
namespace {

SendReport LoginFailure(OAuthLogin const& login) {
  SendReport report;
  report.failure = login.failure == OAuthFailure::kTransient
                       ? SmtpFailure::kTransient
                       : SmtpFailure::kSettingsRefused;
  report.stage = SmtpStageName(SmtpStage::kLogin);
  report.text = ReportText(login.text);
  return report;
}

// Both tests are needed: a transient failure at the login stage is no verdict on the token, so it
// must not cause a refresh.
bool LoginRefused(SendReport const& report) {
  return report.stage == SmtpStageName(SmtpStage::kLogin) &&
         report.failure == SmtpFailure::kSettingsRefused;
}

}  // namespace

SendReport SendReportWithOAuthRefresh(SmtpSettings settings,
                                      MailMessage const& message) {
  return SendReportWithOAuthRefresh(std::move(settings), message, nullptr);
}

SendReport SendReportWithOAuthRefresh(SmtpSettings settings,
                                      MailMessage const& message,
                                      SmtpConnection* session) {
  if (settings.login != SmtpLogin::kXoauth2)
    return SendMailReport(settings, message, session);
  // Kept because settings.secret is overwritten below, while the second PrepareOAuthLogin must
  // again judge the record's own token.
  std::string const given = settings.secret;
  OAuthLogin login = PrepareOAuthLogin(given, "");
  if (!login.managed) return SendMailReport(settings, message, session);
  if (login.failure != OAuthFailure::kNone) return LoginFailure(login);
  settings.secret = std::move(login.token);
  SendReport sent = SendMailReport(settings, message, session);
  if (!LoginRefused(sent)) return sent;

  // settings.secret is now the token just refused; naming it forces a refresh even if its expiry
  // is still far off.
  OAuthLogin again = PrepareOAuthLogin(given, settings.secret);
  // A refresh that failed says more than the refusal: the provider's state
  // decides what helps (waiting, or signing in again).
  if (again.managed && again.failure != OAuthFailure::kNone)
    return LoginFailure(again);
  // The same token would only be refused again, so the first report stands.
  if (!again.managed || again.token == settings.secret) return sent;
  settings.secret = std::move(again.token);
  return SendMailReport(settings, message, session);
}

Status SendWithOAuthRefresh(SmtpSettings settings, MailMessage const& message) {
  SendReport const report =
      SendReportWithOAuthRefresh(std::move(settings), message);
  if (report.failure == SmtpFailure::kNone) return Status();
  return NIVO_FAILURE(kErrMailNotSent, report.text);
}

}  // namespace nivo::syslib
