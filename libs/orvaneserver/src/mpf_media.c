/*
 * Small lookup and setup helpers for audio media: they translate between DTMF characters and event
 * ids, keep lists of supported codecs with their sample rates, and create descriptors and streams.
 * Sample rates are held as bit masks, so one codec entry can cover several rates and a match is a
 * bitwise test. Created objects come from the caller's APR pool and live as long as it does.
 */
#include <apr_strings.h>
#include <string.h>
#include <strings.h>

#include "orvaneserver/mpf_codec.h"
#include "orvaneserver/mpf_frame.h"
#include "orvaneserver/mpf_stream.h"

static const char dtmf_chars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                    '8', '9', '*', '#', 'A', 'B', 'C', 'D'};

/* The table index is the event id, so 10 gives '*' and 15 gives 'D'; 16 and above give 0. */
char mpf_event_id_to_dtmf_char(apr_uint32_t event_id) {
  return event_id < 16 ? dtmf_chars[event_id] : 0;
}

/* Searches the same table by value; 'b' is folded to 'B' first and gives 13, and an unlisted
   character gives -1. */
int mpf_dtmf_char_to_event_id(char dtmf_char) {
  if (dtmf_char >= 'a' && dtmf_char <= 'd') dtmf_char = (char)(dtmf_char - 'a' + 'A');
  for (int i = 0; i < 16; i++) {
    if (dtmf_chars[i] == dtmf_char && dtmf_char) return i;
  }
  return -1;
}

int mpf_sample_rate_mask_get(apr_uint16_t sampling_rate) {
  switch (sampling_rate) {
    case 8000:
      return MPF_SAMPLE_RATE_8000;
    case 16000:
      return MPF_SAMPLE_RATE_16000;
    case 32000:
      return MPF_SAMPLE_RATE_32000;
    case 48000:
      return MPF_SAMPLE_RATE_48000;
    default:
      return MPF_SAMPLE_RATE_NONE;
  }
}

apt_bool_t mpf_codec_capabilities_init(mpf_codec_capabilities_t *capabilities, apr_size_t initial_count,
                                       apr_pool_t *pool) {
  if (!capabilities || !pool) return FALSE;
  /* The count is only a starting capacity, raised from 0 to 1; apr_array_push grows the array when
     needed. */
  capabilities->attrib_arr =
      apr_array_make(pool, (int)(initial_count ? initial_count : 1), sizeof(mpf_codec_attribs_t));
  capabilities->allow_named_events = TRUE;
  return TRUE;
}

apt_bool_t mpf_codec_capabilities_add(mpf_codec_capabilities_t *capabilities, int sample_rates,
                                      const char *codec_name) {
  if (!capabilities || !capabilities->attrib_arr || !codec_name) return FALSE;
  mpf_codec_attribs_t *attribs = (mpf_codec_attribs_t *)apr_array_push(capabilities->attrib_arr);
  apt_string_assign(&attribs->name, codec_name, capabilities->attrib_arr->pool);
  attribs->bits_per_sample = 0;
  attribs->sample_rates = sample_rates;
  return TRUE;
}

apt_bool_t mpf_codec_capabilities_match(const mpf_codec_capabilities_t *capabilities,
                                        const mpf_codec_descriptor_t *descriptor) {
  if (!capabilities || !capabilities->attrib_arr || !descriptor) return FALSE;
  /* A rate outside the four known ones has no bit to test and matches no codec, whatever the list
     holds. */
  int mask = mpf_sample_rate_mask_get(descriptor->sampling_rate);
  if (mask == MPF_SAMPLE_RATE_NONE) return FALSE;
  for (int i = 0; i < capabilities->attrib_arr->nelts; i++) {
    const mpf_codec_attribs_t *attribs = &APR_ARRAY_IDX(capabilities->attrib_arr, i, mpf_codec_attribs_t);
    /* Equal lengths are required first, so the bounded compare cannot accept a mere prefix. */
    if (descriptor->name.buf && attribs->name.length == descriptor->name.length &&
        strncasecmp(attribs->name.buf, descriptor->name.buf, attribs->name.length) == 0 &&
        (attribs->sample_rates & mask)) {
      return TRUE;
    }
  }
  return FALSE;
}

mpf_codec_descriptor_t *mpf_codec_lpcm_descriptor_create(apr_uint16_t sampling_rate, apr_pool_t *pool) {
  mpf_codec_descriptor_t *descriptor = (mpf_codec_descriptor_t *)apr_pcalloc(pool, sizeof(*descriptor));
  descriptor->payload_type = 96;
  apt_string_assign(&descriptor->name, "LPCM", pool);
  descriptor->sampling_rate = sampling_rate;
  descriptor->channel_count = 1;
  return descriptor;
}

apr_size_t mpf_codec_linear_frame_size_calculate(apr_uint16_t sampling_rate, apr_size_t frame_ms) {
  /* Two bytes a sample: 8000 Hz for 20 ms gives 8000 * 20 / 1000 = 160 samples, so 320 bytes.
     Dividing before doubling drops a partial sample whole. */
  return (apr_size_t)sampling_rate * frame_ms / 1000 * 2;
}

mpf_stream_capabilities_t *mpf_stream_capabilities_create(int direction, apr_pool_t *pool) {
  if (!pool) return NULL;
  mpf_stream_capabilities_t *capabilities =
      (mpf_stream_capabilities_t *)apr_pcalloc(pool, sizeof(*capabilities));
  capabilities->direction = direction;
  mpf_codec_capabilities_init(&capabilities->codecs, 1, pool);
  return capabilities;
}

mpf_audio_stream_t *mpf_audio_stream_create(void *obj, const mpf_audio_stream_vtable_t *vtable,
                                            mpf_stream_capabilities_t *capabilities, apr_pool_t *pool) {
  if (!vtable || !pool) return NULL;
  mpf_audio_stream_t *stream = (mpf_audio_stream_t *)apr_pcalloc(pool, sizeof(*stream));
  stream->obj = obj;
  stream->vtable = vtable;
  stream->capabilities = capabilities;
  /* Taken once at creation; later changes to the capabilities do not reach the stream's own copy. */
  stream->direction = capabilities ? capabilities->direction : MPF_STREAM_DIRECTION_NONE;
  return stream;
}
