#include "transport_api.h"

#include <json/reader.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nivo/error.h"
#include "nivo/event_codes.h"
#include "nivo/file.h"
#include "nivo/log.h"
#include "nivo/rules.h"
#include "transport_ca.h"
#include "transport_keys.h"
#include "transport_revision.h"
#include "transport_rules.h"
#include "transport_store.h"

// One system-log line, format-checked; a macro so that the line is the
// reporting statement's.
#define TRANSPORT_LOG(...) LogLine(__LINE__, __VA_ARGS__)

namespace {

using nivo::delivery::CaInfo;
using nivo::delivery::kCaDevicePath;
using nivo::delivery::kCaFileKey;
using nivo::delivery::kSmtpSettingsFile;
using nivo::delivery::kTransportKeyCount;
using nivo::delivery::kTransportKeys;
using nivo::delivery::StoredTransport;
using nivo::delivery::TransportKey;

__attribute__((format(printf, 2, 3))) void LogLine(int line, char const* format,
                                                   ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(LOG_ERR, "%s:%d %s", "transport_api", line, text);
}

// Logs the library's last error after `what` failed.
void LogLibraryFailure(int line, char const* what) {
  unsigned const code = static_cast<unsigned>(NLIBCErrGet());
  char const* file = NLIBCErrorGetFile();
  LogLine(line, "%s failed.[0x%04X %s:%d]", what, code,
          file != nullptr ? file : "", NLIBCErrorGetLine());
}

void RefuseParam(NIVO::APIResponse* response, std::string const& param,
                 std::string const& reason) {
  Json::Value data(Json::objectValue);
  data["param"] = param;
  data["reason"] = reason;
  response->SetError(kTransportBadParameter, data);
}

void Event(int code, std::string const& text1, std::string const& text2 = "") {
  // A record the event log fails to write is not the change's failure.
  (void)NIVOLogSet1(NIVO_EVENT_LEVEL_INFO, NIVO_EVENT_CATEGORY_SETTINGS, code,
                    text1.c_str(), text2.c_str(), "", "");
}

// Reads the settings and answers them; false (answered 4601) on failure.
bool AnswerStored(NIVO::APIResponse* response) {
  StoredTransport stored;
  if (!nivo::delivery::ReadStoredTransport(&stored)) {
    LogLibraryFailure(__LINE__, "Reading the transport settings");
    response->SetError(kTransportOperationFailed, Json::Value());
    return false;
  }
  std::optional<std::string> revision =
      nivo::delivery::StoredSettingsRevision();
  if (!revision) {
    LogLibraryFailure(__LINE__, "Reading the mail settings");
    response->SetError(kTransportOperationFailed, Json::Value());
    return false;
  }
  Json::Value view = nivo::delivery::TransportView(stored, *revision);
  char* zone = nullptr;
  int const zone_code = NIVORulesTimeZone(&zone);
  std::unique_ptr<char, void (*)(char*)> const zone_text(zone, NIVORulesFree);
  Json::Value zone_data;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
  if (zone_code != 0 || zone == nullptr ||
      !reader->parse(zone, zone + std::strlen(zone), &zone_data, nullptr) ||
      !zone_data["time_zone"].isString()) {
    LogLibraryFailure(__LINE__, "Reading the time zone");
    response->SetError(kTransportOperationFailed, Json::Value());
    return false;
  }
  view["time_zone"] = zone_data["time_zone"];
  response->SetSuccess(view);
  return true;
}

int IndexOf(char const* name) {
  for (int i = 0; i < kTransportKeyCount; ++i) {
    if (std::string(kTransportKeys[i].name) == name) return i;
  }
  return -1;  // not reached: callers name keys of the table
}

struct Change {
  TransportKey const* key;
  std::string text;
};

// One set at a time in this process: the CA file is written before the
// keys, and a set refused for a changed revision must not have replaced it.
std::mutex set_mutex;

// Answers 4601 with a reason after a write failed.
void StoreFailed(int line, char const* what, NIVO::APIResponse* response) {
  bool const full = NLIBCErrGet() == NIVO_ERR_NO_SPACE;
  LogLibraryFailure(line, what);
  Json::Value data(Json::objectValue);
  data["reason"] = full ? "the disk is full: the settings were not stored"
                        : "the settings could not be stored";
  response->SetError(kTransportOperationFailed, data);
}

// Answers 4602 with the revision stored now.
void AnswerChanged(NIVO::APIResponse* response) {
  std::optional<std::string> revision =
      nivo::delivery::StoredSettingsRevision();
  if (!revision) {
    LogLibraryFailure(__LINE__, "Reading the mail settings");
    response->SetError(kTransportOperationFailed, Json::Value());
    return;
  }
  TRANSPORT_LOG("Settings changed since they were read.");
  Json::Value data(Json::objectValue);
  data["revision"] = *revision;
  response->SetError(kTransportChanged, data);
}

// The keys whose stored values the revision covers in the SMTP settings
// file, for NLIBCFileCommitKeysIf.
std::vector<char const*> WatchedKeys() {
  std::vector<char const*> keys;
  for (int i = 0; i < kTransportKeyCount; ++i)
    keys.push_back(kTransportKeys[i].name);
  keys.push_back(kCaFileKey);
  keys.push_back(nullptr);
  return keys;
}

}  // namespace

void TransportGet_v1(NIVO::APIRequest* /*request*/,
                     NIVO::APIResponse* response) {
  AnswerStored(response);
}

