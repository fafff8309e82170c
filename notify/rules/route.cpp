#include "rules/route.h"

#include <mutex>

#include "rules/device_time_zone.h"
#include "rules/field_patterns.h"
#include "rules/route_in.h"
#include "rules/rule_book.h"

namespace nivo::notify {
namespace {

// The patterns of the book read last: a book is shared while its file is
// unchanged, so they are compiled once per change of the rules.
std::shared_ptr<FieldPatterns const> PatternsOf(
    std::shared_ptr<RuleBook const> const& book) {
  static std::mutex mutex;
  static std::shared_ptr<RuleBook const>* last_book =
      new std::shared_ptr<RuleBook const>();
  static std::shared_ptr<FieldPatterns const>* last_patterns =
      new std::shared_ptr<FieldPatterns const>();
  std::lock_guard<std::mutex> lock(mutex);
  if (*last_book != book || !*last_patterns) {
    *last_patterns = std::make_shared<FieldPatterns const>(*book);
    *last_book = book;
  }
  return *last_patterns;
}

}  // namespace

syslib::Result<std::vector<Destination>> Route(Event const& event,
                                               int64_t now) {
  syslib::Result<std::shared_ptr<RuleBook const>> book = LoadRuleBook();
  if (!book.ok()) return book.status();
  std::shared_ptr<FieldPatterns const> patterns = PatternsOf(book.value());
  return RouteIn(*book.value(), *patterns, event, now, *DeviceTimeZone());
}

}  // namespace nivo::notify
