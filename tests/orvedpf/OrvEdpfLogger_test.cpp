/*
 * Follows log records from the call that makes them to the devices that receive them. Thresholds
 * are applied on the calling thread; records that pass go to the logger's own thread, which feeds
 * the devices in name order. SinkDevice notes each call in a Sink that belongs to the test and
 * outlives the device. The usual order is to create the instance, add devices, start, log, shut
 * down and then read the sink. The instance is shared by the whole process, so a test must release
 * it before the next one begins.
 */
#include "orvedpf/OrvEdpfLogger.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace OrvEdpf;

// What the devices saw. Written on the logger's thread; read after Shutdown() has joined it.
struct Sink {
  std::vector<std::string> events;
  std::vector<LogRecord> records;
  std::function<void(const LogRecord &)> on_record;  // runs on the logger's thread
};

// Reports what the logger does with a device, including its destruction. It does not own the Sink,
// which must therefore live longer than the device.
class SinkDevice : public LogDevice {
 public:
  SinkDevice(const std::string &name, Sink *sink, bool accept = true)
      : LogDevice(name), sink_(sink), accept_(accept) {}
  // Recording the destruction shows when the logger gives up a device it took over. GetName still
  // works here because the base part is destroyed after this body.
  ~SinkDevice() override { sink_->events.push_back(GetName() + ".destroyed"); }
  bool Open() override {
    sink_->events.push_back(GetName() + ".open");
    return true;
  }
  bool Close() override {
    sink_->events.push_back(GetName() + ".close");
    return true;
  }
  bool ProcessLogRecord(const LogRecord &record) override {
    sink_->events.push_back(GetName() + ".record:" + record.message);
    sink_->records.push_back(record);
    // Runs after the record is stored and before the result is returned, so a hook can act while
    // the logger is still handing this record to its devices.
    if (sink_->on_record) sink_->on_record(record);
    return accept_;
  }

 private:
  Sink *sink_;
  bool accept_;
};

class OrvEdpfLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Logger::GetInstance(), nullptr) << "another test left the logger alive";
    logger = Logger::CreateInstance();
    ASSERT_NE(logger, nullptr);
  }
  // One call drops one reference, so the loop also cleans up after a test that failed with several
  // still held.
  void TearDown() override {
    while (Logger::GetInstance()) Logger::DestroyInstance();
  }

  Logger *logger = nullptr;
  // A member, so it is still there when TearDown destroys the devices that write to it.
  Sink sink;
};

TEST(OrvEdpfLogLevel, NamesTranslateExactly) {
  for (int i = LOG_LEVEL_EMERGENCY; i <= LOG_LEVEL_DEBUG; ++i) {
    auto level = static_cast<LogLevel>(i);
    SCOPED_TRACE(GetLogLevelName(level));
    LogLevel out = LOG_LEVEL_EMERGENCY;
    ASSERT_TRUE(TranslateLogLevel(GetLogLevelName(level), out));
    EXPECT_EQ(out, level);
    // Formatted names are exactly 7 characters wide. CRITICAL has 8, so its formatted form differs
    // from its name, and such a form must not be accepted as a level.
    EXPECT_EQ(std::string(GetLogLevelFormattedName(level)).size(), 7u);
    if (std::string(GetLogLevelFormattedName(level)) != GetLogLevelName(level)) {
      EXPECT_FALSE(TranslateLogLevel(GetLogLevelFormattedName(level), out));
    }
  }
  // A refused name must leave the output as it was; NOTICE is the value to look for after the
  // loop.
  LogLevel out = LOG_LEVEL_NOTICE;
  for (const char *refused :
       {"WARN   ", "warning", "Warning", "WARNING ", " WARNING", "", "DEBUG\n", "7", "WARN"}) {
    EXPECT_FALSE(TranslateLogLevel(refused, out)) << '"' << refused << '"';
  }
  EXPECT_EQ(out, LOG_LEVEL_NOTICE);
  // 8 and -1 lie just outside the range from EMERGENCY to DEBUG.
  EXPECT_STREQ(GetLogLevelName(static_cast<LogLevel>(8)), "");
  EXPECT_STREQ(GetLogLevelFormattedName(static_cast<LogLevel>(-1)), "");
}

