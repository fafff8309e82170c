// The routes of every loaded module, keyed by (API name, version, method).
//
// Filled before the server starts and read-only afterwards, so lookups need
// no lock. A module whose rows clash with a route already present is refused
// as a whole.
#ifndef NIVO_WEBAPI_HOST_REGISTRY_H_
#define NIVO_WEBAPI_HOST_REGISTRY_H_

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "api_table.h"
#include "status.h"

namespace nivo::host {

class Registry {
 public:
  // Adds all rows or none; fails on a duplicate key within `routes` or
  // against an earlier module.
  Status Add(std::vector<Route> const& routes);
  // What Add would refuse, without adding anything.
  Status Check(std::vector<Route> const& routes) const;

  // nullptr when no row matches.
  Route const* Find(std::string const& api, int version,
                    std::string const& method) const;

  // In key order.
  std::vector<Route const*> List() const;

 private:
  using Key = std::tuple<std::string, int, std::string>;
  std::map<Key, Route> routes_;
};

}  // namespace nivo::host

#endif  // NIVO_WEBAPI_HOST_REGISTRY_H_
