/*
 * Runs one OAuth sign-in at a time, from a checked start to stored tokens. A start builds a Flow
 * and puts it in the shared SignIns under its lock; a code grant then waits for FinishSignIn,
 * while a device grant gets a Poll thread. Both exchange through PostForm and Complete with the
 * lock released, then close the flow with EndFlow. Since the flow may be replaced meanwhile, work
 * that took a copy compares the generation it began with before it writes back. SignInStatus
 * merges the flow in memory with the stored settings.
 */
#include "oauth_flow.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "nivo/file.h"
#include "nivo/mail.h"
#include "nivo/mail_transport_keys.h"
#include "nivo/oauth.h"
#include "nivo/oauth_keys.h"
#include "nivo/webapi.h"
#include "oauth_http.h"
#include "oauth_pkce.h"
#include "oauth_store.h"
#include "oauth_tokens.h"
#include "oauth_url.h"

namespace nivo::delivery {
namespace {

constexpr int kBadParameter = 4600;
constexpr int kFailed = 4601;
// 900 seconds for the user to come back from the browser; the device grant takes its lifetime from
// the provider's answer instead.
constexpr long kCodeFlowLifetime = 15 * 60;
// Used when neither the request nor the settings name a redirect address.
constexpr char kLoopbackRedirect[] = "http://127.0.0.1";
constexpr char kDeviceGrant[] = "urn:ietf:params:oauth:grant-type:device_code";

// Whole seconds of the system clock, the scale that expires_at is kept in.
long Now() { return static_cast<long>(std::time(nullptr)); }

// A default Flow means that no sign-in is waiting. Assigning Flow() therefore both ends a flow and
// drops its verifier, device code and client secret from the shared state.
struct Flow {
  bool pending = false;
  bool exchanging = false;  // a token request of this flow is under way
  // With pending false, a text here makes SignInStatus answer "failed"; while it is empty, the
  // stored settings decide the state.
  std::string failure;      // the last flow's reason, until Start or Cancel
  StartParams params;
  Provider provider;
  long expires_at = 0;
  // The code grant.
  std::string state;
  // Kept here until the token request; the authorize address carries just its S256 challenge.
  std::string verifier;
  std::string redirect_uri;
  std::string authorize_url;
  // The device grant.
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  long interval = 5;
};

// The thread and the flag it sets as its last step. The flag is shared because the Poller may be
// moved within the vector, or out of it, while the thread still holds its own pointer.
struct Poller {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// The lock guards generation, flow and pollers, and wake is waited on with it.
struct SignIns {
  std::mutex lock;
  std::condition_variable wake;
  // Moves on when a start, a cancel or the module's stop replaces the flow. EndFlow leaves it as
  // it is, so a flow that ends by itself keeps its number.
  unsigned long generation = 0;  // counts the flows begun and ended
  // Atomic because PostForm polls it during a request, when the poller doesn't hold the lock.
  std::atomic<bool> stopping{false};
  Flow flow;
  std::vector<Poller> pollers;
};

// Built on first use; the language makes that construction safe when several threads arrive
// together.
SignIns& Shared() {
  static SignIns sign_ins;
  return sign_ins;
}

// Logs and builds the answer but leaves the flow alone; a caller that wants the flow over must
// call EndFlow as well.
Outcome Fail(int code, std::string message) {
  syslog(LOG_ERR, "oauth sign-in: %s", message.c_str());
  Outcome outcome;
  outcome.code = code;
  outcome.message = std::move(message);
  return outcome;
}

Outcome Ok(Json::Value data) {
  Outcome outcome;
  outcome.data = std::move(data);
  return outcome;
}

// The sign-in a successful token answer gives, or false with `error`.
bool TakeTokens(HttpAnswer const& answer, Flow const& flow, SignedIn* out,
                std::string* error) {
  // The answer holds just the tokens, so what the later use of the sign-in needs besides them is
  // copied from the flow that asked.
  out->provider = flow.provider;
  out->client_id = flow.params.client_id;
  out->client_secret = flow.params.client_secret;
  out->tenant = flow.params.tenant;
  out->custom = flow.params.custom;
  out->transport = flow.params.transport;
  return TokensFromAnswer(answer, flow.params.user, out, error);
}

// A client without a secret sends no client_secret field at all, rather than an empty one. Both
// grants add these fields to their token request.
Fields ClientFields(Flow const& flow) {
  Fields fields = {{"client_id", flow.params.client_id}};
  if (!flow.params.client_secret.empty())
    fields.emplace_back("client_secret", flow.params.client_secret);
  return fields;
}

// Ends the flow of `generation` (when it is still the current one) with
// `failure` ("" for success). REQUIRES: the lock is held.
void EndFlow(SignIns& shared, unsigned long generation,
             std::string const& failure) {
  // A cancel or a newer start has already replaced the flow, and a late result must not wipe its
  // successor. For example, a poller of generation 3 that reports when the counter is at 4 changes
  // nothing.
  if (shared.generation != generation) return;
  shared.flow = Flow();
  shared.flow.failure = failure;
}

// Exchanges and stores; "" on success, else why not.
std::string Complete(HttpAnswer const& answer, Flow const& flow) {
  // Called without the lock, as it follows a network exchange and writes to storage.
  SignedIn signed_in;
  std::string error;
  if (!TakeTokens(answer, flow, &signed_in, &error)) return error;
  if (!StoreSignIn(signed_in, &error))
    return "the sign-in succeeded but could not be stored: " + error;
  return "";
}

// Body of a device grant's thread: wait one interval, ask the token endpoint, and repeat until the
// provider decides, the code expires, or the flow is replaced or stopped. The lock is held except
// during the wait, the request and the handling of its answer.
void Poll(unsigned long generation, std::shared_ptr<std::atomic<bool>> done) {
  SignIns& shared = Shared();
  std::unique_lock<std::mutex> hold(shared.lock);
  while (true) {
    long const interval = shared.flow.interval;
    // The wait comes before the request, so the first one goes out a full interval after the
    // start. The predicate lets a cancel, a new start or a stop end the wait at once.
    shared.wake.wait_for(hold, std::chrono::seconds(interval), [&] {
      return shared.stopping || shared.generation != generation;
    });
    if (shared.stopping || shared.generation != generation) break;
    if (Now() >= shared.flow.expires_at) {
      EndFlow(shared, generation,
              "the code expired before the sign-in was completed: start the "
              "sign-in again");
      syslog(LOG_ERR, "oauth sign-in: the device code expired");
      break;
    }
    // A copy, because the shared flow may be replaced as soon as the lock is released.
    Flow const flow = shared.flow;
    shared.flow.exchanging = true;
    hold.unlock();
    Fields form = {{"grant_type", kDeviceGrant},
                   {"device_code", flow.device_code}};
    for (auto& field : ClientFields(flow)) form.push_back(field);
    // The stopping flag ends a request under way, so that StopSignIns need not wait for the
    // provider when it joins this thread.
    HttpAnswer const answer =
        PostForm(flow.provider.token_url, form, &shared.stopping);
    // Empty when the body is no JSON object or has no such text; such an answer with a status
    // other than 200 ends the flow in the last branch.
    std::string const error = TextMember(answer.body, "error");
    std::string outcome;  // "" while the flow goes on
    bool finished = false;
    if (answer.reached && answer.status == 200) {
      // A 200 ends the flow even when Complete fails; its reason then becomes the flow's failure.
      finished = true;
      outcome = Complete(answer, flow);
    } else if (!answer.reached || error == "authorization_pending") {
      // Still waiting for the user; a provider out of reach may come back
      // before the code expires.
    } else if (error == "slow_down") {
      hold.lock();
      // Each slow_down lengthens the later waits by five seconds: 5 becomes 10, then 15. The cap
      // of 60 in StartDevice applies to the first value, not to these steps.
      if (shared.generation == generation) shared.flow.interval += 5;
      hold.unlock();
    } else if (error == "expired_token") {
      finished = true;
      outcome =
          "the code expired before the sign-in was completed: start the "
          "sign-in again";
    } else if (error == "access_denied") {
      finished = true;
      outcome =
          "the sign-in was declined on the provider's page (access_denied): "
          "start again and allow access";
    } else {
      finished = true;
      outcome = ProviderError(answer);
    }
    hold.lock();
    // The flow may have changed during the request. If it did, this thread leaves the new one
    // untouched, and the next wait returns at once and ends the loop.
    if (shared.generation == generation) shared.flow.exchanging = false;
    if (finished) {
      if (!outcome.empty())
        syslog(LOG_ERR, "oauth sign-in: %s", outcome.c_str());
      EndFlow(shared, generation, outcome);
      break;
    }
  }
  // Set with the lock still held, so ReapPollers, which reads it under the lock, finds a thread
  // that has nothing left to do but return.
  done->store(true);
}

// Joins the pollers that have ended. REQUIRES: the lock is not held.
void ReapPollers(SignIns& shared, bool all) {
  // The threads are moved out under the lock and joined after it is released. A poller needs the
  // lock to leave its loop, so joining while holding it would deadlock.
  std::vector<Poller> ended;
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    for (auto it = shared.pollers.begin(); it != shared.pollers.end();) {
      // With `all`, running threads are taken too; the caller must have told them to end, or the
      // join would last as long as their flow.
      if (all || it->done->load()) {
        ended.push_back(std::move(*it));
        it = shared.pollers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Poller& poller : ended) poller.thread.join();
}

bool ValidRedirect(std::string const& uri) {
  if (uri.size() > 1024 || uri.find('#') != std::string::npos) return false;
  for (unsigned char c : uri)
    if (c <= 0x20 || c == 0x7F) return false;
  std::string const host = HostOf(uri);
  if (host.empty()) return false;
  return uri.rfind("https://", 0) == 0 || IsLoopbackHost(host);
}

std::string SameAddress(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// Prepares the whole flow before it takes the lock. A refusal on the way leaves an earlier flow
// pending.
Outcome StartCode(StartParams const& params, Provider const& provider) {
  // The request's address wins, then the configured one, then the loopback default.
  std::string redirect = params.redirect_uri;
  if (redirect.empty() &&
      !ReadSmtpSetting(NIVO_OAUTH_KEY_REDIRECT_URI, &redirect))
    return Fail(kFailed, "cannot read the SMTP settings file");
  if (redirect.empty()) redirect = kLoopbackRedirect;
  if (!ValidRedirect(redirect))
    return Fail(kBadParameter,
                "the redirect address must be an https address, or an http "
                "address of this machine's loopback interface");
  Flow flow;
  flow.pending = true;
  flow.params = params;
  flow.provider = provider;
  flow.expires_at = Now() + kCodeFlowLifetime;
  // The state ties the returning address to this flow, and the verifier later proves that the code
  // is redeemed by the one who asked for it. An empty text means failure, and the flow must not
  // start without them.
  flow.state = RandomText(24);
  flow.verifier = RandomText(48);
  if (flow.state.empty() || flow.verifier.empty())
    return Fail(kFailed, "the system has no randomness to give");
  flow.redirect_uri = redirect;
  Fields query = {{"response_type", "code"},
                  {"client_id", params.client_id},
                  {"redirect_uri", redirect},
                  {"scope", provider.scope},
                  {"state", flow.state},
                  {"code_challenge", S256Challenge(flow.verifier)},
                  {"code_challenge_method", "S256"}};
  if (provider.google_offline) {
    query.emplace_back("access_type", "offline");
    // Asked again, the provider issues a new refresh token each time.
    query.emplace_back("prompt", "consent");
  }
  if (!params.user.empty()) query.emplace_back("login_hint", params.user);
  // An endpoint that already has a query, such as one ending in "?x=1", is continued with "&".
  flow.authorize_url =
      provider.authorize_url +
      (provider.authorize_url.find('?') == std::string::npos ? "?" : "&") +
      EncodeFields(query);

  Json::Value data(Json::objectValue);
  data["flow"] = "code";
  data["authorize_url"] = flow.authorize_url;
  data["redirect_uri"] = redirect;
  SignIns& shared = Shared();
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    // Counter and flow change under one lock, so no thread sees the new number with the old flow.
    ++shared.generation;
    shared.flow = std::move(flow);
  }
  // Wakes a poller of the flow just replaced, which then sees the new generation and ends.
  shared.wake.notify_all();
  return Ok(data);
}

// Asks the provider for the codes first, without the lock; an earlier flow stays in place until
// the answer has been accepted.
Outcome StartDevice(StartParams const& params, Provider const& provider) {
  Fields form = {{"client_id", params.client_id}, {"scope", provider.scope}};
  HttpAnswer const answer = PostForm(provider.device_url, form);
  if (!answer.reached || answer.status != 200)
    return Fail(kFailed,
                "the sign-in could not start: " + ProviderError(answer));
  Flow flow;
  flow.pending = true;
  flow.params = params;
  flow.provider = provider;
  flow.device_code = TextMember(answer.body, "device_code");
  flow.user_code = TextMember(answer.body, "user_code");
  flow.verification_uri = TextMember(answer.body, "verification_uri");
  // RFC 8628 calls the member verification_uri, but Google answers with verification_url.
  if (flow.verification_uri.empty())
    flow.verification_uri = TextMember(answer.body, "verification_url");
  long const expires_in = LifetimeOf(answer.body["expires_in"], 900);
  flow.interval = LifetimeOf(answer.body["interval"], 5);
  if (flow.interval > 60) flow.interval = 60;
  flow.expires_at = Now() + expires_in;
  // These values reach the user's screen or go back to the provider, so an answer without usable
  // ones is refused before any thread starts.
  if (!Printable(flow.device_code, 4096) || !Printable(flow.user_code, 64) ||
      flow.verification_uri.rfind("https://", 0) != 0 ||
      !Printable(flow.verification_uri, 1024))
    return Fail(kFailed,
                "the sign-in could not start: the provider's answer lacks the "
                "device code, the user code or an https verification address");

  Json::Value data(Json::objectValue);
  data["flow"] = "device";
  data["user_code"] = flow.user_code;
  data["verification_uri"] = flow.verification_uri;
  data["expires_in"] = static_cast<Json::Int64>(expires_in);
  data["interval"] = static_cast<Json::Int64>(flow.interval);
  SignIns& shared = Shared();
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    // Checked under the lock that StopSignIns sets it under; a thread added after its reaping
    // would otherwise be left unjoined.
    if (shared.stopping) return Fail(kFailed, "the service is stopping");
    unsigned long const generation = ++shared.generation;
    shared.flow = std::move(flow);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The new thread first takes the lock held here, so it can't run before its flow and its
    // Poller are in place.
    shared.pollers.push_back(Poller{std::thread(Poll, generation, done), done});
  }
  shared.wake.notify_all();
  return Ok(data);
}

}  // namespace

Outcome StartSignIn(StartParams const& given) {
  SignIns& shared = Shared();
  // Joins threads of earlier flows that have ended, so they don't pile up from start to start.
  ReapPollers(shared, false);
  StartParams params = given;
  Provider provider;
  std::string error;
  ProviderLoad const loaded = LoadProvider(params.provider, params.tenant,
                                           params.custom, &provider, &error);
  // Unreadable settings are a failure of the service (4601); refused values are the caller's to
  // correct (4600).
  if (loaded == ProviderLoad::kUnreadable) return Fail(kFailed, error);
  if (loaded == ProviderLoad::kRefused) return Fail(kBadParameter, error);
  // A mail API's token is for that API alone; offline_access gives
  // Microsoft's refresh token (Google's comes with access_type=offline).
  if (params.transport == NIVO_MAIL_TRANSPORT_GRAPH)
    provider.scope = NIVO_MAIL_GRAPH_SCOPE " offline_access";
  else if (params.transport == NIVO_MAIL_TRANSPORT_GMAIL)
    provider.scope = NIVO_MAIL_GMAIL_SCOPE;
  // A client secret left out is looked up for the same provider and client id, so it need not be
  // typed again.
  if (params.client_secret.empty())
    params.client_secret =
        StoredClientSecret(params.provider, params.client_id);
  return provider.flow == FlowKind::kCode ? StartCode(params, provider)
                                          : StartDevice(params, provider);
}

// Checks the pasted address in order: a waiting flow, its time, the address, the state, the
// provider's error, the code. A likely slip in pasting keeps the flow pending for another try; an
// expiry, a foreign state or a refusal ends it.
Outcome FinishSignIn(std::string const& redirect_url) {
  SignIns& shared = Shared();
  std::unique_lock<std::mutex> hold(shared.lock);
  // Refers to the shared flow itself, so after EndFlow it shows the emptied one.
  Flow& current = shared.flow;
  if (!current.pending || current.provider.flow != FlowKind::kCode ||
      current.exchanging) {
    hold.unlock();
    return Fail(kFailed,
                "no sign-in is waiting for this address: start the sign-in "
                "again");
  }
  unsigned long const generation = shared.generation;
  if (Now() > current.expires_at) {
    EndFlow(shared, generation,
            "the sign-in took too long: start the sign-in again");
    // EndFlow has just put the reason there, and the lock is still held while it is read.
    return Fail(kFailed, shared.flow.failure);
  }
  if (SameAddress(AddressPart(redirect_url)) !=
      SameAddress(AddressPart(current.redirect_uri))) {
    hold.unlock();
    return Fail(kBadParameter,
                "this is not the address the provider sent the browser to: "
                "paste the whole address that starts with " +
                    current.redirect_uri);
  }
  auto const query = QueryOf(redirect_url);
  auto const state = query.find("state");
  // Comes before error and code are looked at, so neither is taken from an address that another
  // sign-in produced.
  if (state == query.end() || state->second != current.state) {
    EndFlow(shared, generation,
            "the address belongs to another sign-in (its state differs): "
            "nothing was stored; start the sign-in again");
    return Fail(kFailed, shared.flow.failure);
  }
  auto const error = query.find("error");
  if (error != query.end()) {
    std::string const reason =
        error->second == "access_denied"
            ? "the sign-in was declined on the provider's page "
              "(access_denied): start again and allow access"
            : "the provider refused the sign-in (" +
                  PeerText(error->second, 64) + ")";
    EndFlow(shared, generation, reason);
    return Fail(kFailed, reason);
  }
  auto const code = query.find("code");
  if (code == query.end() || code->second.empty()) {
    hold.unlock();
    return Fail(kBadParameter,
                "the address holds no authorization code: paste the whole "
                "address the browser ended on");
  }
  // A second Finish during the exchange is turned away by the first check; an authorization code
  // can be redeemed once.
  current.exchanging = true;
  Flow const flow = current;
  hold.unlock();

  // The provider compares redirect_uri with the one in the authorize address, and hashes
  // code_verifier to compare it with the challenge.
  Fields form = {{"grant_type", "authorization_code"},
                 {"code", code->second},
                 {"redirect_uri", flow.redirect_uri},
                 {"code_verifier", flow.verifier}};
  for (auto& field : ClientFields(flow)) form.push_back(field);
  HttpAnswer const answer = PostForm(flow.provider.token_url, form);
  std::string outcome = answer.reached && answer.status == 200
                            ? Complete(answer, flow)
                            : ProviderError(answer);
  hold.lock();
  // Does nothing if a cancel or a new start came during the exchange.
  EndFlow(shared, generation, outcome);
  hold.unlock();
  if (!outcome.empty()) return Fail(kFailed, outcome);
  return SignInStatus();
}

// Copies the flow under the lock and reads the settings without it. The flow takes precedence:
// pending, then failed, and after that the stored state: off, sign_in_again or signed_in.
Outcome SignInStatus() {
  Flow flow;
  {
    std::lock_guard<std::mutex> hold(Shared().lock);
    flow = Shared().flow;
  }
  Json::Value data(Json::objectValue);
  _tag_NIVO_MAIL_ mail{};
  bool const read = NIVOMailGet(&mail) >= 0;
  bool const on = read && mail.auth_type == 2;
  // Copied into a string before NIVOMailFree releases the struct.
  std::string const account = read && mail.user != nullptr ? mail.user : "";
  NIVOMailFree(&mail);
  if (!read) return Fail(kFailed, "cannot read the mail settings");

  std::string provider, client_id, tenant, state, reason, refused, sealed;
  std::string expires_at, transport;
  if (!ReadSmtpSetting(NIVO_OAUTH_KEY_PROVIDER, &provider) ||
      !ReadSmtpSetting(NIVO_MAIL_KEY_TRANSPORT, &transport) ||
      !ReadSmtpSetting(NIVO_OAUTH_KEY_CLIENT_ID, &client_id) ||
      !ReadSmtpSetting(NIVO_OAUTH_KEY_TENANT, &tenant) ||
      !ReadSmtpSetting(NIVO_OAUTH_KEY_STATE, &state) ||
      !ReadSmtpSetting(NIVO_OAUTH_KEY_STATE_REASON, &reason) ||
      !ReadSmtpSetting(NIVO_OAUTH_KEY_REFUSED_TOKEN, &refused) ||
      !ReadSmtpSetting(NIVO_OAUTH_KEY_REFRESH_TOKEN, &sealed))
    return Fail(kFailed, "cannot read the SMTP settings file");
  {
    // The text is taken over when the read reports a positive length; otherwise expires_at stays
    // empty.
    std::vector<char> buffer(64, '\0');
    if (NLIBCFileGetKeyValue(NIVO_OAUTH_CONF, NIVO_OAUTH_KEY_ACCESS_EXPIRES_AT,
                             buffer.data(), static_cast<int>(buffer.size()),
                             0) > 0)
      expires_at = buffer.data();
  }

  data["provider"] = on ? provider : "";
  data["account"] = on ? account : "";
  // How the signed-in account's mail goes out.
  data["transport"] = on && (transport == NIVO_MAIL_TRANSPORT_GRAPH ||
                             transport == NIVO_MAIL_TRANSPORT_GMAIL)
                          ? transport
                          : NIVO_MAIL_TRANSPORT_SMTP;
  data["client_id"] = client_id;
  data["tenant"] = tenant;
  // An explicit null keeps the member in the answer when no expiry is known.
  data["access_expires_at"] = Json::Value();
  long const expires =
      on ? NIVOOAuthSeconds(expires_at.c_str(), 0, LONG_MAX) : 0;
  if (expires > 0)
    data["access_expires_at"] = static_cast<Json::Int64>(expires);
  if (flow.pending) {
    data["state"] = "pending";
    // Replaces the stored provider with the one being signed in to; account and transport still
    // describe the stored sign-in.
    data["provider"] = flow.provider.name;
    data["flow"] = flow.provider.flow == FlowKind::kCode ? "code" : "device";
    if (flow.provider.flow == FlowKind::kDevice) {
      data["user_code"] = flow.user_code;
      data["verification_uri"] = flow.verification_uri;
      // The poller may not have ended an expired flow yet: three seconds past the end gives 0, not
      // -3.
      data["expires_in"] =
          static_cast<Json::Int64>(std::max(0L, flow.expires_at - Now()));
    } else {
      data["authorize_url"] = flow.authorize_url;
      data["redirect_uri"] = flow.redirect_uri;
    }
  } else if (!flow.failure.empty()) {
    data["state"] = "failed";
    data["err_msg"] = flow.failure;
  } else if (!on) {
    data["state"] = "off";
  } else if (state == NIVO_OAUTH_STATE_SIGN_IN_AGAIN && refused == sealed) {
    data["state"] = "sign_in_again";
    data["err_msg"] = reason;
  } else {
    data["state"] = "signed_in";
  }
  return Ok(data);
}

Outcome CancelSignIn(bool sign_out) {
  SignIns& shared = Shared();
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    // Makes a running poller or Finish drop its result for the flow instead of writing it over the
    // empty one.
    ++shared.generation;
    shared.flow = Flow();
  }
  shared.wake.notify_all();
  // The poller just woken may still be running; it is then joined by a later start, cancel or
  // stop.
  ReapPollers(shared, false);
  if (!sign_out) return SignInStatus();
  std::string provider;
  // Read before SignOut, so the choice of revoke address below rests on the provider that was
  // signed in.
  if (!ReadSmtpSetting(NIVO_OAUTH_KEY_PROVIDER, &provider))
    return Fail(kFailed, "cannot read the SMTP settings file");
  std::string error;
  SignedOut signed_out;
  if (!SignOut(&signed_out, &error))
    return Fail(kFailed, "switching OAuth off failed: " + error);
  Outcome outcome = SignInStatus();
  if (outcome.code == 0 && signed_out.was_on) {
    outcome.data["revoked"] = signed_out.revoked;
    // Microsoft and custom providers get a place to revoke access whatever `revoked` says;
    // otherwise it is given just when the provider did not take the token back.
    if (provider == NIVO_OAUTH_PROVIDER_MICROSOFT) {
      outcome.data["revoke_at"] = kMicrosoftRevokeAt;
    } else if (provider == NIVO_OAUTH_PROVIDER_CUSTOM) {
      outcome.data["revoke_at"] = "your provider's account page";
    } else if (!signed_out.revoked) {
      syslog(LOG_ERR,
             "oauth sign-out: the provider did not take the token back (%s); "
             "it is removed from the device",
             signed_out.revoke_error.c_str());
      outcome.data["revoke_at"] = kGoogleRevokeAt;
      outcome.data["revoke_error"] = signed_out.revoke_error;
    }
  }
  return outcome;
}

// The order matters: set the flag, wake the waiting threads, join them, and then clear the flag.
void StopSignIns() {
  SignIns& shared = Shared();
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.stopping = true;
    ++shared.generation;
    shared.flow = Flow();
  }
  shared.wake.notify_all();
  ReapPollers(shared, true);
  std::lock_guard<std::mutex> hold(shared.lock);
  // Cleared once the pollers are joined, so that sign-ins work again if the module is started anew
  // in the same process.
  shared.stopping = false;
}

}  // namespace nivo::delivery
