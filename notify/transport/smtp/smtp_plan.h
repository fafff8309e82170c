// How the sender connects, decided from the settings before connecting.
//
// PlanTransport is the one place that decides whether a connection is
// encrypted and whether a login may go in clear text (smtp_sender.h).
#ifndef NIVO_SYSLIB_SMTP_PLAN_H_
#define NIVO_SYSLIB_SMTP_PLAN_H_

#include "transport/smtp/smtp_sender.h"

namespace nivo::syslib {

enum class StartTls { kNone, kIfOffered, kRequired };

struct TransportPlan {
  bool implicit_tls = false;            // TLS from the first byte
  StartTls starttls = StartTls::kNone;  // without implicit TLS
  // A silent server is given up after kGreetingSeconds (then, with
  // `implicit_fallback`, implicit TLS is tried on the same port).
  bool watch_greeting = false;
  bool implicit_fallback = false;
  // STARTTLS is required only because a login must not go in clear text.
  bool login_needs_tls = false;
  // The clear-text login is allowed because the server is this machine:
  // the connection must stay on loopback addresses.
  bool loopback_only = false;
};

// True when PlanTransport needs to know whether every address of the
// server is a loopback one.
bool PlanNeedsRoute(SmtpSettings const& settings);

// `server_is_loopback` matters only when PlanNeedsRoute.
TransportPlan PlanTransport(SmtpSettings const& settings,
                            bool server_is_loopback);

}  // namespace nivo::syslib

#endif  // NIVO_SYSLIB_SMTP_PLAN_H_
