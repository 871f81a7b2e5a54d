/*
 * A small resource plug-in for the host layer's tests. It behaves like a real one where the host
 * can tell: it answers open, close and requests from a worker thread of its own, feeds on frames
 * from the media thread, and reports what it saw (and on which thread) in the host log under the
 * source "FAKE-PLUGIN". Engine parameters steer it:
 *   open = ok | refuse (open returns FALSE) | fail (answers FALSE) | silent (never answers)
 *   channel-open = ok | fail
 */
#include <apr_strings.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "orvaneserver/apt_log.h"
#include "orvaneserver/mrcp_engine.h"

static apt_log_source_t *fake_source = NULL;

#define FAKE_LOG(...) apt_log(fake_source, __FILE__, __LINE__, APT_PRIO_INFO, __VA_ARGS__)

static unsigned long self_id(void) {
  return (unsigned long)pthread_self();
}

/* ---- worker: one thread, one FIFO of jobs ---- */

typedef enum { JOB_ENGINE_OPENED, JOB_CHANNEL_OPEN, JOB_CHANNEL_CLOSE, JOB_REQUEST, JOB_STOP } job_kind_e;

typedef struct job_t {
  job_kind_e kind;
  apt_bool_t status;
  mrcp_engine_channel_t *channel;
  mrcp_message_t *request;
  struct job_t *next;
} job_t;

typedef struct {
  mrcp_engine_t *engine;
  pthread_t worker;
  apt_bool_t worker_running;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  job_t *head;
  job_t *tail;
} fake_engine_t;

typedef struct {
  fake_engine_t *engine;
  mrcp_engine_channel_t *channel;
  unsigned long frames; /* media thread only */
  int in_event;
} fake_channel_t;

static void job_post(fake_engine_t *fe, job_kind_e kind, apt_bool_t status, mrcp_engine_channel_t *channel,
                     mrcp_message_t *request) {
  job_t *job = (job_t *)calloc(1, sizeof(job_t));
  job->kind = kind;
  job->status = status;
  job->channel = channel;
  job->request = request;
  pthread_mutex_lock(&fe->mutex);
  if (fe->tail) {
    fe->tail->next = job;
  } else {
    fe->head = job;
  }
  fe->tail = job;
  pthread_cond_signal(&fe->cond);
  pthread_mutex_unlock(&fe->mutex);
}

static const char *param(const fake_engine_t *fe, const char *name, const char *fallback) {
  const char *value = fe->engine->config && fe->engine->config->params
                          ? apr_table_get(fe->engine->config->params, name)
                          : NULL;
  return value ? value : fallback;
}

static void request_answer(mrcp_engine_channel_t *channel, mrcp_message_t *request) {
  mrcp_message_t *response = mrcp_response_create(request, request->pool);
  if (request->start_line.method_id != RECOGNIZER_RECOGNIZE) {
    FAKE_LOG("respond %s tid=%lu", request->start_line.method_name.buf, self_id());
    mrcp_engine_channel_message_send(channel, response);
    return;
  }
  /* A whole recognition at once: the host must keep the order of the three messages. */
  response->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
  mrcp_engine_channel_message_send(channel, response);
  mrcp_message_t *start = mrcp_event_create(request, RECOGNIZER_START_OF_INPUT, request->pool);
  if (channel->mrcp_version == MRCP_VERSION_2) {
    mrcp_recog_header_t *header = mrcp_resource_header_prepare(start);
    apt_string_assign(&header->input_type, "speech", request->pool);
    mrcp_resource_header_property_add(start, RECOGNIZER_HEADER_INPUT_TYPE);
  }
  mrcp_engine_channel_message_send(channel, start);
  mrcp_message_t *complete = mrcp_event_create(request, RECOGNIZER_RECOGNITION_COMPLETE, request->pool);
  mrcp_recog_header_t *header = mrcp_resource_header_prepare(complete);
  header->completion_cause = RECOGNIZER_COMPLETION_CAUSE_SUCCESS;
  mrcp_resource_header_property_add(complete, RECOGNIZER_HEADER_COMPLETION_CAUSE);
  mrcp_generic_header_t *generic = mrcp_generic_header_prepare(complete);
  apt_string_assign(&generic->content_type, "application/x-nlsml", request->pool);
  mrcp_generic_header_property_add(complete, GENERIC_HEADER_CONTENT_TYPE);
  const char *body = "<?xml version=\"1.0\"?><result/>";
  mrcp_message_body_set(complete, body, strlen(body));
  complete->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  mrcp_engine_channel_message_send(channel, complete);
  FAKE_LOG("respond RECOGNIZE tid=%lu", self_id());
}

