// The one sign-in in progress on this device, held in memory.
//
// Start begins a flow (ending any earlier one): the code grant with PKCE
// and a random `state`, or the device grant, whose token endpoint a thread
// of this module polls at the interval the provider gives. Finish completes
// a code grant from the address the browser ended on. Every token exchange
// happens here, never in the browser; a successful one is stored
// (oauth_store.h) and the flow ends; a failed one leaves the state "failed"
// with the reason until the next Start or Cancel.
//
// Every method is thread-safe; none holds the lock across a network call.
#ifndef NIVO_DELIVERY_OAUTH_FLOW_H_
#define NIVO_DELIVERY_OAUTH_FLOW_H_

#include <json/value.h>

#include <string>

#include "oauth_providers.h"

namespace nivo::delivery {

struct StartParams {
  std::string provider;
  std::string client_id;
  std::string client_secret;  // "" when not given
  std::string tenant;
  std::string user;
  std::string redirect_uri;  // "" for the configured or loopback address
  CustomEndpoints custom;
  // How mail goes out once signed in: "smtp" (XOAUTH2), "graph" (Microsoft
  // only) or "gmail" (Google only); the sign-in asks for that way's scope.
  std::string transport = "smtp";
};

// What a method answers: `code` 0 with `data`, or 4600 (a bad parameter) /
// 4601 (the sign-in failed) with `message` for people.
struct Outcome {
  int code = 0;
  Json::Value data;
  std::string message;
};

Outcome StartSignIn(StartParams const& params);
Outcome FinishSignIn(std::string const& redirect_url);
Outcome SignInStatus();
// Ends a pending flow; with `sign_out`, also switches OAuth login off.
Outcome CancelSignIn(bool sign_out);

// Ends every flow and joins the poller threads (the module's Stop).
void StopSignIns();

}  // namespace nivo::delivery

#endif  // NIVO_DELIVERY_OAUTH_FLOW_H_
