// A folder of files that the program writes (saved utterances, recognition records), kept within a
// maximum number of files and a maximum age.
//
// At load the folder is scanned for regular files named prefix + "*" + suffix; files that are too
// old or too many (or all of them, when purging) are removed and the rest are remembered with their
// change times. Every file the owner finishes is then registered, which may push the oldest file
// out, and with an age limit each file gets a one-shot expiration timer on the timer processor.
//
// Threads: every operation, the expiration timers included, runs on the timer processor's worker,
// so the manager takes no lock. The manager is the handler of its timers: destroy it on that worker
// after the processor's loop has ended (as the engine does from its shut-down hook), or after the
// processor has been shut down, so that no stop event reaches it afterwards.
//
// Safety: only plain file names (no "/", no NUL, not "." or "..") that match the pattern are ever
// registered or removed, so neither the limits nor a caller's name can touch a file outside the
// folder or one the manager does not own. An empty directory means no folder: nothing is loaded,
// registered or removed.
//
// What it does not do: it never syncs to disk, never follows symbolic links (they are not regular
// files to the scan) and does not watch the folder for files written by others after the load.
#ifndef ORVEDPF_FILE_MANAGER_H
#define ORVEDPF_FILE_MANAGER_H

#include <apr_time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "orvedpf/OrvEdpfLogger.h"
#include "orvedpf/OrvEdpfTimer.h"

namespace OrvEdpf {

// unlink(); true on success.
bool RemoveFile(const std::string &path);
// Overwrites the file with zero bytes, in blocks of 4096, up to its size. False when the file cannot
// be examined or opened, or a write fails.
bool ShredFile(const std::string &path);

class FileManager : public TimerHandler {
 public:
  // One registered file.
  class FileEntry {
   public:
    FileEntry(const std::string &path, apr_time_t at) : name(path), time(at) {}
    FileEntry(const FileEntry &) = delete;
    FileEntry &operator=(const FileEntry &) = delete;
    virtual ~FileEntry() = default;
    virtual void OnRegister(FileManager *manager) {}
    virtual void OnUnregister(FileManager *manager) {}

    std::string name;                   // inside the directory
    apr_time_t time;                    // microseconds
    apr_time_t expiry = 0;              // time plus the maximum age
    Timer *expiration_timer = nullptr;  // none when no timer runs
  };

  // Oldest first; equal times keep their insertion order.
  typedef std::multimap<apr_time_t, FileEntry *> FileEntryMap;
  typedef std::map<Timer *, FileEntry *> TimerMap;

  // `facility` is not owned and must outlive the manager; it may be a member of a subclass that is
  // not constructed yet, as long as nothing logs before it is.
  explicit FileManager(LogFacility *facility);
  FileManager(const FileManager &) = delete;
  FileManager &operator=(const FileManager &) = delete;
  // DestroyFileEntries(): the files stay where they are.
  ~FileManager() override;

  void OnTimerStopped(Timer *timer) override {}
  void OnTimeoutElapsed(Timer *timer) override;

  // Makes sure the directory exists (creating missing parents), then scans it. False when it cannot
  // be created or opened; the manager then stays usable with no entries.
  virtual bool LoadFileEntries();
  // Stops every timer and forgets every entry, leaving the files in place.
  virtual void DestroyFileEntries();
  // CreateFileEntry() then AddFileEntry(entry); the entry is destroyed when that fails.
  virtual bool AddFileEntry(const std::string &name, apr_time_t time);
  // Removes the file and the entry of that name (the oldest one when several share it); false when
  // no entry has that name.
  virtual bool RemoveFileEntry(const std::string &name);
  virtual FileEntry *CreateFileEntry(const std::string &name, apr_time_t time);
  // Registers a finished file, first removing the oldest ones so that it fits the count limit. On
  // success the manager owns the entry; false (the caller keeps it) for none or a name the manager
  // may not own.
  virtual bool AddFileEntry(FileEntry *entry);
  // Stops the entry's timer, removes its file and calls OnUnregister(); the caller then forgets and
  // destroys the entry. False for none.
  virtual bool RemoveFileEntry(FileEntry *entry);
  // Shreds the file first when asked to, then deletes it; the result of the delete. Refuses names
  // the manager may not own.
  virtual bool RemoveManagedFile(const std::string &name);
  // Logs the counts of entries and timers.
  virtual void OnFileEntryChnage();

