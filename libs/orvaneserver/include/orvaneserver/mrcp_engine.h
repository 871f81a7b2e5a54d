/*
 * The engine interface: what a resource plug-in and the host exchange.
 *
 * The plug-in makes one engine (mrcp_engine_create) in mrcp_plugin_create and fills three method
 * tables; the host calls them, and only from its engine task thread:
 *   engine:  destroy, open, close, create_channel
 *   channel: destroy, open, close, process_request
 *   stream:  (mpf_stream.h) frame writes, from the host's media thread
 * open, close and process_request return TRUE when the request was accepted; the outcome comes
 * later through the *_respond / message_send functions below, which the plug-in may call from any
 * of its threads (and from inside the method call itself). The host queues them and handles them
 * on its engine task thread in the order they were made.
 *
 * Everything here is allocated from the pools the host hands over; the plug-in frees nothing of
 * it. The host destroys a channel only after its close has completed, and an engine only after
 * its close has completed (or its open failed).
 */
#ifndef ORVANESERVER_MRCP_ENGINE_H
#define ORVANESERVER_MRCP_ENGINE_H

#include <apr_pools.h>
#include <apr_tables.h>

#include "orvaneserver/apt_dir_layout.h"
#include "orvaneserver/apt_log.h"
#include "orvaneserver/mpf_stream.h"
#include "orvaneserver/mrcp_message.h"

APT_BEGIN_EXTERN_C

typedef struct mrcp_engine_t mrcp_engine_t;
typedef struct mrcp_engine_channel_t mrcp_engine_channel_t;

/** Engine methods, in slot order. */
typedef struct mrcp_engine_method_vtable_t {
  apt_bool_t (*destroy)(mrcp_engine_t *engine);
  apt_bool_t (*open)(mrcp_engine_t *engine);
  apt_bool_t (*close)(mrcp_engine_t *engine);
  mrcp_engine_channel_t *(*create_channel)(mrcp_engine_t *engine, apr_pool_t *pool);
} mrcp_engine_method_vtable_t;

/** The host's side of an engine: completions the plug-in reports. */
typedef struct mrcp_engine_event_vtable_t {
  apt_bool_t (*on_open)(mrcp_engine_t *engine, apt_bool_t status);
  apt_bool_t (*on_close)(mrcp_engine_t *engine);
} mrcp_engine_event_vtable_t;

/** Channel methods, in slot order. */
typedef struct mrcp_engine_channel_method_vtable_t {
  apt_bool_t (*destroy)(mrcp_engine_channel_t *channel);
  apt_bool_t (*open)(mrcp_engine_channel_t *channel);
  apt_bool_t (*close)(mrcp_engine_channel_t *channel);
  apt_bool_t (*process_request)(mrcp_engine_channel_t *channel, mrcp_message_t *request);
} mrcp_engine_channel_method_vtable_t;

/** The host's side of a channel. */
typedef struct mrcp_engine_channel_event_vtable_t {
  apt_bool_t (*on_open)(mrcp_engine_channel_t *channel, apt_bool_t status);
  apt_bool_t (*on_close)(mrcp_engine_channel_t *channel);
  apt_bool_t (*on_message)(mrcp_engine_channel_t *channel, mrcp_message_t *message);
} mrcp_engine_channel_event_vtable_t;

/** The host's configuration of one engine. */
typedef struct mrcp_engine_config_t {
  apr_size_t max_channel_count; /* channels the host lets the engine have at once; 0: no limit */
  const char *name;             /* the host's name of the engine */
  apr_table_t *params;          /* engine parameters from the host's configuration */
} mrcp_engine_config_t;

struct mrcp_engine_t {
  const char *id;
  mrcp_resource_type_e resource_id;
  void *obj; /* the plug-in's engine object */
  const mrcp_engine_method_vtable_t *method_vtable;
  const mrcp_engine_event_vtable_t *event_vtable; /* set by the host */
  void *event_obj;                                /* the host's object */
  const mrcp_engine_config_t *config;             /* set by the host before open */
  const apt_dir_layout_t *dir_layout;             /* set by the host before open */
  apr_size_t cur_channel_count;                   /* channels made and not destroyed */
  apt_bool_t is_open;                             /* open completed with TRUE, close not yet */
  apr_pool_t *pool;
};

struct mrcp_engine_channel_t {
  const mrcp_engine_channel_method_vtable_t *method_vtable;
  void *method_obj;                                       /* the plug-in's channel object */
  const mrcp_engine_channel_event_vtable_t *event_vtable; /* set by the host */
  void *event_obj;                                        /* the host's object */
  mpf_termination_t *termination;
  mrcp_engine_t *engine;
  const char *id;              /* the host's channel identifier (MRCPv2: the session id) */
  mrcp_version_e mrcp_version; /* of the session that owns the channel */
  apt_bool_t is_open;
  apr_table_t *attribs; /* per-channel attributes, read with apr_table_get; may be NULL */
  apr_pool_t *pool;
};

/**
 * Makes an engine of a resource over the plug-in's method table. NULL for an unknown resource or
 * a table without one of its four slots.
 */
mrcp_engine_t *mrcp_engine_create(mrcp_resource_type_e resource_id, void *obj,
                                  const mrcp_engine_method_vtable_t *vtable, apr_pool_t *pool);

/**
 * Makes the media end of a channel: one audio stream over the plug-in's stream table, with its
 * capabilities (which the host matches against the session's codec). NULL when vtable is NULL.
 */
