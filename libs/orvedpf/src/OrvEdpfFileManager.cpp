/*
 * Keeps the files of one directory that match a name pattern within a maximum count and age,
 * deleting the surplus. LoadFileEntries() scans the directory into entries_, keyed by time, and
 * AddFileEntry() adds files later; both apply the count limit before arming an expiration timer
 * per entry. An entry leaves by count limit, by name, by replacement or by timeout, and its timer
 * must be detached first. File deletion by the manager goes through RemoveManagedFile(), which
 * checks the name again. No method takes a lock while OnTimeoutElapsed() runs on the timer
 * processor's worker, so other calls must not overlap with it.
 */
#include "orvedpf/OrvEdpfFileManager.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_fnmatch.h>
#include <apr_pools.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "orvedpf/OrvEdpfScopedPool.h"

namespace OrvEdpf {

namespace {

// ShredFile() writes in blocks of this size; a 10000-byte file takes writes of 4096, 4096 and 1808
// bytes.
constexpr size_t kShredBlockSize = 4096;
constexpr int64_t kUsecPerMin = 60 * APR_USEC_PER_SEC;

}  // namespace

bool RemoveFile(const std::string &path) {
  return unlink(path.c_str()) == 0;
}

// Overwrites the file's current length with zeros and leaves the file in place; unlinking is a
// separate step. An empty file needs no write and gives true, a missing one gives false.
bool ShredFile(const std::string &path) {
  ScopedPool pool;
  if (!pool.get()) return false;
  apr_finfo_t info;
  if (apr_stat(&info, path.c_str(), APR_FINFO_SIZE, pool.get()) != APR_SUCCESS) return false;
  apr_file_t *file = nullptr;
  // Neither APR_TRUNCATE nor APR_CREATE is given: the zeros have to go over the existing range,
  // not into a freshly emptied file, and a missing file must not be created.
  if (apr_file_open(&file, path.c_str(), APR_WRITE | APR_BINARY, APR_OS_DEFAULT, pool.get()) != APR_SUCCESS) {
    return false;
  }
  const std::vector<char> zeros(kShredBlockSize, 0);
  bool ok = true;
  apr_off_t left = info.size;
  while (left > 0) {
    apr_size_t count = static_cast<apr_size_t>(std::min<apr_off_t>(left, kShredBlockSize));
    if (apr_file_write_full(file, zeros.data(), count, nullptr) != APR_SUCCESS) {
      ok = false;
      break;
    }
    left -= static_cast<apr_off_t>(count);
  }
  apr_file_close(file);
  return ok;
}

FileManager::FileManager(LogFacility *facility) : facility_(facility) {}

FileManager::~FileManager() {
  FileManager::DestroyFileEntries();  // a subclass is gone by now: this class's own
}

// The trailing slash lets a path be built as directory_ + name: "/a/b" is stored as "/a/b/". An
// empty path stays empty, which the other methods read as "no directory set".
void FileManager::SetDirectory(const std::string &path) {
  directory_ = path;
  if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
}

bool FileManager::IsPlainName(const std::string &name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A slash would lead out of the directory. An embedded NUL would cut the string at c_str(), so
  // the file acted on would differ from the name that was checked.
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool FileManager::IsManagedName(const std::string &name) const {
  if (directory_.empty() || !IsPlainName(name)) return false;
  // With flags 0 a wildcard also matches '/', so the pattern alone cannot keep a name inside the
  // directory; IsPlainName() has to come first.
  return apr_fnmatch(GetPattern().c_str(), name.c_str(), 0) == APR_SUCCESS;
}

// Creates the directory, parents included, for the owner alone when it is absent, then scans it.
// False when no directory is set, or when it cannot be created or opened.
bool FileManager::LoadFileEntries() {
  if (directory_.empty()) return false;
  {
    ScopedPool pool;
    if (!pool.get()) return false;
    apr_finfo_t info;
    const bool exists = apr_stat(&info, directory_.c_str(), APR_FINFO_TYPE, pool.get()) == APR_SUCCESS &&
                        info.filetype == APR_DIR;
    if (!exists) {
      FacilityLog(*facility_, 0, LOG_LEVEL_INFO, nullptr, __FILE__, __LINE__, "Create directory %s",
                  directory_.c_str());
      if (apr_dir_make_recursive(directory_.c_str(), APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE,
                                 pool.get()) != APR_SUCCESS) {
        FacilityLog(*facility_, 0, LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__,
                    "Failed to create directory %s", directory_.c_str());
        return false;
      }
    }
  }
  return PopulateFileEntries();
}

bool FileManager::PopulateFileEntries() {
  ScopedPool pool;
  if (!pool.get()) return false;
  apr_dir_t *dir = nullptr;
  if (apr_dir_open(&dir, directory_.c_str(), pool.get()) != APR_SUCCESS) return false;

  const std::string pattern = GetPattern();
  FacilityLog(*facility_, 0, LOG_LEVEL_NOTICE, nullptr, __FILE__, __LINE__,
              "Populate files from %s pattern [%s] max-count [%d] max-age [%d min] purge-existing [%d]",
              directory_.c_str(), pattern.c_str(), static_cast<int>(max_file_count_),
              static_cast<int>(max_file_age_), purge_existing_ ? 1 : 0);

  const bool age_limited = max_file_age_ && !purge_existing_;
  // One reading of the clock serves the whole pass, so a file that survives the age test below
  // still has time left when its timer is computed.
  const apr_time_t now = Now();
  const apr_time_t limit = MaxFileAgeUsec();

  apr_finfo_t info;
  // On Unix ctime is the last inode change, not the creation: a rename or chmod makes a file count
  // as younger at the next load.
  const apr_int32_t wanted = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_CTIME;
  for (;;) {
    apr_status_t status = apr_dir_read(&info, wanted, dir);
    // APR_INCOMPLETE: some fields are missing; an entry of unknown type is not ours.
    if (status != APR_SUCCESS && status != APR_INCOMPLETE) break;
    if (!(info.valid & APR_FINFO_TYPE) || info.filetype != APR_REG || !info.name) continue;
    if (!(info.valid & APR_FINFO_CTIME)) continue;
    if (apr_fnmatch(pattern.c_str(), info.name, 0) != APR_SUCCESS) continue;
    const std::string name = info.name;
    FacilityLog(*facility_, 0, LOG_LEVEL_DEBUG, nullptr, __FILE__, __LINE__, "Found file %s", name.c_str());
    if (purge_existing_) {
      FacilityLog(*facility_, 0, LOG_LEVEL_NOTICE, nullptr, __FILE__, __LINE__,
                  "Remove file %s [purge existing]", name.c_str());
      RemoveManagedFile(name);
    } else if (age_limited && info.ctime + limit <= now) {
      FacilityLog(*facility_, 0, LOG_LEVEL_NOTICE, nullptr, __FILE__, __LINE__,
                  "Remove file %s [max file age]", name.c_str());
      RemoveManagedFile(name);
    } else {
      FileEntry *entry = CreateFileEntry(name, info.ctime);
      entries_.emplace(entry->time, entry);
      entry->OnRegister(this);
    }
  }
  apr_dir_close(dir);

  // Waits until the scan is over, because only the complete, time-ordered set shows which files go
  // first. It comes before the timers so that none is armed for an entry about to be dropped.
  CheckMaxFileCount(0);

  if (max_file_age_ && timer_processor_) {
    for (auto &item : entries_) {
      FileEntry *entry = item.second;
      entry->expiry = entry->time + limit;
      // Files found at start-up only get the rest of their life: with a limit of 10 minutes, a
      // file 4 minutes old has 360000000 us left and gets a timer of 360000 ms.
      const apr_time_t remaining = entry->expiry - now;
      FacilityLog(*facility_, 0, LOG_LEVEL_DEBUG, nullptr, __FILE__, __LINE__,
                  "Set expiration timer for file %s [%lu min]", entry->name.c_str(),
                  static_cast<unsigned long>(std::max<apr_time_t>(remaining, 0) / kUsecPerMin));
      // Under a millisecond left still has to expire: a timer of 0 ms would never be queued.
      StartExpirationTimer(entry, std::max<int64_t>(remaining / 1000, 1));
    }
  }

  OnFileEntryChnage();
  return true;
}

// Makes room for `extra` entries not yet inserted by deleting from the front of entries_. With a
// maximum of 5, 5 entries and extra 1, the total is 6 and one file goes. A maximum of 0 means no
// limit.
void FileManager::CheckMaxFileCount(size_t extra) {
  if (!max_file_count_) return;
  const uint64_t total = entries_.size() + extra;
  if (total <= max_file_count_) return;
  // Capped at the entries there are, since `extra` alone may exceed the maximum: 0 entries, extra
  // 3 and a maximum of 2 would otherwise ask for one removal from an empty container.
  const size_t count = static_cast<size_t>(std::min<uint64_t>(total - max_file_count_, entries_.size()));
  auto end = entries_.begin();
  for (size_t i = 0; i < count; ++i, ++end) {
    FileEntry *entry = end->second;
    FacilityLog(*facility_, 0, LOG_LEVEL_NOTICE, nullptr, __FILE__, __LINE__,
                "Remove file %s [max file count]", entry->name.c_str());
    RemoveFileEntry(entry);
    delete entry;
  }
  // The range still holds pointers to deleted entries until this erase, so nothing in between may
  // follow them.
  entries_.erase(entries_.begin(), end);
}

// AddFileEntry(FileEntry *) takes ownership only when it returns true, so a refused entry is
// deleted here.
bool FileManager::AddFileEntry(const std::string &name, apr_time_t time) {
  FileEntry *entry = CreateFileEntry(name, time);
  if (AddFileEntry(entry)) return true;
  delete entry;
  return false;
}

FileManager::FileEntry *FileManager::CreateFileEntry(const std::string &name, apr_time_t time) {
  return new FileEntry(name, time);
}

bool FileManager::AddFileEntry(FileEntry *entry) {
  if (!entry) return false;
  // Refused at the door because RemoveManagedFile() would later decline to delete such a file.
  if (!IsManagedName(entry->name)) {
    FacilityLog(*facility_, 0, LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__,
                "Refused file %s [not a managed name]", entry->name.c_str());
    return false;
  }
  // A file written again under the same name replaces its entry: the old entry's expiry or
  // count-limit turn would otherwise delete the new file.
  ForgetFileEntry(entry->name);
  // Runs after the replaced entry is gone, so rewriting a file at the limit costs no other file: 5
  // entries become 4, plus 1 is 5. It runs before the insertion so that the new entry cannot be
  // chosen itself, however old its time.
  CheckMaxFileCount(1);
  entries_.emplace(entry->time, entry);
  entry->OnRegister(this);

  if (max_file_age_ && timer_processor_) {
    entry->expiry = MaxFileAgeUsec() + entry->time;
    FacilityLog(*facility_, 0, LOG_LEVEL_DEBUG, nullptr, __FILE__, __LINE__,
                "Set expiration timer for file %s [%lu min]", entry->name.c_str(),
                static_cast<unsigned long>(max_file_age_));
    // The timer runs the full age from this call, 120000 ms for a maximum of 2 minutes, whereas
    // expiry is counted from the entry's own time.
    StartExpirationTimer(entry, static_cast<int64_t>(max_file_age_) * 60 * 1000);
  }

  OnFileEntryChnage();
  return true;
}

// Deletes the file together with its entry. The search is linear because entries_ is ordered by
// time, not by name.
bool FileManager::RemoveFileEntry(const std::string &name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second->name != name) continue;
    FileEntry *entry = it->second;
    RemoveFileEntry(entry);
    entries_.erase(it);
    delete entry;
    return true;
  }
  return false;
}