  // Appends "/" to a non-empty path that lacks one.
  void SetDirectory(const std::string &path);
  const std::string &GetDirectory() const { return directory_; }
  // prefix + "*" + suffix
  std::string GetPattern() const { return file_prefix_ + "*" + file_suffix_; }
  // True for a plain file name inside the directory that matches the pattern.
  bool IsManagedName(const std::string &name) const;
  // A name of one file right inside a folder: not empty, no "/" or NUL, not "." or "..".
  static bool IsPlainName(const std::string &name);

  // A full disk, a file size limit or a folder gone fails every write of every recording: the owner logs
  // only the first failure after a file saved whole at WARNING and the others at DEBUG. NoteWriteFailure
  // counts one and says whether it is that first one; NoteWriteSuccess (a file saved whole) logs once
  // (NOTICE) that writing works again.
  bool NoteWriteFailure();
  void NoteWriteSuccess();
  bool IsWriteFailing() const { return write_failing_; }
  // Failed writes since the last success.
  uint64_t GetWriteFailures() const { return write_failures_; }

  // Set by the owner before LoadFileEntries(); none means no expiration timers. Not owned.
  void SetTimerProcessor(AsyncEventTimerProcessor *processor) { timer_processor_ = processor; }
  AsyncEventTimerProcessor *GetTimerProcessor() const { return timer_processor_; }
  // The clock that ages the files; the timer processor's queue should read the same one. Not owned;
  // none means the system clock.
  void SetTimeSource(TimeSource *time_source) {
    time_source_ = time_source ? time_source : TimeSource::System();
  }
  apr_time_t Now() const { return time_source_->Now(); }

  const FileEntryMap &GetFileEntries() const { return entries_; }
  size_t GetTimerCount() const { return expiration_timers_.size(); }
  const LogFacility &GetFacility() const { return *facility_; }

 protected:
  // Scans the open directory; false when it cannot be opened.
  bool PopulateFileEntries();
  // Removes the oldest entries so that entries + `extra` fit the count limit.
  void CheckMaxFileCount(size_t extra);
  // Creates and starts a one-shot timer of `timeout_ms` for the entry and records it.
  void StartExpirationTimer(FileEntry *entry, int64_t timeout_ms);
  bool AddExpirationTimer(Timer *timer, FileEntry *entry);
  bool RemoveExpirationTimer(Timer *timer);
  // The entry's timer, forgotten and stopped (the timer queue releases it).
  void StopExpirationTimer(FileEntry *entry);
  // Drops the entry of that name, if any, leaving its file in place.
  void ForgetFileEntry(const std::string &name);
  apr_time_t MaxFileAgeUsec() const { return static_cast<apr_time_t>(max_file_age_) * 60 * APR_USEC_PER_SEC; }

  LogFacility *facility_;
  bool write_failing_ = false;
  uint64_t write_failures_ = 0;
  std::string directory_;  // ends with "/" whenever it is not empty
  bool purge_existing_ = false;
  bool shred_ = false;
  uint64_t max_file_count_ = 100;  // 0: no limit
  uint64_t max_file_age_ = 0;      // minutes; 0: no limit and no timers
  std::string file_prefix_;
  std::string file_suffix_;
  AsyncEventTimerProcessor *timer_processor_ = nullptr;
  TimerMap expiration_timers_;
  FileEntryMap entries_;

 private:
  TimeSource *time_source_ = TimeSource::System();
};

}  // namespace OrvEdpf

#endif  // ORVEDPF_FILE_MANAGER_H
