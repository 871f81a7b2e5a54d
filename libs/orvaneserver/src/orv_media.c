/*
 * Produces audio in frames of 10 ms from three kinds of source: plain silence, a 16-bit mono WAV
 * file, and a small text script of silences, tones and DTMF events. A creator checks its input,
 * builds its state in the caller's pool and ties it to a vtable; orv_frame_source_read then asks
 * that vtable for one frame per call. When a reader has nothing left, the source is marked done
 * and later reads go on giving silence. No lock is taken here, so two threads must not read the
 * same source at once.
 */
#include "orvaneserver/orv_media.h"

#include <apr_strings.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvaneserver/apt_log.h"
#include "orvaneserver/mpf_codec.h"

/* At 8000 Hz a frame is 80 samples, or 160 bytes. The division by 100 in script_read assumes the
   same 10 ms, so the two must change together. */
#define FRAME_MS 10

/* The zeroed allocation leaves done unset and frames_read at 0. frame_size is in bytes, which is
   why the readers halve it to count samples. */
static orv_frame_source_t *source_alloc(const orv_frame_source_vtable_t *vtable, void *obj,
                                        apr_uint16_t sampling_rate, apr_pool_t *pool) {
  orv_frame_source_t *source = (orv_frame_source_t *)apr_pcalloc(pool, sizeof(*source));
  source->vtable = vtable;
  source->obj = obj;
  source->sampling_rate = sampling_rate;
  source->frame_size = mpf_codec_linear_frame_size_calculate(sampling_rate, FRAME_MS);
  return source;
}

/* Sets the header fields again as well as the audio, because a reader may have changed them before
   it returned FALSE. */
static void silence_fill(orv_frame_source_t *source, mpf_frame_t *frame) {
  frame->type = MEDIA_FRAME_TYPE_AUDIO;
  frame->marker = MPF_MARKER_NONE;
  memset(&frame->event_frame, 0, sizeof(frame->event_frame));
  if (frame->codec_frame.buffer) memset(frame->codec_frame.buffer, 0, source->frame_size);
  frame->codec_frame.size = source->frame_size;
}

/* The header is preset so that a reader has to change only what differs from plain audio. A source
   with no read function, or whose reader returns FALSE, becomes done and gives silence from this
   frame on. A reader may also set done together with its last real frame, which is still
   delivered. The result is TRUE in every case, so the end shows only in done. */
apt_bool_t orv_frame_source_read(orv_frame_source_t *source, mpf_frame_t *frame) {
  apt_bool_t filled = FALSE;
  if (!source->done && source->vtable && source->vtable->read) {
    frame->type = MEDIA_FRAME_TYPE_AUDIO;
    frame->marker = MPF_MARKER_NONE;
    memset(&frame->event_frame, 0, sizeof(frame->event_frame));
    frame->codec_frame.size = source->frame_size;
    filled = source->vtable->read(source, frame);
  }
  if (!filled) {
    source->done = TRUE;
    silence_fill(source, frame);
  }
  /* Silent frames after the end are counted too. */
  source->frames_read++;
  return TRUE;
}

void orv_frame_source_destroy(orv_frame_source_t *source) {
  if (source && source->vtable && source->vtable->destroy) source->vtable->destroy(source);
}

/* ---- silence ---- */

static const orv_frame_source_vtable_t silence_vtable = {NULL, NULL};

/* With no read function in its vtable, this source takes the silence_fill path on each read and is
   marked done by the first one. */
orv_frame_source_t *orv_silence_source_create(apr_uint16_t sampling_rate, apr_pool_t *pool) {
  if (!pool || mpf_sample_rate_mask_get(sampling_rate) == MPF_SAMPLE_RATE_NONE) return NULL;
  orv_frame_source_t *source = source_alloc(&silence_vtable, NULL, sampling_rate, pool);
  return source;
}

/* ---- WAV file ---- */

typedef struct {
  const apr_int16_t *samples; /* host byte order */
  /* count and pos are in samples, not bytes, and pos never passes count. */
  apr_size_t count;
  apr_size_t pos;
} wav_source_t;

