#include "kv_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "file_io.h"

namespace nivo::syslib {
namespace {

class DocumentCache {
 public:
  static DocumentCache& Instance() {
    static DocumentCache* cache = new DocumentCache();  // never destroyed
    return *cache;
  }

  // The document when `stamp` is a settled stamp of the cached file.
  std::shared_ptr<KvDocument const> GetSettled(std::string const& path,
                                               FileStamp const& stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.settled &&
        it->second.stamp == stamp) {
      return it->second.document;
    }
    return nullptr;
  }

  // The document for `file`, parsed or reused; `read_start_ns` is the clock
  // before the file was opened.
  std::shared_ptr<KvDocument const> Get(std::string const& path, FileBytes file,
                                        int64_t read_start_ns) {
    bool const settled = IsSettled(file.stamp, read_start_ns);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.bytes == file.bytes) {
        it->second.stamp = file.stamp;
        it->second.settled = settled;
        return it->second.document;
      }
    }
    auto document =
        std::make_shared<KvDocument const>(KvDocument::Parse(file.bytes));
    Put(path, std::move(file.bytes), document, file.stamp, settled);
    return document;
  }

  // Records what this process just wrote; it is compared byte for byte
  // when next read.
  void PutWritten(std::string const& path, std::string bytes,
                  std::shared_ptr<KvDocument const> document) {
    Put(path, std::move(bytes), std::move(document), FileStamp(), false);
  }

 private:
  static constexpr size_t kMaxEntries = 64;
  struct Entry {
    std::string bytes;
    std::shared_ptr<KvDocument const> document;
    FileStamp stamp;
    bool settled = false;
  };

  void Put(std::string const& path, std::string bytes,
           std::shared_ptr<KvDocument const> document, FileStamp stamp,
           bool settled) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[path] =
        Entry{std::move(bytes), std::move(document), stamp, settled};
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace

Result<std::shared_ptr<KvDocument const>> LoadCachedDocument(
    std::string const& host_path) {
  DocumentCache& cache = DocumentCache::Instance();
  struct stat st;
  if (lstat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto cached = cache.GetSettled(host_path, FileStamp::Of(st))) {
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
  return cache.Get(host_path, std::move(*file.value()), read_start_ns);
}

void RememberWrittenDocument(std::string const& host_path, std::string bytes,
                             std::shared_ptr<KvDocument const> document) {
  DocumentCache::Instance().PutWritten(host_path, std::move(bytes),
                                       std::move(document));
}

}  // namespace nivo::syslib
