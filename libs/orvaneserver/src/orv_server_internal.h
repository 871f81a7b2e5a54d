/*
 * The host server's records, shared by its two parts: orv_server.c (the engine task thread, the
 * controller's API, the plug-in's callbacks) and orv_server_media.c (the media thread that writes one frame
 * per open channel every tick). Private to the library.
 *
 * Locking: the server's mutex guards the task queue, completions, inboxes, lists and counters; its media
 * mutex guards the media list and each channel's media state (marked below). A thread that needs both
 * takes the media mutex first.
 */
#ifndef ORV_SERVER_INTERNAL_H
#define ORV_SERVER_INTERNAL_H

#include <pthread.h>
#include <time.h>

#include "orvaneserver/orv_server.h"

#define HOST_LOG(prio, ...) apt_log(def_log_source, __FILE__, __LINE__, prio, __VA_ARGS__)

struct task_t;

typedef struct orv_engine_t orv_engine_t;

/* A completion the controller waits for: set pending before the call, answered by the plug-in. */
typedef struct {
  apt_bool_t pending;
  apt_bool_t answered;
  apt_bool_t status;
} completion_t;

struct orv_engine_t {
  orv_server_t *server;
  mrcp_engine_t *engine;
  mrcp_engine_config_t config;
  completion_t open;
  completion_t close;
  apt_bool_t open_called; /* close is due even after a failed open: it releases what open made */
  apt_bool_t destroyed;
  orv_engine_t *next;
};

typedef struct inbox_node_t {
  orv_inbox_message_t item;
  struct inbox_node_t *next;
} inbox_node_t;

typedef struct pool_node_t {
  apr_pool_t *pool;
  struct pool_node_t *next;
} pool_node_t;

struct orv_channel_t {
  orv_server_t *server;
  orv_engine_t *engine;
  mrcp_engine_channel_t *channel;
  apr_pool_t *pool;       /* given to the plug-in */
  apr_pool_t *inbox_pool; /* rendered texts; task thread only */
  char *id;
  mrcp_version_e version;
  apr_uint16_t sampling_rate;
  completion_t open;
  completion_t close;
  apt_bool_t is_open; /* open answered TRUE and close not yet asked */
  apt_bool_t destroyed;
  inbox_node_t *inbox_head;
  inbox_node_t *inbox_tail;
  apr_size_t inbox_count;
  pool_node_t *request_pools;
  /* Media state: guarded by the server's media mutex. */
  apt_bool_t media_active;
  orv_frame_source_t *source;
  apr_pool_t *source_pool;
  apr_size_t frames_written;
  char *frame_buffer;
  orv_channel_t *next;
  orv_channel_t *media_next;
};

struct orv_server_t {
  apr_pool_t *pool;
  orv_server_config_t config;
  pthread_mutex_t mutex; /* queue, completions, inboxes, lists, counters */
  pthread_cond_t queue_cond;
  pthread_cond_t state_cond;
  struct task_t *queue_head; /* the task thread's queue (orv_server.c) */
  struct task_t *queue_tail;
  pthread_t task_thread;
  apt_bool_t task_running;
  orv_engine_t *engines;
  orv_channel_t *channels;
  apr_size_t channel_seq;
  orv_server_counters_t counters;

  pthread_mutex_t media_mutex; /* media list and channel media state */
  pthread_cond_t media_cond;
  pthread_t media_thread;
  apt_bool_t media_running;
  apt_bool_t media_stop;
  orv_channel_t *media_channels;

  /* Load-run observers: set before channels open, read on the media and task threads. */
  orv_media_tick_observer_f tick_observer;
  orv_message_observer_f message_observer;
  void *observer_obj;
};

/* ---- time (orv_server.c) ---- */

/* |ts| set to |ms| from now on the monotonic clock. */
void orv_deadline_after(struct timespec *ts, apr_size_t ms);
/* A condition variable whose timed waits use the monotonic clock. */
void orv_cond_init_monotonic(pthread_cond_t *cond);
/* Whether |channel| is one of |server|'s and not destroyed (takes the server's mutex). */
apt_bool_t orv_channel_usable(orv_server_t *server, const orv_channel_t *channel);

/* ---- media (orv_server_media.c) ---- */

/* The media mutex and condition; before any other media call. */
void orv_media_init(orv_server_t *server);
/* Starts the media thread; FALSE when it cannot be started. */
apt_bool_t orv_media_start(orv_server_t *server);
/* Stops the media thread and waits for it; nothing when it never started. */
void orv_media_stop(orv_server_t *server);
/* Frees what orv_media_init made; after orv_media_stop. */
void orv_media_cleanup(orv_server_t *server);
/* Task thread: the channel's sink stream is opened and the channel gets a frame every tick from now on. */
void orv_media_attach(orv_server_t *server, orv_channel_t *channel);
/* Task thread: once this returns, the media thread is not and will not be inside the channel's stream. */
void orv_media_detach(orv_server_t *server, orv_channel_t *channel);
/* Task thread: the channel's frame source is taken from the media thread and destroyed. */
void orv_media_source_drop(orv_server_t *server, orv_channel_t *channel);

#endif
