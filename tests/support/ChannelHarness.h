/*
 * Recognizer channels driven through the host layer, for channel tests.
 *
 * ChannelHarness runs a LEX::Engine (opened from a configuration in a fresh folder tree) on the server
 * stand-in, with channel tables like the module's: requests are written as MRCP text and parsed by the
 * host codec, frames come from the server's media thread (WAV files of real speech, scripted DTMF), and
 * every response and event is read back as MRCP text. The engine's HTTP/2 client is started but not used:
 * the channels' conversations are ChannelFakeConversation objects made by a ChannelFakeLex, which plays
 * what Lex would answer from a script.
 *
 * Header-only: only the plug-in's test binary links the plug-in's core library. One harness at a time
 * per process (the host tables find it through a static pointer).
 */
#ifndef ORV_TEST_SUPPORT_CHANNEL_HARNESS_H
#define ORV_TEST_SUPPORT_CHANNEL_HARNESS_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OvsLexChannel.h"
#include "OvsLexEngine.h"
#include "OvsRdrManager.h"
#include "OvsUtteranceManager.h"
#include "orvaneserver/orv_server.h"
#include "support/CfgLogCapture.h"
#include "support/EngineTestTree.h"

namespace orv_test {

/** What the fake Lex does; read on the worker, set by the test before the request. */
struct ChannelLexScript {
  bool invoke_ok = true;
  // One interim transcript per speech chunk received, in order, while any are left.
  std::vector<std::string> interim;
  // The last speech chunk (or the end of DTMF input) completes the request with success and a result.
  bool complete_on_input_end = true;
  // Disconnect() of an invoked conversation winds down until FinishWindDown().
  bool wind_down = true;
};

class ChannelFakeLex;

/**
 * A conversation whose answers come from the script. Audio is counted and freed as sent. A stop or
 * no-input cancels: the request completes (posted, like an answer from the service) with the cause
 * decided so far, or success with a result when the channel stopped the input itself.
 */
class ChannelFakeConversation : public LEX::APIV2::ConversationMethod {
 public:
  ChannelFakeConversation(LEX::Channel *channel, LEX::APIV2::Stub *stub, ChannelFakeLex *lex)
      : ConversationMethod(channel, stub), lex_(lex) {}

  bool Invoke() override;
  void Clear() override { ClearContext(); }
  bool Cancel() override;
  const std::string &GetName() const override;
  bool ProcessSpeechInput(LEX::DataChunk &chunk, bool last) override;
  bool ProcessDtmfInput(const std::string &digits, bool flag) override;
  bool Disconnect() override;

  bool IsOpen() const { return open_; }
  bool IsWindingDown() const { return winding_down_; }
  void FinishWindDown();

 private:
  void CompleteLater(mrcp_recog_completion_cause_e cause, const std::string &body);

  ChannelFakeLex *lex_;
  bool open_ = false;
  bool winding_down_ = false;
  size_t chunks_ = 0;
};

/** Makes and keeps every conversation; its counters may be read from the test thread. */
class ChannelFakeLex {
 public:
  LEX::APIV2::ConversationFactory Factory();

  void SetScript(const ChannelLexScript &script);
  ChannelLexScript Script() const;

  struct Counts {
    size_t conversations = 0;
    size_t invokes = 0;
    size_t disconnects = 0;
    uint64_t audio_bytes = 0;
    size_t chunks = 0;
  };
  Counts GetCounts() const;
  // Identities (bot, alias, session, language) of the conversations in the order they were made.
  std::vector<std::string> Identities() const;

  /** Posts to the worker: every conversation that winds down finishes and tells its channel. */
  void FinishWindDown(LEX::Engine *engine);

  // Worker side.
  void OnInvoke() {
    Update([](Counts &c) { ++c.invokes; });
  }
  void OnDisconnect() {
    Update([](Counts &c) { ++c.disconnects; });
  }
  void OnAudio(uint64_t bytes) {
    Update([bytes](Counts &c) {
      c.audio_bytes += bytes;
      ++c.chunks;
    });
  }

