/*
 * Runs the file manager against a real temporary folder and checks which files it registers, which
 * it deletes for count, age or purge, and how expiration timers follow the entries. A step is
 * judged from up to three sides: the files on disk, the entries the manager holds, and the
 * messages captured from the framework logger. Files carry real change times while the manager can
 * be given a fake clock, so age tests set that clock relative to the times MakeFiles returns. Most
 * timer tests advance the queue by hand through an inline processor; the last one lets a real
 * worker thread do it.
 */
#include "orvedpf/OrvEdpfFileManager.h"

#include <apr_file_info.h>
#include <apr_general.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvEdpfTestSupport.h"
#include "orvedpf/OrvEdpfLogger.h"
#include "orvedpf/OrvEdpfSoftEventProcessor.h"
#include "support/TestUtil.h"

namespace {

using OrvEdpf::FileManager;
using orvedpf_test::FakeClock;
using orvedpf_test::Latch;
using orvedpf_test::Post;
using Names = std::vector<std::string>;

// One minute in the two units used here: APR times count microseconds, the timer queue counts
// milliseconds.
constexpr int64_t kMinUsec = 60 * APR_USEC_PER_SEC;
constexpr int64_t kMinMs = 60 * 1000;

// Collects the messages of every record; Flush() waits until everything logged before it arrived.
class MessageDevice : public OrvEdpf::LogDevice {
 public:
  MessageDevice() : LogDevice("test-sink") {}
  // Called on the logger's thread while the test may be waiting in WaitFor, so the list is touched
  // under the mutex.
  bool ProcessLogRecord(const OrvEdpf::LogRecord &record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(record.message);
    cv_.notify_all();
    return true;
  }
  // Returns what has arrived since the previous call, up to the moment the marker is seen or ten
  // seconds have passed.
  std::vector<std::string> WaitFor(const std::string &marker) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping, so a marker that arrived before this call is not
    // missed.
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return std::find(messages_.begin(), messages_.end(), marker) != messages_.end(); });
    // Swapping under the lock leaves messages_ empty, so the next call starts with a fresh list.
    std::vector<std::string> out;
    out.swap(messages_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// A manager configured as a subclass would configure it.
class TestManager : public FileManager {
 public:
  // Tests fill this by position, so the field order matters: {100, 60, true} means count 100, age
  // 60 and purge, and {1} changes the count alone.
  struct Options {
    uint64_t max_count = 100;
    // In minutes; 0 means that files do not expire.
    uint64_t max_age = 0;
    bool purge = false;
    bool shred = false;
  };
  // Sets the inherited fields directly. This has to happen before LoadFileEntries, which applies
  // them during its scan.
  TestManager(OrvEdpf::LogFacility *facility, const std::string &dir, const Options &options)
      : FileManager(facility) {
    SetDirectory(dir);
    file_prefix_ = "ovslex-";
    file_suffix_ = ".wav";
    max_file_count_ = options.max_count;
    max_file_age_ = options.max_age;
    purge_existing_ = options.purge;
    shred_ = options.shred;
  }
  // Keeps the order of the manager's own container, which the tests compare as oldest first.
  Names EntryNames() const {
    Names names;
    for (const auto &item : GetFileEntries()) names.push_back(item.second->name);
    return names;
  }
};

// Runs posted events at once on the posting thread, so a test drives the timer queue itself, with
// the fake clock, exactly as the worker would.
class InlineTimerProcessor : public OrvEdpf::AsyncEventTimerProcessor {
 public:
  explicit InlineTimerProcessor(OrvEdpf::TimeSource *clock) : AsyncEventTimerProcessor(clock) {}
  // The event has already run when this returns. Timers the manager starts are therefore in the
  // queue as soon as LoadFileEntries or AddFileEntry comes back, and a test can count them without
  // waiting.
  bool PostEvent(OrvEdpf::AsyncEvent *event) override {
    ProcessEvent(event);
    return true;
  }
};

// Gives each test a fresh folder, a running logger that feeds a MessageDevice, and a fake clock.
// The managed folder is a subfolder of the temporary root, which leaves room beside it for files
// the manager must not touch.
class OrvEdpfFileManager : public ::testing::Test {
 protected:
  void SetUp() override {
    apr_initialize();
    // The logger is one counted instance for the process; a leftover would be reused by
    // CreateInstance instead of a new one being made.
    ASSERT_EQ(OrvEdpf::Logger::GetInstance(), nullptr);
    logger_ = OrvEdpf::Logger::CreateInstance();
    device_ = new MessageDevice();
    // The logger takes the device over and destroys it at shutdown, so the fixture keeps a plain
    // pointer and does not delete it.
    ASSERT_TRUE(logger_->AddLogDevice(device_));
    ASSERT_TRUE(logger_->Start());
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    dir_ = root_ + "/files";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  }
  // DestroyInstance drops one reference per call, hence the loop. When the last one goes, the
  // logger stops and destroys the device with it.
  void TearDown() override {
    while (OrvEdpf::Logger::GetInstance()) OrvEdpf::Logger::DestroyInstance();
    apr_terminate();
  }

  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  // lstat looks at the name itself, so a symbolic link counts as present whatever it points to.
  static bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // Change time in microseconds, read through APR so that it has the same unit as the clock. Gives
  // 0 when the file cannot be read.
  static apr_time_t Ctime(const std::string &path) {
    apr_pool_t *pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_finfo_t info;
    apr_time_t t = apr_stat(&info, path.c_str(), APR_FINFO_CTIME, pool) == APR_SUCCESS ? info.ctime : 0;
    apr_pool_destroy(pool);
    return t;
  }
  // Creates the files in order, each with a change time strictly after that of any file made before
  // (file times may be coarser than the clock).
  std::vector<apr_time_t> MakeFiles(const Names &names, const std::string &content = "data") {
    std::vector<apr_time_t> times;
    for (const std::string &name : names) {
      const std::string path = Path(name);
      // The temporary stream is closed at the end of this statement, so the content is written
      // before the change time is read.
      std::ofstream(path) << content;
      apr_time_t t = Ctime(path);
      // last_ctime_ survives from one MakeFiles call to the next, so a file made by a later call
      // is also strictly newer. Without this, two files made within one tick of the file system
      // would tie and the oldest would be undefined.
      while (t <= last_ctime_) {
        usleep(1000);
        chmod(path.c_str(), 0600);  // a status change: a fresh ctime
        t = Ctime(path);
      }
      last_ctime_ = t;
      times.push_back(t);
    }
    return times;
  }
  // Pads the number to three digits so that name order equals creation order: a count of 120 gives
  // 000 to 119. Names longer than 63 characters would be cut by the buffer.
  static Names Numbered(const std::string &prefix, int count, const std::string &suffix) {
    Names names;
    char buf[64];
    for (int i = 0; i < count; ++i) {
      snprintf(buf, sizeof(buf), "%s%03d%s", prefix.c_str(), i, suffix.c_str());
      names.push_back(buf);
    }
    return names;
  }
  // Keeps the order of the names given, so the result can be compared directly with an expected
  // list.
  Names Existing(const Names &names) const {
    Names out;
    for (const auto &n : names)
      if (Exists(Path(n))) out.push_back(n);
    return out;
  }
  // Every message logged so far through the framework logger.
  std::vector<std::string> Messages() {
    // A new number for each call, so a wait cannot be satisfied by the marker of another one.
    const std::string marker = "flush-" + std::to_string(++flushes_);
    OrvEdpf::FacilityLog(facility, 0, OrvEdpf::LOG_LEVEL_NOTICE, nullptr, __FILE__, __LINE__, "%s",
                         marker.c_str());
    // Taking the messages also clears them from the device. A test that checks several messages of
    // one step has to keep the returned list.
    auto messages = device_->WaitFor(marker);
    // The marker was logged last, so it is the last element; callers see just the messages before
    // it.
    messages.pop_back();
    return messages;
  }
  // Compares whole messages, not parts of them, so expected texts must be complete.
  static bool Has(const std::vector<std::string> &messages, const std::string &message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

  // Its own DEBUG level lets the manager's messages through whatever the logger's general level
  // is.
  OrvEdpf::LogFacility facility{"FMTEST", OrvEdpf::LOG_LEVEL_DEBUG};
  // Starts at the real time, because it is compared with the real change times of the files.
  FakeClock clock{apr_time_now()};
  orv_test::TempDir tmp_{"orvedpf-fm"};
  std::string root_;
  std::string dir_;

 private:
  OrvEdpf::Logger *logger_ = nullptr;
  MessageDevice *device_ = nullptr;
  int flushes_ = 0;

 protected:
  // A test that changes a file's change time outside MakeFiles, for instance by adding a hard
  // link, must update this before it makes another file.
  apr_time_t last_ctime_ = 0;
};

TEST_F(OrvEdpfFileManager, CountLimitAtLoadAndOnEveryNewFile) {
  const Names names = Numbered("ovslex-", 120, ".wav");
  MakeFiles(names);
  TestManager manager(&facility, dir_, {});  // defaults: 100 files, no age limit
  ASSERT_TRUE(manager.LoadFileEntries());

  // 120 files against a limit of 100: the 20 oldest, 000 to 019, go and 020 to 119 stay.
  const Names kept(names.begin() + 20, names.end());
  EXPECT_EQ(Existing(names), kept);
  EXPECT_EQ(manager.EntryNames(), kept);  // oldest first
  EXPECT_EQ(manager.GetTimerCount(), 0u);
  auto messages = Messages();
  EXPECT_TRUE(Has(messages, "Remove file ovslex-000.wav [max file count]"));
  EXPECT_TRUE(Has(messages, "Remove file ovslex-019.wav [max file count]"));
  EXPECT_FALSE(Has(messages, "Remove file ovslex-020.wav [max file count]"));
  EXPECT_TRUE(Has(messages, "FMTEST total file entries [100] timers [0]"));

  // Each finished file, registered as it is finished, pushes the oldest one out.
  const Names added = {"ovslex-new-a.wav", "ovslex-new-b.wav", "ovslex-new-c.wav"};
  for (size_t i = 0; i < added.size(); ++i) {
    MakeFiles({added[i]});
    ASSERT_TRUE(manager.AddFileEntry(added[i], apr_time_now()));
    EXPECT_EQ(manager.GetFileEntries().size(), 100u);
    // In round i the oldest entry is names[20 + i]: the first new file pushes out 020 and leaves
    // 021, which goes in the next round.
    EXPECT_FALSE(Exists(Path(names[20 + i])));
    EXPECT_TRUE(Exists(Path(names[21 + i])));
  }
  EXPECT_EQ(manager.EntryNames().back(), added.back());
}

TEST_F(OrvEdpfFileManager, AgeLimitAtLoad) {
  const Names names = {"ovslex-a.wav", "ovslex-b.wav", "ovslex-c.wav"};
  const std::vector<apr_time_t> t = MakeFiles(names);
  // Each case scans what the one before left.
  struct Case {
    const char *what;
    apr_time_t now;
    Names kept;
    Names removed;
  };
  // The limit of 60 minutes is inclusive. At t[1] plus 60 minutes b is exactly that old and a is
  // slightly older, so both go, while c was made after b and is still under the limit.
  const Case cases[] = {
      {"all younger than the limit", t[2] + 59 * kMinUsec, names, {}},
      {"b exactly at the limit", t[1] + 60 * kMinUsec, {"ovslex-c.wav"}, {"ovslex-a.wav", "ovslex-b.wav"}},
      {"c past the limit", t[2] + 61 * kMinUsec, {}, {"ovslex-c.wav"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clock.Set(c.now);
    // A new manager for each case, so its entries can come from nothing but the scan. No timer
    // processor is set, so the age limit acts here at load time alone.
    TestManager manager(&facility, dir_, {100, 60});
    manager.SetTimeSource(&clock);
    ASSERT_TRUE(manager.LoadFileEntries());
    EXPECT_EQ(manager.EntryNames(), c.kept);
    EXPECT_EQ(Existing(names), c.kept);
    auto messages = Messages();
    for (const auto &name : c.removed) EXPECT_TRUE(Has(messages, "Remove file " + name + " [max file age]"));
    // Kept files must not be reported either, which catches a message written without a removal.
    for (const auto &name : c.kept) EXPECT_FALSE(Has(messages, "Remove file " + name + " [max file age]"));
  }
}

TEST_F(OrvEdpfFileManager, ExpirationTimersFromLoadAndFromRegistration) {
  const Names names = {"ovslex-a.wav", "ovslex-b.wav"};
  const std::vector<apr_time_t> t = MakeFiles(names);
  // b is 59 minutes old: its timer runs about one more minute, a's a little less.
  clock.Set(t[1] + 59 * kMinUsec);
  const apr_time_t loaded = clock.Now();
  // Declared before the manager and so destroyed after it: the queue outlives the entries whose
  // timers it holds.
  InlineTimerProcessor processor(&clock);
  TestManager manager(&facility, dir_, {100, 60});
  manager.SetTimeSource(&clock);
  manager.SetTimerProcessor(&processor);
  ASSERT_TRUE(manager.LoadFileEntries());
  EXPECT_EQ(manager.GetTimerCount(), 2u);
  OrvEdpf::TimerQueue *queue = processor.GetTimerQueue();
  EXPECT_EQ(queue->GetCount(), 2u);
  // The queue reports its earliest timer, which is a's. It has one minute left less the gap
  // between the two files, converted from microseconds to milliseconds.
  EXPECT_EQ(queue->GetTimeout(), (t[0] + 60 * kMinUsec - loaded) / 1000);
  EXPECT_TRUE(Has(Messages(), "Set expiration timer for file ovslex-b.wav [1 min]"));

  // A file registered now gets the whole age from now, whatever time it carries.
  MakeFiles({"ovslex-c.wav"});
  // A scan would treat this time as long past the limit; registration still grants the full 60
  // minutes.
  ASSERT_TRUE(manager.AddFileEntry("ovslex-c.wav", t[0] - 120 * kMinUsec));
  EXPECT_EQ(manager.GetTimerCount(), 3u);
  EXPECT_TRUE(Has(Messages(), "Set expiration timer for file ovslex-c.wav [60 min]"));

  // Moves to a point counted in milliseconds from the load. The clock has to be set first, because
  // Advance fires what is due by the clock's present time.
  auto advance_to = [&](int64_t ms_after_load) {
    clock.Set(loaded + ms_after_load * 1000);
    queue->Advance();
  };
  const int64_t first_due = queue->GetTimeout();
  // One millisecond before a is due nothing may have gone yet.
  advance_to(first_due - 1);
  EXPECT_EQ(Existing({"ovslex-a.wav", "ovslex-b.wav", "ovslex-c.wav"}).size(), 3u);
  // One minute after the load b is due exactly and a is already overdue, so one Advance fires
  // both. c has 59 minutes left.
  advance_to(kMinMs);
  EXPECT_EQ(Existing({"ovslex-a.wav", "ovslex-b.wav", "ovslex-c.wav"}), Names{"ovslex-c.wav"});
  EXPECT_EQ(manager.EntryNames(), Names{"ovslex-c.wav"});
  EXPECT_EQ(manager.GetTimerCount(), 1u);
  auto messages = Messages();
  EXPECT_TRUE(Has(messages, "Remove file ovslex-a.wav [timed out]"));
  EXPECT_TRUE(Has(messages, "Remove file ovslex-b.wav [timed out]"));
  EXPECT_TRUE(Has(messages, "FMTEST total file entries [1] timers [1]"));

  // c was registered while the clock still stood at the load time, so it is due 60 minutes after
  // the load, to the millisecond.
  advance_to(60 * kMinMs - 1);
  EXPECT_TRUE(Exists(Path("ovslex-c.wav")));
  advance_to(60 * kMinMs);
  EXPECT_FALSE(Exists(Path("ovslex-c.wav")));
  EXPECT_TRUE(manager.GetFileEntries().empty());
  EXPECT_EQ(manager.GetTimerCount(), 0u);
  EXPECT_TRUE(queue->IsEmpty());
  for (const auto &m : Messages()) EXPECT_EQ(m.find("Mismatch"), std::string::npos) << m;
}

TEST_F(OrvEdpfFileManager, RemovingAnEntryStopsItsTimer) {
  InlineTimerProcessor processor(&clock);
  // Both limits are active: the third registration goes over the count of 2, and the age of 60
  // gives each entry a timer.
  TestManager manager(&facility, dir_, {2, 60});
  manager.SetTimeSource(&clock);
  manager.SetTimerProcessor(&processor);
  // The folder is still empty, so the entries below come from AddFileEntry alone.
  ASSERT_TRUE(manager.LoadFileEntries());
  const Names names = {"ovslex-a.wav", "ovslex-b.wav", "ovslex-c.wav"};
  MakeFiles(names);
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(manager.AddFileEntry(names[i], clock.Now() + static_cast<apr_time_t>(i)));
  // The count limit took a out, with its timer; the name lookup takes b.
  EXPECT_EQ(processor.GetTimerQueue()->GetCount(), 2u);
  // Removal by name deletes the file, drops the entry and stops its timer. A second call finds no
  // such entry and returns false.
  EXPECT_TRUE(manager.RemoveFileEntry("ovslex-b.wav"));
  EXPECT_FALSE(manager.RemoveFileEntry("ovslex-b.wav"));
  EXPECT_EQ(Existing(names), Names{"ovslex-c.wav"});
  EXPECT_EQ(manager.GetTimerCount(), 1u);
  // The queue is checked as well as the manager's own count, since a timer left in the queue would
  // fire for an entry that no longer exists.
  EXPECT_EQ(processor.GetTimerQueue()->GetCount(), 1u);
}

TEST_F(OrvEdpfFileManager, AFileRegisteredAgainKeepsOneEntryAndItsNewAge) {
  InlineTimerProcessor processor(&clock);
  TestManager manager(&facility, dir_, {2, 60});
  manager.SetTimeSource(&clock);
  manager.SetTimerProcessor(&processor);
  ASSERT_TRUE(manager.LoadFileEntries());
  const apr_time_t start = clock.Now();
  MakeFiles({"ovslex-a.wav", "ovslex-b.wav"});
  ASSERT_TRUE(manager.AddFileEntry("ovslex-a.wav", start));
  // One microsecond later than a, which makes a the older entry.
  ASSERT_TRUE(manager.AddFileEntry("ovslex-b.wav", start + 1));
  OrvEdpf::TimerQueue *queue = processor.GetTimerQueue();
  // a is written again half an hour later: one entry, one timer, and the file is kept.
  clock.Set(start + 30 * kMinUsec);
  // Nothing is due after 30 minutes; this brings the queue up to the clock before the new timer is
  // added.
  queue->Advance();
  // With a limit of 2, counting a as a third entry would push out the oldest one, which is a
  // itself, and delete the file just written.
  ASSERT_TRUE(manager.AddFileEntry("ovslex-a.wav", clock.Now()));
  EXPECT_EQ(manager.GetFileEntries().size(), 2u);
  EXPECT_EQ(manager.GetTimerCount(), 2u);
  EXPECT_EQ(queue->GetCount(), 2u);
  // The first registration's hour ends: only b goes; a lives on its new age.
  clock.Set(start + 60 * kMinUsec);
  queue->Advance();
  EXPECT_EQ(Existing({"ovslex-a.wav", "ovslex-b.wav"}), Names{"ovslex-a.wav"});
  // 30 minutes for the second registration plus its 60 minutes of age.
  clock.Set(start + 90 * kMinUsec);
  queue->Advance();
  EXPECT_EQ(Existing({"ovslex-a.wav", "ovslex-b.wav"}), Names{});
  EXPECT_TRUE(manager.GetFileEntries().empty());
}

TEST_F(OrvEdpfFileManager, PurgeRemovesEveryMatchingFileWithoutAgeCheck) {
  const Names matching = {"ovslex-a.wav", "ovslex-b.wav"};
  MakeFiles(matching);
  // The first name lacks the prefix and the second has another suffix. The folder made next fits
  // the pattern but is not a regular file.
  MakeFiles({"keep.wav", "ovslex-a.json"});
  ASSERT_EQ(mkdir(Path("ovslex-sub.wav").c_str(), 0700), 0);
  InlineTimerProcessor processor(&clock);
  // Two fresh files are well within 100 files and 60 minutes, so neither limit explains their
  // removal; the purge does.
  TestManager manager(&facility, dir_, {100, 60, true});
  manager.SetTimeSource(&clock);
  manager.SetTimerProcessor(&processor);
  ASSERT_TRUE(manager.LoadFileEntries());
  EXPECT_TRUE(manager.GetFileEntries().empty());
  EXPECT_EQ(manager.GetTimerCount(), 0u);
  EXPECT_TRUE(Existing(matching).empty());
  EXPECT_EQ(Existing({"keep.wav", "ovslex-a.json", "ovslex-sub.wav"}).size(), 3u);
  auto messages = Messages();
  EXPECT_TRUE(Has(messages, "Remove file ovslex-a.wav [purge existing]"));
  EXPECT_TRUE(Has(messages, "Remove file ovslex-b.wav [purge existing]"));
  EXPECT_TRUE(
      Has(messages, "Populate files from " + dir_ +
                        "/ pattern [ovslex-*.wav] max-count [100] max-age [60 min] purge-existing [1]"));
}

TEST_F(OrvEdpfFileManager, LimitsTouchOnlyMatchingRegularFilesInTheFolder) {
  // Outside the folder: a file reached through a symbolic link that matches the pattern.
  const std::string outside = root_ + "/ovslex-outside.wav";
  std::ofstream(outside) << "outside";
  ASSERT_EQ(symlink(outside.c_str(), Path("ovslex-link.wav").c_str()), 0);
  // Each name misses the pattern in one way: no prefix, another suffix, a capital letter, and text
  // after the suffix.
  const Names others = {"other.wav", "ovslex-a.json", "Ovslex-b.wav", "ovslex-c.wav.bak"};
  MakeFiles(others);
  // Both the folder and the file in it have matching names, which shows that the scan neither
  // removes the folder nor goes down into it.
  ASSERT_EQ(mkdir(Path("ovslex-dir.wav").c_str(), 0700), 0);
  std::ofstream(Path("ovslex-dir.wav/ovslex-inner.wav")) << "inner";
  const Names matching = {"ovslex-1.wav", "ovslex-2.wav", "ovslex-3.wav"};
  MakeFiles(matching);

  // A limit of 1 forces removals: of the three matching files the two oldest go.
  TestManager manager(&facility, dir_, {1});
  ASSERT_TRUE(manager.LoadFileEntries());
  EXPECT_EQ(manager.EntryNames(), Names{"ovslex-3.wav"});
  EXPECT_EQ(Existing(matching), Names{"ovslex-3.wav"});
  EXPECT_EQ(Existing(others), others);
  EXPECT_TRUE(Exists(Path("ovslex-link.wav")));
  EXPECT_TRUE(Exists(outside));
  EXPECT_TRUE(Exists(Path("ovslex-dir.wav/ovslex-inner.wav")));

  // Names that are not plain matching names are neither registered nor removed.
  std::ofstream(root_ + "/ovslex-up.wav") << "up";
  // The explicit length keeps the zero byte and what follows it: 8 + 1 + 7 + 13 = 29 characters.
  // The whole string starts with the prefix and ends with the suffix, while a C string would end
  // after "ovslex-x".
  const std::string with_nul("ovslex-x\0/../../ovslex-up.wav", 29);
  for (const std::string &bad :
       {std::string("../ovslex-up.wav"), std::string("ovslex-dir.wav/ovslex-inner.wav"), outside, with_nul,
        std::string("other.wav"), std::string("..")}) {
    SCOPED_TRACE(bad);
    // The files behind the relative path, the subfolder path and the absolute path exist, so a
    // missing file is not the reason for the refusal.
    EXPECT_FALSE(manager.AddFileEntry(bad, clock.Now()));
    EXPECT_FALSE(manager.RemoveManagedFile(bad));
  }
  EXPECT_EQ(manager.EntryNames(), Names{"ovslex-3.wav"});
  EXPECT_TRUE(Exists(root_ + "/ovslex-up.wav"));
  EXPECT_TRUE(Exists(Path("ovslex-dir.wav/ovslex-inner.wav")));
  EXPECT_TRUE(Exists(Path("other.wav")));
  EXPECT_TRUE(Exists(Path("ovslex-3.wav")));
}

TEST_F(OrvEdpfFileManager, EqualChangeTimesStayInTheOrderFound) {
  MakeFiles({"ovslex-old.wav", "ovslex-p.wav"});
  // A hard link shares the inode, so both names carry exactly the same change time.
  ASSERT_EQ(link(Path("ovslex-p.wav").c_str(), Path("ovslex-q.wav").c_str()), 0);
  ASSERT_EQ(Ctime(Path("ovslex-p.wav")), Ctime(Path("ovslex-q.wav")));
  // Adding the link changed the change time of the shared inode, so the value MakeFiles remembered
  // is too old and ovslex-r.wav could otherwise tie with the pair.
  last_ctime_ = Ctime(Path("ovslex-q.wav"));
  Names found;
  DIR *d = opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  // The order in which a folder lists its names belongs to the file system, so the test reads it
  // instead of assuming that p comes before q.
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "ovslex-p.wav" || n == "ovslex-q.wav") found.push_back(n);
  }
  closedir(d);
  ASSERT_EQ(found.size(), 2u);

  // Three files match and the limit is 2, so ovslex-old.wav, the one with the earliest change
  // time, goes.
  TestManager manager(&facility, dir_, {2});
  ASSERT_TRUE(manager.LoadFileEntries());
  EXPECT_EQ(manager.EntryNames(), found);
  EXPECT_FALSE(Exists(Path("ovslex-old.wav")));
  // The next file pushes out the one found first.
  MakeFiles({"ovslex-r.wav"});
  ASSERT_TRUE(manager.AddFileEntry("ovslex-r.wav", apr_time_now()));
  EXPECT_EQ(manager.EntryNames(), (Names{found[1], "ovslex-r.wav"}));
  EXPECT_FALSE(Exists(Path(found[0])));
  EXPECT_TRUE(Exists(Path(found[1])));
}

TEST_F(OrvEdpfFileManager, MissingFolderIsCreatedWithItsParents) {
  const std::string nested = root_ + "/a/b/c";
  TestManager manager(&facility, nested, {});
  // The folder was given without a trailing slash; the manager adds one, and its messages show it
  // that way.
  EXPECT_EQ(manager.GetDirectory(), nested + "/");
  ASSERT_TRUE(manager.LoadFileEntries());
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The new folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(manager.GetFileEntries().empty());
  auto messages = Messages();
  EXPECT_TRUE(Has(messages, "Create directory " + nested + "/"));

  // Under a regular file no folder can be made.
  std::ofstream(root_ + "/plain") << "x";
  // "plain" is a regular file, so a folder below it cannot be created and the load reports
  // failure.
  TestManager blocked(&facility, root_ + "/plain/sub", {});
  EXPECT_FALSE(blocked.LoadFileEntries());
  EXPECT_TRUE(Has(Messages(), "Failed to create directory " + root_ + "/plain/sub/"));

  // No folder at all: nothing is loaded, registered or removed.
  TestManager none(&facility, "", {});
  EXPECT_EQ(none.GetDirectory(), "");
  EXPECT_FALSE(none.LoadFileEntries());
  EXPECT_FALSE(none.AddFileEntry("ovslex-a.wav", clock.Now()));
}

TEST_F(OrvEdpfFileManager, DestroyLeavesFilesForTheNextScan) {
  const Names names = {"ovslex-a.wav", "ovslex-b.wav"};
  MakeFiles(names);
  {
    InlineTimerProcessor processor(&clock);
    TestManager manager(&facility, dir_, {100, 60});
    manager.SetTimeSource(&clock);
    manager.SetTimerProcessor(&processor);
    ASSERT_TRUE(manager.LoadFileEntries());
    // Forgets the entries and stops their timers but leaves the files on disk, unlike
    // RemoveFileEntry, which deletes the file too.
    manager.DestroyFileEntries();
    EXPECT_TRUE(manager.GetFileEntries().empty());
    EXPECT_EQ(manager.GetTimerCount(), 0u);
    EXPECT_TRUE(processor.GetTimerQueue()->IsEmpty());
  }
  EXPECT_EQ(Existing(names), names);
  // A second manager finds both files again, in the same order.
  TestManager again(&facility, dir_, {});
  ASSERT_TRUE(again.LoadFileEntries());
  EXPECT_EQ(again.EntryNames(), names);
}

TEST_F(OrvEdpfFileManager, ShreddingZeroesTheDataBeforeTheDelete) {
  const std::string data(10000, 'A');  // more than two blocks, not a multiple of one
  MakeFiles({"ovslex-a.wav"}, data);
  // A second link outside the folder keeps the inode readable after the delete.
  const std::string witness = root_ + "/witness";
  // Deleting a file removes one name; the data stays reachable through the other link, so the test
  // can read what shredding wrote.
  ASSERT_EQ(link(Path("ovslex-a.wav").c_str(), witness.c_str()), 0);
  // Linking made a's change time newer. b has to be later still, or the limit of 1 might remove
  // the wrong file.
  last_ctime_ = Ctime(witness);
  MakeFiles({"ovslex-b.wav"}, data);
  ASSERT_LT(Ctime(witness), Ctime(Path("ovslex-b.wav")));
  TestManager manager(&facility, dir_, {1, 0, false, true});
  ASSERT_TRUE(manager.LoadFileEntries());
  EXPECT_FALSE(Exists(Path("ovslex-a.wav")));
  std::ifstream in(witness, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size stays 10000: the zeros replace the data in place, without cutting the file or filling
  // up its last block.
  EXPECT_EQ(after.size(), data.size());
  EXPECT_EQ(std::count(after.begin(), after.end(), '\0'), static_cast<long>(data.size()));

  EXPECT_FALSE(OrvEdpf::ShredFile(root_ + "/missing"));
  EXPECT_FALSE(OrvEdpf::RemoveFile(root_ + "/missing"));
}

TEST_F(OrvEdpfFileManager, ExpiresOnTheProcessorThread) {
  const Names names = {"ovslex-a.wav"};
  const std::vector<apr_time_t> t = MakeFiles(names);
  // The file is 30 minutes old at the load, which leaves it 30 minutes on the timer.
  clock.Set(t[0] + 30 * kMinUsec);
  auto *processor = new OrvEdpf::SoftEventProcessor(&clock);
  ASSERT_TRUE(processor->Start());
  TestManager manager(&facility, dir_, {100, 60});
  manager.SetTimeSource(&clock);
  manager.SetTimerProcessor(processor);

  Latch loaded;
  // From here until the shutdown the manager is used on the worker's thread alone, so the test and
  // the timers do not touch its entries at the same time.
  Post(processor, [&] {
    manager.LoadFileEntries();
    loaded.Open();
  });
  ASSERT_TRUE(loaded.Wait());
  // The load posted its timer starts behind itself; let them run before the clock moves, or the
  // timer would be armed on the later time.
  Latch started;
  Post(processor, [&] { started.Open(); });
  ASSERT_TRUE(started.Wait());
  clock.Set(t[0] + 60 * kMinUsec);
  // The worker looks at its timers when it wakes and after every eleventh event of a busy run, so
  // an event that posts itself again sees the expiry within a few rounds.
  Latch checked;
  // A value the manager cannot produce here, so the final check for 0 fails if the event never
  // ran.
  size_t entries = 99;
  int rounds = 0;
  // Held in a named std::function so that it can post itself again. It and the locals it refers to
  // must stay alive until the latch opens.
  std::function<void()> check = [&] {
    entries = manager.GetFileEntries().size();
    // The cap turns an expiry that does not come into a failed check after 100 rounds instead of
    // an endless loop.
    if (entries != 0 && ++rounds < 100) {
      Post(processor, check);
      return;
    }
    checked.Open();
  };
  Post(processor, check);
  ASSERT_TRUE(checked.Wait());
  // Stopped before the locals its events refer to go out of scope.
  processor->Shutdown(true);
  delete processor;
  EXPECT_EQ(entries, 0u);
  EXPECT_FALSE(Exists(Path("ovslex-a.wav")));
  EXPECT_TRUE(Has(Messages(), "Remove file ovslex-a.wav [timed out]"));
}

}  // namespace
