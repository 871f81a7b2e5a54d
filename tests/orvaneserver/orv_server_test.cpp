/*
 * Runs the host server against small fake plug-in libraries and judges it by what its calls return
 * and by what host and plug-in write to the captured log. The fixture loads a plug-in, creates a
 * server and adds the plug-in's engine; a test then opens the engine before it creates and opens
 * channels. Requests go in as text, are parsed and reach the plug-in on the task thread, while
 * audio frames reach it on the media thread. Answers come back through the channel's inbox, in the
 * order they were made. Shutdown runs the other way: channels, engine, server, and the plug-in
 * library last.
 */
#include "orvaneserver/orv_server.h"

#include <apr_strings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostLogCapture.h"
#include "HostTestUtil.h"
#include "orvaneserver/orv_plugin_loader.h"

using orv_test::AprPool;
using orv_test::HostLogCapture;
using orv_test::Str;

namespace {

// Timeout for waits that should be answered. Where silence is expected the tests pass a short one
// instead (200 for an engine that does not answer, 50 for an empty inbox), because such a wait has
// to run out.
const apr_size_t kWait = 5000;

// Each variant is a library of its own: "good" becomes orv_fake_plugin_good.so in the directory
// set by the build.
std::string FakePlugin(const char *variant) {
  return std::string(ORV_FAKE_PLUGIN_DIR) + "/orv_fake_plugin_" + variant + ".so";
}

// Writes a thread id in the decimal form the plug-in logs, so that a plain substring search can
// tell which thread made a call.
std::string Tid(apr_os_thread_t tid) {
  return "tid=" + std::to_string(static_cast<unsigned long>(tid));
}

TEST(OrvPluginLoader, TurnsAwayWhatItCannotUse) {
  AprPool pool;
  HostLogCapture log;
  struct Case {
    const char *variant;
    const char *expected_log;
  } cases[] = {
      {"missing", "Failed to Load Plugin"},
      {"noversion", "Plugin Has No Version Record"},
      {"badmajor", "Incompatible Plugin Version [2.0.0]"},
      {"newminor", "Incompatible Plugin Version [1.8.0]"},
      {"nocreate", "Plugin Has No Entry Point [mrcp_plugin_create]"},
  };
  for (const auto &c : cases) {
    // Clearing first makes the count of one belong to this variant alone; two of the variants
    // share the start of their message.
    log.Clear();
    EXPECT_EQ(orv_plugin_load(FakePlugin(c.variant).c_str(), pool.get()), nullptr) << c.variant;
    EXPECT_EQ(log.Count("HOST", c.expected_log), 1u) << c.variant;
  }
}

TEST(OrvPluginLoader, VersionRule) {
  struct Case {
    mrcp_plugin_version_t version;
    bool ok;
  } cases[] = {{{1, 7, 0, 0}, true},  {{1, 7, 9, 0}, true},  {{1, 0, 0, 0}, true},  {{1, 8, 0, 0}, false},
               {{0, 7, 0, 0}, false}, {{2, 0, 0, 0}, false}, {{1, -1, 0, 0}, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(orv_plugin_version_is_compatible(&c.version) != 0, c.ok)
        << c.version.major << "." << c.version.minor << "." << c.version.patch;
  }
}

// Holds what the server tests share. SetUp only loads the plug-in, and each test calls Start
// itself because engine parameters and the channel limit are fixed when the server is created.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = apt_default_dir_layout_create("/tmp/orvaneserver-test", pool_.get());
    plugin_ = orv_plugin_load(FakePlugin("good").c_str(), pool_.get());
    ASSERT_NE(plugin_, nullptr);
    EXPECT_EQ(orv_plugin_version_get(plugin_)->minor, MRCP_PLUGIN_VERSION_MINOR);
  }
  void TearDown() override {
    // The server goes first, since destroying it still calls into the plug-in's code to close
    // channels and engines, and that code is gone after the unload. server_ may be null here, as
    // it is when a test has already destroyed it.
    orv_server_destroy(server_);
    server_ = nullptr;
    orv_plugin_unload(plugin_);
  }
  // Starts a server with the given engine parameters and adds the plug-in's engine to it.
  void Start(const std::vector<std::pair<const char *, const char *>> &params = {},
             apr_size_t max_channels = 0) {
    // The 4 is only the initial size; the table grows when more parameters are set.
    apr_table_t *table = apr_table_make(pool_.get(), 4);
    for (const auto &p : params) apr_table_set(table, p.first, p.second);
    // Fields not set below stay zero.
    orv_server_config_t config = {};
    config.dir_layout = layout_;
    config.max_channel_count = max_channels;
    config.engine_params = table;
    config.engine_name = "fake";
    server_ = orv_server_create(&config, pool_.get());
    ASSERT_NE(server_, nullptr);
    engine_ = orv_plugin_engine_create(plugin_, pool_.get());
    ASSERT_NE(engine_, nullptr);
    // The engine belongs to the plug-in until it is added here; opening it and creating channels
    // both go through the server afterwards.
    ASSERT_TRUE(orv_server_engine_add(server_, engine_));
  }
  void OpenEngine() {
    apt_bool_t status = FALSE;
    // Two results are checked: the return value says that the open was answered, and status says
    // whether the answer was a success.
    ASSERT_TRUE(orv_server_engine_open(server_, engine_, kWait, &status));
    ASSERT_TRUE(status);
  }
  // Waits (bounded) until the media thread has written n frames into the channel.
  bool WaitFrames(const orv_channel_t *channel, apr_size_t n) {
    // 500 rounds of 10 ms give up after about 5 seconds.
    for (int i = 0; i < 500; i++) {
      if (orv_server_channel_frames_written(server_, channel) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  orv_channel_t *OpenChannel(mrcp_version_e version = MRCP_VERSION_2, apr_uint16_t rate = 8000) {
    orv_channel_config_t config = {};
    // With no id given the server makes one up, which tests read back with orv_channel_id_get.
    config.id = nullptr;
    config.mrcp_version = version;
    config.sampling_rate = rate;
    apr_table_t *attribs = apr_table_make(pool_.get(), 1);
    // The fake plug-in logs this attribute when the channel opens, which shows that it got
    // through.
    apr_table_set(attribs, "aws-region", "eu-west-1");
    config.attribs = attribs;
    orv_channel_t *channel = orv_server_channel_create(server_, engine_, &config);
    // EXPECT is used because the ASSERT macros need a function that returns void. The null case
    // therefore needs its own return below.
    EXPECT_NE(channel, nullptr);
    if (!channel) return nullptr;
    apt_bool_t status = FALSE;
    EXPECT_TRUE(orv_server_channel_open(server_, channel, kWait, &status));
    EXPECT_TRUE(status);
    return channel;
  }
  AprPool pool_;
  HostLogCapture log_;
  apt_dir_layout_t *layout_ = nullptr;
  orv_plugin_t *plugin_ = nullptr;
  orv_server_t *server_ = nullptr;
  mrcp_engine_t *engine_ = nullptr;
};

TEST_F(ServerTest, EngineOpenAndCloseAreAnsweredOnce) {
  Start();
  // Zero does not mean that no channels are allowed: other tests open theirs under this same
  // setting.
  EXPECT_EQ(engine_->config->max_channel_count, 0u);
  EXPECT_EQ(engine_->dir_layout, layout_);
  OpenEngine();
  EXPECT_TRUE(engine_->is_open);
  EXPECT_TRUE(orv_server_engine_close(server_, engine_, kWait));
  EXPECT_FALSE(engine_->is_open);
  orv_server_counters_t counters;
  orv_server_counters_get(server_, &counters);
  EXPECT_EQ(counters.engine_open_completes, 1u);
  EXPECT_EQ(counters.engine_close_completes, 1u);
  // This counts completions that arrive while nobody waits for them.
  EXPECT_EQ(counters.unexpected, 0u);
  EXPECT_TRUE(orv_server_engine_destroy(server_, engine_));
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "engine-destroy"), 1u);
}

// Every table call is made on the engine task thread; frames arrive on the media thread; the
// plug-in's own thread answers.
TEST_F(ServerTest, CallsComeFromTheHostsThreads) {
  Start();
  OpenEngine();
  orv_channel_t *channel = OpenChannel();
  ASSERT_NE(channel, nullptr);
  // The dots stand where the message-length belongs and no Channel-Identifier is given; the server
  // accepts the request in this short form.
  ASSERT_TRUE(orv_server_channel_request_send(
      server_, channel, "MRCP/2.0 ... SET-PARAMS 1\r\nNo-Input-Timeout: 100\r\n\r\n", nullptr));
  orv_inbox_message_t reply;
  // Waiting for the reply makes sure the plug-in has handled the request before the channel is
  // closed.
  ASSERT_TRUE(orv_server_channel_message_wait(server_, channel, kWait, &reply));
  // Frames arrive independently of requests, so without this wait the channel could close before
  // the first one.
  ASSERT_TRUE(log_.WaitFor("FAKE-PLUGIN", "write first frame"));
  ASSERT_TRUE(orv_server_channel_close(server_, channel, kWait));
  ASSERT_TRUE(orv_server_channel_destroy(server_, channel));
  ASSERT_TRUE(orv_server_engine_close(server_, engine_, kWait));

  // The ids are read while the server and its threads still exist.
  const std::string task = Tid(orv_server_task_thread_id(server_));
  const std::string media = Tid(orv_server_media_thread_id(server_));
  const std::string controller = Tid(pthread_self());
  // The trailing blank in some of these names keeps longer words with the same start from
  // matching.
  for (const char *call : {"engine-open ", "channel-create", "channel-open ", "request SET-PARAMS",
                           "channel-close ", "channel-destroy", "engine-close"}) {
    // Exactly one line may match, so the loop below cannot have its result overwritten by a later
    // line.
    ASSERT_EQ(log_.Count("FAKE-PLUGIN", call), 1u) << call;
    bool on_task = false;
    for (const auto &m : log_.Messages("FAKE-PLUGIN")) {
      if (m.find(call) != std::string::npos) on_task = m.find(task) != std::string::npos;
    }
    EXPECT_TRUE(on_task) << call;
  }
  bool media_write = false;
  for (const auto &m : log_.Messages("FAKE-PLUGIN")) {
    if (m.find("write first frame") != std::string::npos) {
      media_write = m.find(media) != std::string::npos;
      // 160 bytes are 80 samples of 16 bits, which is 10 ms at 8000 Hz.
      EXPECT_NE(m.find("size=160 rate=8000"), std::string::npos) << m;
    }
    if (m.find("complete") != std::string::npos || m.find("respond") != std::string::npos) {
      // Answers come from the plug-in's worker (engine close answers from the task thread).
      EXPECT_EQ(m.find(controller), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(media_write);
}

TEST_F(ServerTest, MessagesOfARecognitionArriveInOrder) {
  Start();
  OpenEngine();
  orv_channel_t *channel = OpenChannel();
  ASSERT_NE(channel, nullptr);
  // All requests are sent before the first answer is read, so up to 90 messages (30 requests with
  // three each) can queue up and must still come out in order.
  const int kRequests = 30;
  for (int i = 1; i <= kRequests; i++) {
    std::string text = "MRCP/2.0 ... RECOGNIZE " + std::to_string(i) +
                       "\r\nContent-Type: text/uri-list\r\nContent-Length: 10\r\n\r\nsession:g1";
    mrcp_codec_error_t error;
    ASSERT_TRUE(orv_server_channel_request_send(server_, channel, text.c_str(), &error)) << error.text;
  }
  for (int i = 1; i <= kRequests; i++) {
    const char *expected[] = {"IN-PROGRESS", "START-OF-INPUT", "RECOGNITION-COMPLETE"};
    for (const char *what : expected) {
      orv_inbox_message_t m;
      ASSERT_TRUE(orv_server_channel_message_wait(server_, channel, kWait, &m)) << i << " " << what;
      EXPECT_EQ(m.message->start_line.request_id, static_cast<mrcp_request_id>(i));
      std::string text = Str(m.text);
      // Only the start line is searched for the name, so a match in a header field or the body
      // does not count.
      std::string first_line = text.substr(0, text.find("\r\n"));
      EXPECT_NE(first_line.find(what), std::string::npos) << first_line;
      if (std::string(what) == "START-OF-INPUT") {
        EXPECT_NE(text.find("Input-Type: speech\r\n"), std::string::npos);
      }
      if (std::string(what) == "RECOGNITION-COMPLETE") {
        EXPECT_NE(text.find("Completion-Cause: 000 success\r\n"), std::string::npos);
        // The plug-in does not supply this field's text in the test; the expected value is the
        // server's channel id followed by the resource name.
        EXPECT_NE(
            text.find("Channel-Identifier: " + std::string(orv_channel_id_get(channel)) + "@speechrecog"),
            std::string::npos);
        EXPECT_NE(text.find("\r\n\r\n<?xml version=\"1.0\"?><result/>"), std::string::npos);
      }
    }
  }
  // The three messages for each request were all there was: no duplicates and no late extras.
  EXPECT_EQ(orv_server_channel_inbox_count(server_, channel), 0u);
  orv_inbox_message_t none;
  EXPECT_FALSE(orv_server_channel_message_wait(server_, channel, 50, &none));
}

// Answers made on several threads reach the inbox in the order they were made.
TEST_F(ServerTest, AnswersFromManyThreadsKeepTheirOrder) {
  Start();
  OpenEngine();
  orv_channel_t *channel = OpenChannel();
  ASSERT_NE(channel, nullptr);
  mrcp_engine_channel_t *ec = orv_channel_engine_channel_get(channel);
  const int kThreads = 4, kEach = 200;
  std::mutex order;
  mrcp_request_id next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // APR pools are not thread-safe, so threads must not allocate from a shared one. They are
    // created here, before their threads start.
    apr_pool_t *pool = orv_server_channel_request_pool_create(server_, channel);  // one pool per thread
    threads.emplace_back([&, pool] {
      for (int i = 0; i < kEach; i++) {
        // This request is never sent; it only serves as the base for a response.
        mrcp_message_t *request = mrcp_request_create(MRCP_VERSION_2, RECOGNIZER_STOP, 0, pool);
        mrcp_message_t *response = mrcp_response_create(request, pool);
        // Taking the number and sending must happen under one lock. Otherwise one thread could
        // take 5, another take 6 and send first, and the inbox order would no longer match the
        // numbers.
        std::lock_guard<std::mutex> lock(order);
        response->start_line.request_id = next++;
        ASSERT_TRUE(mrcp_engine_channel_message_send(ec, response));
      }
    });
  }
  // Nothing is read until all threads are done, so the inbox has to hold all 800 messages (4 times
  // 200) without blocking the senders.
  for (auto &t : threads) t.join();
  for (mrcp_request_id i = 0; i < static_cast<mrcp_request_id>(kThreads * kEach); i++) {
    orv_inbox_message_t m;
    ASSERT_TRUE(orv_server_channel_message_wait(server_, channel, kWait, &m)) << i;
    ASSERT_EQ(m.message->start_line.request_id, i);
  }
  // A completion nobody waits for is counted, not taken for an answer.
  orv_server_counters_t before, after;
  orv_server_counters_get(server_, &before);
  ASSERT_TRUE(mrcp_engine_channel_open_respond(ec, TRUE));
  ASSERT_TRUE(mrcp_engine_open_respond(engine_, TRUE));
  // The engine completion was sent last, so the test takes its log line as the sign that both have
  // been counted.
  ASSERT_TRUE(log_.WaitFor("HOST", "Unexpected Engine Open Complete"));
  orv_server_counters_get(server_, &after);
  // One for the channel and one for the engine; the regular counters below must not move.
  EXPECT_EQ(after.unexpected, before.unexpected + 2);
  EXPECT_EQ(after.channel_open_completes, before.channel_open_completes);
  EXPECT_EQ(after.messages, before.messages);
}

// Trim frees the pools of all but the newest requests: what the newest holds stays, while the memory of
// the freed ones goes to the pools made after.
TEST_F(ServerTest, TrimKeepsTheNewestRequestPools) {
  Start();
  OpenEngine();
  orv_channel_t *channel = OpenChannel();
  ASSERT_NE(channel, nullptr);
  // This older pool is the one the trim should free. It has to exist, or keeping one pool would
  // leave nothing to do.
  ASSERT_NE(orv_server_channel_request_pool_create(server_, channel), nullptr);
  apr_pool_t *newest = orv_server_channel_request_pool_create(server_, channel);
  ASSERT_NE(newest, nullptr);
  const char *kept = apr_pstrdup(newest, "the newest request");
  // The last argument is how many of the newest pools to keep.
  orv_server_channel_trim(server_, channel, 1);
  ASSERT_TRUE(orv_server_channel_close(server_, channel, kWait));  // queued behind the trim
  std::vector<apr_pool_t *> later(8, nullptr);
  // These pools try to pick up whatever memory the trim gave back and fill it with 'x'. Had the
  // newest request's pool been freed too, the kept string would probably be overwritten.
  for (auto &p : later) {
    ASSERT_EQ(apr_pool_create(&p, nullptr), APR_SUCCESS);
    memset(apr_palloc(p, 4096), 'x', 4096);
  }
  EXPECT_STREQ(kept, "the newest request");
  for (auto *p : later) apr_pool_destroy(p);
  ASSERT_TRUE(orv_server_channel_destroy(server_, channel));
}

TEST_F(ServerTest, RequestsAreCheckedBeforeTheyReachThePlugin) {
  Start();
  OpenEngine();
  orv_channel_t *channel = OpenChannel(MRCP_VERSION_1);
  ASSERT_NE(channel, nullptr);
  mrcp_codec_error_t error;
  // The text is well formed, but its version differs from that of the channel.
  EXPECT_FALSE(orv_server_channel_request_send(server_, channel, "MRCP/2.0 ... STOP 1\r\n\r\n", &error));
  EXPECT_EQ(error.status, MRCP_CODEC_ERROR_VERSION);
  EXPECT_FALSE(
      orv_server_channel_request_send(server_, channel, "STOP 1 MRCP/1.0\r\nBroken\r\n\r\n", &error));
  EXPECT_EQ(error.status, MRCP_CODEC_ERROR_HEADER_SYNTAX);
  // A response is not accepted where a request is expected, even in the right version.
  EXPECT_FALSE(orv_server_channel_request_send(server_, channel, "MRCP/1.0 1 200 COMPLETE\r\n\r\n", &error));
  // All three were stopped in the host, before the plug-in was called.
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "request "), 0u);
  // A refused request leaves the channel usable.
  ASSERT_TRUE(orv_server_channel_request_send(server_, channel, "STOP 2 MRCP/1.0\r\n\r\n", &error));
  orv_inbox_message_t m;
  ASSERT_TRUE(orv_server_channel_message_wait(server_, channel, kWait, &m));
  EXPECT_EQ(Str(m.text), "MRCP/1.0 2 200 COMPLETE\r\n\r\n");
  ASSERT_TRUE(orv_server_channel_close(server_, channel, kWait));
  // The same kind of request that worked above is refused once the channel is closed.
  EXPECT_FALSE(orv_server_channel_request_send(server_, channel, "STOP 3 MRCP/1.0\r\n\r\n", &error));
}

TEST_F(ServerTest, ChannelCarriesIdVersionAttributesAndCodec) {
  Start();
  OpenEngine();
  orv_channel_t *channel = OpenChannel(MRCP_VERSION_2, 16000);
  ASSERT_NE(channel, nullptr);
  mrcp_engine_channel_t *ec = orv_channel_engine_channel_get(channel);
  EXPECT_STREQ(ec->id, orv_channel_id_get(channel));
  EXPECT_EQ(ec->mrcp_version, MRCP_VERSION_2);
  EXPECT_STREQ(mrcp_engine_channel_attrib_get(ec, "aws-region"), "eu-west-1");
  // An attribute that was not configured reads as null, not as an empty string.
  EXPECT_EQ(mrcp_engine_channel_attrib_get(ec, "aws-arn-role"), nullptr);
  const mpf_codec_descriptor_t *codec = mrcp_engine_sink_stream_codec_get(ec);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(codec->sampling_rate, 16000);
  EXPECT_EQ(Str(codec->name), "LPCM");
  EXPECT_EQ(engine_->cur_channel_count, 1u);
  EXPECT_EQ(
      log_.Count("FAKE-PLUGIN", "channel-open id=" + std::string(ec->id) + " version=2 attrib=eu-west-1"),
      1u);
  // Twice the rate gives twice the frame: 160 samples of 2 bytes are 320.
  ASSERT_TRUE(log_.WaitFor("FAKE-PLUGIN", "write first frame size=320 rate=16000"));
}

TEST_F(ServerTest, MediaReachesThePluginUntilTheChannelCloses) {
  Start();
  OpenEngine();
  orv_channel_t *channel = OpenChannel();
  ASSERT_NE(channel, nullptr);
  // A source of another rate is refused: the plug-in would take its frames for the channel's.
  orv_frame_source_t *wide = orv_silence_source_create(16000, pool_.get());
  ASSERT_NE(wide, nullptr);
  EXPECT_FALSE(orv_server_channel_source_set(server_, channel, wide));
  // A refused source still belongs to the caller, who has to destroy it. The accepted one below is
  // not destroyed here.
  orv_frame_source_destroy(wide);
  orv_frame_source_t *source =
      orv_script_source_create("silence:100 tone:500:200 silence:100 dtmf:7*:60", 8000, pool_.get());
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(orv_server_channel_source_set(server_, channel, source));
  ASSERT_TRUE(orv_server_channel_media_wait(server_, channel, kWait));
  ASSERT_TRUE(log_.WaitFor("FAKE-PLUGIN", "dtmf-end"));
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "audio loud"), 1u);
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "dtmf 7"), 1u);
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "dtmf *"), 1u);
  // Both digits last 60 ms, which at 8000 Hz is 480 samples.
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "dtmf-end duration=480"), 2u);
  // The tone starts 10 frames after the script does, counted in the plug-in's own frames.
  std::vector<std::string> fake = log_.Messages("FAKE-PLUGIN");
  unsigned long loud_at = 0, source_start = 0;
  for (const auto &m : fake) {
    if (sscanf(m.c_str(), "audio loud at frame %lu", &loud_at) == 1) break;
  }
  apr_size_t written = orv_server_channel_frames_written(server_, channel);
  // The script's parts in 10 ms frames: 100 ms of silence, 200 ms of tone, 100 ms of silence and
  // 24 frames for the two digits, 64 in all. More may have been written, because the channel gets
  // frames before the script is set.
  EXPECT_GE(written, 10u + 20u + 10u + 24u);
  // The tone follows 10 frames of silence, so going back 10 from the first loud frame gives the
  // frame where the script began.
  source_start = loud_at - 10;
  EXPECT_LT(source_start, written);

  // A second channel keeps the media thread busy. Without it, a frame count that stands still
  // would not show that the closed channel was left out.
  orv_channel_t *other = OpenChannel();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(orv_server_channel_close(server_, channel, kWait));
  apr_size_t at_close = orv_server_channel_frames_written(server_, channel);
  // The media thread keeps ticking for the other channel, and never again for this one.
  ASSERT_TRUE(WaitFrames(other, orv_server_channel_frames_written(server_, other) + 5));
  EXPECT_EQ(orv_server_channel_frames_written(server_, channel), at_close) << "no frames after close";
  std::string closing;
  for (const auto &m : log_.Messages("FAKE-PLUGIN")) {
    // rfind with position 0 matches only at the start of the line.
    if (m.rfind("channel-close frames=", 0) == 0) closing = m;
  }
  // The plug-in's own count must equal the host's. The blank after the number keeps 64 from
  // matching 640.
  EXPECT_EQ(closing.find("channel-close frames=" + std::to_string(at_close) + " "), 0u) << closing;
}

