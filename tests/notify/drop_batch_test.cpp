// The batch nivo-notify and nivo-sendmail hand to nivo-enqueue: what the
// commands write comes back as it was, and the reader, which runs with the
// queue's group for any local user, refuses every malformed batch.
#include "queue/drop_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drop_encode.h"
#include "nivo/notify.h"

namespace nivo::syslib {
namespace {

namespace mq = mailqueue;

// The first bytes a batch must have. Records follow, each a letter, a decimal length, a colon and
// that many bytes: f3:A=1 is a record f holding the three bytes A=1.
constexpr char kHeader[] = "NIVODROP1\n";

std::string Batch(std::string const& records) { return kHeader + records; }

// Keeps a null text apart from an empty one: null becomes nullopt and "" a present, empty string,
// so a reader that mixed up the two would fail in ExpectSame.
std::optional<std::string> Text(char const* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// What the reader must give back for `event`, written by the encoder.
void ExpectSame(NIVO_EVENT const& in, mq::DroppedEvent const& out) {
  EXPECT_EQ(out.event, Text(in.event));
  EXPECT_EQ(out.severity, Text(in.severity));
  EXPECT_EQ(out.title, Text(in.title));
  EXPECT_EQ(out.body, Text(in.body));
  EXPECT_EQ(out.reply_to, Text(in.reply_to));
  EXPECT_EQ(out.name, Text(in.name));
  EXPECT_EQ(out.original, Text(in.original));
  std::vector<std::string> fields;
  // A null fields pointer ends the loop at once, so absent fields and an empty list both compare
  // as an empty vector.
  for (char const* const* f = in.fields; f != nullptr && *f != nullptr; ++f)
    fields.emplace_back(*f);
  EXPECT_EQ(out.fields, fields);
  // For recipients the difference counts: a null list must come back as no value, a list holding
  // just its closing nullptr as an empty vector.
  if (in.to == nullptr) {
    EXPECT_FALSE(out.to.has_value());
  } else {
    std::vector<std::string> to;
    for (char const* const* a = in.to; *a != nullptr; ++a) to.emplace_back(*a);
    EXPECT_EQ(out.to, to);
  }
}

TEST(DropBatchTest, WhatTheCommandsWriteIsReadBackAsItWas) {
  // A value may be empty or hold further equals signs: EQ=a=b must stay one field with all its
  // bytes.
  char const* fields[] = {"DISK=2", "POOL=", "EQ=a=b", nullptr};
  char const* to[] = {"ops@example.net", "root", nullptr};
  char const* none[] = {nullptr};
  // Texts with the format's own characters, lengths of several digits,
  // empty texts and absent ones.
  std::string const long_body(123456, 'x');
  // Holds what looks like records and a header line. The reader has to go by the lengths; one that
  // searched for marks would take E5: or t99: in here for a record.
  std::string const message =
      "Subject: E5:x\r\n\r\nt99:still the body\nNIVODROP1\n";
  NIVO_EVENT const plain{"DiskFailed",        "critical", "Disk 2 failed",
                         long_body.c_str(),   fields,     to,
                         "admin@example.org", "Disk.2",   nullptr};
  NIVO_EVENT const empty{nullptr, nullptr, "",      "",     nullptr,
                         none,    nullptr, nullptr, nullptr};
  NIVO_EVENT const mail{nullptr,         nullptr, "E5:x",
                        "t99:",          nullptr, nullptr,
                        "a@example.org", nullptr, message.c_str()};
  struct Case {
    char const* what;
    std::vector<NIVO_EVENT> events;
    bool copies;
  };
  for (Case const& c : std::vector<Case>{
           {"one event of every member", {plain}, false},
           {"empty texts and no recipient", {empty}, false},
           {"a message of format characters", {mail}, false},
           {"copies of one message", {mail, mail, mail}, true},
           {"distinct events", {plain, empty, mail}, false},
       }) {
    SCOPED_TRACE(c.what);
    std::string const bytes = tools::EncodeDropBatch(
        c.events.data(), static_cast<int>(c.events.size()), c.copies);
    std::string why;
    std::optional<mq::DroppedBatch> batch = mq::DecodeDropBatch(bytes, &why);
    // Ends the test on a refusal, since the batch is dereferenced below.
    ASSERT_TRUE(batch.has_value()) << why;
    EXPECT_EQ(batch->copies, c.copies);
    ASSERT_EQ(batch->events.size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i)
      ExpectSame(c.events[i], batch->events[i]);
  }
  // A copy's original is written once, after the first.
  std::vector<NIVO_EVENT> const copies(3, mail);
  std::string const bytes = tools::EncodeDropBatch(copies.data(), 3, true);
  // The first and the last place agree when the text is not there a second time, though three
  // events carry it.
  EXPECT_EQ(bytes.find(message), bytes.rfind(message));
}

TEST(DropBatchTest, TheReaderRefusesAMalformedBatch) {
  struct Case {
    std::string bytes;
    char const* why;
  };
  // The <= makes one field more than kMaxDropFields, so the limit is passed by exactly one.
  std::string const fields_over = [] {
    std::string out = "E0:";
    for (std::size_t i = 0; i <= mq::kMaxDropFields; ++i) out += "f3:A=1";
    return out;
  }();
  // One event too many: the number of events is held to the same limit as the number of
  // recipients.
  std::string const events_over = [] {
    std::string out;
    for (int i = 0; i <= NIVO_NOTIFY_MAX_RECIPIENTS; ++i) out += "E0:";
    return out;
  }();
  // T0: has to come first, since a record a before it is refused; then follows one recipient too
  // many, six bytes each.
  std::string const recipients_over = [] {
    std::string out = "E0:T0:";
    for (int i = 0; i <= NIVO_NOTIFY_MAX_RECIPIENTS; ++i) out += "a3:a@b";
    return out;
  }();
  // In the NUL row the length 3 counts a, NUL and b, so the length is right and the NUL alone is
  // wrong; it is added as a char because a C string would end at it. In the last row the body
  // alone is kMaxDropBatch bytes long, so the header and the record's mark take the batch over the
  // limit.
  for (Case const& c : std::vector<Case>{
           {"", "header"},
           {"NIVODROP2\nE0:", "header"},
           {"nivodrop1\nE0:", "header"},
           {Batch(""), "no event"},
           {Batch("C0:"), "no event"},
           {Batch("t1:x"), "before the first event"},
           {Batch("E0:t"), "without its length"},
           {Batch("E0:t1"), "without its length"},
           {Batch("E0:t:x"), "without its length"},
           {Batch("E0:t-1:x"), "without its length"},
           {Batch("E0:t1000000000:x"), "without its length"},
           {Batch("E0:t5:abc"), "longer than the batch"},
           {Batch("E0:t3:a") + '\0' + "b", "NUL"},
           {Batch("E1:x"), "not empty"},
           {Batch("E0:T1:x"), "not empty"},
           {Batch("E0:C0:"), "copies mark is not first"},
           {Batch("C0:C0:E0:"), "copies mark is not first"},
           {Batch("E0:t1:at1:b"), "given twice"},
           {Batch("E0:T0:T0:"), "given twice"},
           {Batch("E0:a3:a@b"), "before the record T"},
           {Batch("E0:O0:"), "original there is none of"},
           {Batch("E0:E0:O0:"), "original there is none of"},
           {Batch("E0:o1:xE0:o1:yO0:"), "original there is none of"},
           {Batch("E0:x1:y"), "unknown record"},
           {Batch(fields_over), "too many fields"},
           {Batch(events_over), "more events"},
           {Batch(recipients_over), "too many recipients"},
           {Batch("E0:b" + std::to_string(mq::kMaxDropBatch) + ":") +
                std::string(mq::kMaxDropBatch, 'x'),
            "too long"},
       }) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    std::string why;
    EXPECT_FALSE(mq::DecodeDropBatch(c.bytes, &why).has_value());
    EXPECT_EQ(why.rfind("not a queue batch: ", 0), 0u) << why;
    // A batch refused for another reason than the row's fails here.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // At the limits, it is taken.
  std::string why;
  // Without its first E0: the text holds exactly NIVO_NOTIFY_MAX_RECIPIENTS events.
  EXPECT_TRUE(
      mq::DecodeDropBatch(Batch(events_over.substr(3)), &why).has_value())
      << why;
  // Six characters are one a3:a@b record, so this list is exactly at its limit.
  EXPECT_TRUE(
      mq::DecodeDropBatch(
          Batch(recipients_over.substr(0, recipients_over.size() - 6)), &why)
          .has_value())
      << why;
}

}  // namespace
}  // namespace nivo::syslib