/* Copies up to one frame and pads a short last one with zeros. With 200 samples at 8000 Hz the
   reads take 80, 80 and 40 samples, and the third adds 40 zeros and sets done. */
static apt_bool_t wav_read(orv_frame_source_t *source, mpf_frame_t *frame) {
  wav_source_t *wav = (wav_source_t *)source->obj;
  if (wav->pos >= wav->count) return FALSE;
  apr_size_t per_frame = source->frame_size / 2;
  apr_size_t n = wav->count - wav->pos < per_frame ? wav->count - wav->pos : per_frame;
  memcpy(frame->codec_frame.buffer, wav->samples + wav->pos, n * 2);
  if (n < per_frame) memset((char *)frame->codec_frame.buffer + n * 2, 0, (per_frame - n) * 2);
  wav->pos += n;
  if (wav->pos >= wav->count) source->done = TRUE; /* this was the last frame */
  return TRUE;
}

static const orv_frame_source_vtable_t wav_vtable = {wav_read, NULL};

/* Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters. */
static apr_uint32_t le32(const unsigned char *p) {
  return (apr_uint32_t)p[0] | ((apr_uint32_t)p[1] << 8) | ((apr_uint32_t)p[2] << 16) |
         ((apr_uint32_t)p[3] << 24);
}

static apr_uint16_t le16(const unsigned char *p) {
  return (apr_uint16_t)(p[0] | (p[1] << 8));
}

/* Walks the RIFF chunks up to the data chunk and skips kinds it does not know. Each fault leaves
   the loop, so the one fclose below serves all paths. The source takes its rate from the file, as
   nothing is resampled here. An empty data chunk still gives a source, whose first read is
   silence. */
orv_frame_source_t *orv_wav_source_create(const char *path, apr_pool_t *pool) {
  if (!path || !pool) return NULL;
  FILE *file = fopen(path, "rb");
  if (!file) {
    apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_WARNING, "Failed to Open WAV File [%s]", path);
    return NULL;
  }
  unsigned char header[12];
  const char *fault = NULL;
  apr_uint16_t rate = 0;
  apr_int16_t *samples = NULL;
  apr_size_t count = 0;
  apt_bool_t have_format = FALSE;
  if (fread(header, 1, sizeof(header), file) != sizeof(header) || memcmp(header, "RIFF", 4) != 0 ||
      memcmp(header + 8, "WAVE", 4) != 0) {
    fault = "not a RIFF WAVE file";
  }
  while (!fault) {
    unsigned char chunk[8];
    if (fread(chunk, 1, sizeof(chunk), file) != sizeof(chunk)) {
      fault = "no data chunk";
      break;
    }
    apr_uint32_t size = le32(chunk + 4);
    if (memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      /* The first 16 bytes hold all the fields used here; a longer fmt chunk is accepted and its
         rest is skipped below. */
      if (size < sizeof(fmt) || fread(fmt, 1, sizeof(fmt), file) != sizeof(fmt)) {
        fault = "short fmt chunk";
        break;
      }
      apr_uint16_t format = le16(fmt), channels = le16(fmt + 2), bits = le16(fmt + 14);
      apr_uint32_t file_rate = le32(fmt + 4);
      if (format != 1 || channels != 1 || bits != 16 || (file_rate != 8000 && file_rate != 16000)) {
        fault = "not 16-bit mono linear PCM at 8000 or 16000 Hz";
        break;
      }
      rate = (apr_uint16_t)file_rate;
      have_format = TRUE;
      /* Chunks are padded to an even size. */
      if (fseek(file, (long)(size - sizeof(fmt) + (size & 1)), SEEK_CUR) != 0) fault = "short fmt chunk";
    } else if (memcmp(chunk, "data", 4) == 0) {
      if (!have_format) {
        fault = "data chunk before fmt chunk";
        break;
      }
      /* An odd last byte is dropped: a size of 321 gives 160 samples. */
      count = size / 2;
      samples = (apr_int16_t *)apr_palloc(pool, count ? count * 2 : 2);
      /* The file bytes go straight into the sample buffer and are converted in place. This works
         because sample i overwrites only its own two bytes, after both have been read. */
      unsigned char *raw = (unsigned char *)samples;
      count = fread(raw, 1, count * 2, file) / 2; /* a truncated file gives what it has */
      for (apr_size_t i = 0; i < count; i++) samples[i] = (apr_int16_t)le16(raw + 2 * i);
      break;
    } else if (fseek(file, (long)size + (long)(size & 1), SEEK_CUR) != 0) {
      fault = "truncated chunk";
    }
  }
  fclose(file);
  if (fault) {
    apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_WARNING, "Unsupported WAV File [%s]: %s", path,
            fault);
    return NULL;
  }
  wav_source_t *wav = (wav_source_t *)apr_pcalloc(pool, sizeof(*wav));
  wav->samples = samples;
  wav->count = count;
  return source_alloc(&wav_vtable, wav, rate, pool);
}

