/*
 * Keeps routes in one map keyed by api, version and method; Add stores a list only when Check
 * passes all of it, so a refused list changes nothing.
 */
#include "registry.h"

#include <set>

namespace nivo::host {

Status Registry::Check(std::vector<Route> const& routes) const {
  std::set<Key> keys;
  for (Route const& route : routes) {
    Key key{route.api, route.version, route.method};
    // The first test finds rows already stored, the second a row repeated within `routes`.
    if (routes_.count(key) != 0 || !keys.insert(key).second) {
      return Status::Error("duplicate row " + route.api + " v" +
                           std::to_string(route.version) + " " + route.method);
    }
  }
  return Status::Ok();
}

Status Registry::Add(std::vector<Route> const& routes) {
  Status checked = Check(routes);
  if (!checked.ok()) return checked;
  for (Route const& route : routes) {
    // emplace would silently keep the old row on an equal key; Check has ruled that out.
    routes_.emplace(Key{route.api, route.version, route.method}, route);
  }
  return Status::Ok();
}

Route const* Registry::Find(std::string const& api, int version,
                            std::string const& method) const {
  auto found = routes_.find(Key{api, version, method});
  return found == routes_.end() ? nullptr : &found->second;
}

std::vector<Route const*> Registry::List() const {
  std::vector<Route const*> list;
  for (auto const& [key, route] : routes_) list.push_back(&route);
  return list;
}

}  // namespace nivo::host