// One way an engine can react to being opened. call_ok says whether the plug-in accepts the call,
// answered whether a completion follows, and status what that completion reports; a later field
// means something only if the earlier ones are true.
struct OpenCase {
  const char *name;
  const char *mode;
  bool call_ok;
  bool answered;
  bool status;
};

// GoogleTest finds this by its name and prints the case's name instead of its raw bytes.
void PrintTo(const OpenCase &c, std::ostream *os) {
  *os << c.name;
}

class ServerOpenTest : public ServerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(ServerOpenTest, OpenOutcomes) {
  const OpenCase &c = GetParam();
  Start({{"open", c.mode}});
  // 42 is neither TRUE nor FALSE. If the call left it untouched, it would count as true and the
  // "fail" case would notice.
  apt_bool_t status = 42;
  apt_bool_t result = orv_server_engine_open(server_, engine_, c.answered ? kWait : 200, &status);
  // A refused call and a missing answer both return false, while an answered failure returns true
  // with a false status.
  EXPECT_EQ(result != 0, c.call_ok && c.answered);
  if (result) {
    EXPECT_EQ(status != 0, c.status);
  }
  orv_server_counters_t counters;
  orv_server_counters_get(server_, &counters);
  EXPECT_EQ(counters.engine_open_completes, c.answered ? 1u : 0u);
  EXPECT_EQ(engine_->is_open != 0, c.answered && c.status);
  // A channel needs an open engine.
  orv_channel_config_t config = {};
  if (!(c.answered && c.status)) {
    EXPECT_EQ(orv_server_channel_create(server_, engine_, &config), nullptr);
  }
  // Close releases what open made, whatever the outcome.
  EXPECT_TRUE(orv_server_engine_close(server_, engine_, kWait));
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerOpenTest,
                         ::testing::Values(OpenCase{"ok", "ok", true, true, true},
                                           OpenCase{"fail", "fail", true, true, false},
                                           OpenCase{"refuse", "refuse", false, false, false},
                                           OpenCase{"silent", "silent", true, false, false}),
                         [](const ::testing::TestParamInfo<OpenCase> &param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(ServerTest, ChannelLimitAndFailedChannelOpen) {
  // The plug-in is told to answer channel opens with a failure, and the server to allow two
  // channels.
  Start({{"channel-open", "fail"}}, 2);
  OpenEngine();
  EXPECT_EQ(engine_->config->max_channel_count, 2u);
  orv_channel_config_t config = {};
  orv_channel_t *a = orv_server_channel_create(server_, engine_, &config);
  orv_channel_t *b = orv_server_channel_create(server_, engine_, &config);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STRNE(orv_channel_id_get(a), orv_channel_id_get(b));
  EXPECT_EQ(orv_server_channel_create(server_, engine_, &config), nullptr);
  EXPECT_EQ(log_.Count("HOST", "Has Its Maximum of 2 Channels"), 1u);
  config.sampling_rate = 11025;
  // Destroying b frees a place under the limit, so the next refusal can only be due to the 11025
  // rate.
  EXPECT_TRUE(orv_server_channel_destroy(server_, b));
  EXPECT_EQ(orv_server_channel_create(server_, engine_, &config), nullptr);

  // Starts as TRUE, so a FALSE afterwards must have been written by the call.
  apt_bool_t status = TRUE;
  ASSERT_TRUE(orv_server_channel_open(server_, a, kWait, &status));
  EXPECT_FALSE(status);
  EXPECT_FALSE(orv_server_channel_request_send(server_, a, "MRCP/2.0 ... STOP 1\r\n\r\n", nullptr));
  EXPECT_EQ(orv_server_channel_frames_written(server_, a), 0u)
      << "no media for a channel that failed to open";
  // A channel whose open failed can be destroyed without a close, and it gives its place back.
  EXPECT_TRUE(orv_server_channel_destroy(server_, a));
  EXPECT_EQ(engine_->cur_channel_count, 0u);
}

TEST_F(ServerTest, DestroyCleansUpOpenChannelsAndEngines) {
  Start();
  OpenEngine();
  ASSERT_NE(OpenChannel(), nullptr);
  ASSERT_NE(OpenChannel(), nullptr);
  orv_server_destroy(server_);
  // Keeps TearDown from destroying the server a second time.
  server_ = nullptr;
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "channel-close "), 2u);
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "channel-destroy"), 2u);
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "engine-close"), 1u);
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "engine-destroy"), 1u);
  // Channels go before their engine.
  std::vector<std::string> fake = log_.Messages("FAKE-PLUGIN");
  // Zero would also stand for "not found", but the counts above have already shown that these
  // lines exist.
  size_t last_channel = 0, engine_close = 0;
  for (size_t i = 0; i < fake.size(); i++) {
    if (fake[i].rfind("channel-destroy", 0) == 0) last_channel = i;
    if (fake[i].rfind("engine-close", 0) == 0) engine_close = i;
  }
  EXPECT_LT(last_channel, engine_close);
}

TEST_F(ServerTest, HandsThePluginTheHostLogger) {
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  Start();
  apt_log_source_t *fake = nullptr;
  ASSERT_TRUE(apt_log_source_assign("FAKE-PLUGIN", &fake));
  EXPECT_EQ(std::string(fake->name), "FAKE-PLUGIN");
  EXPECT_EQ(log_.Count("FAKE-PLUGIN", "create tid="), 1u);
  EXPECT_EQ(apt_log_instance_get() != nullptr, true);
  // The log instance is global to the process, so it is taken down here and not left to the tests
  // that follow.
  apt_log_instance_destroy();
}

}  // namespace
