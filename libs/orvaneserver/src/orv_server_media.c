/* The server's media thread: one frame per open channel every tick, from its frame source or silence. */
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "orv_server_internal.h"

/* The condition must use the monotonic clock because orv_server_channel_media_wait passes it
   deadlines made on that clock. */
void orv_media_init(orv_server_t *server) {
  pthread_mutex_init(&server->media_mutex, NULL);
  orv_cond_init_monotonic(&server->media_cond);
}

/* The sink is opened before the channel is linked, so media_tick cannot write to a stream that is
   not open yet. */
void orv_media_attach(orv_server_t *server, orv_channel_t *channel) {
  mpf_audio_stream_t *stream =
      channel->channel->termination ? channel->channel->termination->audio_stream : NULL;
  if (stream && stream->vtable->open_sink) stream->vtable->open_sink(stream, stream->sink_descriptor);
  pthread_mutex_lock(&server->media_mutex);
  channel->media_active = TRUE;
  channel->media_next = server->media_channels;
  server->media_channels = channel;
  pthread_mutex_unlock(&server->media_mutex);
}

/* A tick holds the media mutex from start to end, so taking it here waits out a running tick. Once
   unlinked, the channel is out of the media thread's reach and its sink can be closed without the
   lock. A repeated detach finds media_active FALSE and does not close the sink again. */
void orv_media_detach(orv_server_t *server, orv_channel_t *channel) {
  pthread_mutex_lock(&server->media_mutex);
  apt_bool_t was_active = channel->media_active;
  /* Walking the links rather than the nodes lets the head be removed like any other entry. */
  for (orv_channel_t **p = &server->media_channels; *p; p = &(*p)->media_next) {
    if (*p == channel) {
      *p = channel->media_next;
      break;
    }
  }
  channel->media_active = FALSE;
  channel->media_next = NULL;
  pthread_cond_broadcast(&server->media_cond);
  pthread_mutex_unlock(&server->media_mutex);
  mpf_audio_stream_t *stream =
      channel->channel && channel->channel->termination ? channel->channel->termination->audio_stream : NULL;
  if (was_active && stream && stream->vtable->close_sink) stream->vtable->close_sink(stream);
}

static apr_uint64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (apr_uint64_t)ts.tv_sec * 1000000000ULL + (apr_uint64_t)ts.tv_nsec;
}

/* Runs with the media mutex held by media_main, so the stream's write_frame and the tick observer
   must not call functions that take that mutex. */
static void media_tick(orv_server_t *server) {
  apr_uint64_t start = server->tick_observer ? monotonic_ns() : 0;
  apr_size_t count = 0;
  for (orv_channel_t *channel = server->media_channels; channel; channel = channel->media_next, count++) {
    mpf_audio_stream_t *stream =
        channel->channel->termination ? channel->channel->termination->audio_stream : NULL;
    apr_size_t frame_size = mpf_codec_linear_frame_size_calculate(channel->sampling_rate, 10);
    mpf_frame_t frame;
    memset(&frame, 0, sizeof(frame));
    frame.codec_frame.buffer = channel->frame_buffer;
    if (channel->source) {
      /* Waiters are woken only on the tick where done turns true; a finished source stays attached
         and is still read on later ticks. */
      apt_bool_t was_done = channel->source->done;
      orv_frame_source_read(channel->source, &frame);
      if (!was_done && channel->source->done) pthread_cond_broadcast(&server->media_cond);
    } else {
      frame.type = MEDIA_FRAME_TYPE_AUDIO;
      /* frame_buffer must hold at least frame_size bytes. */
      memset(channel->frame_buffer, 0, frame_size);
      frame.codec_frame.size = frame_size;
    }
    if (stream && stream->vtable->write_frame) stream->vtable->write_frame(stream, &frame);
    /* Silence counts too, as does a tick whose stream has no write_frame. */
    channel->frames_written++;
  }
  if (server->tick_observer) server->tick_observer(server->observer_obj, start, monotonic_ns(), count);
}

