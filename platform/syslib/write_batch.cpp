/*
 * Collects a thread's file changes and event records between a begin and a commit call, then
 * stores them together. The calls nest: the outermost begin creates the batch, and the matching
 * commit detaches it from the thread and writes it out. Meanwhile each adopted file holds its
 * starting document, its working document and the keys written, which are what a commit hands on.
 * Begin and commit must run on the same thread.
 */
#include "write_batch.h"

#include <syslog.h>

#include <exception>
#include <utility>

#include "change_watch.h"
#include "error_codes.h"
#include "group_commit.h"

namespace nivo::syslib {
namespace {

thread_local WriteBatch* current_batch = nullptr;

}  // namespace

WriteBatch* WriteBatch::Current() { return current_batch; }

WriteBatch::File* WriteBatch::Find(std::string const& host_path) {
  auto it = files_.find(host_path);
  return it == files_.end() ? nullptr : &it->second;
}

// Base and working start as the same shared document, so a change has to put another document in
// working and leave base as it was read. Adopting a path again replaces its entry, including the
// keys recorded there.
WriteBatch::File& WriteBatch::Adopt(std::string const& host_path,
                                    std::string device_path,
                                    std::shared_ptr<KvDocument const> base) {
  File file;
  file.device_path = std::move(device_path);
  file.working = base;
  file.base = std::move(base);
  return files_[host_path] = std::move(file);
}

void WriteBatch::Forget(std::string const& host_path) {
  files_.erase(host_path);
}

// Stores one file ahead of the batch's Commit. True also covers a file that is unknown or has no
// written keys.
Result<bool> WriteBatch::CommitFileIfUnchanged(
    std::string const& host_path, std::vector<std::string> const& watched) {
  File* file = Find(host_path);
  if (file == nullptr || file->keys_written.empty()) return true;
  Result<bool> stored =
      MergeKeysIfUnchanged(file->device_path, *file->base, *file->working,
                           file->keys_written, watched);
  if (!stored.ok() || !stored.value()) {
    // Drops the pending keys too, so a later Commit does not write them. `file` must not be used
    // after this.
    Forget(host_path);
    return stored;
  }
  // The stored state becomes the new base and the key list starts empty, so Commit writes only
  // what changes from here on.
  file->base = file->working;
  file->keys_written.clear();
  return true;
}

void WriteBatch::QueueEvent(PendingEvent event) {
  events_.push_back(std::move(event));
}

// The document is matched by address. That is sound because the entry shares ownership of it, so
// the address cannot be reused by another document while the entry exists.
std::shared_ptr<void const> WriteBatch::Derived(
    void const* tag, KvDocument const* document) const {
  for (DerivedValue const& derived : derived_) {
    if (derived.tag == tag && derived.document.get() == document) {
      return derived.value;
    }
  }
  return nullptr;
}

// Holds one entry per tag, so a value for a newer document replaces the older one.
void WriteBatch::KeepDerived(void const* tag,
                             std::shared_ptr<KvDocument const> document,
                             std::shared_ptr<void const> value) {
  for (DerivedValue& derived : derived_) {
    if (derived.tag == tag) {
      derived.document = std::move(document);
      derived.value = std::move(value);
      return;
    }
  }
  derived_.push_back({tag, std::move(document), std::move(value)});
}

// A failure does not stop the remaining files, and the first one is returned. With three changed
// files of which the second fails, the third is still stored, but the events are not handed over
// and the loss is logged.
Status WriteBatch::Commit() {
  std::vector<File const*> changed;
  for (auto const& [host_path, file] : files_) {
    if (!file.keys_written.empty()) changed.push_back(&file);
  }
  Status first_failure;
  bool events_handed = false;
  for (size_t i = 0; i < changed.size(); ++i) {
    File const& file = *changed[i];
    CommitRequest request;
    request.device_path = file.device_path;
    request.change =
        FileChange{file.base.get(), file.working.get(), &file.keys_written};
    // The records follow the last file, once every file is stored.
    if (i + 1 == changed.size() && first_failure.ok() && !events_.empty()) {
      request.events = &events_;
      events_handed = true;
    }
    Status status = CommitInGroup(request);
    if (!status.ok() && first_failure.ok()) first_failure = status;
  }
  // With no file to carry them, the records go in a request of their own.
  if (changed.empty() && !events_.empty()) {
    CommitRequest request;
    request.events = &events_;
    events_handed = true;
    Status status = CommitInGroup(request);
    (void)status;  // records alone never fail the call
  }
  if (!events_.empty() && !events_handed) {
    // The records tell of changes this call made; when a change could not
    // be stored they would tell of one that did not happen.
    syslog(LOG_ERR,
           "%s:%d %zu event record(s) not written: the change was "
           "not stored",
           first_failure.file(), first_failure.line(), events_.size());
  }
  return first_failure;
}

}  // namespace nivo::syslib

using nivo::syslib::WriteBatch;

extern "C" int NIVOWriteBatchBegin(void) {
  if (nivo::syslib::current_batch == nullptr) {
    nivo::syslib::current_batch = new WriteBatch();
    nivo::syslib::ChangeWatch::CallScope::Enter();
  }
  ++nivo::syslib::current_batch->depth_;
  return 0;
}

// An inner commit returns 0 before anything is stored; only the outermost call's result tells
// whether the changes were written. Without an open batch it does nothing and returns 0.
extern "C" int NIVOWriteBatchCommit(void) {
  WriteBatch* batch = nivo::syslib::current_batch;
  if (batch == nullptr) return 0;
  if (--batch->depth_ > 0) return 0;
  // Reads and writes of the commit itself go to the files.
  nivo::syslib::current_batch = nullptr;
  nivo::syslib::ChangeWatch::CallScope::Leave();
  // Frees the batch on every way out from here, including an exception in Commit.
  std::unique_ptr<WriteBatch> owned(batch);
  try {
    nivo::syslib::Status const status = owned->Commit();
    if (status.ok()) return 0;
    status.SetAsLastError();
  } catch (std::exception const&) {
    NIVO_FAILURE(nivo::syslib::kErrNoMemory, "out of memory").SetAsLastError();
  }
  return -1;
}