TEST(OrvEdpfLogFacility, WithoutLoggerTakesInfo) {
  ASSERT_EQ(Logger::GetInstance(), nullptr);
  // With no logger to ask, a facility falls back to INFO; a level passed to the constructor wins
  // over that.
  EXPECT_EQ(LogFacility("LEX").GetLevel(), LOG_LEVEL_INFO);
  EXPECT_EQ(LogFacility("LEX", LOG_LEVEL_ERROR).GetLevel(), LOG_LEVEL_ERROR);
  // Without a logger there is nobody to take the record, so the call returns false even for an
  // error.
  EXPECT_FALSE(Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "dropped"));
  EXPECT_FALSE(
      FacilityLog(LogFacility("X", LOG_LEVEL_DEBUG), 0, LOG_LEVEL_ERROR, nullptr, __FILE__, __LINE__, "x"));
}

TEST_F(OrvEdpfLogger, FacilityTreeGivesLongestConfiguredPrefix) {
  struct Step {
    const char *name;
    const char *level;  // nullptr: SetLogLevel(set_level) instead
    LogLevel set_level;
    std::vector<std::pair<const char *, LogLevel>> expect;
  };
  // Names form a tree by their letters. Configuring LEX also creates L and LE, which copy the
  // root's level of that moment, and a lookup stops at the deepest node that exists: LEXAPI ends
  // at LEX and gets DEBUG, MRCP ends at the root.
  const Step steps[] = {
      {"LEX",
       "DEBUG",
       {},
       {{"LEX", LOG_LEVEL_DEBUG},
        {"LEXAPI", LOG_LEVEL_DEBUG},
        {"LE", LOG_LEVEL_INFO},  // inherited from the root when LEX was configured
        {"L", LOG_LEVEL_INFO},
        {"MRCP", LOG_LEVEL_INFO},
        {"", LOG_LEVEL_INFO}}},
      // The root moves; nodes made earlier keep the level they inherited.
      {nullptr,
       nullptr,
       LOG_LEVEL_WARNING,
       {{"MRCP", LOG_LEVEL_WARNING}, {"LE", LOG_LEVEL_INFO}, {"LEX", LOG_LEVEL_DEBUG}}},
      // Intermediate nodes for LEXAPI start from LEX's level.
      {"LEXAPI",
       "ERROR",
       {},
       {{"LEXAPI", LOG_LEVEL_ERROR},
        {"LEXAPIV2", LOG_LEVEL_ERROR},
        {"LEXA", LOG_LEVEL_DEBUG},
        {"LEXB", LOG_LEVEL_DEBUG},
        {"LEX", LOG_LEVEL_DEBUG}}},
      // Reconfiguring an existing node changes only that node.
      {"LE",
       "CRITICAL",
       {},
       {{"LE", LOG_LEVEL_CRITICAL}, {"LEX", LOG_LEVEL_DEBUG}, {"LEZ", LOG_LEVEL_CRITICAL}}},
      // GLOBAL is the global facility and the root, not a prefix.
      {"GLOBAL",
       "NOTICE",
       {},
       {{"GLOBAL", LOG_LEVEL_NOTICE}, {"G", LOG_LEVEL_NOTICE}, {"MRCP", LOG_LEVEL_NOTICE}}},
  };
  // The steps share one logger, so their order matters. In the fourth, LEZ has no node of its own
  // and ends at LE, which exists because the first step made it, while LEX keeps its own DEBUG.
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name ? step.name : "SetLogLevel");
    if (step.name) {
      ASSERT_TRUE(logger->AddFacilityConfig(step.name, step.level));
    } else {
      logger->SetLogLevel(step.set_level);
    }
    for (const auto &[name, level] : step.expect) {
      EXPECT_EQ(logger->GetFacilityConfig(name).level.load(), level) << name;
      // A facility built now must pick up the same level the tree reports.
      EXPECT_EQ(LogFacility(name).GetLevel(), level) << name;
    }
  }
  EXPECT_EQ(logger->GetGlobalFacility().GetLevel(), LOG_LEVEL_NOTICE);
  // A level name that does not translate is refused and the old level stays, as the checks below
  // confirm.
  EXPECT_FALSE(logger->AddFacilityConfig("LEX", "WARN   "));
  EXPECT_FALSE(logger->AddFacilityConfig("GLOBAL", "debug"));
  EXPECT_EQ(LogFacility("LEX").GetLevel(), LOG_LEVEL_DEBUG);
  EXPECT_EQ(logger->GetGlobalFacility().GetLevel(), LOG_LEVEL_NOTICE);
}

