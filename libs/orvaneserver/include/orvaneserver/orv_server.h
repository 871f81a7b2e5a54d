/*
 * The server stand-in: drives a plug-in's engine the way an MRCP server does.
 *
 * A server owns two threads:
 *   - the engine task thread, which makes every engine and channel method-table call and
 *     handles every completion and message the plug-in reports (from whatever thread), one at a
 *     time, in the order they were reported;
 *   - the media thread, which every 10 ms (or every tick_usec) writes one frame into the sink
 *     stream of each open channel, taken from the channel's frame source (silence without one).
 * The functions below are for one controlling thread (a test, the CLI): each posts its work to
 * the task thread and, where it says so, waits for the plug-in's answer with a timeout in
 * milliseconds. Responses and events a channel sends are kept in the channel's inbox, both as
 * messages and as rendered MRCP text, until taken.
 *
 * Ownership: the server keeps the engines and channels it was given or made and destroys what is
 * left (closing it first) in orv_server_destroy; the pools engines were made from stay the
 * caller's. Do not call the engine's or channel's tables directly while the server runs. APR must
 * have been initialised (apr_initialize) before a server is made.
 */
#ifndef ORVANESERVER_ORV_SERVER_H
#define ORVANESERVER_ORV_SERVER_H

#include <apr_portable.h>

#include "orvaneserver/mrcp_codec.h"
#include "orvaneserver/mrcp_engine.h"
#include "orvaneserver/orv_media.h"

APT_BEGIN_EXTERN_C

typedef struct orv_server_t orv_server_t;
typedef struct orv_channel_t orv_channel_t;

typedef struct orv_server_config_t {
  const apt_dir_layout_t *dir_layout; /* handed to every engine; required */
  apr_size_t max_channel_count;       /* per engine; 0: no limit */
  apr_size_t tick_usec;               /* media tick; 0: 10000 */
  const apr_table_t *engine_params;   /* copied into every engine's configuration; may be NULL */
  const char *engine_name;            /* engine name in its configuration; NULL: "engine" */
} orv_server_config_t;

/** What a channel is opened with. */
typedef struct orv_channel_config_t {
  const char *id;              /* channel identifier; NULL: a counter in 16 hex digits */
  mrcp_version_e mrcp_version; /* 0: MRCPv2 */
  apr_uint16_t sampling_rate;  /* of the LPCM sink codec; 0: 8000 */
  const apr_table_t *attribs;  /* per-channel attributes, copied; may be NULL */
} orv_channel_config_t;

/** One response or event a channel sent. */
typedef struct orv_inbox_message_t {
  mrcp_message_t *message; /* the plug-in's message (its pool belongs to the request) */
  apt_str_t text;          /* rendered; empty when rendering failed */
} orv_inbox_message_t;

/** Starts the task and media threads. NULL (logged) on failure. */
orv_server_t *orv_server_create(const orv_server_config_t *config, apr_pool_t *pool);
/** Closes and destroys what is left, stops both threads. Safe with NULL. */
void orv_server_destroy(orv_server_t *server);

/** Thread ids, so tests can check which thread a plug-in was called on. */
apr_os_thread_t orv_server_task_thread_id(const orv_server_t *server);
apr_os_thread_t orv_server_media_thread_id(const orv_server_t *server);

/**
 * Takes an engine made by a plug-in (orv_plugin_engine_create) and attaches the host's side to
 * it: configuration, directory layout, completion callbacks. FALSE when engine is NULL or
 * already attached.
 */
apt_bool_t orv_server_engine_add(orv_server_t *server, mrcp_engine_t *engine);
/**
 * Calls open on the task thread and waits for open-complete. TRUE with *status set when the
 * plug-in answered; FALSE when open returned FALSE (then no answer is awaited) or no answer came in
 * time.
 */
apt_bool_t orv_server_engine_open(orv_server_t *server, mrcp_engine_t *engine, apr_size_t timeout_ms,
                                  apt_bool_t *status);
/** Calls close and waits for close-complete. FALSE when close returned FALSE or on timeout. */
apt_bool_t orv_server_engine_close(orv_server_t *server, mrcp_engine_t *engine, apr_size_t timeout_ms);
/** Calls destroy (after close, or after a failed open) and forgets the engine. */
apt_bool_t orv_server_engine_destroy(orv_server_t *server, mrcp_engine_t *engine);

/**
 * Asks the engine for a channel (create_channel on the task thread) and gives it its identifier,
 * version, attributes and negotiated sink codec. NULL when the engine is not open, is at its
 * channel limit, makes no channel, or the channel's stream does not accept LPCM at that rate.
 */
orv_channel_t *orv_server_channel_create(orv_server_t *server, mrcp_engine_t *engine,
                                         const orv_channel_config_t *config);
