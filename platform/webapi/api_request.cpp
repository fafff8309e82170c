/*
 * Holds one call's name, version, method and parameters, with the parameters forced to a JSON
 * object so that lookups by name are valid on them.
 */
#include <utility>

#include "nivo/webapi.h"

namespace NIVO {

APIRequest::APIRequest(std::string api, int version, std::string method,
                       Json::Value params)
    : api_(std::move(api)),
      version_(version),
      method_(std::move(method)),
      params_(params.isObject() ? std::move(params)
                                : Json::Value(Json::objectValue)) {}

bool APIRequest::HasParam(std::string const& name) const {
  return params_.isMember(name);
}

Json::Value APIRequest::GetParam(std::string const& name,
                                 Json::Value const& default_value) const {
  // A member that is present but null is returned as null; the default stands in for absence
  // alone.
  Json::Value const* found =
      params_.find(name.data(), name.data() + name.size());
  return found != nullptr ? *found : default_value;
}

}  // namespace NIVO
