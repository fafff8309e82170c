#include "transport/smtp/smtp_plan.h"

namespace nivo::syslib {
namespace {

bool ImplicitTls(SmtpSettings const& settings) {
  if (settings.tls_mode == SmtpTlsMode::kImplicit) return true;
  return settings.tls_mode == SmtpTlsMode::kByPort && settings.tls &&
         settings.port == 465;
}

bool TlsRequired(SmtpSettings const& settings) {
  return settings.tls_mode != SmtpTlsMode::kByPort || settings.tls;
}

}  // namespace

bool PlanNeedsRoute(SmtpSettings const& settings) {
  return !ImplicitTls(settings) && !TlsRequired(settings) &&
         settings.login != SmtpLogin::kNone && !settings.allow_plain_login;
}

TransportPlan PlanTransport(SmtpSettings const& settings,
                            bool server_is_loopback) {
  TransportPlan plan;
  bool const by_port = settings.tls_mode == SmtpTlsMode::kByPort;
  plan.implicit_tls = ImplicitTls(settings);
  if (!plan.implicit_tls) {
    plan.starttls =
        TlsRequired(settings) ? StartTls::kRequired : StartTls::kIfOffered;
  }
  if (PlanNeedsRoute(settings)) {
    if (server_is_loopback) {
      plan.loopback_only = true;
    } else {
      plan.starttls = StartTls::kRequired;
      plan.login_needs_tls = true;
    }
  }
  // A TLS choice without implicit TLS may have met an implicit TLS server,
  // which waits for the handshake and never greets; port 465 without TLS
  // is that server's usual place.
  plan.implicit_fallback = by_port && settings.tls && !plan.implicit_tls;
  plan.watch_greeting = plan.implicit_fallback ||
                        (by_port && !settings.tls && settings.port == 465);
  return plan;
}

}  // namespace nivo::syslib
