// What the mail transports (SMTP and the mail APIs) share: the device's
// stored mail record, held for one send, and an attempt that stopped at
// the settings before anything left the device.
#ifndef NIVO_NOTIFY_TRANSPORT_MAIL_RECORD_H_
#define NIVO_NOTIFY_TRANSPORT_MAIL_RECORD_H_

#include <string>
#include <utility>

#include "nivo/mail.h"
#include "transport/transport.h"

namespace nivo::syslib::mailqueue {

// A C string of the record, "" for none.
inline std::string Field(char const* text) {
  return text != nullptr ? text : "";
}

// The record as NIVOMailGet filled it, freed when done.
struct StoredRecord {
  _tag_NIVO_MAIL_ record{};
  StoredRecord() = default;
  StoredRecord(StoredRecord const&) = delete;
  StoredRecord& operator=(StoredRecord const&) = delete;
  ~StoredRecord() { NIVOMailFree(&record); }
};

inline Attempt Refused(Outcome outcome, std::string text) {
  Attempt attempt;
  attempt.outcome = outcome;
  attempt.stage = "settings";
  attempt.text = std::move(text);
  return attempt;
}

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_TRANSPORT_MAIL_RECORD_H_
