#include "OvsLexStub.h"

#include <cstdlib>

#include "OvsLexChannel.h"
#include "OvsLexEngine.h"
#include "OvsLexLiveCounts.h"
#include "OvsLexUtil.h"
#include "orvedpf/OrvEdpfSoftEventProcessor.h"

namespace LEX {

void DataChunk::Free() {
  if (data) LiveCounts::Add(LiveCounts::Get().chunks, -1);
  std::free(data);
  data = nullptr;
  size = 0;
}

bool MethodBase::ProcessNoInput() {
  return context_active_ ? Cancel() : false;
}

bool MethodBase::ProcessStop() {
  return context_active_ ? Cancel() : false;
}

bool MethodBase::ProcessStartTimers() {
  return false;
}

bool MethodBase::ProcessStartOfSpeechInput() {
  return false;
}

bool MethodBase::ProcessSpeechInput(DataChunk &chunk, bool last) {
  if (chunk.size != 0) {
    channel_->GetSpeechChunks().push_back(chunk);
    chunk = DataChunk();  // the parked copy owns the buffer now
  } else {
    chunk.Free();  // an empty chunk may still carry a buffer; nobody else would free it
  }
  if (last) channel_->CompleteInput();
  return true;
}

bool MethodBase::ProcessDtmfInput(const std::string &digits, bool /*flag*/) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Store DTMF Input [%s] <%s@%s>", digits.c_str(),
          channel_->GetId(), "lex");
  channel_->GetDtmfDigits() = digits;
  return true;
}

bool MethodBase::ProcessDtmfDigit(char digit) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Store DTMF Digit [%c] <%s@%s>", digit, channel_->GetId(),
          "lex");
  channel_->GetDtmfDigits() += digit;
  return true;
}

void MethodBase::ClearContext() {
  context_active_ = false;
}

bool MethodBase::PostEvent(OrvEdpf::AsyncEvent *event) {
  OrvEdpf::SoftEventProcessor *processor = channel_->GetEngine()->GetEventProcessor();
  if (!processor) {
    event->Unref();  // the caller's reference: nobody takes the event, so drop it here rather than leak it
    return false;
  }
  return processor->PostEvent(event);
}

}  // namespace LEX
