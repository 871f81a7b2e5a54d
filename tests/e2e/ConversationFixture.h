// The fixture of the end-to-end conversation tests: the built module loaded by the host's loader, an engine
// whose Lex endpoint is the emulator (over TLS, its own CA through SSL_CERT_FILE, credentials from the
// environment), channels driven with MRCP text and 10 ms frames.
#ifndef OVSLEX_E2E_CONVERSATION_FIXTURE_H
#define OVSLEX_E2E_CONVERSATION_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvaneserver/orv_media.h"
#include "orvaneserver/orv_plugin_loader.h"
#include "orvaneserver/orv_server.h"
#include "support/CfgLogCapture.h"
#include "support/EngineTestTree.h"
#include "support/LexEmulator.h"
#include "support/SpeechAudio.h"

namespace ovslex_e2e {

using orv_test::EngineTestTree;
using orv_test::LexEmulator;

// Tests derive from ConversationTest and call OpenEngine, then OpenChannel, because each step uses
// the pointers the step before it stored. From then on they send requests with Send, feed input
// with PlaySpeech or PlayScript, and read messages with Next or NextContaining. Free helpers take
// the answers apart, while EventsOf reads the emulator's side of the same conversation by session
// id. The emulator outlives each single test, so faults are cleared at teardown and distinct
// session ids keep the records of tests apart.
inline constexpr apr_size_t kWaitMs = 20000;

// One emulator for the whole binary run (starting node and its TLS set-up costs about a second), stopped
// when the run ends.
class EmulatorEnvironment : public ::testing::Environment {
 public:
  // started_ is set before the attempt, so a failed start is reported once and not tried again. A
  // port of 0 then makes this and later calls return null.
  static LexEmulator *Get() {
    if (!started_) {
      started_ = true;
      if (!emulator_.Start({"--heartbeat-ms", "1000"})) {
        std::fprintf(stderr, "lex emulator: %s\n", emulator_.error().c_str());
      }
    }
    return emulator_.port() ? &emulator_ : nullptr;
  }
  // started_ stays true, so a later Get() does not start the emulator again.
  void TearDown() override { emulator_.Stop(); }

 private:
  static LexEmulator emulator_;
  static bool started_;
};
// As inline variables defined in a header, these two are shared by every source file linked into
// the binary, which keeps it to one emulator.
inline LexEmulator EmulatorEnvironment::emulator_;
inline bool EmulatorEnvironment::started_ = false;

inline LexEmulator *Emulator() {
  return EmulatorEnvironment::Get();
}

// Splits at the first blank line and ignores Content-Length. A message without a blank line and
// one without a body both give an empty string.
inline std::string ContentOf(const std::string &message) {
  size_t pos = message.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : message.substr(pos + 4);
}

// The name goes into the pattern unescaped and matches in any letter case. The first match wins:
// "Completion-Cause: 000 success" gives "000 success". An absent header and an empty one look the
// same.
inline std::string HeaderOf(const std::string &message, const std::string &name) {
  std::regex re("(^|\r\n)" + name + ": *([^\r\n]*)", std::regex::icase);
  std::smatch m;
  return std::regex_search(message, m, re) ? m[2].str() : std::string();
}

// Decodes the five predefined XML entities (all the generator writes).
inline std::string XmlText(std::string s) {
  // "&amp;" must come last: "&amp;lt;" then ends as the text "&lt;". Decoded first, it would turn
  // into "&lt;" in time to be decoded again to "<".
  const std::pair<const char *, const char *> entities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto &e : entities) {
    // The search resumes after the character just written, so "&amp;amp;" becomes "&amp;" and is
    // not decoded a second time.
    for (size_t p = s.find(e.first); p != std::string::npos; p = s.find(e.first, p + 1)) {
      s.replace(p, std::strlen(e.first), e.second);
    }
  }
  return s;
}

