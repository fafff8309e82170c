// A zero-filled mail settings record that is released with NIVOMailFree when
// it goes out of scope, on every path (also after a failed NIVOMailGet, which
// may leave texts behind).
#ifndef NIVO_MAIL_SCOPED_MAIL_RECORD_H_
#define NIVO_MAIL_SCOPED_MAIL_RECORD_H_

#include <cstring>

#include "nivo/mail.h"

class ScopedMailRecord {
 public:
  ScopedMailRecord() { std::memset(&record_, 0, sizeof(record_)); }
  ~ScopedMailRecord() { NIVOMailFree(&record_); }

  ScopedMailRecord(ScopedMailRecord const&) = delete;
  ScopedMailRecord& operator=(ScopedMailRecord const&) = delete;

  _tag_NIVO_MAIL_* get() { return &record_; }
  _tag_NIVO_MAIL_* operator->() { return &record_; }

 private:
  _tag_NIVO_MAIL_ record_;
};

#endif  // NIVO_MAIL_SCOPED_MAIL_RECORD_H_
