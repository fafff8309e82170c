#include "kv_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "change_watch.h"
#include "file_io.h"
#include "state_root.h"

namespace nivo::syslib {
namespace {

class DocumentCache {
 public:
  static DocumentCache& Instance() {
    static DocumentCache* cache = new DocumentCache();  // never destroyed
    return *cache;
  }

  // The cached document while the change watch has seen no change of the
  // file since the entry was read.
  std::shared_ptr<KvDocument const> GetWatched(std::string const& path) {
    ChangeWatch::Mark mark;
    std::shared_ptr<KvDocument const> document;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(path);
      if (it == entries_.end() || !it->second.mark.valid()) return nullptr;
      mark = it->second.mark;
      document = it->second.document;
    }
    return ChangeWatch::Instance().Unchanged(mark) ? document : nullptr;
  }

  // The document when `stamp` is a settled stamp of the cached file; `mark`
  // (taken before the stat) vouches for it from then on.
  std::shared_ptr<KvDocument const> GetSettled(std::string const& path,
                                               FileStamp const& stamp,
                                               ChangeWatch::Mark const& mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.settled &&
        it->second.stamp == stamp) {
      it->second.mark = mark;
      return it->second.document;
    }
    return nullptr;
  }

  // The document for `file`, parsed or reused; `read_start_ns` is the clock
  // before the file was opened, `mark` taken before that. A file read under
  // a valid mark needs no settling: any later change shows in the watch.
  std::shared_ptr<KvDocument const> Get(std::string const& path, FileBytes file,
                                        int64_t read_start_ns,
                                        ChangeWatch::Mark const& mark) {
    bool const settled = IsSettled(file.stamp, read_start_ns);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.bytes == file.bytes) {
        it->second.stamp = file.stamp;
        it->second.settled = settled;
        it->second.mark = mark;
        return it->second.document;
      }
    }
    auto document =
        std::make_shared<KvDocument const>(KvDocument::Parse(file.bytes));
    Put(path, std::move(file.bytes), document, file.stamp, settled, mark);
    return document;
  }

  // Records what this process just wrote; it is compared byte for byte
  // when next read.
  void PutWritten(std::string const& path, std::string bytes,
                  std::shared_ptr<KvDocument const> document) {
    Put(path, std::move(bytes), std::move(document), FileStamp(), false,
        ChangeWatch::Mark());
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  struct Entry {
    std::string bytes;
    std::shared_ptr<KvDocument const> document;
    FileStamp stamp;
    bool settled = false;
    ChangeWatch::Mark mark;
  };

  void Put(std::string const& path, std::string bytes,
           std::shared_ptr<KvDocument const> document, FileStamp stamp,
           bool settled, ChangeWatch::Mark mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[path] =
        Entry{std::move(bytes), std::move(document), stamp, settled, mark};
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace

Result<std::shared_ptr<KvDocument const>> LoadCachedDocument(
    std::string const& host_path) {
  DocumentCache& cache = DocumentCache::Instance();
  if (auto cached = cache.GetWatched(host_path)) return cached;
  ChangeWatch::Mark const mark =
      ChangeWatch::Instance().Watch(host_path, StateRoot());
  struct stat st;
  if (lstat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto cached = cache.GetSettled(host_path, FileStamp::Of(st), mark)) {
      return cached;
    }
  }
  int64_t const read_start_ns = NowNs();
  Result<std::optional<FileBytes>> file = ReadFileBytes(AT_FDCWD, host_path);
  if (!file.ok()) return file.status();
  if (!file.value().has_value()) {
    static auto const* empty = new std::shared_ptr<KvDocument const>(
        std::make_shared<KvDocument const>());
    return *empty;
  }
  return cache.Get(host_path, std::move(*file.value()), read_start_ns, mark);
}

void RememberWrittenDocument(std::string const& host_path, std::string bytes,
                             std::shared_ptr<KvDocument const> document) {
  DocumentCache::Instance().PutWritten(host_path, std::move(bytes),
                                       std::move(document));
}

}  // namespace nivo::syslib