// GoogleTest builds a new object for each test, so the tree, the channel list and the WAV counter
// start afresh while the emulator carries over.
class ConversationTest : public ::testing::Test {
 protected:
  // The environment is set here, before a test loads the module. After a skip GoogleTest still
  // calls TearDown, which is why that method checks its pointers for null.
  void SetUp() override {
    emulator_ = Emulator();
    if (!emulator_) GTEST_SKIP() << "the Lex emulator does not start here (node packages missing?)";
    setenv("SSL_CERT_FILE", emulator_->ca_file().c_str(), 1);
    setenv("AWS_ACCESS_KEY_ID", emulator_->access_key_id().c_str(), 1);
    setenv("AWS_SECRET_ACCESS_KEY", emulator_->secret_access_key().c_str(), 1);
    // A session token left in the environment would otherwise be paired with the emulator's keys.
    unsetenv("AWS_SESSION_TOKEN");
    setenv("AWS_REGION", "us-east-1", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }

  // Runs against the order of creation. The module is unloaded last because the engine was created
  // from it.
  void TearDown() override {
    CloseChannelsAndEngine();
    if (server_) orv_server_destroy(server_);
    server_ = nullptr;
    if (plugin_) orv_plugin_unload(plugin_);
    plugin_ = nullptr;
    if (emulator_) emulator_->ClearFaults();
  }

  // Closes and destroys the channels, then the engine (what it writes at close is then on disk).
  void CloseChannelsAndEngine() {
    // Leaves the list empty and engine_ null, so a test may call this early to read files written
    // at close, and the call from TearDown then does nothing.
    for (orv_channel_t *channel : channels_) {
      orv_server_channel_close(server_, channel, kWaitMs);
      orv_server_channel_destroy(server_, channel);
    }
    channels_.clear();
    if (engine_) {
      // EXPECT rather than ASSERT: the engine is destroyed even when its close fails.
      EXPECT_TRUE(orv_server_engine_close(server_, engine_, kWaitMs));
      orv_server_engine_destroy(server_, engine_);
    }
    engine_ = nullptr;
  }

  // Opens the engine with |streaming| as extra attributes of streaming-recognition and |rest| as more
  // elements of the root.
  void OpenEngine(const std::string &streaming = "", const std::string &rest = "") {
    // The emulator's CA as the one trust store, whatever AWS_CA_BUNDLE the machine sets.
    tree_.WriteConfig("<ovslex credentials-provider=\"default\" " + root_attributes_ +
                      "><streaming-recognition region=\"us-east-1\" "
                      "endpoint-override=\"" +
                      emulator_->endpoint() + "\" ca-file=\"" + emulator_->ca_file() + "\" " + streaming +
                      "/>" + rest + "</ovslex>");
    LoadAndOpenEngine();
  }

  // Loads a fresh copy of the module (one engine per loaded image), starts the host and opens the engine on
  // the configuration written already.
  void LoadAndOpenEngine() {
    // Static, so the number keeps rising across all tests of the process and no copy's file name
    // repeats.
    static int copies = 0;
    const std::string path = tree_.Path("plugin/ovslex-" + std::to_string(++copies) + ".so");
    {
      // The enclosing braces close both streams, so the copy is flushed to disk before the loader
      // opens it.
      std::ifstream in(ORV_OVSLEX_MODULE, std::ios::binary);
      std::ofstream out(path, std::ios::binary);
      out << in.rdbuf();
    }
    // Each pointer goes straight into its member, so TearDown can release what exists when a later
    // step fails. An ASSERT returns from this function only, not from the test that called it.
    plugin_ = orv_plugin_load(path.c_str(), tree_.pool());
    ASSERT_NE(plugin_, nullptr);
    orv_server_config_t config{};
    config.dir_layout = tree_.layout();
    config.max_channel_count = 8;
    server_ = orv_server_create(&config, tree_.pool());
    ASSERT_NE(server_, nullptr);
    engine_ = orv_plugin_engine_create(plugin_, tree_.pool());
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(orv_server_engine_add(server_, engine_));
    // Starts as FALSE, so an open that reports no status fails the test.
    apt_bool_t status = FALSE;
    ASSERT_TRUE(orv_server_engine_open(server_, engine_, kWaitMs, &status));
    ASSERT_TRUE(status);
  }

  // |attribs|: the host channel's attributes (aws-region and the like), none when null.
  orv_channel_t *OpenChannel(const std::string &id, apr_uint16_t rate = 8000,
                             mrcp_version_e version = MRCP_VERSION_2, apr_table_t *attribs = nullptr) {
    orv_channel_config_t config{};
    config.id = id.c_str();
    config.sampling_rate = rate;
    config.mrcp_version = version;
    config.attribs = attribs;
    orv_channel_t *channel = orv_server_channel_create(server_, engine_, &config);
    EXPECT_NE(channel, nullptr);
    if (!channel) return nullptr;
    apt_bool_t status = FALSE;
    EXPECT_TRUE(orv_server_channel_open(server_, channel, kWaitMs, &status));
    EXPECT_TRUE(status);
    // Reached even when the open failed, since those checks are EXPECTs: the channel is still
    // closed and destroyed at teardown, and the caller gets a non-null pointer.
    channels_.push_back(channel);
    return channel;
  }

  bool Send(orv_channel_t *channel, const std::string &text) {
    mrcp_codec_error_t error{};
    return orv_server_channel_request_send(server_, channel, text.c_str(), &error);
  }

  // An empty string means that no message came in time.
  std::string Next(orv_channel_t *channel, apr_size_t timeout_ms = kWaitMs) {
    orv_inbox_message_t message{};
    if (!orv_server_channel_message_wait(server_, channel, timeout_ms, &message)) return std::string();
    return std::string(message.text.buf, message.text.length);
  }

  // The timeout applies to each wait, not to the whole search: with 5000 ms, unrelated messages
  // arriving every 4000 ms keep it waiting. Skipped messages go to seen_, and a wait that runs out
  // returns an empty string.
  std::string NextContaining(orv_channel_t *channel, const std::string &needle,
                             apr_size_t timeout_ms = kWaitMs) {
    for (;;) {
      std::string message = Next(channel, timeout_ms);
      if (message.empty() || message.find(needle) != std::string::npos) return message;
      seen_.push_back(message);
    }
  }

  // Returns once the source is set, without waiting for the audio to play. The trailing silence is
  // what lets the detector find the end of speech.
  void PlaySpeech(orv_channel_t *channel, const std::string &text, int rate, int trailing_silence_ms = 1500) {
    orv_test::SpeechAudioOptions options;
    options.leading_silence_ms = 300;
    options.trailing_silence_ms = trailing_silence_ms;
    std::string error;
    std::vector<int16_t> samples = orv_test::SpeechAudio(text, rate, options, &error);
    ASSERT_FALSE(samples.empty()) << error;
    // Numbered per call, so a second utterance does not overwrite the file of an earlier source.
    const std::string wav = tree_.Path("speech-" + std::to_string(++wavs_) + ".wav");
    ASSERT_TRUE(orv_test::SpeechAudioWriteWav(wav, samples, rate));
    orv_frame_source_t *source = orv_wav_source_create(wav.c_str(), tree_.pool());
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(orv_server_channel_source_set(server_, channel, source));
  }

  void PlayScript(orv_channel_t *channel, const std::string &script, apr_uint16_t rate = 8000) {
    orv_frame_source_t *source = orv_script_source_create(script.c_str(), rate, tree_.pool());
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(orv_server_channel_source_set(server_, channel, source));
  }

  // For free functions of the tests.
 public:
  bool SendText(orv_channel_t *channel, const std::string &text) { return Send(channel, text); }
  std::string NextText(orv_channel_t *channel, apr_size_t timeout_ms = kWaitMs) {
    return Next(channel, timeout_ms);
  }
  std::string NextContainingText(orv_channel_t *channel, const std::string &needle,
                                 apr_size_t timeout_ms = kWaitMs) {
    return NextContaining(channel, needle, timeout_ms);
  }
  void Speak(orv_channel_t *channel, const std::string &text, int rate, int trailing_silence_ms = 1500) {
    PlaySpeech(channel, text, rate, trailing_silence_ms);
  }

 protected:
  // Each line in headers must bring its own "\r\n", as the text is pasted in before
  // Content-Length. The length counts the body's bytes: "builtin:dtmf/digits" gives 19.
  static std::string Recognize(int id, const std::string &grammar_uri, const std::string &headers = "") {
    return "MRCP/2.0 ... RECOGNIZE " + std::to_string(id) +
           "\r\nChannel-Identifier: 1@speechrecog\r\nContent-Type: text/uri-list\r\n" + headers +
           "Content-Length: " + std::to_string(grammar_uri.size()) + "\r\n\r\n" + grammar_uri;
  }

  // extra is appended as it is, so it must begin with its own ";".
  static std::string Transcribe(const std::string &bot = "BOOKINGBOT",
                                const std::string &alias = "TSTALIASID", const std::string &extra = "") {
    return "builtin:speech/transcribe?bot-name=" + bot + ";alias=" + alias + extra;
  }

  // The instance JSON of an NLSML result.
  static nlohmann::json Instance(const std::string &nlsml) {
    // Without an instance element the result is JSON null, and malformed JSON gives a discarded
    // value instead of an exception. Both fail is_object().
    std::smatch m;
    static const std::regex re("<instance>\\s*([\\s\\S]*?)\\s*</instance>");
    if (!std::regex_search(nlsml, m, re)) return nullptr;
    std::string text = m[1].str();
    static const std::regex swi("^<SWI_meaning>([\\s\\S]*?)\\s*</SWI_meaning>$");
    std::smatch s;
    if (std::regex_search(text, s, swi)) text = s[1].str();
    // Entities are decoded only after the tags are matched, so an escaped "<" in the JSON cannot
    // pass for markup.
    return nlohmann::json::parse(XmlText(text), nullptr, false);
  }
  // The events of |type| the emulator received on |session_id| (all its streams), their JSON in order.
  std::vector<nlohmann::json> EventsOf(const std::string &session_id, const std::string &type) const {
    std::vector<nlohmann::json> out;
    nlohmann::json sessions = emulator_->Session(session_id);
    // A session without an array of records gives an empty list, the same as one with no matching
    // events.
    if (!sessions.is_array()) return out;
    for (const auto &session : sessions) {
      if (!session.contains("events")) continue;
      for (const auto &event : session["events"]) {
        if (event.value("type", std::string()) == type)
          out.push_back(event.value("detail", nlohmann::json()));
      }
    }
    return out;
  }
  // Matches only an input element whose sole attribute is mode and which holds plain text.
  static std::string InputText(const std::string &nlsml) {
    std::smatch m;
    static const std::regex re("<input mode=\"[a-z]+\">([^<]*)</input>");
    return std::regex_search(nlsml, m, re) ? XmlText(m[1].str()) : std::string();
  }

  // Borrowed, never freed here; null when the test was skipped.
  LexEmulator *emulator_ = nullptr;
  // Its pool serves the plug-in, server and engine, so they must be gone before it is destroyed.
  EngineTestTree tree_;
  orv_plugin_t *plugin_ = nullptr;
  orv_server_t *server_ = nullptr;
  mrcp_engine_t *engine_ = nullptr;
  // A test that destroys a channel itself must take it out of this list, or teardown would destroy
  // it again.
  std::vector<orv_channel_t *> channels_;
  std::vector<std::string> seen_;
  // Has to be set before OpenEngine, which writes it into the configuration.
  std::string root_attributes_;  // more attributes of the configuration's root element
  int wavs_ = 0;
};

}  // namespace ovslex_e2e

#endif
