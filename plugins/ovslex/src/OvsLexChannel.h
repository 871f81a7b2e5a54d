/*
 * LEX::Channel: one MRCP recognizer channel of the engine.
 *
 * The host's channel table (engine task thread) only posts events: SignalEvent() wraps the call in a
 * LEX::ChannelEvent and hands it to the engine's worker, where Open(), Close() and ProcessRequest()
 * run. Write() is called on the host's media thread. The channel holds no lock: every member is
 * touched on the worker only.
 *
 * This is the channel's lifecycle only: it opens, closes, and answers every request with the host's
 * default response. Grammars, recognition and the Lex conversation are not handled here.
 */
#ifndef OVSLEX_CHANNEL_H
#define OVSLEX_CHANNEL_H

#include "OrvEdpfAsyncEvent.h"
#include "OrvEdpfTimer.h"
#include "orvaneserver/mpf_frame.h"
#include "orvaneserver/mrcp_engine.h"
#include "orvaneserver/mrcp_message.h"

namespace LEX {

class Engine;
class ChannelEvent;

/** What a ChannelEvent asks the channel to do. */
enum class TaskMsgType : int32_t {
  Open = 0,
  Close = 1,
  Request = 2,
  NoInput = 3,
  InputStopped = 4,
};

class Channel : public OrvEdpf::TimerHandler {
 public:
  explicit Channel(Engine *engine);
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;
  ~Channel() override;

  // Host engine task thread: posts the event to the engine's worker; the post's result.
  // |message| only for TaskMsgType::Request, else NULL.
  bool SignalEvent(TaskMsgType type, mrcp_message_t *message);
  // Host media thread.
  bool Write(const mpf_frame_t *frame);

  // Worker.
  void ProcessEvent(const ChannelEvent *event);
  bool Open();
  void Close();
  bool ProcessRequest(const mrcp_message_t *request);
  void OnTimeoutElapsed(OrvEdpf::Timer *timer) override;

  void SetHostChannel(mrcp_engine_channel_t *channel) { host_channel_ = channel; }
  mrcp_engine_channel_t *GetHostChannel() const { return host_channel_; }
  Engine *GetEngine() const { return engine_; }
  // The host's identifier of the channel; empty before the host has set one.
  const char *GetId() const;

 private:
  Engine *engine_;                                 // not owned
  mrcp_engine_channel_t *host_channel_ = nullptr;  // not owned
};

/** A host call turned into work for the worker. */
class ChannelEvent : public OrvEdpf::AsyncEvent {
 public:
  ChannelEvent(Channel *channel, TaskMsgType type, mrcp_message_t *message)
      : channel_(channel), type_(type), message_(message) {}
  void Process() override { channel_->ProcessEvent(this); }

  TaskMsgType GetType() const { return type_; }
  mrcp_message_t *GetMessage() const { return message_; }

 private:
  Channel *channel_;  // not owned
  TaskMsgType type_;
  mrcp_message_t *message_;  // the host's request; not owned
};

}  // namespace LEX

#endif
