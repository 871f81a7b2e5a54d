/*
 * The Lex V1 stub and its recognize method: a local placeholder that talks to no service, sends nothing
 * and produces no result. The channel never picks it for a recognition (it always uses the V2
 * conversation); it exists so that every channel has both stubs, and keeps the V1 call's bookkeeping
 * (input recording, end of input, inter-result timer) in one place should a V1 transport be added.
 *
 * Threads: the engine's worker only. ProcessSpeechInput neither keeps nor frees the chunk: the placeholder
 * never receives audio, and a method that ever does must take the buffer over.
 */
#ifndef OVSLEX_STUB_V1_H
#define OVSLEX_STUB_V1_H

#include <memory>
#include <string>

#include "OvsLexStub.h"
#include "orvedpf/OrvEdpfTimer.h"

namespace LEX {
namespace APIV1 {

class RecognizeMethod;

class Stub : public StubBase {
 public:
  explicit Stub(Channel *channel) : StubBase(channel) {}
  bool CreateStub() override { return true; }
  std::shared_ptr<RecognizeMethod> CreateRecognizeMethod();
};

/** The state of one V1 recognition; nothing yet. */
struct RecognizeContext {};

class RecognizeMethod : public MethodBase, public OrvEdpf::TimerHandler {
 public:
  RecognizeMethod(Channel *channel, Stub *stub) : MethodBase(channel, stub) {}

  /** CreateContext(). */
  bool Invoke() override;
  void Clear() override;
  /** True (logged) while a context exists. */
  bool Cancel() override;
  const std::string &GetName() const override;
  /** False unless the channel has an active speech or DTMF grammar. */
  bool ProcessStartOfSpeechInput() override;
  bool ProcessSpeechInput(DataChunk &chunk, bool last) override;
  /** False: the channel completes the request itself. */
  bool ProcessNoInput() override;
  bool ProcessStop() override;
  /** The digit counts as sent at once. */
  bool ProcessDtmfDigit(char digit) override;
  bool ProcessDtmfInput(const std::string &digits, bool flag) override;

  /** False while a context is active (a second Invoke() without Clear()). */
  virtual bool CreateContext();
  void OnTimeoutElapsed(OrvEdpf::Timer *timer) override;

  /** Records the chunk in the input wave file (when one is open) and counts it as sent. */
  bool SendInput(const DataChunk &chunk);
  /** Once per request: closes the input recording, stops the inter-result timer, marks the end sent. */
  bool SendInputComplete();
  bool SendDtmfs(const std::string &digits);
  void FinishStreaming();
  OrvEdpf::Timer *GetTimer() const { return timer_; }

 private:
  std::shared_ptr<RecognizeContext> context_;
  OrvEdpf::Timer *timer_ = nullptr;  // a stream-creation timer would go here; nothing starts it
};

}  // namespace APIV1
}  // namespace LEX

#endif