TEST_F(OrvEdpfLogger, ThresholdsDecideBeforeAnythingIsPosted) {
  logger->AddLogDevice(new SinkDevice("sink", &sink));
  ASSERT_TRUE(logger->Start());
  EXPECT_TRUE(Log(LOG_LEVEL_INFO, "a.cpp", 1, "info"));
  // The general level is INFO until it is changed, so this record is dropped and the call says so.
  EXPECT_FALSE(Log(LOG_LEVEL_DEBUG, "a.cpp", 2, "debug suppressed"));
  logger->SetLogLevel(LOG_LEVEL_DEBUG);
  EXPECT_TRUE(Log(LOG_LEVEL_DEBUG, "a.cpp", 3, "debug"));
  // The explicit ERROR level holds although the general level is now DEBUG.
  LogFacility quiet("QUIET", LOG_LEVEL_ERROR);
  EXPECT_FALSE(FacilityLog(quiet, 4, LOG_LEVEL_WARNING, nullptr, "b.cpp", 5, "warning suppressed"));
  EXPECT_TRUE(FacilityLog(quiet, 4, LOG_LEVEL_ERROR, nullptr, "b.cpp", 6, "error %d", 42));
  ASSERT_TRUE(logger->Shutdown());

  // Two of the five calls were suppressed, so three records arrive, in the order of the calls.
  ASSERT_EQ(sink.records.size(), 3u);
  EXPECT_EQ(sink.records[0].message, "info");
  // Log names no facility, so its records carry the global one and index 0.
  EXPECT_EQ(sink.records[0].facility, "GLOBAL");
  EXPECT_EQ(sink.records[0].facility_index, 0);
  EXPECT_EQ(sink.records[1].message, "debug");
  EXPECT_EQ(sink.records[1].level, LOG_LEVEL_DEBUG);
  const LogRecord &r = sink.records[2];
  EXPECT_EQ(r.message, "error 42");
  EXPECT_EQ(r.facility, "QUIET");
  EXPECT_EQ(r.facility_index, 4);
  EXPECT_EQ(r.level, LOG_LEVEL_ERROR);
  EXPECT_EQ(r.file, "b.cpp");
  EXPECT_EQ(r.line, 6);
  EXPECT_TRUE(std::regex_match(r.timestamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})")))
      << r.timestamp;
}

TEST_F(OrvEdpfLogger, MessagesAreCutAt1023Characters) {
  logger->AddLogDevice(new SinkDevice("sink", &sink));
  ASSERT_TRUE(logger->Start());
  const std::string text(2000, 'x');
  std::string numbered;
  // Digits that keep changing, "0,1,2,...", show whether the first 1023 characters were kept; a
  // row of equal letters would hide a cut in the wrong place.
  for (int i = 0; numbered.size() < 2000; ++i) numbered += std::to_string(i) + ",";
  struct Case {
    std::string text;
    size_t expected;
  };
  // Cases on both sides of the limit: 1023 characters pass whole, 1024 lose the last one.
  const Case cases[] = {{"", 0},
                        {text.substr(0, 1022), 1022},
                        {text.substr(0, 1023), 1023},
                        {text.substr(0, 1024), 1023},
                        {text, 1023},
                        {numbered, 1023}};
  for (const Case &c : cases) Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", c.text.c_str());
  ASSERT_TRUE(logger->Shutdown());
  ASSERT_EQ(sink.records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink.records[i].message, cases[i].text.substr(0, cases[i].expected));
  }
}

