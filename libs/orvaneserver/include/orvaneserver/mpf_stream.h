/*
 * Audio streams and terminations: how media reaches an engine channel.
 *
 * An engine makes one termination per channel, holding one audio stream whose method table it
 * fills. For a recognizer the stream is a sink: the host's media thread calls frame_write once
 * per 10 ms frame, and only there; every other slot may be NULL. The host never calls a stream
 * of a channel that is not open (it stops the media before it asks the engine to close).
 */
#ifndef ORVANESERVER_MPF_STREAM_H
#define ORVANESERVER_MPF_STREAM_H

#include "orvaneserver/apt_text_stream.h"
#include "orvaneserver/mpf_codec.h"
#include "orvaneserver/mpf_frame.h"

APT_BEGIN_EXTERN_C

/** Direction of a stream as seen from the engine. */
typedef enum {
  MPF_STREAM_DIRECTION_NONE = 0x0,
  MPF_STREAM_DIRECTION_SINK = 0x1,   /* the host writes frames into the engine */
  MPF_STREAM_DIRECTION_SOURCE = 0x2, /* the host reads frames from the engine */
  MPF_STREAM_DIRECTION_DUPLEX = 0x3
} mpf_stream_direction_e;

typedef struct mpf_stream_capabilities_t {
  int direction; /* mpf_stream_direction_e */
  mpf_codec_capabilities_t codecs;
} mpf_stream_capabilities_t;

typedef struct mpf_audio_stream_t mpf_audio_stream_t;

/** The eight slots of an audio stream; NULL slots are skipped. */
typedef struct mpf_audio_stream_vtable_t {
  /* 1 */ apt_bool_t (*destroy)(mpf_audio_stream_t *stream);
  /* 2 */ apt_bool_t (*open_source)(mpf_audio_stream_t *stream, const mpf_codec_descriptor_t *descriptor);
  /* 3 */ apt_bool_t (*close_source)(mpf_audio_stream_t *stream);
  /* 4 */ apt_bool_t (*read_frame)(mpf_audio_stream_t *stream, mpf_frame_t *frame);
  /* 5 */ apt_bool_t (*open_sink)(mpf_audio_stream_t *stream, const mpf_codec_descriptor_t *descriptor);
  /* 6 */ apt_bool_t (*close_sink)(mpf_audio_stream_t *stream);
  /* 7 */ apt_bool_t (*write_frame)(mpf_audio_stream_t *stream, const mpf_frame_t *frame);
  /* 8 */ void (*trace)(mpf_audio_stream_t *stream, int direction, apt_text_stream_t *output);
} mpf_audio_stream_vtable_t;

struct mpf_audio_stream_t {
  void *obj; /* the engine's object (its channel) */
  const mpf_audio_stream_vtable_t *vtable;
  mpf_stream_capabilities_t *capabilities;
  int direction;
  const mpf_codec_descriptor_t *source_descriptor; /* negotiated, set by the host */
  const mpf_codec_descriptor_t *sink_descriptor;   /* negotiated, set by the host */
};

/** The media end of one engine channel. */
typedef struct mpf_termination_t {
  void *obj;
  mpf_audio_stream_t *audio_stream;
  apr_pool_t *pool;
} mpf_termination_t;

/** Empty capabilities of a stream of that direction (mpf_stream_direction_e). */
mpf_stream_capabilities_t *mpf_stream_capabilities_create(int direction, apr_pool_t *pool);
/** A stream over the engine's table; capabilities may be NULL (anything is accepted). */
mpf_audio_stream_t *mpf_audio_stream_create(void *obj, const mpf_audio_stream_vtable_t *vtable,
                                            mpf_stream_capabilities_t *capabilities, apr_pool_t *pool);

APT_END_EXTERN_C

#endif
