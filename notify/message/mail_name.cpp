/*
 * Finds and checks the names that a mail carries for its host. The checks on DNS names and address
 * literals are pure text tests, and ChooseMailName uses them to take the first usable candidate.
 * HostFqdn supplies such a candidate from the system and the resolver, and shares its last answer
 * between threads under a mutex. UniqueText stands apart and makes the varying part of a
 * Message-ID.
 */
#include "message/mail_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace nivo::syslib {
namespace {

bool IsLocalhostName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Catches "localhost", "localhost.localdomain" and "a.localhost". The size test comes first
  // because ".localhost" has 10 characters, and for a shorter name the subtraction would wrap
  // around.
  return lower == "localhost" || lower.rfind("localhost.", 0) == 0 ||
         (lower.size() > 10 &&
          lower.compare(lower.size() - 10, 10, ".localhost") == 0);
}

bool IsFqdn(std::string_view name) {
  // IsPlainDnsName must stay first: it turns away the empty text, for which front and back are
  // undefined.
  return IsPlainDnsName(name) && name.find('.') != std::string_view::npos &&
         name.front() != '.' && name.back() != '.' && !IsLocalhostName(name);
}

}  // namespace

bool IsPlainDnsName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsAddressLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']')
    return false;
  // inet_pton needs a terminated string, which a string_view does not promise, so the part between
  // the brackets is copied.
  std::string inner(text.substr(1, text.size() - 2));
  unsigned char buffer[16];
  if (inner.rfind("IPv6:", 0) == 0)
    return inet_pton(AF_INET6, inner.c_str() + 5, buffer) == 1;
  return inet_pton(AF_INET, inner.c_str(), buffer) == 1;
}

std::string ChooseMailName(std::string_view configured, std::string_view fqdn,
                           std::string_view literal) {
  if (IsPlainDnsName(configured) || IsAddressLiteral(configured))
    return std::string(configured);
  if (IsFqdn(fqdn)) return std::string(fqdn);
  if (IsAddressLiteral(literal)) return std::string(literal);
  return "[127.0.0.1]";
}

namespace {

std::string LookUpFqdn(char const* name) {
  // A host name that is already qualified is taken as it is, without waiting for the resolver.
  if (IsFqdn(name)) return name;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  std::string canonical;
  if (found != nullptr && found->ai_canonname != nullptr)
    canonical = found->ai_canonname;
  freeaddrinfo(found);
  // The resolver may answer with a bare or a localhost name; that counts as no answer.
  return IsFqdn(canonical) ? canonical : "";
}

}  // namespace

std::string HostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, so even a name cut short is terminated.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string UniqueText() {
  unsigned char bytes[12] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without randomness, time and process still tell sends apart enough
    // for a Message-ID.
    static std::atomic<unsigned> counter{0};
    // The counter tells apart calls made by one process within the same second.
    return std::to_string(std::time(nullptr)) + "x" + std::to_string(getpid()) +
           "x" + std::to_string(++counter);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string HostFqdn() {
  // The canonical name is looked up again only when the host name changed
  // or the last answer is five minutes old: a lookup may wait on DNS, and a
  // queue of notifications would otherwise pay it for every mail.
  constexpr auto kKeep = std::chrono::minutes(5);
  static std::mutex mutex;
  static std::string cached_host;
  static std::string cached_fqdn;
  static std::chrono::steady_clock::time_point cached_at;

  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  auto const now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty answer is kept as well, so a host without a qualified name does not cause a lookup
    // for every mail.
    if (!cached_host.empty() && cached_host == name && now - cached_at < kKeep)
      return cached_fqdn;
  }
  // The lookup runs without the lock, so a slow resolver does not block other callers. Two threads
  // may then look up at once, and the later one to finish sets the cache.
  std::string fqdn = LookUpFqdn(name);
  std::lock_guard<std::mutex> lock(mutex);
  cached_host = name;
  cached_fqdn = fqdn;
  cached_at = now;
  return fqdn;
}

}  // namespace nivo::syslib
