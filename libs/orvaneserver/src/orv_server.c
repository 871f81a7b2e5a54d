/*
 * Hosts MRCP engines and their channels, sends them requests and collects the messages that come
 * back. One task thread runs the plug-in's methods and handles its queued callbacks in order,
 * while controller threads post tasks and wait. Opening and closing take two stages, the method's
 * own result and a later completion event. The server mutex guards the queue, lists, completions
 * and inboxes, and is not held while a plug-in method runs. Records of destroyed engines and
 * channels are kept until the server goes, so that late callbacks still find them.
 */
#include "orvaneserver/orv_server.h"

#include <apr_strings.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "orv_server_internal.h"

/* The TASK_ kinds come from the host's own functions, the EVENT_ kinds from plug-in callbacks.
   They share one queue, so a callback made inside a method is handled only after that method has
   returned. */
typedef enum {
  TASK_ENGINE_OPEN,
  TASK_ENGINE_CLOSE,
  TASK_ENGINE_DESTROY,
  TASK_CHANNEL_CREATE,
  TASK_CHANNEL_OPEN,
  TASK_CHANNEL_CLOSE,
  TASK_CHANNEL_DESTROY,
  TASK_CHANNEL_REQUEST,
  EVENT_ENGINE_OPENED,
  EVENT_ENGINE_CLOSED,
  EVENT_CHANNEL_OPENED,
  EVENT_CHANNEL_CLOSED,
  EVENT_CHANNEL_MESSAGE,
  TASK_CHANNEL_TRIM,
  TASK_STOP
} task_kind_e;

/* A synchronous call into the task thread. */
typedef struct {
  /* Once this is seen as TRUE the waiter returns and the call_t on its stack is gone, so nothing
     may touch it afterwards. */
  apt_bool_t done;
  apt_bool_t result;
  void *out;
} call_t;

/* One queue entry, freed by task_main after it has run, or by orv_server_destroy if it never ran.
   The kind decides which fields are set. call stays NULL for events, trims and stops, which have
   no waiter. message and channel_config are borrowed. */
typedef struct task_t {
  task_kind_e kind;
  orv_engine_t *engine;
  orv_channel_t *channel;
  mrcp_message_t *message;
  apt_bool_t status;
  const orv_channel_config_t *channel_config;
  call_t *call;
  apr_size_t keep;
  struct task_t *next;
} task_t;

/* ---- time ---- */

void orv_deadline_after(struct timespec *ts, apr_size_t ms) {
  /* One carry is enough, since both nanosecond parts are below a second. From 10 s 900000000 ns,
     1250 ms gives 11 s 1150000000 ns, which becomes 12 s 150000000 ns. */
  clock_gettime(CLOCK_MONOTONIC, ts);
  ts->tv_sec += (time_t)(ms / 1000);
  ts->tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts->tv_nsec >= 1000000000L) {
    ts->tv_sec++;
    ts->tv_nsec -= 1000000000L;
  }
}