// Drops the entry but leaves the file on disk, since by now that name may hold new content.
void FileManager::ForgetFileEntry(const std::string &name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second->name != name) continue;
    FileEntry *old = it->second;
    StopExpirationTimer(old);
    old->OnUnregister(this);
    entries_.erase(it);
    delete old;
    return;
  }
}

// Does only part of the removal: the caller must still erase the entry from entries_ and delete
// it. True means that there was an entry, not that the unlink succeeded.
bool FileManager::RemoveFileEntry(FileEntry *entry) {
  if (!entry) return false;
  StopExpirationTimer(entry);
  RemoveManagedFile(entry->name);
  entry->OnUnregister(this);
  return true;
}

bool FileManager::RemoveManagedFile(const std::string &name) {
  if (!IsManagedName(name)) {
    FacilityLog(*facility_, 0, LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__,
                "Refused to remove file %s [not a managed name]", name.c_str());
    return false;
  }
  const std::string path = directory_ + name;
  // The result of shredding is not consulted: the unlink follows either way, and its result alone
  // is returned.
  if (shred_) ShredFile(path);
  return RemoveFile(path);
}

// Clears the bookkeeping only; the files stay on disk. It has to run while the timer processor
// still exists, because the processor deletes its queued timers when it goes and the pointers held
// here would dangle.
void FileManager::DestroyFileEntries() {
  for (auto &item : entries_) {
    StopExpirationTimer(item.second);
    delete item.second;
  }
  entries_.clear();
  // Timers whose entries are gone already (there should be none).
  for (auto &item : expiration_timers_) item.first->Stop();
  expiration_timers_.clear();
}

