#include "OvsLexStubV2.h"

#include "OvsLexChannel.h"
#include "OvsLexUtil.h"

namespace LEX {
namespace APIV2 {

Method::Method(Channel *channel, Stub *stub) : MethodBase(channel, stub) {}

void Method::ProcessStreamReadyEvent(OrvHttp2Client::Http2Request *, const OrvHttp2Client::Http2Response &) {}
void Method::ProcessStreamDataEvent(OrvHttp2Client::Http2Request *, const std::vector<uint8_t> &) {}
void Method::ProcessStreamErrorEvent(OrvHttp2Client::Http2Request *,
                                     OrvHttp2Client::Http2Request::ErrorCause) {}
void Method::ProcessRequestCompleteEvent(OrvHttp2Client::Http2Request *,
                                         OrvHttp2Client::Http2Request::CompletionCause) {}
void Method::ProcessErrorEvent(const OrvAws::Lex::Error &) {}
void Method::ProcessPlaybackInterruptionEvent(const OrvAws::Lex::PlaybackInterruptionEvent &) {}
void Method::ProcessTranscriptEvent(const OrvAws::Lex::TranscriptEvent &) {}
void Method::ProcessTextResponseEvent(const OrvAws::Lex::TextResponseEvent &) {}
void Method::ProcessAudioResponseEvent(const OrvAws::Lex::AudioResponseEvent &) {}
void Method::ProcessIntentEvent(const OrvAws::Lex::IntentResultEvent &) {}

std::shared_ptr<ConversationMethod> Stub::CreateStartConversationMethod() {
  std::shared_ptr<ConversationMethod> method;
  if (factory_) method = factory_(channel_, this);
  if (!method) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "No Conversation Method Available <%s@%s>",
            channel_->GetId(), "lex");
  }
  return method;
}

}  // namespace APIV2
}  // namespace LEX