void orv_cond_init_monotonic(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  /* Must match the clock in orv_deadline_after. With the default realtime clock, a monotonic
     deadline would normally look long past and timed waits would end at once. */
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

/* ---- the queue ---- */

static void task_post(orv_server_t *server, task_t *task) {
  pthread_mutex_lock(&server->mutex);
  task->next = NULL;
  if (server->queue_tail) {
    server->queue_tail->next = task;
  } else {
    server->queue_head = task;
  }
  server->queue_tail = task;
  /* A single signal will do, because only the task thread waits on queue_cond. */
  pthread_cond_signal(&server->queue_cond);
  pthread_mutex_unlock(&server->mutex);
}

static task_t *task_new(task_kind_e kind) {
  task_t *task = (task_t *)calloc(1, sizeof(task_t));
  if (task) task->kind = kind;
  return task;
}

/* Posts a task and waits until the task thread has run it. */
static apt_bool_t task_call(orv_server_t *server, task_t *task, void **out) {
  /* Lives on this stack, so the wait below has no timeout: leaving early would let the task thread
     write to a dead frame. Do not call this on the task thread, which would wait for itself, or
     with the server mutex held. */
  call_t call = {FALSE, FALSE, NULL};
  task->call = &call;
  task_post(server, task);
  /* The task belongs to the task thread after the post and may already be freed, so from here on
     only call is read. */
  pthread_mutex_lock(&server->mutex);
  while (!call.done) pthread_cond_wait(&server->state_cond, &server->mutex);
  pthread_mutex_unlock(&server->mutex);
  if (out) *out = call.out;
  return call.result;
}

/* Broadcasts because state_cond is shared by task callers, completion waiters and inbox readers; a
   single signal could wake the wrong one and leave this caller asleep. */
static void call_finish(orv_server_t *server, task_t *task, apt_bool_t result, void *out) {
  if (!task->call) return;
  pthread_mutex_lock(&server->mutex);
  task->call->result = result;
  task->call->out = out;
  task->call->done = TRUE;
  pthread_cond_broadcast(&server->state_cond);
  pthread_mutex_unlock(&server->mutex);
}

/* Waits for a completion with the server mutex held by the caller. */
static apt_bool_t completion_wait_locked(orv_server_t *server, completion_t *completion,
                                         apr_size_t timeout_ms) {
  /* The deadline is fixed before the loop, so wake-ups meant for other waiters do not stretch the
     timeout. An answer that arrives just as time runs out still counts, since answered is read
     once more at the end. */
  struct timespec deadline;
  orv_deadline_after(&deadline, timeout_ms);
  while (!completion->answered) {
    if (pthread_cond_timedwait(&server->state_cond, &server->mutex, &deadline) == ETIMEDOUT) break;
  }
  return completion->answered;
}

/* ---- callbacks from the plug-in: queued, in the order they come ---- */

static apt_bool_t post_engine_event(mrcp_engine_t *engine, task_kind_e kind, apt_bool_t status) {
  /* event_obj is the record that orv_server_engine_add stored. The callback only queues a task and
     never waits for it, so a plug-in may call it from its own threads or from within a method that
     the task thread is running. */
  orv_engine_t *record = (orv_engine_t *)engine->event_obj;
  if (!record) return FALSE;
  task_t *task = task_new(kind);
  if (!task) return FALSE;
  task->engine = record;
  task->status = status;
  task_post(record->server, task);
  return TRUE;
}

static apt_bool_t on_engine_open(mrcp_engine_t *engine, apt_bool_t status) {
  return post_engine_event(engine, EVENT_ENGINE_OPENED, status);
}

static apt_bool_t on_engine_close(mrcp_engine_t *engine) {
  return post_engine_event(engine, EVENT_ENGINE_CLOSED, TRUE);
}

static const mrcp_engine_event_vtable_t engine_events = {on_engine_open, on_engine_close};

/* Queues the message pointer as it is. The message must therefore stay valid until the inbox
   reader has finished with it, not just until this call returns. */
static apt_bool_t post_channel_event(mrcp_engine_channel_t *channel, task_kind_e kind, apt_bool_t status,
                                     mrcp_message_t *message) {
  orv_channel_t *record = (orv_channel_t *)channel->event_obj;
  if (!record) return FALSE;
  task_t *task = task_new(kind);
  if (!task) return FALSE;
  task->channel = record;
  task->status = status;
  task->message = message;
  task_post(record->server, task);
  return TRUE;
}

static apt_bool_t on_channel_open(mrcp_engine_channel_t *channel, apt_bool_t status) {
  return post_channel_event(channel, EVENT_CHANNEL_OPENED, status, NULL);
}

static apt_bool_t on_channel_close(mrcp_engine_channel_t *channel) {
  return post_channel_event(channel, EVENT_CHANNEL_CLOSED, TRUE, NULL);
}

static apt_bool_t on_channel_message(mrcp_engine_channel_t *channel, mrcp_message_t *message) {
  return post_channel_event(channel, EVENT_CHANNEL_MESSAGE, TRUE, message);
}

static const mrcp_engine_channel_event_vtable_t channel_events = {on_channel_open, on_channel_close,
                                                                  on_channel_message};

/* ---- the engine task thread ---- */

static apt_bool_t engine_is_listed(orv_server_t *server, const orv_engine_t *record) {
  /* Compares addresses only and never looks into record, so it can test a pointer that may not be
     one of this server's records. The caller holds the server mutex. */
  for (orv_engine_t *e = server->engines; e; e = e->next) {
    if (e == record) return TRUE;
  }
  return FALSE;
}

/* Destroyed channels stay on the list, so they have to be left out of the count here. */
static apr_size_t engine_channel_count(orv_server_t *server, const orv_engine_t *engine) {
  apr_size_t count = 0;
  pthread_mutex_lock(&server->mutex);
  for (orv_channel_t *c = server->channels; c; c = c->next) {
    if (c->engine == engine && !c->destroyed) count++;
  }
  pthread_mutex_unlock(&server->mutex);
  return count;
}

/* Runs on the task thread and builds the host's record around the plug-in's channel. The record is
   listed only at the end, so a failure before that can free everything without anyone having seen
   it. A sequence number used by a failed attempt is not given out again. */
static orv_channel_t *channel_make(orv_server_t *server, orv_engine_t *engine,
                                   const orv_channel_config_t *config) {
  mrcp_engine_t *e = engine->engine;
  if (!e->is_open) {
    HOST_LOG(APT_PRIO_WARNING, "Cannot Create Channel: Engine [%s] Not Open", engine->config.name);
    return NULL;
  }
  /* A maximum of 0 means no limit. The count cannot grow between this check and the listing below,
     because channels are added only on the task thread. */
  if (engine->config.max_channel_count &&
      engine_channel_count(server, engine) >= engine->config.max_channel_count) {
    HOST_LOG(APT_PRIO_WARNING, "Cannot Create Channel: Engine [%s] Has Its Maximum of %zu Channels",
             engine->config.name, (size_t)engine->config.max_channel_count);
    return NULL;
  }
  apr_uint16_t rate = config && config->sampling_rate ? config->sampling_rate : 8000;
  mrcp_version_e version = config && config->mrcp_version ? config->mrcp_version : MRCP_VERSION_2;
  if (rate != 8000 && rate != 16000) {
    HOST_LOG(APT_PRIO_WARNING, "Cannot Create Channel: Unsupported Sampling Rate [%u]", (unsigned)rate);
    return NULL;
  }
  apr_pool_t *pool = NULL;
  if (apr_pool_create(&pool, NULL) != APR_SUCCESS) return NULL;
  orv_channel_t *channel = (orv_channel_t *)calloc(1, sizeof(*channel));
  if (!channel) {
    apr_pool_destroy(pool);
    return NULL;
  }
  pthread_mutex_lock(&server->mutex);
  apr_size_t seq = ++server->channel_seq;
  pthread_mutex_unlock(&server->mutex);
  channel->server = server;
  channel->engine = engine;
  channel->pool = pool;
  channel->version = version;
  channel->sampling_rate = rate;
  channel->id = config && config->id ? strdup(config->id) : NULL;
  /* The sequence number becomes the id as 16 hex digits: number 26 gives "000000000000001A". */
  if (!channel->id) {
    char id[32];
    snprintf(id, sizeof(id), "%016zX", (size_t)seq);
    channel->id = strdup(id);
  }
  /* Holds one 10 ms frame of linear PCM, 160 bytes at 8000 Hz. */
  channel->frame_buffer = (char *)calloc(1, mpf_codec_linear_frame_size_calculate(rate, 10));
  /* Message texts get a pool of their own, so that channel_trim can clear them while the channel
     lives on. */
  apr_pool_create(&channel->inbox_pool, NULL);

  HOST_LOG(APT_PRIO_INFO, "Create Channel <%s>", channel->id);
  mrcp_engine_channel_t *ec = e->method_vtable->create_channel(e, pool);
  const char *fault = NULL;
  if (!ec) {
    fault = "engine made no channel";
  } else if (!ec->termination || !ec->termination->audio_stream || !ec->termination->audio_stream->vtable) {
    fault = "channel has no audio stream";
  } else {
    mpf_audio_stream_t *stream = ec->termination->audio_stream;
    mpf_codec_descriptor_t *descriptor = mpf_codec_lpcm_descriptor_create(rate, pool);
    /* A stream that states no capabilities is taken to accept the format. If it states some,
       linear PCM at the channel's rate must be among them, as there is no other format to fall
       back on. */
    if (stream->capabilities && !mpf_codec_capabilities_match(&stream->capabilities->codecs, descriptor)) {
      fault = "stream does not accept LPCM at the session's rate";
    } else {
      stream->sink_descriptor = descriptor;
    }
  }
  if (fault) {
    HOST_LOG(APT_PRIO_WARNING, "Failed to Create Channel <%s>: %s", channel->id, fault);
    /* The plug-in's channel is destroyed while the pool that was passed to create_channel still
       exists. */
    if (ec) ec->method_vtable->destroy(ec);
    apr_pool_destroy(channel->inbox_pool);
    apr_pool_destroy(pool);
    free(channel->frame_buffer);
    free(channel->id);
    free(channel);
    return NULL;
  }
  ec->id = apr_pstrdup(pool, channel->id);
  ec->mrcp_version = version;
  ec->attribs = config && config->attribs ? apr_table_copy(pool, config->attribs) : apr_table_make(pool, 1);
  /* Links the plug-in's callbacks to the record. This is done before the controller receives the
     channel, and so before it can post an open. */
  ec->event_vtable = &channel_events;
  ec->event_obj = channel;
  channel->channel = ec;
  e->cur_channel_count++;
  pthread_mutex_lock(&server->mutex);
  channel->next = server->channels;
  server->channels = channel;
  pthread_mutex_unlock(&server->mutex);
  return channel;
}

/* Queues a message together with its rendered text. If rendering fails, the message is still
   delivered with an empty text, so the reader does not miss it. */
static void inbox_push(orv_server_t *server, orv_channel_t *channel, mrcp_message_t *message) {
  inbox_node_t *node = (inbox_node_t *)calloc(1, sizeof(*node));
  if (!node) return;
  node->item.message = message;
  mrcp_codec_error_t error;
  if (!mrcp_message_render(message, channel->inbox_pool, &node->item.text, &error)) {
    HOST_LOG(APT_PRIO_WARNING, "Failed to Render MRCP Message <%s>: %s", channel->id, error.text);
    apt_string_reset(&node->item.text);
  } else {
    HOST_LOG(APT_PRIO_INFO, "Receive MRCP Message <%s>\n%.*s", channel->id, (int)node->item.text.length,
             node->item.text.buf);
  }
  pthread_mutex_lock(&server->mutex);
  if (channel->inbox_tail) {
    channel->inbox_tail->next = node;
  } else {
    channel->inbox_head = node;
  }
  channel->inbox_tail = node;
  channel->inbox_count++;
  server->counters.messages++;
  pthread_cond_broadcast(&server->state_cond);
  /* The observer and its object are copied as a pair under the mutex and used after unlocking, so
     the observer may call functions that take the mutex. It runs on the task thread, so it must
     not call one that waits for a task, such as orv_server_channel_open, which would never return. */
  orv_message_observer_f observer = server->message_observer;
  void *observer_obj = server->observer_obj;
  pthread_mutex_unlock(&server->mutex);
  if (observer) observer(observer_obj, channel, message);
}

/* Task thread: nothing renders into the inbox pool meanwhile. */
static void channel_trim(orv_server_t *server, orv_channel_t *channel, apr_size_t keep) {
  pool_node_t *old = NULL;
  pthread_mutex_lock(&server->mutex);
  /* The list is newest first, so stepping over keep links spares the newest pools: with five pools
     and keep 2, the two newest stay and three are cut off. The list is cut under the mutex and the
     pools are freed after it is released. */
  pool_node_t **p = &channel->request_pools;
  for (apr_size_t i = 0; *p && i < keep; i++) p = &(*p)->next;
  old = *p;
  *p = NULL;
  apt_bool_t empty = channel->inbox_head == NULL;
  pthread_mutex_unlock(&server->mutex);
  while (old) {
    pool_node_t *next = old->next;
    apr_pool_destroy(old->pool);
    free(old);
    old = next;
  }
  /* Unread texts lie in this pool, so it is cleared only when the inbox was empty. Texts already
     handed out by orv_server_channel_message_wait lie here too and become invalid, so a reader
     must be done with them before it asks for a trim. */
  if (empty && channel->inbox_pool) apr_pool_clear(channel->inbox_pool);
}

/* Lets task_run ask whether an event is expected before it changes any state. The answer holds
   until completion_answer runs, because only the task thread handles events. */
static apt_bool_t completion_is_pending(orv_server_t *server, const completion_t *completion) {
  pthread_mutex_lock(&server->mutex);
  apt_bool_t pending = completion->pending;
  pthread_mutex_unlock(&server->mutex);
  return pending;
}

/* Records the plug-in's answer; FALSE when nothing was waiting for it. */
static apt_bool_t completion_answer(orv_server_t *server, completion_t *completion, apt_bool_t status,
                                    apr_size_t *counter) {
  pthread_mutex_lock(&server->mutex);
  /* pending means that a call was made and not yet answered. A second answer finds it cleared and
     adds to the unexpected counter instead. A wait that timed out leaves pending set, so a late
     answer is still accepted. */
  apt_bool_t expected = completion->pending;
  if (expected) {
    completion->pending = FALSE;
    completion->answered = TRUE;
    completion->status = status;
    (*counter)++;
  } else {
    server->counters.unexpected++;
  }
  pthread_cond_broadcast(&server->state_cond);
  pthread_mutex_unlock(&server->mutex);
  return expected;
}

/* Frees what the channel holds but not the record, its id or its frame buffer, which later log
   lines and callbacks may still need. The source is destroyed before its pool. Each pointer is
   cleared, so the second call from orv_server_destroy finds nothing left to free. */
static void channel_release(orv_channel_t *channel) {
  for (pool_node_t *p = channel->request_pools; p;) {
    pool_node_t *next = p->next;
    apr_pool_destroy(p->pool);
    free(p);
    p = next;
  }
  channel->request_pools = NULL;
  for (inbox_node_t *n = channel->inbox_head; n;) {
    inbox_node_t *next = n->next;
    free(n);
    n = next;
  }
  channel->inbox_head = channel->inbox_tail = NULL;
  channel->inbox_count = 0;
  if (channel->source) orv_frame_source_destroy(channel->source);
  channel->source = NULL;
  if (channel->source_pool) apr_pool_destroy(channel->source_pool);
  channel->source_pool = NULL;
  if (channel->inbox_pool) apr_pool_destroy(channel->inbox_pool);
  channel->inbox_pool = NULL;
  if (channel->pool) apr_pool_destroy(channel->pool);
  channel->pool = NULL;
  channel->channel = NULL;
}

/* Runs one task on the task thread. Plug-in methods are called without the server mutex, because a
   plug-in may call back at once and the callback takes that mutex to post its event. Controller
   tasks end in call_finish, which wakes the caller; open and close events settle a completion
   instead. */
static void task_run(orv_server_t *server, task_t *task) {
  orv_engine_t *engine = task->engine;
  orv_channel_t *channel = task->channel;
  switch (task->kind) {
    case TASK_ENGINE_OPEN: {
      HOST_LOG(APT_PRIO_INFO, "Open Engine [%s]", engine->config.name);
      /* The result says only whether the plug-in took the call. Whether the engine did open comes
         later, with EVENT_ENGINE_OPENED. */
      apt_bool_t result = engine->engine->method_vtable->open(engine->engine);
      if (!result) HOST_LOG(APT_PRIO_WARNING, "Engine [%s] Refused to Open", engine->config.name);
      call_finish(server, task, result, NULL);
      break;
    }
    case TASK_ENGINE_CLOSE: {
      HOST_LOG(APT_PRIO_INFO, "Close Engine [%s]", engine->config.name);
      apt_bool_t result = engine->engine->method_vtable->close(engine->engine);
      if (!result) HOST_LOG(APT_PRIO_WARNING, "Engine [%s] Refused to Close", engine->config.name);
      call_finish(server, task, result, NULL);
      break;
    }
    case TASK_ENGINE_DESTROY: {
      HOST_LOG(APT_PRIO_INFO, "Destroy Engine [%s]", engine->config.name);
      if (engine->engine->cur_channel_count) {
        HOST_LOG(APT_PRIO_WARNING, "Engine [%s] Destroyed With %zu Channels Left", engine->config.name,
                 (size_t)engine->engine->cur_channel_count);
      }
      apt_bool_t result = engine->engine->method_vtable->destroy(engine->engine);
      /* The engine structure is still written to here, so its memory must outlast its own destroy
         method. Once destroyed is set, engine_record no longer returns this record. */
      pthread_mutex_lock(&server->mutex);
      engine->destroyed = TRUE;
      engine->engine->event_vtable = NULL;
      pthread_mutex_unlock(&server->mutex);
      call_finish(server, task, result, NULL);
      break;
    }
    case TASK_CHANNEL_CREATE: {
      orv_channel_t *made = channel_make(server, engine, task->channel_config);
      call_finish(server, task, made != NULL, made);
      break;
    }
    case TASK_CHANNEL_OPEN: {
      HOST_LOG(APT_PRIO_INFO, "Open Channel <%s>", channel->id);
      apt_bool_t result = channel->channel->method_vtable->open(channel->channel);
      if (!result) HOST_LOG(APT_PRIO_WARNING, "Channel <%s> Refused to Open", channel->id);
      call_finish(server, task, result, NULL);
      break;
    }
    case TASK_CHANNEL_CLOSE: {
      HOST_LOG(APT_PRIO_INFO, "Close Channel <%s>", channel->id);
      /* A server stops the session's media before it closes the channel. */
      orv_media_detach(server, channel);
      /* Cleared before the method runs, so that orv_server_channel_message_send already refuses
         new requests while the plug-in is closing. */
      pthread_mutex_lock(&server->mutex);
      channel->is_open = FALSE;
      pthread_mutex_unlock(&server->mutex);
      apt_bool_t result = channel->channel->method_vtable->close(channel->channel);
      if (!result) HOST_LOG(APT_PRIO_WARNING, "Channel <%s> Refused to Close", channel->id);
      call_finish(server, task, result, NULL);
      break;
    }
    case TASK_CHANNEL_DESTROY: {
      HOST_LOG(APT_PRIO_INFO, "Destroy Channel <%s>", channel->id);
      orv_media_detach(server, channel);
      apt_bool_t result = channel->channel->method_vtable->destroy(channel->channel);
      /* The test keeps the count from dropping below zero. */
      if (channel->engine->engine->cur_channel_count) channel->engine->engine->cur_channel_count--;
      /* Set before anything is freed, so that orv_channel_usable turns new calls away and later
         events leave the released parts alone. */
      pthread_mutex_lock(&server->mutex);
      channel->destroyed = TRUE;
      pthread_mutex_unlock(&server->mutex);
      /* The channel's pools go now; the record stays so that late callbacks find it marked. */
      orv_media_source_drop(server, channel);
      pthread_mutex_lock(&server->mutex);
      channel_release(channel);
      pthread_mutex_unlock(&server->mutex);
      call_finish(server, task, result, NULL);
      break;
    }
    case TASK_CHANNEL_REQUEST: {
      apt_bool_t result = channel->channel->method_vtable->process_request(channel->channel, task->message);
      if (!result) HOST_LOG(APT_PRIO_WARNING, "Channel <%s> Refused a Request", channel->id);
      call_finish(server, task, result, NULL);
      break;
    }
    /* The host's own state is updated before the waiter is woken, so it sees the new state. */
    case EVENT_ENGINE_OPENED:
      HOST_LOG(APT_PRIO_INFO, "Engine Open Complete [%s] status=%d", engine->config.name, task->status);
      /* An engine's is_open changes only for an awaited answer; a stray event leaves it as it is
         and is just counted and logged. */
      if (completion_is_pending(server, &engine->open)) engine->engine->is_open = task->status ? TRUE : FALSE;
      if (!completion_answer(server, &engine->open, task->status, &server->counters.engine_open_completes)) {
        HOST_LOG(APT_PRIO_WARNING, "Unexpected Engine Open Complete [%s]", engine->config.name);
      }
      break;
    case EVENT_ENGINE_CLOSED:
      HOST_LOG(APT_PRIO_INFO, "Engine Close Complete [%s]", engine->config.name);
      if (completion_is_pending(server, &engine->close)) engine->engine->is_open = FALSE;
      if (!completion_answer(server, &engine->close, TRUE, &server->counters.engine_close_completes)) {
        HOST_LOG(APT_PRIO_WARNING, "Unexpected Engine Close Complete [%s]", engine->config.name);
      }
      break;
    case EVENT_CHANNEL_OPENED:
      HOST_LOG(APT_PRIO_INFO, "Channel Open Complete <%s> status=%d", channel->id, task->status);
      /* channel->channel is NULL once the channel has been released, hence the test of destroyed.
         Media is attached before the answer is recorded, so a controller that learns of a
         successful open finds the attach step already done. */
      if (completion_is_pending(server, &channel->open) && task->status && !channel->destroyed) {
        channel->channel->is_open = TRUE;
        pthread_mutex_lock(&server->mutex);
        channel->is_open = TRUE;
        pthread_mutex_unlock(&server->mutex);
        orv_media_attach(server, channel);
      }
      if (!completion_answer(server, &channel->open, task->status,
                             &server->counters.channel_open_completes)) {
        HOST_LOG(APT_PRIO_WARNING, "Unexpected Channel Open Complete <%s>", channel->id);
      }
      break;
    case EVENT_CHANNEL_CLOSED:
      HOST_LOG(APT_PRIO_INFO, "Channel Close Complete <%s>", channel->id);
      if (completion_is_pending(server, &channel->close) && channel->channel)
        channel->channel->is_open = FALSE;
      if (!completion_answer(server, &channel->close, TRUE, &server->counters.channel_close_completes)) {
        HOST_LOG(APT_PRIO_WARNING, "Unexpected Channel Close Complete <%s>", channel->id);
      }
      break;
    case EVENT_CHANNEL_MESSAGE:
      /* The release has taken the inbox pool away, so there is no place left to render the text;
         the message counts as unexpected. */
      if (channel->destroyed) {
        pthread_mutex_lock(&server->mutex);
        server->counters.unexpected++;
        pthread_mutex_unlock(&server->mutex);
        HOST_LOG(APT_PRIO_WARNING, "Message for Destroyed Channel <%s> Dropped", channel->id);
      } else {
        inbox_push(server, channel, task->message);
      }
      break;
    case TASK_CHANNEL_TRIM:
      if (!channel->destroyed) channel_trim(server, channel, task->keep);
      break;
    case TASK_STOP:
      break;
  }
}

/* Takes tasks in the order they were posted, so whatever was queued before TASK_STOP still runs.
   The mutex is released before task_run, which takes it again where needed. */
static void *task_main(void *arg) {
  orv_server_t *server = (orv_server_t *)arg;
  prctl(PR_SET_NAME, "orv-task", 0, 0, 0);
  for (;;) {
    pthread_mutex_lock(&server->mutex);
    while (!server->queue_head) pthread_cond_wait(&server->queue_cond, &server->mutex);
    task_t *task = server->queue_head;
    server->queue_head = task->next;
    /* Without this reset, the next task_post would link its task to one that has already been
       freed. */
    if (!server->queue_head) server->queue_tail = NULL;
    pthread_mutex_unlock(&server->mutex);
    /* Saved because the task is freed before the loop tests for the stop. */
    task_kind_e kind = task->kind;
    task_run(server, task);
    free(task);
    if (kind == TASK_STOP) break;
  }
  return NULL;
}

/* ---- the controller's API ---- */

orv_server_t *orv_server_create(const orv_server_config_t *config, apr_pool_t *pool) {
  if (!config || !pool || !config->dir_layout) {
    HOST_LOG(APT_PRIO_ERROR, "Cannot Create Server: no configuration or directory layout");
    return NULL;
  }
  orv_server_t *server = (orv_server_t *)apr_pcalloc(pool, sizeof(*server));
  server->pool = pool;
  /* A shallow copy: the strings, tables and directory layout behind its pointers must live as long
     as the server. */
  server->config = *config;
  /* Zero selects 10000 us, the length of one 10 ms frame. */
  if (!server->config.tick_usec) server->config.tick_usec = 10000;
  if (!server->config.engine_name) server->config.engine_name = "engine";
  /* All of this must be ready before the threads start, since the task thread locks the mutex as
     its first step. queue_cond keeps the default clock because nobody waits on it with a deadline. */
  pthread_mutex_init(&server->mutex, NULL);
  pthread_cond_init(&server->queue_cond, NULL);
  orv_cond_init_monotonic(&server->state_cond);
  orv_media_init(server);
  if (pthread_create(&server->task_thread, NULL, task_main, server) != 0) {
    HOST_LOG(APT_PRIO_ERROR, "Cannot Start Engine Task Thread");
    return NULL;
  }
  server->task_running = TRUE;
  if (!orv_media_start(server)) {
    HOST_LOG(APT_PRIO_ERROR, "Cannot Start Media Thread");
    task_t *stop = task_new(TASK_STOP);
    task_post(server, stop);
    pthread_join(server->task_thread, NULL);
    return NULL;
  }
  HOST_LOG(APT_PRIO_INFO, "Server Started: media tick %zu us", (size_t)server->config.tick_usec);
  return server;
}

/* Needs the server to itself: no other thread may still use it, as its mutex is destroyed here. It
   makes synchronous calls and joins the task thread, so it must not run on that thread. The server
   structure stays in the pool it was created from. */
void orv_server_destroy(orv_server_t *server) {
  if (!server) return;
  /* Close and destroy what is left, channels first, as a server does on shutdown. */
  for (orv_channel_t *c = server->channels; c; c = c->next) {
    pthread_mutex_lock(&server->mutex);
    /* A pending open counts as open, because its answer may still arrive and make the channel
       live. */
    apt_bool_t destroyed = c->destroyed, open = c->is_open || c->open.pending;
    pthread_mutex_unlock(&server->mutex);
    if (destroyed) continue;
    if (open) orv_server_channel_close(server, c, 5000);
    orv_server_channel_destroy(server, c);
  }
  for (orv_engine_t *e = server->engines; e; e = e->next) {
    pthread_mutex_lock(&server->mutex);
    /* An engine whose open was refused or went unanswered is closed as well; one whose close was
       answered is not closed again. */
    apt_bool_t destroyed = e->destroyed, open = e->open_called && !e->close.answered;
    pthread_mutex_unlock(&server->mutex);
    if (destroyed) continue;
    if (open) orv_server_engine_close(server, e->engine, 5000);
    orv_server_engine_destroy(server, e->engine);
  }
  /* Media goes down first, while the task thread and the channel records still exist. */
  orv_media_stop(server);
  task_t *stop = task_new(TASK_STOP);
  if (stop) task_post(server, stop);
  if (server->task_running) pthread_join(server->task_thread, NULL);
  /* Tasks posted after the stop (late callbacks) are dropped. */
  for (task_t *t = server->queue_head; t;) {
    task_t *next = t->next;
    free(t);
    t = next;
  }
  for (orv_channel_t *c = server->channels; c;) {
    orv_channel_t *next = c->next;
    /* For a channel that was destroyed earlier this finds only cleared pointers; for one that was
       not, it frees the rest now. */
    channel_release(c);
    free(c->frame_buffer);
    free(c->id);
    free(c);
    c = next;
  }
  for (orv_engine_t *e = server->engines; e;) {
    orv_engine_t *next = e->next;
    free(e);
    e = next;
  }
  pthread_cond_destroy(&server->queue_cond);
  pthread_cond_destroy(&server->state_cond);
  pthread_mutex_destroy(&server->mutex);
  orv_media_cleanup(server);
  HOST_LOG(APT_PRIO_INFO, "Server Stopped");
}

apr_os_thread_t orv_server_task_thread_id(const orv_server_t *server) {
  return server->task_thread;
}

/* Turns an engine pointer into its record, or NULL if the engine is destroyed or not on this
   server's list. The list is checked first, because destroyed may be read only once event_obj is
   known to point to one of this server's records. */
static orv_engine_t *engine_record(orv_server_t *server, mrcp_engine_t *engine) {
  if (!server || !engine) return NULL;
  pthread_mutex_lock(&server->mutex);
  orv_engine_t *record = (orv_engine_t *)engine->event_obj;
  if (record && (!engine_is_listed(server, record) || record->destroyed)) record = NULL;
  pthread_mutex_unlock(&server->mutex);
  return record;
}

/* An engine whose event_vtable is set already has a host and is refused; TASK_ENGINE_DESTROY
   clears it. The name and parameters are copied into the engine's own pool, while the directory
   layout is shared. Nothing is opened here. */
apt_bool_t orv_server_engine_add(orv_server_t *server, mrcp_engine_t *engine) {
  if (!server || !engine || engine->event_vtable) return FALSE;
  orv_engine_t *record = (orv_engine_t *)calloc(1, sizeof(*record));
  if (!record) return FALSE;
  record->server = server;
  record->engine = engine;
  record->config.max_channel_count = server->config.max_channel_count;
  record->config.name = apr_pstrdup(engine->pool, server->config.engine_name);
  record->config.params = server->config.engine_params
                              ? apr_table_copy(engine->pool, server->config.engine_params)
                              : apr_table_make(engine->pool, 1);
  engine->id = record->config.name;
  engine->config = &record->config;
  engine->dir_layout = server->config.dir_layout;
  engine->event_obj = record;
  engine->event_vtable = &engine_events;
  pthread_mutex_lock(&server->mutex);
  record->next = server->engines;
  server->engines = record;
  pthread_mutex_unlock(&server->mutex);
  return TRUE;
}

/* Runs one open/close call and waits for its completion. */
static apt_bool_t call_and_wait(orv_server_t *server, task_t *task, completion_t *completion,
                                apr_size_t timeout_ms, apt_bool_t *status) {
  /* pending is set before the task is posted, because the plug-in may answer from inside the
     method; an answer that finds it unset would count as unexpected. */
  pthread_mutex_lock(&server->mutex);
  completion->pending = TRUE;
  completion->answered = FALSE;
  pthread_mutex_unlock(&server->mutex);
  if (!task_call(server, task, NULL)) {
    /* The plug-in refused the call, so no answer is due. */
    pthread_mutex_lock(&server->mutex);
    completion->pending = FALSE;
    pthread_mutex_unlock(&server->mutex);
    return FALSE;
  }
  pthread_mutex_lock(&server->mutex);
  /* The timeout covers only this wait, not the method call before it. TRUE means that an answer
     came; whether the open worked is in status, so a caller must check both. */
  apt_bool_t answered = completion_wait_locked(server, completion, timeout_ms);
  if (answered && status) *status = completion->status;
  pthread_mutex_unlock(&server->mutex);
  if (!answered) HOST_LOG(APT_PRIO_WARNING, "No Answer Within %zu ms", (size_t)timeout_ms);
  return answered;
}

apt_bool_t orv_server_engine_open(orv_server_t *server, mrcp_engine_t *engine, apr_size_t timeout_ms,
                                  apt_bool_t *status) {
  orv_engine_t *record = engine_record(server, engine);
  if (!record) return FALSE;
  task_t *task = task_new(TASK_ENGINE_OPEN);
  if (!task) return FALSE;
  task->engine = record;
  pthread_mutex_lock(&server->mutex);
  /* Stays set even if the open is refused or times out, which is how orv_server_destroy knows to
     close the engine. */
  record->open_called = TRUE;
  pthread_mutex_unlock(&server->mutex);
  return call_and_wait(server, task, &record->open, timeout_ms, status);
}

apt_bool_t orv_server_engine_close(orv_server_t *server, mrcp_engine_t *engine, apr_size_t timeout_ms) {
  orv_engine_t *record = engine_record(server, engine);
  if (!record) return FALSE;
  task_t *task = task_new(TASK_ENGINE_CLOSE);
  if (!task) return FALSE;
  task->engine = record;
  return call_and_wait(server, task, &record->close, timeout_ms, NULL);
}

apt_bool_t orv_server_engine_destroy(orv_server_t *server, mrcp_engine_t *engine) {
  orv_engine_t *record = engine_record(server, engine);
  if (!record) return FALSE;
  task_t *task = task_new(TASK_ENGINE_DESTROY);
  if (!task) return FALSE;
  task->engine = record;
  return task_call(server, task, NULL);
}

orv_channel_t *orv_server_channel_create(orv_server_t *server, mrcp_engine_t *engine,
                                         const orv_channel_config_t *config) {
  orv_engine_t *record = engine_record(server, engine);
  if (!record) return NULL;
  task_t *task = task_new(TASK_CHANNEL_CREATE);
  if (!task) return NULL;
  task->engine = record;
  /* Passed without a copy, which works because task_call returns only after channel_make has
     finished with it. */
  task->channel_config = config;
  void *out = NULL;
  /* The result can be ignored, since out is NULL whenever the creation failed. */
  task_call(server, task, &out);
  return (orv_channel_t *)out;
}

/* Gives NULL once the channel is destroyed, as channel_release clears the pointer. */
mrcp_engine_channel_t *orv_channel_engine_channel_get(const orv_channel_t *channel) {
  return channel ? channel->channel : NULL;
}

/* The id stays readable after the channel is destroyed and is freed only with the server. */
const char *orv_channel_id_get(const orv_channel_t *channel) {
  return channel ? channel->id : NULL;
}

/* Can be asked about a destroyed channel, because records stay allocated until orv_server_destroy.
   After that the pointer must not be used at all. */
apt_bool_t orv_channel_usable(orv_server_t *server, const orv_channel_t *channel) {
  if (!server || !channel) return FALSE;
  pthread_mutex_lock(&server->mutex);
  apt_bool_t usable = channel->server == server && !channel->destroyed;
  pthread_mutex_unlock(&server->mutex);
  return usable;
}

apt_bool_t orv_server_channel_open(orv_server_t *server, orv_channel_t *channel, apr_size_t timeout_ms,
                                   apt_bool_t *status) {
  if (!orv_channel_usable(server, channel)) return FALSE;
  task_t *task = task_new(TASK_CHANNEL_OPEN);
  if (!task) return FALSE;
  task->channel = channel;
  return call_and_wait(server, task, &channel->open, timeout_ms, status);
}

apt_bool_t orv_server_channel_close(orv_server_t *server, orv_channel_t *channel, apr_size_t timeout_ms) {
  if (!orv_channel_usable(server, channel)) return FALSE;
  task_t *task = task_new(TASK_CHANNEL_CLOSE);
  if (!task) return FALSE;
  task->channel = channel;
  return call_and_wait(server, task, &channel->close, timeout_ms, NULL);
}

apt_bool_t orv_server_channel_destroy(orv_server_t *server, orv_channel_t *channel) {
  if (!orv_channel_usable(server, channel)) return FALSE;
  pthread_mutex_lock(&server->mutex);
  /* After a close that timed out, pending is still set, so the destroy is refused until the late
     answer has been handled. A channel that was never opened may be destroyed directly. */
  apt_bool_t busy = channel->is_open || channel->close.pending;
  pthread_mutex_unlock(&server->mutex);
  if (busy) {
    HOST_LOG(APT_PRIO_WARNING, "Cannot Destroy Channel <%s> Before Its Close Completes", channel->id);
    return FALSE;
  }
  task_t *task = task_new(TASK_CHANNEL_DESTROY);
  if (!task) return FALSE;
  task->channel = channel;
  apt_bool_t result = task_call(server, task, NULL);
  return result;
}

apr_pool_t *orv_server_channel_request_pool_create(orv_server_t *server, orv_channel_t *channel) {
  if (!orv_channel_usable(server, channel)) return NULL;
  apr_pool_t *pool = NULL;
  /* The pool has no parent, so channel_trim can destroy it on its own while the channel goes on. */
  if (apr_pool_create(&pool, NULL) != APR_SUCCESS) return NULL;
  pool_node_t *node = (pool_node_t *)calloc(1, sizeof(*node));
  if (!node) {
    apr_pool_destroy(pool);
    return NULL;
  }
  node->pool = pool;
  pthread_mutex_lock(&server->mutex);
  /* New pools go to the front; channel_trim relies on this order to keep the newest. */
  node->next = channel->request_pools;
  channel->request_pools = node;
  pthread_mutex_unlock(&server->mutex);
  return pool;
}

/* TRUE means that the plug-in's process_request accepted the request; its messages arrive later
   through the inbox. The request is passed by pointer, so its pool must last as long as the
   plug-in uses it. Pools from orv_server_channel_request_pool_create last until a trim or the
   channel's destruction. */
apt_bool_t orv_server_channel_message_send(orv_server_t *server, orv_channel_t *channel,
                                           mrcp_message_t *request) {
  if (!orv_channel_usable(server, channel) || !request) return FALSE;
  if (request->start_line.message_type != MRCP_MESSAGE_TYPE_REQUEST) {
    HOST_LOG(APT_PRIO_WARNING, "Not a Request for Channel <%s>", channel->id);
    return FALSE;
  }
  pthread_mutex_lock(&server->mutex);
  apt_bool_t open = channel->is_open;
  pthread_mutex_unlock(&server->mutex);
  if (!open) {
    HOST_LOG(APT_PRIO_WARNING, "Channel <%s> Is Not Open: Request Not Sent", channel->id);
    return FALSE;
  }
  /* A version 2 message names its channel by session id and resource, so a request without a
     session id gets this channel's. If the session id is already set, neither field is touched. */
  if (request->start_line.version == MRCP_VERSION_2 && apt_string_is_empty(&request->channel_id.session_id)) {
    apt_string_assign(&request->channel_id.session_id, channel->id, request->pool);
    apt_string_assign(&request->channel_id.resource_name, "speechrecog", request->pool);
  }
  apt_str_t text;
  mrcp_codec_error_t error;
  /* Rendered only for the log; a failure here does not stop the request. */
  if (mrcp_message_render(request, request->pool, &text, &error)) {
    HOST_LOG(APT_PRIO_INFO, "Send MRCP Request <%s>\n%.*s", channel->id, (int)text.length, text.buf);
  }
  task_t *task = task_new(TASK_CHANNEL_REQUEST);
  if (!task) return FALSE;
  task->channel = channel;
  task->message = request;
  return task_call(server, task, NULL);
}

/* Parses the text into a new request pool, checks it against the channel and sends it. The pool
   stays with the channel even when a check fails, until a trim or the channel's destruction frees
   it. */
apt_bool_t orv_server_channel_request_send(orv_server_t *server, orv_channel_t *channel, const char *text,
                                           mrcp_codec_error_t *error) {
  mrcp_codec_error_t local;
  if (!error) error = &local;
  memset(error, 0, sizeof(*error));
  if (!text) {
    snprintf(error->text, sizeof(error->text), "no request text");
    error->status = MRCP_CODEC_ERROR_EMPTY;
    return FALSE;
  }
  apr_pool_t *pool = orv_server_channel_request_pool_create(server, channel);
  if (!pool) return FALSE;
  apr_size_t size = 0;
  /* The returned text can differ in length from the input, so the parser is given size and not
     strlen(text). */
  char *filled = mrcp_message_length_fill(text, strlen(text), pool, &size);
  mrcp_message_t *request = NULL;
  if (!mrcp_message_parse(filled, size, pool, &request, NULL, error)) {
    HOST_LOG(APT_PRIO_WARNING, "Failed to Parse MRCP Request for Channel <%s>: %s", channel->id, error->text);
    return FALSE;
  }
  /* A channel speaks one version, fixed when it was created, so a request in the other one is
     stopped before it reaches the plug-in. */
  if (request->start_line.version != channel->version) {
    snprintf(error->text, sizeof(error->text), "MRCPv%d request on an MRCPv%d channel",
             (int)request->start_line.version, (int)channel->version);
    error->status = MRCP_CODEC_ERROR_VERSION;
    HOST_LOG(APT_PRIO_WARNING, "Request for Channel <%s>: %s", channel->id, error->text);
    return FALSE;
  }
  if (request->start_line.message_type != MRCP_MESSAGE_TYPE_REQUEST) {
    snprintf(error->text, sizeof(error->text), "not a request");
    error->status = MRCP_CODEC_ERROR_START_LINE;
    return FALSE;
  }
  return orv_server_channel_message_send(server, channel, request);
}

apt_bool_t orv_server_channel_message_wait(orv_server_t *server, orv_channel_t *channel,
                                           apr_size_t timeout_ms, orv_inbox_message_t *out) {
  if (!server || !channel || !out) return FALSE;
  struct timespec deadline;
  /* With a timeout of 0 this is a poll: a message already queued is returned, otherwise the first
     timed wait ends at once. */
  orv_deadline_after(&deadline, timeout_ms);
  pthread_mutex_lock(&server->mutex);
  while (!channel->inbox_head) {
    if (pthread_cond_timedwait(&server->state_cond, &server->mutex, &deadline) == ETIMEDOUT) break;
  }
  inbox_node_t *node = channel->inbox_head;
  if (node) {
    channel->inbox_head = node->next;
    /* An empty list must have no tail either, or inbox_push would append to a freed node. */
    if (!channel->inbox_head) channel->inbox_tail = NULL;
    channel->inbox_count--;
  }
  pthread_mutex_unlock(&server->mutex);
  if (!node) return FALSE;
  *out = node->item;
  /* Only the node is freed. The text in out lies in the channel's inbox pool and lasts until a
     trim clears that pool or the channel is destroyed. */
  free(node);
  return TRUE;
}

/* Counts only messages not yet taken; the total over all channels is in the server's counters. */
apr_size_t orv_server_channel_inbox_count(orv_server_t *server, const orv_channel_t *channel) {
  if (!server || !channel) return 0;
  pthread_mutex_lock(&server->mutex);
  apr_size_t n = channel->inbox_count;
  pthread_mutex_unlock(&server->mutex);
  return n;
}

void orv_server_counters_get(orv_server_t *server, orv_server_counters_t *counters) {
  if (!server || !counters) return;
  /* Copied under one lock, so the figures belong to the same moment. */
  pthread_mutex_lock(&server->mutex);
  *counters = server->counters;
  pthread_mutex_unlock(&server->mutex);
}

void orv_server_observers_set(orv_server_t *server, orv_media_tick_observer_f tick,
                              orv_message_observer_f message, void *obj) {
  if (!server) return;
  /* The media mutex is taken before the server mutex. Code that needs both must keep this order,
     or two threads could block each other. */
  pthread_mutex_lock(&server->media_mutex);
  pthread_mutex_lock(&server->mutex);
  server->tick_observer = tick;
  /* inbox_push may have copied the previous observer just before this change, so the old object
     must stay valid a little longer than this call. */
  server->message_observer = message;
  server->observer_obj = obj;
  pthread_mutex_unlock(&server->mutex);
  pthread_mutex_unlock(&server->media_mutex);
}

/* Only posts the trim and returns without waiting. The trim runs after the tasks already queued,
   so requests posted earlier have been handed to the plug-in by then. */
void orv_server_channel_trim(orv_server_t *server, orv_channel_t *channel, apr_size_t keep) {
  if (!orv_channel_usable(server, channel)) return;
  task_t *task = task_new(TASK_CHANNEL_TRIM);
  if (!task) return;
  task->channel = channel;
  task->keep = keep;
  task_post(server, task);
}