void FileManager::StartExpirationTimer(FileEntry *entry, int64_t timeout_ms) {
  Timer *timer = new Timer(this, timeout_ms, Timer::OneShot, Timer::DeleteOnStop);
  entry->expiration_timer = timer;
  // Recorded before Start(), so that the timeout finds its entry. Once started, the timer belongs
  // to the queue.
  AddExpirationTimer(timer, entry);
  timer->Start(timer_processor_);
}

bool FileManager::AddExpirationTimer(Timer *timer, FileEntry *entry) {
  if (!expiration_timers_.emplace(timer, entry).second) {
    FacilityLog(*facility_, 0, LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__,
                "Failed to add expiration timer %s", entry->name.c_str());
    return false;
  }
  return true;
}

bool FileManager::RemoveExpirationTimer(Timer *timer) {
  if (expiration_timers_.erase(timer) != 1) {
    FacilityLog(*facility_, 0, LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__,
                "Failed to remove expiration timer");
    return false;
  }
  return true;
}

void FileManager::StopExpirationTimer(FileEntry *entry) {
  Timer *timer = entry->expiration_timer;
  if (!timer) return;
  // Both references are dropped before Stop(), since the queue deletes a DeleteOnStop timer when
  // it handles the stop and the pointer must not be used afterwards.
  entry->expiration_timer = nullptr;
  RemoveExpirationTimer(timer);
  timer->Stop();
}

