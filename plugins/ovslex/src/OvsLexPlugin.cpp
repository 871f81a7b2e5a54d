// The module's entry points and the method tables handed to the host. This file alone is the loadable
// module; everything else lives in the plug-in's core library.
#include "OvsLexChannel.h"
#include "OvsLexEngine.h"
#include "OvsLexUtil.h"
#include "OvsLexVersion.h"
#include "orvaneserver/mpf_stream.h"
#include "orvaneserver/mrcp_engine.h"

namespace {

// The host asks for the engine once; the plug-in keeps process-wide state (APR, the SDK), so a second
// engine is refused even when the first could not be made.
bool g_engine_created = false;

// Declared ahead of the definitions because the method table below needs their addresses.
apt_bool_t lex_engine_destroy(mrcp_engine_t *engine);
apt_bool_t lex_engine_open(mrcp_engine_t *engine);
apt_bool_t lex_engine_close(mrcp_engine_t *engine);
mrcp_engine_channel_t *lex_engine_channel_create(mrcp_engine_t *engine, apr_pool_t *pool);

// Filled by position, so the entries must stay in the order of the host's struct: destroy, open,
// close, channel create. The first three share one signature, so a swap among them would still
// compile.
const mrcp_engine_method_vtable_t engine_vtable = {
    lex_engine_destroy,
    lex_engine_open,
    lex_engine_close,
    lex_engine_channel_create,
};

apt_bool_t lex_channel_destroy(mrcp_engine_channel_t *channel);
apt_bool_t lex_channel_open(mrcp_engine_channel_t *channel);
apt_bool_t lex_channel_close(mrcp_engine_channel_t *channel);
apt_bool_t lex_channel_process_request(mrcp_engine_channel_t *channel, mrcp_message_t *request);

const mrcp_engine_channel_method_vtable_t channel_vtable = {
    lex_channel_destroy,
    lex_channel_open,
    lex_channel_close,
    lex_channel_process_request,
};

apt_bool_t lex_stream_write_frame(mpf_audio_stream_t *stream, const mpf_frame_t *frame);

// Only the frame-writing slot is filled, since the stream is created as a sink: audio flows from
// the host into the plug-in. The slot is found by position, so the nulls before it count.
const mpf_audio_stream_vtable_t audio_stream_vtable = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, lex_stream_write_frame, nullptr,
};

// The cast is unchecked; it holds because mrcp_plugin_create hands the host a LEX::Engine pointer
// as the engine's object.
LEX::Engine *EngineOf(mrcp_engine_t *engine) {
  return static_cast<LEX::Engine *>(engine->obj);
}
LEX::Channel *ChannelOf(mrcp_engine_channel_t *channel) {
  return static_cast<LEX::Channel *>(channel->method_obj);
}

// Frees only the plug-in's object; the host's structure was made with a pool and is not freed
// here. Clearing the pointer turns a repeated call into a no-op.
apt_bool_t lex_engine_destroy(mrcp_engine_t *engine) {
  LEX::Engine *lex_engine = EngineOf(engine);
  if (lex_engine) {
    delete lex_engine;
    engine->obj = nullptr;
  }
  return TRUE;
}

apt_bool_t lex_engine_open(mrcp_engine_t *engine) {
  return EngineOf(engine)->Open() ? TRUE : FALSE;
}

apt_bool_t lex_engine_close(mrcp_engine_t *engine) {
  return EngineOf(engine)->Close() ? TRUE : FALSE;
}

// The same Channel is given to the termination and to the host channel, so audio callbacks and
// channel methods reach one object. It comes from the heap, not from |pool|, and lives until
// lex_channel_destroy.
mrcp_engine_channel_t *lex_engine_channel_create(mrcp_engine_t *engine, apr_pool_t *pool) {
  LEX::Channel *channel = new LEX::Channel(EngineOf(engine));
  mpf_stream_capabilities_t *capabilities = mpf_stream_capabilities_create(MPF_STREAM_DIRECTION_SINK, pool);
  mpf_codec_capabilities_add(&capabilities->codecs, MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000, "LPCM");
  mpf_termination_t *termination =
      mrcp_engine_audio_termination_create(channel, &audio_stream_vtable, capabilities, pool);
  mrcp_engine_channel_t *host_channel =
      mrcp_engine_channel_create(engine, &channel_vtable, channel, termination, pool);
  // The link back can only be set now, because creating the host channel already needs the
  // Channel.
  channel->SetHostChannel(host_channel);
  return host_channel;
}