TEST_F(OrvEdpfLogger, DevicesRunInNameOrderAndNamesAreUnique) {
  ASSERT_TRUE(logger->AddLogDevice(new SinkDevice("B", &sink)));
  // Added second but served first, because devices run in name order. It also refuses its records.
  ASSERT_TRUE(logger->AddLogDevice(new SinkDevice("A", &sink, /*accept=*/false)));
  Sink other;
  // May live on the stack because the logger refuses the name and so does not take the object
  // over. It is declared after its sink, which its destructor still writes to.
  SinkDevice duplicate("A", &other);
  EXPECT_FALSE(logger->AddLogDevice(&duplicate));
  ASSERT_TRUE(logger->Start());
  EXPECT_FALSE(logger->Start());
  Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "one");
  Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "two");
  // Closes and destroys A completely before it turns to B.
  ASSERT_TRUE(logger->Shutdown());
  EXPECT_FALSE(logger->Shutdown());
  // A's refusal does not keep the record from B.
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{"A.open", "B.open", "A.record:one", "B.record:one", "A.record:two",
                                      "B.record:two", "A.close", "A.destroyed", "B.close", "B.destroyed"}));
  // Checked while the duplicate still exists; its destructor adds an entry later.
  EXPECT_TRUE(other.events.empty());
}

TEST_F(OrvEdpfLogger, ProcessLogRecordIsTrueOnlyWhenEveryDeviceAccepts) {
  struct Case {
    std::vector<bool> accepts;
    bool expected;
  };
  // No devices at all counts as success; one refusal in either position makes the result false.
  const Case cases[] = {{{}, true}, {{true, true}, true}, {{true, false}, false}, {{false, true}, false}};
  for (const Case &c : cases) {
    Sink local;
    // The test owns these devices, so they must be removed from the logger before the vector goes,
    // or the logger would keep pointers to destroyed objects.
    std::vector<std::unique_ptr<SinkDevice>> devices;
    for (size_t i = 0; i < c.accepts.size(); ++i) {
      devices.push_back(std::make_unique<SinkDevice>("d" + std::to_string(i), &local, c.accepts[i]));
      ASSERT_TRUE(logger->AddLogDevice(devices.back().get()));
    }
    LogRecord record;
    record.message = "m";
    // Called directly, without Start, so the devices run on this thread and the sink can be read
    // at once.
    EXPECT_EQ(logger->ProcessLogRecord(record), c.expected);
    // A refusal does not end the round: with {false, true} both devices still get the record.
    EXPECT_EQ(local.records.size(), c.accepts.size());
    for (auto &d : devices) EXPECT_TRUE(logger->RemoveLogDevice(d.get()));
    for (auto &d : devices) EXPECT_FALSE(logger->RemoveLogDevice(d.get()));
  }
}

TEST_F(OrvEdpfLogger, RecordsOutsideStartAndShutdownAreDropped) {
  logger->AddLogDevice(new SinkDevice("sink", &sink));
  EXPECT_FALSE(Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "before start"));
  // Fails because the logger was not started, and leaves the device in place: it still receives
  // the record logged later.
  EXPECT_FALSE(logger->Shutdown());
  ASSERT_TRUE(logger->Start());
  EXPECT_TRUE(Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "while running"));
  ASSERT_TRUE(logger->Shutdown());
  EXPECT_FALSE(Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "after shutdown"));
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].message, "while running");
}

