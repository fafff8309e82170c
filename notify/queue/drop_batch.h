// The batch a command hands to nivo-enqueue on its stdin: the events of
// one NIVONotifyEnqueueEvents call, as bytes. The format is a contract
// between the commands (tools/drop_encode.h writes it) and the service:
//
//   "NIVODROP1\n", then records <tag><length in decimal>":"<bytes>:
//   C (empty, before any E) the events are copies of one message;
//   E (empty) starts an event; of it, at most once each: e event,
//   s severity, t title, b body, r reply_to, n name, o original, or O
//   (empty) the first event's original; f a field "KEY=VALUE" (repeated);
//   T (empty) it has explicit recipients, each an a record (repeated).
//
// Nothing else is taken: an unknown tag, a record given twice, a length
// past the end, a NUL in any text, more events, recipients or fields than
// the queue takes, or a batch of no event is refused.
#ifndef NIVO_NOTIFY_QUEUE_DROP_BATCH_H_
#define NIVO_NOTIFY_QUEUE_DROP_BATCH_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivo::syslib::mailqueue {

// The largest batch taken: a message of 8 MiB with what the queue shows
// of it, or a body of 4 MiB, and room for the rest.
inline constexpr std::size_t kMaxDropBatch = 10 << 20;
// The most fields one event may carry in a batch.
inline constexpr std::size_t kMaxDropFields = 64;

struct DroppedEvent {
  std::optional<std::string> event, severity, title, body, reply_to, name,
      original;
  std::vector<std::string> fields;
  std::optional<std::vector<std::string>> to;  // nullopt: by the rules
};

struct DroppedBatch {
  bool copies = false;
  std::vector<DroppedEvent> events;
};

// The batch in `bytes`; nullopt with `why` (one line) when it is not one.
std::optional<DroppedBatch> DecodeDropBatch(std::string_view bytes,
                                            std::string* why);

}  // namespace nivo::syslib::mailqueue

#endif  // NIVO_NOTIFY_QUEUE_DROP_BATCH_H_