apt_bool_t lex_channel_destroy(mrcp_engine_channel_t *channel) {
  LEX::Channel *lex_channel = ChannelOf(channel);
  if (lex_channel) {
    delete lex_channel;
    channel->method_obj = nullptr;
  }
  return TRUE;
}

// Open, close and request all go through SignalEvent as typed messages; the result tells the host
// what SignalEvent returned, and no response is sent from here.
apt_bool_t lex_channel_open(mrcp_engine_channel_t *channel) {
  return ChannelOf(channel)->SignalEvent(LEX::TaskMsgType::Open, nullptr) ? TRUE : FALSE;
}

apt_bool_t lex_channel_close(mrcp_engine_channel_t *channel) {
  return ChannelOf(channel)->SignalEvent(LEX::TaskMsgType::Close, nullptr) ? TRUE : FALSE;
}

apt_bool_t lex_channel_process_request(mrcp_engine_channel_t *channel, mrcp_message_t *request) {
  return ChannelOf(channel)->SignalEvent(LEX::TaskMsgType::Request, request) ? TRUE : FALSE;
}

// The stream's object is the Channel passed when the termination was created. The host gets TRUE
// whatever becomes of the frame.
apt_bool_t lex_stream_write_frame(mpf_audio_stream_t *stream, const mpf_frame_t *frame) {
  static_cast<LEX::Channel *>(stream->obj)->Write(frame);
  return TRUE;
}

}  // namespace

MRCP_PLUGIN_VERSION_DECLARE

MRCP_PLUGIN_DECLARE(mrcp_engine_t *) mrcp_plugin_create(apr_pool_t *pool) {
  // Logged before the check below, so a refused second call leaves this line too.
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Lex Plugin Version [%s] Date [%s]", "2.6.2",
          "2022-07-17");
  if (g_engine_created) return nullptr;
  // Set before anything is created and not reset by lex_engine_destroy, so destroying the engine
  // does not allow another one.
  g_engine_created = true;

  LEX::Engine *engine = new LEX::Engine("Lex");
  mrcp_engine_t *host_engine = mrcp_engine_create(MRCP_RECOGNIZER_RESOURCE, engine, &engine_vtable, pool);
  // Without a host engine nothing would ever call lex_engine_destroy, so the object is deleted
  // here.
  if (!host_engine) {
    delete engine;
    return nullptr;
  }
  engine->SetHostEngine(host_engine);
  return host_engine;
}

MRCP_PLUGIN_DECLARE(apt_bool_t) mrcp_plugin_logger_set(apt_logger_t *logger) {
  apt_log_instance_set(logger);
  return TRUE;
}

MRCP_PLUGIN_DECLARE(apt_bool_t) mrcp_plugin_log_source_set(apt_log_source_t *source) {
  apt_def_log_source_set(source);
  // Writes the identifier of the plug-in's log source into LEX_PLUGIN, which the apt_log calls
  // pass.
  apt_log_source_assign("LEX-PLUGIN", &LEX_PLUGIN);
  return TRUE;
}

// Not part of the host interface: the module's version and its libraries', one "name version" line
// each, for the harness's --version.
MRCP_PLUGIN_DECLARE(const char *) ovslex_version(void);
MRCP_PLUGIN_DECLARE(const char *) ovslex_version(void) {
  // Static, so the text is built on the first call and the returned pointer stays valid
  // afterwards; the caller must not free it.
  static const std::string report = LEX::VersionReport();
  return report.c_str();
}
