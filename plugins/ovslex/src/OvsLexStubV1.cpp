/*
 * Keeps the state of one recognition and its input bookkeeping, with no transport behind it.
 * Invoke() makes a context, which blocks a second Invoke() until Clear() drops the active flag.
 * SendInput() and SendInputComplete() work on the channel's recognition details and share its
 * end_of_input_sent flag, so nothing is recorded or counted once the end is marked. Of the input
 * hooks, the one for completed DTMF leads to SendInputComplete().
 */
#include "OvsLexStubV1.h"

#include <apr_file_io.h>
#include <apr_time.h>

#include "OvsLexChannel.h"
#include "OvsLexUtil.h"
#include "OvsUtteranceManager.h"

namespace LEX {
namespace APIV1 {

std::shared_ptr<RecognizeMethod> Stub::CreateRecognizeMethod() {
  return std::make_shared<RecognizeMethod>(channel_, this);
}

bool RecognizeMethod::Invoke() {
  return CreateContext();
}

bool RecognizeMethod::CreateContext() {
  if (context_active_) return false;
  context_ = std::make_shared<RecognizeContext>();
  context_active_ = true;
  return true;
}

void RecognizeMethod::Clear() {
  if (context_active_) ClearContext();
}

bool RecognizeMethod::Cancel() {
  // Tests the pointer and not context_active_. Clear() leaves context_ set, so after the first
  // recognition this goes on returning true.
  if (!context_) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Cancel Streaming Analyze Content <%s@%s>",
          channel_->GetId(), "lex");
  return true;
}

const std::string &RecognizeMethod::GetName() const {
  static const std::string name = "Recognize";
  return name;
}

bool RecognizeMethod::ProcessStartOfSpeechInput() {
  return channel_->GetActiveSpeechGrammar() || channel_->GetActiveDtmfGrammar();
}

bool RecognizeMethod::ProcessSpeechInput(DataChunk & /*chunk*/, bool /*last*/) {
  return true;
}

bool RecognizeMethod::ProcessNoInput() {
  return false;
}

bool RecognizeMethod::ProcessStop() {
  return false;
}

bool RecognizeMethod::ProcessDtmfDigit(char digit) {
  std::string &digits = channel_->GetDtmfDigits();
  // Appended and wiped in the same call, so the channel's digit string ends up empty whatever it
  // held before.
  digits += digit;
  digits.clear();  // sent as soon as it is heard
  return true;
}

bool RecognizeMethod::ProcessDtmfInput(const std::string & /*digits*/, bool /*flag*/) {
  SendInputComplete();
  return true;
}

void RecognizeMethod::OnTimeoutElapsed(OrvEdpf::Timer * /*timer*/) {}

bool RecognizeMethod::SendInput(const DataChunk &chunk) {
  RdrManager::RecognitionDetails &details = channel_->GetRecognitionDetails();
  // Audio that arrives after the end of input is refused before it can touch the recording, which
  // SendInputComplete() has closed by then, or the byte count.
  if (details.end_of_input_sent) return false;
  UtteranceManager::WaveFile &wave = channel_->GetInputWaveFile();
  if (wave.file) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Write [%d bytes] <%s@%s>",
            static_cast<int>(chunk.size), channel_->GetId(), "lex");
    if (UtteranceManager *utterances = channel_->GetUtteranceManager()) {
      utterances->WriteWaveData(wave, chunk.data, static_cast<size_t>(chunk.size));
    }
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Send [%d bytes] <%s@%s>", static_cast<int>(chunk.size),
          channel_->GetId(), "lex");
  details.audio_bytes_sent += chunk.size;
  return true;
}

bool RecognizeMethod::SendInputComplete() {
  RdrManager::RecognitionDetails &details = channel_->GetRecognitionDetails();
  // The flag makes a second call return false, so the recording is closed and the end time taken
  // once per request.
  if (details.end_of_input_sent) return false;
  UtteranceManager::WaveFile &wave = channel_->GetInputWaveFile();
  UtteranceManager *utterances = channel_->GetUtteranceManager();
  if (wave.file && utterances) utterances->CloseWavefile(wave);
  if (channel_->StopInterResultTimer()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Stop Inter-result Timer <%s@%s>", channel_->GetId(),
            "lex");
  }
  details.end_of_input_sent = true;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Send Done Message <%s@%s>", channel_->GetId(), "lex");
  // The time is taken only for requests whose details record is enabled; the flag above is set
  // either way, because SendInput() depends on it.
  if (details.enabled) details.end_of_input_time = apr_time_now();
  return true;
}

bool RecognizeMethod::SendDtmfs(const std::string & /*digits*/) {
  return true;
}

void RecognizeMethod::FinishStreaming() {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Finish Streaming <%s@%s>", channel_->GetId(), "lex");
}

}  // namespace APIV1
}  // namespace LEX
