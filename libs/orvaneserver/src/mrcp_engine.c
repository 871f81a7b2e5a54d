/*
 * Builds engine, channel and audio termination structs around vtables supplied by the caller, and
 * passes results back through event vtables. The create functions refuse incomplete vtables before
 * allocating, so a non-NULL engine or channel has its required methods. They leave event_vtable
 * unset, and the respond and send functions return FALSE until a handler is installed there. The
 * structs come zeroed from the given pool and live exactly as long as it does.
 */
#include "orvaneserver/mrcp_engine.h"

#include <apr_strings.h>

mrcp_engine_t *mrcp_engine_create(mrcp_resource_type_e resource_id, void *obj,
                                  const mrcp_engine_method_vtable_t *vtable, apr_pool_t *pool) {
  /* The unsigned cast lets one comparison reject negative ids too: -1 becomes a huge value and
     fails the range test. */
  if ((unsigned)resource_id >= MRCP_RESOURCE_TYPE_COUNT || !vtable || !pool) return NULL;
  if (!vtable->destroy || !vtable->open || !vtable->close || !vtable->create_channel) return NULL;
  mrcp_engine_t *engine = (mrcp_engine_t *)apr_pcalloc(pool, sizeof(*engine));
  engine->resource_id = resource_id;
  engine->obj = obj;
  /* Only the pointer is kept, so the vtable must outlive the engine. */
  engine->method_vtable = vtable;
  engine->pool = pool;
  return engine;
}

mpf_termination_t *mrcp_engine_audio_termination_create(void *obj, const mpf_audio_stream_vtable_t *vtable,
                                                        mpf_stream_capabilities_t *capabilities,
                                                        apr_pool_t *pool) {
  if (!vtable || !pool) return NULL;
  mpf_audio_stream_t *stream = mpf_audio_stream_create(obj, vtable, capabilities, pool);
  if (!stream) return NULL;
  mpf_termination_t *termination = (mpf_termination_t *)apr_pcalloc(pool, sizeof(*termination));
  /* The stream and the termination are given the same obj, so callbacks on either side work on one
     shared state. */
  termination->obj = obj;
  termination->audio_stream = stream;
  termination->pool = pool;
  return termination;
}

mrcp_engine_channel_t *mrcp_engine_channel_create(mrcp_engine_t *engine,
                                                  const mrcp_engine_channel_method_vtable_t *vtable,
                                                  void *method_obj, mpf_termination_t *termination,
                                                  apr_pool_t *pool) {
  if (!engine || !vtable || !pool) return NULL;
  if (!vtable->destroy || !vtable->open || !vtable->close || !vtable->process_request) return NULL;
  /* Zero filling leaves event_vtable and attribs NULL, which the functions below test before use. */
  mrcp_engine_channel_t *channel = (mrcp_engine_channel_t *)apr_pcalloc(pool, sizeof(*channel));
  channel->method_vtable = vtable;
  channel->method_obj = method_obj;
  /* A NULL termination is accepted; both codec getters then return NULL for this channel. */
  channel->termination = termination;
  channel->engine = engine;
  /* This points at a string literal, so a real id must replace the pointer and never be written
     through it. */
  channel->id = "";
  channel->mrcp_version = MRCP_VERSION_2;
  channel->pool = pool;
  return channel;
}

const mpf_codec_descriptor_t *mrcp_engine_sink_stream_codec_get(const mrcp_engine_channel_t *channel) {
  if (!channel || !channel->termination || !channel->termination->audio_stream) return NULL;
  return channel->termination->audio_stream->sink_descriptor;
}

const mpf_codec_descriptor_t *mrcp_engine_source_stream_codec_get(const mrcp_engine_channel_t *channel) {
  if (!channel || !channel->termination || !channel->termination->audio_stream) return NULL;
  return channel->termination->audio_stream->source_descriptor;
}

apt_bool_t mrcp_engine_open_respond(mrcp_engine_t *engine, apt_bool_t status) {
  /* FALSE has two meanings here: no handler is installed, or the handler itself returned FALSE. */
  if (!engine || !engine->event_vtable || !engine->event_vtable->on_open) return FALSE;
  return engine->event_vtable->on_open(engine, status);
}

apt_bool_t mrcp_engine_close_respond(mrcp_engine_t *engine) {
  if (!engine || !engine->event_vtable || !engine->event_vtable->on_close) return FALSE;
  return engine->event_vtable->on_close(engine);
}

apt_bool_t mrcp_engine_channel_open_respond(mrcp_engine_channel_t *channel, apt_bool_t status) {
  if (!channel || !channel->event_vtable || !channel->event_vtable->on_open) return FALSE;
  return channel->event_vtable->on_open(channel, status);
}

apt_bool_t mrcp_engine_channel_close_respond(mrcp_engine_channel_t *channel) {
  if (!channel || !channel->event_vtable || !channel->event_vtable->on_close) return FALSE;
  return channel->event_vtable->on_close(channel);
}

apt_bool_t mrcp_engine_channel_message_send(mrcp_engine_channel_t *channel, mrcp_message_t *message) {
  if (!channel || !message || !channel->event_vtable || !channel->event_vtable->on_message) return FALSE;
  return channel->event_vtable->on_message(channel, message);
}

const char *mrcp_engine_channel_attrib_get(const mrcp_engine_channel_t *channel, const char *name) {
  if (!channel || !channel->attribs || !name) return NULL;
  /* APR tables compare keys without regard to case. The result points to the table's own value and
     is NULL if the name is absent. */
  return apr_table_get(channel->attribs, name);
}