 private:
  void Update(const std::function<void(Counts &)> &fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(counts_);
  }

  mutable std::mutex mutex_;
  ChannelLexScript script_;
  Counts counts_;
  std::vector<std::shared_ptr<ChannelFakeConversation>> conversations_;
  std::vector<std::string> identities_;
};

class ChannelHarness {
 public:
  ChannelHarness();
  ~ChannelHarness();
  ChannelHarness(const ChannelHarness &) = delete;
  ChannelHarness &operator=(const ChannelHarness &) = delete;

  /**
   * Opens the engine with |elements| inside the configuration root. With |archives|, channels save
   * waveforms (URIs under http://example.test/utt) and details records into the tree's var folder.
   */
  bool OpenEngine(const std::string &elements, bool archives = false);
  /** A channel, opened; null on failure. */
  orv_channel_t *OpenChannel(mrcp_version_e version = MRCP_VERSION_2, apr_uint16_t rate = 8000,
                             const apr_table_t *attribs = nullptr, const char *id = nullptr);
  bool CloseChannel(orv_channel_t *channel, apr_size_t timeout_ms = 10000);
  LEX::Channel *Lex(orv_channel_t *channel) const;

  /** Sends a request written as MRCP text (the message length may be "..."). */
  bool Send(orv_channel_t *channel, const std::string &text);
  /** The next response or event as MRCP text; empty on timeout. */
  std::string Next(orv_channel_t *channel, apr_size_t timeout_ms = 10000);
  /** The next message whose text contains |needle|, skipping others; empty on timeout. */
  std::string NextContaining(orv_channel_t *channel, const std::string &needle,
                             apr_size_t timeout_ms = 15000);
  apr_size_t InboxCount(orv_channel_t *channel);

  /** Plays |samples| (16-bit mono at |rate|) into the channel, through a WAV file. */
  bool PlaySpeech(orv_channel_t *channel, const std::vector<int16_t> &samples, int rate);
  /** Plays a scripted source (see orv_script_source_create). */
  bool PlayScript(orv_channel_t *channel, const std::string &script, apr_uint16_t rate = 8000);
  bool WaitMedia(orv_channel_t *channel, apr_size_t timeout_ms = 20000);

  /** Runs |fn| on the engine's worker and waits for it. */
  bool OnWorker(const std::function<void()> &fn);

  orv_server_counters_t Counters();
  /** Waits until the host has seen |count| channel close completions in all; false on timeout. */
  bool WaitCloseCompletes(apr_size_t count, apr_size_t timeout_ms = 10000);
  LEX::Engine *engine() const { return engine_; }
  EngineTestTree &tree() { return tree_; }
  LEX::UtteranceManager *utterances() const { return utterances_.get(); }
  LEX::RdrManager *rdrs() const { return rdrs_.get(); }

  CfgLogCapture log;
  ChannelFakeLex lex;
  // Given to every channel made while it is not empty, in place of the engine's configured contexts.
  LEX::SpeechContextMap speech_contexts;

  // For the host tables.
  static ChannelHarness *&Current() {
    static ChannelHarness *current = nullptr;
    return current;
  }
  void SetUpChannel(LEX::Channel *channel);

 private:
  EngineTestTree tree_;
  orv_server_t *server_ = nullptr;
  LEX::Engine *engine_ = nullptr;
  mrcp_engine_t *host_engine_ = nullptr;
  bool engine_open_ = false;
  std::unique_ptr<LEX::UtteranceManager> utterances_;
  std::unique_ptr<LEX::RdrManager> rdrs_;
  int wav_count_ = 0;
  std::vector<orv_channel_t *> channels_;
};

}  // namespace orv_test

#include "support/ChannelHarnessImpl.h"

#endif
