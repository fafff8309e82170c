// The names under which clients may address the host (the Host header),
// against DNS rebinding: a page of another site whose name was pointed at
// this machine sends that site's name, and is refused.
//
// Accepted: any IP address literal (a browser that sends one was pointed at
// the address itself, not at someone's name), "localhost", this machine's
// host name and "<host name>.local", and the names given with --allow-host;
// case-insensitive, with or without a port and a trailing dot. A request
// without a Host header (HTTP/1.0) is let through.
#ifndef NIVO_WEBAPI_HOST_SERVED_HOSTS_H_
#define NIVO_WEBAPI_HOST_SERVED_HOSTS_H_

#include <string>
#include <string_view>
#include <vector>

namespace nivo::host {

class ServedHosts {
 public:
  // With this machine's host name and `extra_names`.
  static ServedHosts ForThisMachine(
      std::vector<std::string> const& extra_names);
  explicit ServedHosts(std::vector<std::string> names);
  ServedHosts() : ServedHosts(std::vector<std::string>{}) {}

  bool Accepts(std::string_view host_header) const;

 private:
  std::vector<std::string> names_;  // lower case, without a trailing dot
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_SERVED_HOSTS_H_