void TransportSet_v1(NIVO::APIRequest* request, NIVO::APIResponse* response) {
  // Before the first read: the call's snapshot of the files is taken then.
  std::lock_guard<std::mutex> one_at_a_time(set_mutex);
  StoredTransport stored;
  if (!nivo::delivery::ReadStoredTransport(&stored)) {
    LogLibraryFailure(__LINE__, "Reading the transport settings");
    response->SetError(kTransportOperationFailed, Json::Value());
    return;
  }

  // The device's zone is the system's to set, not this API's.
  if (request->HasParam("time_zone")) {
    TRANSPORT_LOG("Bad parameter. time_zone");
    RefuseParam(response, "time_zone", "read-only: the device's time zone");
    return;
  }
  // Every value is checked before anything is written.
  std::vector<Change> changes;
  std::vector<std::string> merged = stored.values;
  for (int i = 0; i < kTransportKeyCount; ++i) {
    TransportKey const& key = kTransportKeys[i];
    if (!request->HasParam(key.name)) continue;
    std::string text;
    std::string const reason =
        nivo::delivery::CheckParam(key, request->GetParam(key.name, {}), &text);
    if (!reason.empty()) {
      TRANSPORT_LOG("Bad parameter. %s", key.name);
      RefuseParam(response, key.name, reason);
      return;
    }
    merged[i] = text;
    if (text != stored.values[i]) changes.push_back({&key, text});
  }
  // The backoff starts at the first retry and doubles up to the cap.
  int const first = IndexOf("notify_retry_first");
  int const cap = IndexOf("notify_retry_max");
  if (nivo::delivery::ValueOf(kTransportKeys[first], merged[first]).asInt64() >
      nivo::delivery::ValueOf(kTransportKeys[cap], merged[cap]).asInt64()) {
    TRANSPORT_LOG("Bad parameter. notify_retry_max below notify_retry_first");
    RefuseParam(response, kTransportKeys[cap].name, "below notify_retry_first");
    return;
  }

  std::optional<std::string> ca_pem;
  std::optional<CaInfo> ca_info;
  if (request->HasParam("ca_cert")) {
    Json::Value const value = request->GetParam("ca_cert", {});
    if (!value.isString()) {
      TRANSPORT_LOG("Bad parameter. ca_cert");
      RefuseParam(response, "ca_cert", "not a string");
      return;
    }
    ca_pem = value.asString();
    if (!ca_pem->empty()) {
      std::string reason;
      ca_info =
          nivo::delivery::ReadCaCertificates(*ca_pem, time(nullptr), &reason);
      if (!ca_info) {
        TRANSPORT_LOG("Bad parameter. ca_cert");
        RefuseParam(response, "ca_cert", reason);
        return;
      }
    }
  }

  if (request->HasParam("revision")) {
    Json::Value const given = request->GetParam("revision", {});
    if (!given.isString()) {
      TRANSPORT_LOG("Bad parameter. revision");
      RefuseParam(response, "revision", "not a string");
      return;
    }
    std::optional<std::string> revision =
        nivo::delivery::StoredSettingsRevision();
    if (!revision) {
      LogLibraryFailure(__LINE__, "Reading the mail settings");
      response->SetError(kTransportOperationFailed, Json::Value());
      return;
    }
    if (given.asString() != *revision) {
      AnswerChanged(response);
      return;
    }
  }

  // The CA file first, so the key never names a file that is not there.
  char ca_host_path[4096] = "";
  if (ca_info) {
    if (NLIBCFileWriteAll(kCaDevicePath, ca_pem->data(),
                          static_cast<int>(ca_pem->size())) < 0) {
      StoreFailed(__LINE__, "NLIBCFileWriteAll", response);
      return;
    }
    if (NLIBCFileHostPath(kCaDevicePath, ca_host_path, sizeof ca_host_path) <
        0) {
      LogLibraryFailure(__LINE__, "NLIBCFileHostPath");
      response->SetError(kTransportOperationFailed, Json::Value());
      return;
    }
  }
  for (Change const& change : changes) {
    if (NLIBCFileSetKeyValue(kSmtpSettingsFile, change.key->name,
                             change.text.c_str(), nullptr) < 0) {
      StoreFailed(__LINE__, "NLIBCFileSetKeyValue", response);
      return;
    }
  }
  if (ca_pem) {
    std::string const path = ca_info ? ca_host_path : "";
    if (NLIBCFileSetKeyValue(kSmtpSettingsFile, kCaFileKey, path.c_str(),
                             nullptr) < 0) {
      StoreFailed(__LINE__, "NLIBCFileSetKeyValue", response);
      return;
    }
  }
  // Stored now, and only while the file still holds what the revision was
  // computed from: the check and the write are one step under the file's
  // lock, and a failure is this call's answer, not the host's.
  std::vector<char const*> const watched = WatchedKeys();
  int const committed =
      NLIBCFileCommitKeysIf(kSmtpSettingsFile, watched.data());
  if (committed < 0) {
    StoreFailed(__LINE__, "NLIBCFileCommitKeysIf", response);
    return;
  }
  if (committed == 1) {
    AnswerChanged(response);
    return;
  }
  // The records follow the change they tell of.
  for (Change const& change : changes)
    Event(change.key->event_code, change.text);
  if (ca_pem) {
    if (ca_info) {
      Event(NIVO_EVENT_SMTP_CA_SET, ca_info->subject,
            nivo::delivery::FormatUtc(ca_info->not_after));
    } else if (!stored.ca_file.empty()) {
      // Our own copy goes; a file the administrator named is left alone.
      if (NLIBCFileExist(kCaDevicePath) == 1) {
        char own[4096] = "";
        if (NLIBCFileHostPath(kCaDevicePath, own, sizeof own) == 0 &&
            stored.ca_file == own && NLIBCSysRemove(kCaDevicePath) < 0) {
          LogLibraryFailure(__LINE__, "NLIBCSysRemove");
        }
      }
      Event(NIVO_EVENT_SMTP_CA_REMOVED, "");
    }
  }
  AnswerStored(response);
}
