/*
 * Codec descriptors and capabilities of a media stream.
 *
 * A capability set lists what a stream can take (codec name, sampling rates); the host picks one
 * descriptor per stream when the media session is negotiated. Both are allocated from a pool and
 * only read once the stream is open.
 */
#ifndef ORVANESERVER_MPF_CODEC_H
#define ORVANESERVER_MPF_CODEC_H

#include <apr_pools.h>
#include <apr_tables.h>

#include "orvaneserver/apt_string.h"

APT_BEGIN_EXTERN_C

/** Sampling rates as a bit mask. */
typedef enum {
  MPF_SAMPLE_RATE_NONE = 0x00,
  MPF_SAMPLE_RATE_8000 = 0x01,
  MPF_SAMPLE_RATE_16000 = 0x02,
  MPF_SAMPLE_RATE_32000 = 0x04,
  MPF_SAMPLE_RATE_48000 = 0x08
} mpf_sample_rate_e;

/** The negotiated codec of one stream direction. */
typedef struct mpf_codec_descriptor_t {
  apr_byte_t payload_type;    /* RTP payload type */
  apt_str_t name;             /* e.g. "LPCM", "PCMU" */
  apr_uint16_t sampling_rate; /* Hz */
  apr_byte_t channel_count;
} mpf_codec_descriptor_t;

/** One acceptable codec. */
typedef struct mpf_codec_attribs_t {
  apt_str_t name;
  apr_byte_t bits_per_sample; /* 0: the codec's own */
  int sample_rates;           /* mpf_sample_rate_e mask */
} mpf_codec_attribs_t;

typedef struct mpf_codec_capabilities_t {
  apr_array_header_t *attrib_arr; /* of mpf_codec_attribs_t */
  apt_bool_t allow_named_events;  /* RFC 4733 events accepted */
} mpf_codec_capabilities_t;

/** Mask bit of a rate in Hz; MPF_SAMPLE_RATE_NONE for a rate not listed above. */
int mpf_sample_rate_mask_get(apr_uint16_t sampling_rate);

/** Makes an empty capability set (named events allowed). */
apt_bool_t mpf_codec_capabilities_init(mpf_codec_capabilities_t *capabilities, apr_size_t initial_count,
                                       apr_pool_t *pool);
/** Appends a codec with the given rates and bits per sample 0. */
apt_bool_t mpf_codec_capabilities_add(mpf_codec_capabilities_t *capabilities, int sample_rates,
                                      const char *codec_name);
/** TRUE when some entry accepts the descriptor's codec name (case-insensitive) and rate. */
apt_bool_t mpf_codec_capabilities_match(const mpf_codec_capabilities_t *capabilities,
                                        const mpf_codec_descriptor_t *descriptor);
/** An LPCM descriptor at the rate (mono, payload type 96). */
mpf_codec_descriptor_t *mpf_codec_lpcm_descriptor_create(apr_uint16_t sampling_rate, apr_pool_t *pool);
/** Bytes of one frame of 16-bit mono linear audio of the descriptor's rate and frame duration. */
apr_size_t mpf_codec_linear_frame_size_calculate(apr_uint16_t sampling_rate, apr_size_t frame_ms);

APT_END_EXTERN_C

#endif