static void *worker_main(void *arg) {
  fake_engine_t *fe = (fake_engine_t *)arg;
  for (;;) {
    pthread_mutex_lock(&fe->mutex);
    while (!fe->head) pthread_cond_wait(&fe->cond, &fe->mutex);
    job_t *job = fe->head;
    fe->head = job->next;
    if (!fe->head) fe->tail = NULL;
    pthread_mutex_unlock(&fe->mutex);
    job_kind_e kind = job->kind;
    switch (kind) {
      case JOB_ENGINE_OPENED:
        FAKE_LOG("engine-open-complete status=%d tid=%lu", job->status, self_id());
        mrcp_engine_open_respond(fe->engine, job->status);
        break;
      case JOB_CHANNEL_OPEN:
        FAKE_LOG("channel-open-complete status=%d tid=%lu", job->status, self_id());
        mrcp_engine_channel_open_respond(job->channel, job->status);
        break;
      case JOB_CHANNEL_CLOSE:
        FAKE_LOG("channel-close-complete tid=%lu", self_id());
        mrcp_engine_channel_close_respond(job->channel);
        break;
      case JOB_REQUEST:
        request_answer(job->channel, job->request);
        break;
      case JOB_STOP:
        break;
    }
    free(job);
    if (kind == JOB_STOP) break;
  }
  return NULL;
}

/* ---- audio stream ---- */

static apt_bool_t stream_write(mpf_audio_stream_t *stream, const mpf_frame_t *frame) {
  fake_channel_t *fc = (fake_channel_t *)stream->obj;
  if (fc->frames++ == 0) {
    FAKE_LOG("write first frame size=%zu rate=%u tid=%lu", (size_t)frame->codec_frame.size,
             (unsigned)stream->sink_descriptor->sampling_rate, self_id());
  }
  if (frame->type & MEDIA_FRAME_TYPE_EVENT) {
    if (frame->marker == MPF_MARKER_START_OF_EVENT) {
      FAKE_LOG("dtmf %c", mpf_event_id_to_dtmf_char(frame->event_frame.event_id));
    } else if (frame->marker == MPF_MARKER_END_OF_EVENT) {
      FAKE_LOG("dtmf-end duration=%u", (unsigned)frame->event_frame.duration);
    }
  } else if (frame->type & MEDIA_FRAME_TYPE_AUDIO) {
    const apr_int16_t *samples = (const apr_int16_t *)frame->codec_frame.buffer;
    int loud = 0;
    for (apr_size_t i = 0; i < frame->codec_frame.size / 2; i++) {
      if (samples[i] > 1000 || samples[i] < -1000) loud = 1;
    }
    if (loud != fc->in_event) {
      fc->in_event = loud;
      FAKE_LOG("audio %s at frame %lu", loud ? "loud" : "quiet", fc->frames - 1);
    }
  }
  return TRUE;
}

static const mpf_audio_stream_vtable_t stream_vtable = {NULL, NULL, NULL,         NULL,
                                                        NULL, NULL, stream_write, NULL};

/* ---- channel table ---- */

static apt_bool_t channel_destroy(mrcp_engine_channel_t *channel) {
  FAKE_LOG("channel-destroy tid=%lu", self_id());
  return TRUE;
}

static apt_bool_t channel_open(mrcp_engine_channel_t *channel) {
  fake_channel_t *fc = (fake_channel_t *)channel->method_obj;
  const char *mode = param(fc->engine, "channel-open", "ok");
  FAKE_LOG("channel-open id=%s version=%d attrib=%s tid=%lu", channel->id, (int)channel->mrcp_version,
           mrcp_engine_channel_attrib_get(channel, "aws-region")
               ? mrcp_engine_channel_attrib_get(channel, "aws-region")
               : "-",
           self_id());
  job_post(fc->engine, JOB_CHANNEL_OPEN, strcmp(mode, "fail") != 0, channel, NULL);
  return TRUE;
}

static apt_bool_t channel_close(mrcp_engine_channel_t *channel) {
  fake_channel_t *fc = (fake_channel_t *)channel->method_obj;
  FAKE_LOG("channel-close frames=%lu tid=%lu", fc->frames, self_id());
  job_post(fc->engine, JOB_CHANNEL_CLOSE, TRUE, channel, NULL);
  return TRUE;
}

static apt_bool_t channel_request(mrcp_engine_channel_t *channel, mrcp_message_t *request) {
  fake_channel_t *fc = (fake_channel_t *)channel->method_obj;
  FAKE_LOG("request %s id=%lu tid=%lu", request->start_line.method_name.buf,
           (unsigned long)request->start_line.request_id, self_id());
  job_post(fc->engine, JOB_REQUEST, TRUE, channel, request);
  return TRUE;
}

static const mrcp_engine_channel_method_vtable_t channel_vtable = {channel_destroy, channel_open,
                                                                   channel_close, channel_request};

/* ---- engine table ---- */

