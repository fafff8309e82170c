// LoadRuleBook (rule_book.h) and ChangeRuleBook: the book parsed once per
// version of the rules file, so that routing a notification costs one stat.
#include "rules/rules_store.h"

#include <mutex>

#include "rules/book_codec.h"
#include "rules/rules_file.h"
#include "state_root.h"

namespace nivo::notify {
namespace {

struct Cache {
  std::mutex mutex;
  std::string root;  // the state root the entry was read under
  RulesFileStamp stamp;
  std::shared_ptr<RuleBook const> book;
};

Cache& TheCache() {
  static Cache* const cache = new Cache;
  return *cache;
}

syslib::Result<RuleBook> BookOf(RulesFileText const& file) {
  if (!file.text) return DefaultRuleBook();
  return DecodeBook(*file.text);
}

}  // namespace

syslib::Result<std::shared_ptr<RuleBook const>> LoadRuleBook() {
  Cache& cache = TheCache();
  std::string const root = syslib::StateRoot();
  syslib::Result<RulesFileStamp> stamp = StatRulesFile();
  if (!stamp.ok()) return stamp.status();
  {
    std::lock_guard<std::mutex> hold(cache.mutex);
    if (cache.book != nullptr && cache.root == root &&
        cache.stamp == stamp.value()) {
      return cache.book;
    }
  }
  syslib::Result<RulesFileText> file = ReadRulesFile();
  if (!file.ok()) return file.status();
  syslib::Result<RuleBook> book = BookOf(file.value());
  if (!book.ok()) return book.status();
  auto shared = std::make_shared<RuleBook const>(std::move(book).value());
  std::lock_guard<std::mutex> hold(cache.mutex);
  cache.root = root;
  cache.stamp = file.value().stamp;  // of the bytes parsed, not of the stat
  cache.book = shared;
  return std::shared_ptr<RuleBook const>(shared);
}

syslib::Status ChangeRuleBook(
    std::function<syslib::Result<bool>(RuleBook* book)> const& change) {
  return UpdateRulesFile([&](RulesFileText const& current)
                             -> syslib::Result<std::optional<std::string>> {
    syslib::Result<RuleBook> book = BookOf(current);
    if (!book.ok()) return book.status();
    syslib::Result<bool> store = change(&book.value());
    if (!store.ok()) return store.status();
    if (!store.value()) return std::optional<std::string>();
    return std::optional<std::string>(EncodeBook(book.value()));
  });
}

}  // namespace nivo::notify