// Added once the logger runs, here by a device on the logger's thread (the one place where the map
// is not being read by another thread): fed, never opened, still closed and destroyed at shutdown.
// A removed device is handed back untouched.
TEST_F(OrvEdpfLogger, LateDeviceIsFedButNotOpened) {
  ASSERT_TRUE(logger->AddLogDevice(new SinkDevice("early", &sink)));
  // On the stack, so it has to be taken back before the shutdown, which destroys the devices it
  // finds.
  SinkDevice removed("removed", &sink);
  ASSERT_TRUE(logger->AddLogDevice(&removed));
  ASSERT_TRUE(logger->RemoveLogDevice(&removed));
  bool added = false;  // logger thread only
  sink.on_record = [&](const LogRecord &record) {
    // The late device shares this sink, so its own "add" record runs the hook again; the flag
    // stops a second device from being added.
    if (record.message == "add" && !added) {
      added = true;
      EXPECT_TRUE(logger->AddLogDevice(new SinkDevice("late", &sink)));
    }
  };
  ASSERT_TRUE(logger->Start());
  Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "add");
  Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "r");
  ASSERT_TRUE(logger->Shutdown());
  // "late" sorts after "early", so it already takes the record during which it was added.
  EXPECT_EQ(sink.events, (std::vector<std::string>{"early.open", "early.record:add", "late.record:add",
                                                   "early.record:r", "late.record:r", "early.close",
                                                   "early.destroyed", "late.close", "late.destroyed"}));
}

TEST_F(OrvEdpfLogger, RecordsFromManyThreadsAllArriveInEachThreadsOrder) {
  logger->AddLogDevice(new SinkDevice("sink", &sink));
  ASSERT_TRUE(logger->Start());
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  // Has its own DEBUG level, so raising the general level to ERROR while the threads run does not
  // drop its records.
  LogFacility facility("WORKER", LOG_LEVEL_DEBUG);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&facility, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number travels as the facility index and the counter as the message, so a
        // record tells who sent it and when in that thread's sequence.
        FacilityLog(facility, t, LOG_LEVEL_DEBUG, nullptr, __FILE__, __LINE__, "%d", i);
      }
    });
  }
  // Thresholds may change while others log.
  logger->SetLogLevel(LOG_LEVEL_ERROR);
  // Joined before the shutdown, because records logged after it would be dropped.
  for (auto &t : threads) t.join();
  ASSERT_TRUE(logger->Shutdown());
  ASSERT_EQ(sink.records.size(), size_t{kThreads * kPerThread});
  // next[t] is the number expected from thread t. Records of different threads may mix freely, but
  // within one thread no number may be missing or out of order.
  std::vector<int> next(kThreads, 0);
  for (const LogRecord &r : sink.records) {
    ASSERT_EQ(std::stoi(r.message), next[static_cast<size_t>(r.facility_index)]++);
  }
}

TEST(OrvEdpfLoggerInstance, LastReferenceDestroysTheLogger) {
  ASSERT_EQ(Logger::GetInstance(), nullptr);
  Logger::DestroyInstance();  // no reference: nothing happens
  Logger *first = Logger::CreateInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Logger::CreateInstance(), first);
  // Three CreateInstance calls have returned the same object, so three DestroyInstance calls are
  // needed to end it.
  EXPECT_EQ(Logger::CreateInstance(), first);
  Sink sink;
  first->AddLogDevice(new SinkDevice("sink", &sink));
  ASSERT_TRUE(first->Start());
  Logger::DestroyInstance();
  Logger::DestroyInstance();
  EXPECT_EQ(Logger::GetInstance(), first);
  // One reference is left after two releases, so the logger still runs and takes the record.
  EXPECT_TRUE(Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, "still alive"));
  // The last release also shuts the logger down, without a separate Shutdown call, so the sink can
  // be read afterwards.
  Logger::DestroyInstance();
  EXPECT_EQ(Logger::GetInstance(), nullptr);
  // Shut down and destroyed with its devices; the record posted before was delivered.
  EXPECT_EQ(sink.events, (std::vector<std::string>{"sink.open", "sink.record:still alive", "sink.close",
                                                   "sink.destroyed"}));
  Logger::DestroyInstance();  // count already 0: harmless

  // A device of a logger that never started is destroyed with it.
  Logger *second = Logger::CreateInstance();
  ASSERT_NE(second, nullptr);
  Sink unused;
  second->AddLogDevice(new SinkDevice("idle", &unused));
  Logger::DestroyInstance();
  EXPECT_EQ(Logger::GetInstance(), nullptr);
  // Without a start there is no open, and so no close either.
  EXPECT_EQ(unused.events, (std::vector<std::string>{"idle.destroyed"}));
}

}  // namespace