/* ---- script ---- */

typedef enum { STEP_SILENCE, STEP_TONE, STEP_DTMF } step_kind_e;

/* One parsed step. "tone:440:200" becomes hz 440 and 20 frames. "dtmf:12:100" becomes digits "12"
   and 10 frames, and lasts 40 frames, since each digit is followed by a gap of equal length.
   digits points into the pool's copy of the script. */
typedef struct {
  step_kind_e kind;
  apr_size_t frames; /* per digit for DTMF */
  double hz;
  const char *digits;
} script_step_t;

typedef struct {
  apr_array_header_t *steps;
  int step;
  apr_size_t frame; /* within the step (DTMF: within the whole step, event + gap per digit) */
  /* Carried over from frame to frame, so that a tone has no jump, and thus no click, at a frame
     boundary. */
  double phase;
} script_source_t;

/* Finds the step that the next frame belongs to, fills one frame and moves the position on. It
   returns FALSE only when no step is left on entry, as with an empty script. */
static apt_bool_t script_read(orv_frame_source_t *source, mpf_frame_t *frame) {
  script_source_t *script = (script_source_t *)source->obj;
  apr_size_t per_frame = source->frame_size / 2;
  apr_int16_t *samples = (apr_int16_t *)frame->codec_frame.buffer;
  for (;;) {
    if (script->step >= script->steps->nelts) return FALSE;
    const script_step_t *step = &APR_ARRAY_IDX(script->steps, script->step, script_step_t);
    apr_size_t length = step->kind == STEP_DTMF ? step->frames * 2 * strlen(step->digits) : step->frames;
    if (script->frame >= length) {
      script->step++;
      script->frame = 0;
      continue;
    }
    /* Tones overwrite these zeros; silence steps and DTMF steps leave them as their audio. */
    memset(samples, 0, source->frame_size);
    if (step->kind == STEP_TONE) {
      double step_phase = 2.0 * M_PI * step->hz / source->sampling_rate;
      for (apr_size_t i = 0; i < per_frame; i++) {
        samples[i] = (apr_int16_t)(10362.0 * sin(script->phase)); /* about -10 dBFS */
        script->phase += step_phase;
      }
      /* Taking off whole turns does not change the sine and keeps the phase small, so a long tone
         loses no precision. */
      if (script->phase > 2.0 * M_PI * 1000.0) script->phase = fmod(script->phase, 2.0 * M_PI);
    } else if (step->kind == STEP_DTMF) {
      /* For "dtmf:12:100", frame 25 gives digit 25 / 20 = 1 and in_digit 5, the sixth frame of the
         "2". Values of in_digit from 10 to 19 are the gap and carry no event. */
      apr_size_t digit = script->frame / (step->frames * 2);
      apr_size_t in_digit = script->frame % (step->frames * 2);
      if (in_digit < step->frames) {
        frame->type |= MEDIA_FRAME_TYPE_EVENT;
        frame->event_frame.event_id = (apr_byte_t)mpf_dtmf_char_to_event_id(step->digits[digit]);
        frame->event_frame.volume = 10;
        /* Duration counts samples since the digit began: the third frame at 8000 Hz gives 3 * 8000
           / 100 = 240. */
        frame->event_frame.duration = (apr_uint16_t)((in_digit + 1) * source->sampling_rate / 100);
        if (in_digit == 0) {
          frame->marker = MPF_MARKER_START_OF_EVENT;
        } else if (in_digit + 1 == step->frames) {
          frame->marker = MPF_MARKER_END_OF_EVENT;
          frame->event_frame.edge = 1;
        }
      }
    }
    script->frame++;
    /* Tell the end right away, so that a waiter does not wait one frame longer. */
    while (script->step < script->steps->nelts) {
      const script_step_t *s = &APR_ARRAY_IDX(script->steps, script->step, script_step_t);
      apr_size_t n = s->kind == STEP_DTMF ? s->frames * 2 * strlen(s->digits) : s->frames;
      if (script->frame < n) break;
      script->step++;
      script->frame = 0;
    }
    if (script->step >= script->steps->nelts) source->done = TRUE;
    return TRUE;
  }
}

