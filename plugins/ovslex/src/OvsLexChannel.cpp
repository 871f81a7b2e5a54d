#include "OvsLexChannel.h"

#include "OvsLexEngine.h"
#include "OvsLexUtil.h"

namespace LEX {

Channel::Channel(Engine *engine) : engine_(engine) {}

Channel::~Channel() = default;

const char *Channel::GetId() const {
  return host_channel_ && host_channel_->id ? host_channel_->id : "";
}

bool Channel::SignalEvent(TaskMsgType type, mrcp_message_t *message) {
  OrvEdpf::SoftEventProcessor *processor = engine_->GetEventProcessor();
  if (!processor) return false;
  auto *event = new ChannelEvent(this, type, type == TaskMsgType::Request ? message : nullptr);
  event->Ref();
  return processor->PostEvent(event);
}

bool Channel::Write(const mpf_frame_t *frame) {
  return true;
}

void Channel::ProcessEvent(const ChannelEvent *event) {
  switch (event->GetType()) {
    case TaskMsgType::Open:
      Open();
      break;
    case TaskMsgType::Close:
      Close();
      break;
    case TaskMsgType::Request:
      ProcessRequest(event->GetMessage());
      break;
    default:
      break;
  }
}

bool Channel::Open() {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Open <%s@%s>", GetId(), "lex");
  engine_->OnOpenChannel(this);
  mrcp_engine_channel_open_respond(host_channel_, TRUE);
  return true;
}

void Channel::Close() {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Close <%s@%s>", GetId(), "lex");
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Send Close Response <%s@%s>", GetId(), "lex");
  engine_->OnCloseChannel(this);
  mrcp_engine_channel_close_respond(host_channel_);
}

bool Channel::ProcessRequest(const mrcp_message_t *request) {
  mrcp_message_t *response = mrcp_response_create(request, request->pool);
  mrcp_engine_channel_message_send(host_channel_, response);
  return true;
}

void Channel::OnTimeoutElapsed(OrvEdpf::Timer *timer) {}

}  // namespace LEX
