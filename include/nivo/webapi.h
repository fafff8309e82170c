// The web-API framework that the host gives every module.
//
// A module serves requests through a table of (API name, version, method,
// handler) rows returned by its GetAPITable(). For each matching request the
// host calls the row's handler with a request and a response; both stay valid
// until the handler returns, and the handler answers with exactly one
// SetSuccess() or SetError().
//
// Parameters are JSON values of the type the client sent: an object, array,
// string, integer or boolean arrives as that JSON type.
#ifndef NIVO_WEBAPI_H_
#define NIVO_WEBAPI_H_

#include <json/value.h>

#include <string>

#include "nivo/export.h"

namespace NIVO {

class NIVO_EXPORT APIRequest {
 public:
  // `params` is a JSON object of the request's parameters by name; anything
  // else is taken as a request without parameters.
  APIRequest(std::string api, int version, std::string method,
             Json::Value params);

  // True when the request carries the parameter (a JSON null counts).
  bool HasParam(std::string const& name) const;

  // The parameter's value, or a copy of `default_value` when the request does
  // not carry it.
  Json::Value GetParam(std::string const& name,
                       Json::Value const& default_value) const;

  std::string const& GetAPIName() const { return api_; }
  int GetAPIVersion() const { return version_; }
  std::string const& GetAPIMethod() const { return method_; }

 private:
  std::string api_;
  int version_;
  std::string method_;
  Json::Value params_;
};

class NIVO_EXPORT APIResponse {
 public:
  APIResponse() = default;

  // The request succeeded; `data` is the payload (null for none).
  void SetSuccess(Json::Value const& data);
  // The request succeeded; `json` is the payload already written as the
  // text of one JSON value, in UTF-8. The host sends it as it is, without
  // reading it into values and writing it again: for large answers written
  // often. REQUIRES: `json` is valid JSON text. GetData() reads it when
  // asked.
  void SetSuccessJson(std::string json);
  // The request failed with `code`; `data` is the payload (null for none).
  void SetError(int code, Json::Value const& data);

  // How many times SetSuccess or SetError was called; a well-behaved handler
  // answers exactly once. The last answer counts.
  int GetAnswerCount() const { return answers_; }
  bool IsSuccess() const { return success_; }
  int GetErrorCode() const { return code_; }
  Json::Value const& GetData() const;
  // The payload's text when the answer came by SetSuccessJson, else "".
  std::string const& GetDataJson() const { return data_json_; }

 private:
  int answers_ = 0;
  bool success_ = false;
  int code_ = 0;
  // Read from data_json_ on the first GetData() after SetSuccessJson.
  mutable Json::Value data_;
  mutable bool data_read_ = true;
  std::string data_json_;
};

class NIVO_EXPORT APIValidator {
 public:
  // True for a TCP port number, 1 to 65535.
  static bool IsPort(int const& port);

  // True for a mail address as an administrator types it:
  //   local-part "@" domain
  // - local-part: a dot-atom of 1 to 64 bytes: atoms of the characters
  //   A-Z a-z 0-9 ! # $ % & ' * + - / = ? ^ _ ` { | } ~ joined by single dots
  //   (no leading, trailing or doubled dot);
  // - domain: either at least two labels joined by dots, each of 1 to 63
  //   letters, digits and hyphens that neither starts nor ends with a hyphen,
  //   253 bytes in all; or an address literal: "[" IPv4 dotted quad "]" or
  //   "[IPv6:" IPv6 address "]".
  // Everything else is refused: spaces, control characters, quotes, a
  // missing part, a second "@", non-ASCII bytes, and a total over 254 bytes.
  static bool IsEMail(std::string const& address);
};

// Calls a row of the host's API table in this process, on the calling
// thread, as the host calls it for a request of the administrator: the
// row's handler answers into `response`. A module names an API only by its
// name, never the module that serves it. False, with `response` untouched,
// when no row matches, when the host offers no in-process calls (outside
// the host, or while it starts or stops), or when calls nest too deeply;
// a handler that fails to answer or throws answers error 500.
NIVO_EXPORT bool CallAPI(std::string const& api, int version,
                         std::string const& method, Json::Value const& params,
                         APIResponse* response);

}  // namespace NIVO

// One row of a module's API table; the table ends with an all-zero row.
struct APITableEntry {
  char const* apiName;
  int version;
  char const* method;
  void (*handler)(NIVO::APIRequest*, NIVO::APIResponse*);
};

// Every module exports `GetAPITable` under its plain C name with this type.
typedef APITableEntry const* (*NIVOGetAPITableFn)();

#endif  // NIVO_WEBAPI_H_