mpf_termination_t *mrcp_engine_audio_termination_create(void *obj, const mpf_audio_stream_vtable_t *vtable,
                                                        mpf_stream_capabilities_t *capabilities,
                                                        apr_pool_t *pool);

/**
 * Makes a channel of the engine over the plug-in's channel table; called from create_channel.
 * The host fills id, version and attributes before it opens the channel. NULL when engine or
 * vtable is NULL or a slot is missing.
 */
mrcp_engine_channel_t *mrcp_engine_channel_create(mrcp_engine_t *engine,
                                                  const mrcp_engine_channel_method_vtable_t *vtable,
                                                  void *method_obj, mpf_termination_t *termination,
                                                  apr_pool_t *pool);

/** The negotiated codec of the channel's sink stream (frames written to the engine), or NULL. */
const mpf_codec_descriptor_t *mrcp_engine_sink_stream_codec_get(const mrcp_engine_channel_t *channel);
/** The negotiated codec of the channel's source stream, or NULL. */
const mpf_codec_descriptor_t *mrcp_engine_source_stream_codec_get(const mrcp_engine_channel_t *channel);

/** Reports the outcome of engine open; FALSE when the host has no event table. */
apt_bool_t mrcp_engine_open_respond(mrcp_engine_t *engine, apt_bool_t status);
/** Reports that engine close has completed. */
apt_bool_t mrcp_engine_close_respond(mrcp_engine_t *engine);
/** Reports the outcome of channel open. */
apt_bool_t mrcp_engine_channel_open_respond(mrcp_engine_channel_t *channel, apt_bool_t status);
/** Reports that channel close has completed. */
apt_bool_t mrcp_engine_channel_close_respond(mrcp_engine_channel_t *channel);
/** Sends a response or an event of the channel; the host takes the message. */
apt_bool_t mrcp_engine_channel_message_send(mrcp_engine_channel_t *channel, mrcp_message_t *message);

/** Per-channel attribute, or NULL. */
const char *mrcp_engine_channel_attrib_get(const mrcp_engine_channel_t *channel, const char *name);

/*
 * Plug-in entry points. A plug-in exports these four symbols and nothing else the host looks at.
 */

/** Version of the plug-in interface a plug-in was built against. */
typedef struct mrcp_plugin_version_t {
  int major;
  int minor;
  int patch;
  int reserved;
} mrcp_plugin_version_t;

/** The interface version of this host. A plug-in loads when its major is equal and minor not greater. */
#define MRCP_PLUGIN_VERSION_MAJOR 1
#define MRCP_PLUGIN_VERSION_MINOR 7
#define MRCP_PLUGIN_VERSION_PATCH 0

#define MRCP_PLUGIN_ENGINE_SYM_NAME "mrcp_plugin_create"
#define MRCP_PLUGIN_VERSION_SYM_NAME "mrcp_plugin_version"
#define MRCP_PLUGIN_LOGGER_SYM_NAME "mrcp_plugin_logger_set"
#define MRCP_PLUGIN_LOG_SOURCE_SYM_NAME "mrcp_plugin_log_source_set"

/** mrcp_plugin_create: the plug-in's engine, or NULL. */
typedef mrcp_engine_t *(*mrcp_plugin_creator_f)(apr_pool_t *pool);
/** mrcp_plugin_logger_set: installs the host's logger in the plug-in. */
typedef apt_bool_t (*mrcp_plugin_logger_set_f)(apt_logger_t *logger);
/** mrcp_plugin_log_source_set: gives the plug-in the host's default log source. */
typedef apt_bool_t (*mrcp_plugin_log_source_set_f)(apt_log_source_t *source);

#if defined(__GNUC__)
#define MRCP_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define MRCP_PLUGIN_EXPORT
#endif

#ifdef __cplusplus
#define MRCP_PLUGIN_EXTERN_C extern "C"
#else
#define MRCP_PLUGIN_EXTERN_C
#endif

/** Declares an exported entry point: MRCP_PLUGIN_DECLARE(mrcp_engine_t *) mrcp_plugin_create(...) */
#define MRCP_PLUGIN_DECLARE(type) MRCP_PLUGIN_EXTERN_C MRCP_PLUGIN_EXPORT type
/**
 * Defines the exported version record with this host's interface version. Use at file scope; the
 * prototype below gives it C linkage.
 */
#define MRCP_PLUGIN_VERSION_DECLARE                                \
  MRCP_PLUGIN_EXPORT mrcp_plugin_version_t mrcp_plugin_version = { \
      MRCP_PLUGIN_VERSION_MAJOR, MRCP_PLUGIN_VERSION_MINOR, MRCP_PLUGIN_VERSION_PATCH, 0};

/* The entry points a plug-in defines (with MRCP_PLUGIN_DECLARE) and the host looks up. */
MRCP_PLUGIN_EXPORT mrcp_engine_t *mrcp_plugin_create(apr_pool_t *pool);
MRCP_PLUGIN_EXPORT apt_bool_t mrcp_plugin_logger_set(apt_logger_t *logger);
MRCP_PLUGIN_EXPORT apt_bool_t mrcp_plugin_log_source_set(apt_log_source_t *source);
MRCP_PLUGIN_EXPORT extern mrcp_plugin_version_t mrcp_plugin_version;

APT_END_EXTERN_C

#endif
