/*
 * Media frames: what the host's media thread hands a sink stream every 10 ms.
 *
 * A frame is filled by the host and is valid only for the duration of the write call; a stream
 * that wants the audio later must copy it.
 */
#ifndef ORVANESERVER_MPF_FRAME_H
#define ORVANESERVER_MPF_FRAME_H

#include "orvaneserver/apt.h"

APT_BEGIN_EXTERN_C

/** What a frame carries: a bit set, a frame may carry audio and an event together. */
typedef enum {
  MEDIA_FRAME_TYPE_NONE = 0x0,
  MEDIA_FRAME_TYPE_AUDIO = 0x1,
  MEDIA_FRAME_TYPE_VIDEO = 0x2,
  MEDIA_FRAME_TYPE_EVENT = 0x4
} mpf_frame_type_e;

/** Where a named event stands in its life. */
typedef enum {
  MPF_MARKER_NONE = 0,           /* a continuation of the event */
  MPF_MARKER_START_OF_EVENT = 1, /* first frame of a new event */
  MPF_MARKER_END_OF_EVENT = 2,   /* the event has ended */
  MPF_MARKER_NEW_SEGMENT = 3     /* same event, new segment (long events) */
} mpf_frame_marker_e;

/** A named telephone event (RFC 4733). */
typedef struct mpf_named_event_frame_t {
  apr_byte_t event_id; /* 0-9 digits, 10 '*', 11 '#', 12-15 'A'-'D' */
  apr_byte_t volume;   /* power level, 0 to -63 dBm0, given as 0-63 */
  apr_byte_t edge;     /* nonzero on the final packet of the event */
  apr_byte_t reserved;
  apr_uint16_t duration; /* so far, in RTP timestamp units (8 per ms at 8 kHz) */
} mpf_named_event_frame_t;

/** Encoded payload of the frame (linear 16-bit samples for LPCM), in host byte order. */
typedef struct mpf_codec_frame_t {
  void *buffer;
  apr_size_t size; /* bytes */
} mpf_codec_frame_t;

typedef struct mpf_frame_t {
  int type;   /* mpf_frame_type_e bits */
  int marker; /* mpf_frame_marker_e, for event frames */
  mpf_codec_frame_t codec_frame;
  mpf_named_event_frame_t event_frame;
} mpf_frame_t;

/** Digit character of an RFC 4733 event id 0-15; 0 for any other id. */
char mpf_event_id_to_dtmf_char(apr_uint32_t event_id);
/** Event id of a DTMF character (0-9, *, #, A-D, a-d); -1 for any other character. */
int mpf_dtmf_char_to_event_id(char dtmf_char);

APT_END_EXTERN_C

#endif