static const orv_frame_source_vtable_t script_vtable = {script_read, NULL};

/* Accepts only whole frames: "30" gives 3, while "25", "0" and "10x" are refused. The minus sign
   needs its own test because strtoul accepts one and returns a wrapped, huge value. */
static apt_bool_t ms_parse(const char *text, apr_size_t *frames) {
  char *end = NULL;
  if (!text || !*text || *text == '-') return FALSE;
  unsigned long ms = strtoul(text, &end, 10);
  if (*end || ms % FRAME_MS || ms == 0) return FALSE;
  *frames = ms / FRAME_MS;
  return TRUE;
}

/* Splits the text at white space into the steps silence:ms, tone:hz:ms and dtmf:digits:ms. One bad
   step rejects the whole script. An empty script is accepted and yields silence. */
orv_frame_source_t *orv_script_source_create(const char *script_text, apr_uint16_t sampling_rate,
                                             apr_pool_t *pool) {
  if (!script_text || !pool || mpf_sample_rate_mask_get(sampling_rate) == MPF_SAMPLE_RATE_NONE) return NULL;
  script_source_t *script = (script_source_t *)apr_pcalloc(pool, sizeof(*script));
  script->steps = apr_array_make(pool, 4, sizeof(script_step_t));
  char *copy = apr_pstrdup(pool, script_text);
  char *last = NULL;
  for (char *word = apr_strtok(copy, " \t\r\n", &last); word; word = apr_strtok(NULL, " \t\r\n", &last)) {
    /* apr_strtok cuts word up in place below, so the warning needs its own copy. */
    const char *shown = apr_pstrdup(pool, word);
    char *parts[4] = {NULL, NULL, NULL, NULL};
    int n = 0;
    char *inner = NULL;
    /* Collects up to four parts although no step has more than three, so that a surplus part makes
       n 4 and the step invalid instead of being ignored. */
    for (char *p = apr_strtok(word, ":", &inner); p && n < 4; p = apr_strtok(NULL, ":", &inner))
      parts[n++] = p;
    script_step_t step = {STEP_SILENCE, 0, 0.0, NULL};
    apt_bool_t valid = FALSE;
    if (n == 2 && strcmp(parts[0], "silence") == 0) {
      valid = ms_parse(parts[1], &step.frames);
    } else if (n == 3 && strcmp(parts[0], "tone") == 0) {
      char *end = NULL;
      step.kind = STEP_TONE;
      step.hz = strtod(parts[1], &end);
      /* A tone must lie below half the sampling rate, the limit of what the samples can represent:
         under 4000 Hz at a rate of 8000. */
      valid =
          *end == '\0' && step.hz > 0.0 && step.hz < sampling_rate / 2.0 && ms_parse(parts[2], &step.frames);
    } else if (n == 3 && strcmp(parts[0], "dtmf") == 0) {
      step.kind = STEP_DTMF;
      step.digits = parts[1];
      valid = *parts[1] != '\0' && ms_parse(parts[2], &step.frames);
      /* Checking each digit here lets script_read convert it to an event id without a check of its
         own. */
      for (const char *d = parts[1]; valid && *d; d++) valid = mpf_dtmf_char_to_event_id(*d) >= 0;
    }
    if (!valid) {
      apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_WARNING, "Bad Media Script Step [%s]", shown);
      return NULL;
    }
    *(script_step_t *)apr_array_push(script->steps) = step;
  }
  return source_alloc(&script_vtable, script, sampling_rate, pool);
}