static apt_bool_t engine_destroy(mrcp_engine_t *engine) {
  fake_engine_t *fe = (fake_engine_t *)engine->obj;
  FAKE_LOG("engine-destroy tid=%lu", self_id());
  if (fe->worker_running) {
    job_post(fe, JOB_STOP, TRUE, NULL, NULL);
    pthread_join(fe->worker, NULL);
    fe->worker_running = FALSE;
  }
  pthread_mutex_destroy(&fe->mutex);
  pthread_cond_destroy(&fe->cond);
  return TRUE;
}

static apt_bool_t engine_open(mrcp_engine_t *engine) {
  fake_engine_t *fe = (fake_engine_t *)engine->obj;
  const char *mode = param(fe, "open", "ok");
  FAKE_LOG("engine-open mode=%s max=%zu layout=%s tid=%lu", mode, (size_t)engine->config->max_channel_count,
           apt_dir_layout_path_get(engine->dir_layout, APT_LAYOUT_CONF_DIR) ? "set" : "none", self_id());
  if (strcmp(mode, "refuse") == 0) return FALSE;
  if (strcmp(mode, "silent") == 0) return TRUE;
  job_post(fe, JOB_ENGINE_OPENED, strcmp(mode, "fail") != 0, NULL, NULL);
  return TRUE;
}

static apt_bool_t engine_close(mrcp_engine_t *engine) {
  fake_engine_t *fe = (fake_engine_t *)engine->obj;
  FAKE_LOG("engine-close tid=%lu", self_id());
  /* Like a real engine: stop the worker here, then answer from this thread. */
  if (fe->worker_running) {
    job_post(fe, JOB_STOP, TRUE, NULL, NULL);
    pthread_join(fe->worker, NULL);
    fe->worker_running = FALSE;
  }
  mrcp_engine_close_respond(engine);
  return TRUE;
}

static mrcp_engine_channel_t *engine_channel_create(mrcp_engine_t *engine, apr_pool_t *pool) {
  fake_engine_t *fe = (fake_engine_t *)engine->obj;
  FAKE_LOG("channel-create tid=%lu", self_id());
  fake_channel_t *fc = (fake_channel_t *)apr_pcalloc(pool, sizeof(fake_channel_t));
  fc->engine = fe;
  mpf_stream_capabilities_t *capabilities = mpf_stream_capabilities_create(MPF_STREAM_DIRECTION_SINK, pool);
  mpf_codec_capabilities_add(&capabilities->codecs, MPF_SAMPLE_RATE_8000 | MPF_SAMPLE_RATE_16000, "LPCM");
  mpf_termination_t *termination =
      mrcp_engine_audio_termination_create(fc, &stream_vtable, capabilities, pool);
  fc->channel = mrcp_engine_channel_create(engine, &channel_vtable, fc, termination, pool);
  return fc->channel;
}

static const mrcp_engine_method_vtable_t engine_vtable = {engine_destroy, engine_open, engine_close,
                                                          engine_channel_create};

/* ---- entry points ---- */

#ifndef FAKE_NO_VERSION
#ifdef FAKE_VERSION_MAJOR
MRCP_PLUGIN_EXPORT mrcp_plugin_version_t mrcp_plugin_version = {FAKE_VERSION_MAJOR, FAKE_VERSION_MINOR, 0, 0};
#else
MRCP_PLUGIN_VERSION_DECLARE
#endif
#endif

#ifdef FAKE_NO_CREATE
/* Built, but not under the entry point's name. */
__attribute__((used)) static mrcp_engine_t *fake_plugin_create(apr_pool_t *pool) {
#else
MRCP_PLUGIN_DECLARE(mrcp_engine_t *) mrcp_plugin_create(apr_pool_t *pool) {
#endif
  FAKE_LOG("create tid=%lu", self_id());
  fake_engine_t *fe = (fake_engine_t *)apr_pcalloc(pool, sizeof(fake_engine_t));
  pthread_mutex_init(&fe->mutex, NULL);
  pthread_cond_init(&fe->cond, NULL);
  fe->engine = mrcp_engine_create(MRCP_RECOGNIZER_RESOURCE, fe, &engine_vtable, pool);
  if (!fe->engine) return NULL;
  if (pthread_create(&fe->worker, NULL, worker_main, fe) != 0) return NULL;
  fe->worker_running = TRUE;
  return fe->engine;
}

MRCP_PLUGIN_DECLARE(apt_bool_t) mrcp_plugin_logger_set(apt_logger_t *logger) {
  return apt_log_instance_set(logger);
}

MRCP_PLUGIN_DECLARE(apt_bool_t) mrcp_plugin_log_source_set(apt_log_source_t *source) {
  apt_def_log_source_set(source);
  apt_log_source_assign("FAKE-PLUGIN", &fake_source);
  return TRUE;
}