void FileManager::OnTimeoutElapsed(Timer *timer) {
  auto found = expiration_timers_.find(timer);
  // A timer may fire after its stop was posted but before the stop is processed. It is then no
  // longer in the map, and it must not be deleted here because the pending stop event still points
  // to it.
  if (found == expiration_timers_.end() || !found->second) return;
  FileEntry *entry = found->second;
  if (entry->expiration_timer != timer) {
    FacilityLog(*facility_, 0, LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__,
                "Mismatch in expired timer for %s", entry->name.c_str());
  }
  // Cleared before RemoveFileEntry() below, which would otherwise call Stop() on the timer deleted
  // here.
  entry->expiration_timer = nullptr;
  expiration_timers_.erase(found);
  // A fired one-shot timer is no longer queued: it is ours to delete.
  delete timer;

  FacilityLog(*facility_, 0, LOG_LEVEL_NOTICE, nullptr, __FILE__, __LINE__, "Remove file %s [timed out]",
              entry->name.c_str());
  bool removed = false;
  // Several entries can share one time, so the entry is picked out by its pointer among those with
  // the same key.
  auto range = entries_.equal_range(entry->time);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != entry) continue;
    RemoveFileEntry(entry);
    entries_.erase(it);
    delete entry;
    removed = true;
    break;
  }
  if (!removed) {
    FacilityLog(*facility_, 0, LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__, "Failed to remove file %s",
                entry->name.c_str());
  }
  OnFileEntryChnage();
}

void FileManager::OnFileEntryChnage() {
  const int entries = static_cast<int>(entries_.size());
  const int timers = static_cast<int>(expiration_timers_.size());
  FacilityLog(*facility_, 0, LOG_LEVEL_NOTICE, nullptr, __FILE__, __LINE__,
              "%s total file entries [%d] timers [%d]", facility_->GetName().c_str(), entries, timers);
  if (max_file_age_ && entries != timers) {
    FacilityLog(*facility_, 0, LOG_LEVEL_WARNING, nullptr, __FILE__, __LINE__,
                "Mismatch in %s total file entries [%d] timers [%d]", facility_->GetName().c_str(), entries,
                timers);
  }
}

// True only for the first failure of a run, so a caller can report once instead of on every write.
// Three failures in a row return true, false, false and leave the count at 3.
bool FileManager::NoteWriteFailure() {
  ++write_failures_;
  if (write_failing_) return false;
  write_failing_ = true;
  return true;
}

// Ends a run of failures: logs how many there were, then resets, so the next failure returns true
// from NoteWriteFailure() again. Without a preceding failure it does nothing.
void FileManager::NoteWriteSuccess() {
  if (!write_failing_) return;
  FacilityLog(*facility_, 0, LOG_LEVEL_NOTICE, nullptr, __FILE__, __LINE__,
              "Writing in %s works again after %llu failed writes", directory_.c_str(),
              static_cast<unsigned long long>(write_failures_));
  write_failing_ = false;
  write_failures_ = 0;
}

}  // namespace OrvEdpf
