/*
 * Frame sources: what the host's media thread feeds into a channel's sink stream.
 *
 * A source fills one 10 ms frame per call, at the rate of the channel's codec. It is called only
 * on the media thread, after the channel opened and until it closes; it need not be thread-safe.
 * When a source runs out it keeps giving silence frames (a session's audio does not stop when the
 * caller falls silent) and sets done. Once a source is given to the server, its fields belong to
 * the media thread: wait for the end with orv_server_channel_media_wait (orv_server.h).
 */
#ifndef ORVANESERVER_ORV_MEDIA_H
#define ORVANESERVER_ORV_MEDIA_H

#include <apr_pools.h>

#include "orvaneserver/mpf_frame.h"

APT_BEGIN_EXTERN_C

typedef struct orv_frame_source_t orv_frame_source_t;

typedef struct orv_frame_source_vtable_t {
  /**
   * Fills frame (its buffer holds frame_size bytes). FALSE when the source has nothing more; a
   * source that knows it gave its last frame may set done itself.
   */
  apt_bool_t (*read)(orv_frame_source_t *source, mpf_frame_t *frame);
  void (*destroy)(orv_frame_source_t *source);
} orv_frame_source_vtable_t;

struct orv_frame_source_t {
  const orv_frame_source_vtable_t *vtable;
  void *obj;
  apr_uint16_t sampling_rate; /* Hz */
  apr_size_t frame_size;      /* bytes of 16-bit mono audio per 10 ms */
  apr_size_t frames_read;     /* frames handed out, silence after the end included */
  apt_bool_t done;            /* the source ran out; silence follows */
};

/** A source that only gives silence. */
orv_frame_source_t *orv_silence_source_create(apr_uint16_t sampling_rate, apr_pool_t *pool);

/**
 * A source over a WAV file: 16-bit linear PCM, mono, 8000 or 16000 Hz (the channel's rate is the
 * file's). The samples are read when the source is made. NULL (logged) when the file is missing
 * or not of that form. A last frame shorter than 10 ms is padded with silence.
 */
orv_frame_source_t *orv_wav_source_create(const char *path, apr_pool_t *pool);

/**
 * A scripted source, for DTMF and timing tests. The script is a sequence of steps separated by
 * spaces, each lasting a whole number of 10 ms frames:
 *   silence:MS       silence frames
 *   tone:HZ:MS       a sine tone at about -10 dBFS (voice-like enough for a VAD)
 *   dtmf:DIGITS:MS   each digit as a named event of MS ms (start marker, continuation, end
 *                    marker with the edge bit), then MS ms of silence before the next digit;
 *                    event frames carry silence audio too
 * NULL (logged) on a malformed script.
 */
orv_frame_source_t *orv_script_source_create(const char *script, apr_uint16_t sampling_rate,
                                             apr_pool_t *pool);

/** Fills the next frame: the source's, or silence once it is done. Always TRUE. */
apt_bool_t orv_frame_source_read(orv_frame_source_t *source, mpf_frame_t *frame);
void orv_frame_source_destroy(orv_frame_source_t *source);

APT_END_EXTERN_C

#endif