static void *media_main(void *arg) {
  orv_server_t *server = (orv_server_t *)arg;
  /* Named, so that per-thread CPU (top -H, /proc/PID/task) tells the host's threads apart. */
  prctl(PR_SET_NAME, "orv-media", 0, 0, 0);
  long tick_ns = (long)server->config.tick_usec * 1000L;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    pthread_mutex_lock(&server->media_mutex);
    if (server->media_stop) {
      pthread_mutex_unlock(&server->media_mutex);
      break;
    }
    media_tick(server);
    pthread_mutex_unlock(&server->media_mutex);

    /* Absolute deadlines keep the 10 ms cadence without drift; after a stall, start afresh. */
    next.tv_nsec += tick_ns;
    /* Carries into seconds, since clock_nanosleep rejects larger values: 995,000,000 plus a
       10,000,000 tick becomes one more second and 5,000,000 ns. */
    while (next.tv_nsec >= 1000000000L) {
      next.tv_sec++;
      next.tv_nsec -= 1000000000L;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double behind = (double)(now.tv_sec - next.tv_sec) * 1e9 + (double)(now.tv_nsec - next.tv_nsec);
    /* With a 10 ms tick, a thread 30 ms late catches up by ticking without sleeping, while one 60
       ms late drops the missed ticks and restarts its schedule from now. */
    if (behind > 5.0 * (double)tick_ns) {
      next = now;
      continue;
    }
    /* A signal can cut the sleep short; the deadline is absolute, so sleeping again does not
       lengthen the tick. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
  }
  return NULL;
}

apt_bool_t orv_media_start(orv_server_t *server) {
  if (pthread_create(&server->media_thread, NULL, media_main, server) != 0) return FALSE;
  server->media_running = TRUE;
  return TRUE;
}

/* The mutex is released before the join because the media thread needs it to see media_stop. */
void orv_media_stop(orv_server_t *server) {
  pthread_mutex_lock(&server->media_mutex);
  server->media_stop = TRUE;
  pthread_mutex_unlock(&server->media_mutex);
  if (server->media_running) pthread_join(server->media_thread, NULL);
}

void orv_media_cleanup(orv_server_t *server) {
  pthread_cond_destroy(&server->media_cond);
  pthread_mutex_destroy(&server->media_mutex);
}

/* The pointer is cleared under the lock, so the next tick writes silence and the source can be
   destroyed without holding up the media thread. */
void orv_media_source_drop(orv_server_t *server, orv_channel_t *channel) {
  pthread_mutex_lock(&server->media_mutex);
  orv_frame_source_t *source = channel->source;
  channel->source = NULL;
  pthread_mutex_unlock(&server->media_mutex);
  if (source) orv_frame_source_destroy(source);
}

/* ---- the controller's media API (orv_server.h) ---- */

apr_os_thread_t orv_server_media_thread_id(const orv_server_t *server) {
  /* Meaningful only after orv_media_start has succeeded. */
  return server->media_thread;
}

/* On TRUE the server owns the source and destroys it when it is replaced or dropped; on FALSE it
   stays with the caller. A NULL source returns the channel to silence. */
apt_bool_t orv_server_channel_source_set(orv_server_t *server, orv_channel_t *channel,
                                         orv_frame_source_t *source) {
  if (!orv_channel_usable(server, channel)) return FALSE;
  if (source && source->sampling_rate != channel->sampling_rate) {
    HOST_LOG(APT_PRIO_WARNING, "Frame Source Rate [%u] Differs From Channel <%s> Rate [%u]",
             (unsigned)source->sampling_rate, channel->id, (unsigned)channel->sampling_rate);
    return FALSE;
  }
  pthread_mutex_lock(&server->media_mutex);
  orv_frame_source_t *old = channel->source;
  channel->source = source;
  pthread_mutex_unlock(&server->media_mutex);
  if (old) orv_frame_source_destroy(old);
  return TRUE;
}

/* Returns TRUE only when the current source is done; without a source it returns FALSE at once.
   The deadline is fixed up front, so wake-ups for other channels do not extend the wait. */
apt_bool_t orv_server_channel_media_wait(orv_server_t *server, orv_channel_t *channel,
                                         apr_size_t timeout_ms) {
  if (!orv_channel_usable(server, channel)) return FALSE;
  struct timespec deadline;
  orv_deadline_after(&deadline, timeout_ms);
  pthread_mutex_lock(&server->media_mutex);
  apt_bool_t done = FALSE;
  for (;;) {
    if (!channel->source) break;
    done = channel->source->done;
    if (done) break;
    if (pthread_cond_timedwait(&server->media_cond, &server->media_mutex, &deadline) == ETIMEDOUT) {
      /* The mutex was free during the wait, so the source may be gone or may have just finished. */
      done = channel->source && channel->source->done;
      break;
    }
  }
  pthread_mutex_unlock(&server->media_mutex);
  return done;
}

/* Does not check that the channel is usable, so the caller must know it still exists. */
apr_size_t orv_server_channel_frames_written(orv_server_t *server, const orv_channel_t *channel) {
  if (!server || !channel) return 0;
  pthread_mutex_lock(&server->media_mutex);
  apr_size_t n = channel->frames_written;
  pthread_mutex_unlock(&server->media_mutex);
  return n;
}