/** The plug-in's channel object as the host holds it. */
mrcp_engine_channel_t *orv_channel_engine_channel_get(const orv_channel_t *channel);
const char *orv_channel_id_get(const orv_channel_t *channel);
/**
 * Calls open and waits for open-complete. TRUE with *status when answered. After TRUE/TRUE the
 * media thread starts feeding the channel.
 */
apt_bool_t orv_server_channel_open(orv_server_t *server, orv_channel_t *channel, apr_size_t timeout_ms,
                                   apt_bool_t *status);
/** Stops the channel's media, calls close and waits for close-complete. */
apt_bool_t orv_server_channel_close(orv_server_t *server, orv_channel_t *channel, apr_size_t timeout_ms);
/** Calls destroy (after close or a failed open) and frees the channel. */
apt_bool_t orv_server_channel_destroy(orv_server_t *server, orv_channel_t *channel);

/**
 * Gives the channel a frame source (the server takes it; a previous source is destroyed). Its rate
 * must be the channel's. From the next tick on, the media thread reads it.
 */
apt_bool_t orv_server_channel_source_set(orv_server_t *server, orv_channel_t *channel,
                                         orv_frame_source_t *source);
/** Waits until the channel's source has run out. FALSE on timeout or without a source. */
apt_bool_t orv_server_channel_media_wait(orv_server_t *server, orv_channel_t *channel, apr_size_t timeout_ms);
/** Frames written into the channel's stream so far. */
apr_size_t orv_server_channel_frames_written(orv_server_t *server, const orv_channel_t *channel);

/**
 * Parses an MRCP request (in the channel's version; the MRCPv2 message-length may be written
 * as "..." and is then computed) and has the task thread pass it to process_request. The request
 * id is the text's; the Channel-Identifier, when absent, becomes the channel's. FALSE (error filled, when
 * given) when the text does not parse, is not a request, or the channel is not open.
 */
apt_bool_t orv_server_channel_request_send(orv_server_t *server, orv_channel_t *channel, const char *text,
                                           mrcp_codec_error_t *error);
/** Same, with a message already made (from mrcp_request_create); the server takes it. */
apt_bool_t orv_server_channel_message_send(orv_server_t *server, orv_channel_t *channel,
                                           mrcp_message_t *request);
/** A request pool of the channel, for building a message for orv_server_channel_message_send. */
apr_pool_t *orv_server_channel_request_pool_create(orv_server_t *server, orv_channel_t *channel);
/**
 * Waits for the next response or event of the channel and takes it from the inbox. FALSE on
 * timeout. The message stays valid until the channel is destroyed.
 */
apt_bool_t orv_server_channel_message_wait(orv_server_t *server, orv_channel_t *channel,
                                           apr_size_t timeout_ms, orv_inbox_message_t *out);
/** Number of messages waiting in the inbox. */
apr_size_t orv_server_channel_inbox_count(orv_server_t *server, const orv_channel_t *channel);

/**
 * Counts of what the task thread has handled, over all engines and channels of the server, for
 * tests that check the plug-in answered each call exactly once.
 */
typedef struct orv_server_counters_t {
  apr_size_t engine_open_completes;
  apr_size_t engine_close_completes;
  apr_size_t channel_open_completes;
  apr_size_t channel_close_completes;
  apr_size_t messages;
  apr_size_t unexpected; /* completions with nothing waiting for them, or for unknown objects */
} orv_server_counters_t;
void orv_server_counters_get(orv_server_t *server, orv_server_counters_t *counters);

/**
 * Observers for load runs (NULL: none). tick runs on the media thread after each tick, with the
 * tick's start and end (CLOCK_MONOTONIC, ns) and the channels written; message runs on the task
 * thread right after a message entered a channel's inbox. Neither may block. Set them before
 * channels open.
 */
typedef void (*orv_media_tick_observer_f)(void *obj, apr_uint64_t start_ns, apr_uint64_t end_ns,
                                          apr_size_t channels);
typedef void (*orv_message_observer_f)(void *obj, orv_channel_t *channel, const mrcp_message_t *message);
void orv_server_observers_set(orv_server_t *server, orv_media_tick_observer_f tick,
                              orv_message_observer_f message, void *obj);

/**
 * For a controller that runs many requests on one channel: frees the pools of its requests but the
 * newest keep, and (when its inbox is empty) the texts of the messages already taken. The caller
 * must use no message taken before, nor any of those requests; the plug-in must be done with them.
 * Runs on the task thread after what is queued; does not wait.
 */
void orv_server_channel_trim(orv_server_t *server, orv_channel_t *channel, apr_size_t keep);

APT_END_EXTERN_C

#endif
