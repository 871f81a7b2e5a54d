/*
 * Speech and DTMF input detector: interface types and parameters.
 *
 * The engine keeps one mpf_sdi_params_t, fills it with mpf_sdi_params_init() and then applies its
 * "speech-dtmf-input-detector" configuration element with mpf_sdi_params_load(). Every channel's
 * detector (mpf_sdi_detector.h) takes a copy of that record at creation and overwrites single
 * fields through the detector's setters before each input.
 *
 * Times are milliseconds; the detector counts them in 10 ms frames. These functions take no lock
 * and keep no state of their own: call them from one thread per record.
 */
#ifndef OVSLEX_MPF_SDI_UTIL_H
#define OVSLEX_MPF_SDI_UTIL_H

#include <apr_pools.h>
#include <apr_xml.h>
#include <stdint.h>

#include "orvaneserver/apt.h"

APT_BEGIN_EXTERN_C

/** Input kinds, a bit set: SPEECH | DTMF asks for both. */
typedef enum { MPF_SDI_MODE_NONE = 0, MPF_SDI_MODE_SPEECH = 1, MPF_SDI_MODE_DTMF = 2 } mpf_sdi_mode_e;

/** State of the speech or DTMF detector, and of a delivered chunk of input. */
typedef enum {
  MPF_SDI_STATE_NO_INPUT = 0,
  MPF_SDI_STATE_IN_PROGRESS = 1,
  MPF_SDI_STATE_COMPLETE = 2
} mpf_sdi_state_e;

/** Why an input ended. */
typedef enum {
  MPF_SDI_COMPLETION_CAUSE_SUCCESS = 0,
  MPF_SDI_COMPLETION_CAUSE_TIMEDOUT = 1,
  MPF_SDI_COMPLETION_CAUSE_STOPPED = 2
} mpf_sdi_completion_cause_e;

/** Detector parameters. A 0 length or a NUL term char means "not set". */
typedef struct mpf_sdi_params_t {
  mpf_sdi_mode_e mode;                /* kinds the detector may detect at all */
  uint64_t vad_mode;                  /* voice-activity aggressiveness, 0..3 */
  uint64_t speech_start_timeout;      /* voice needed before speech counts as started */
  uint64_t speech_complete_timeout;   /* silence ending speech once a result is flagged */
  uint64_t speech_incomplete_timeout; /* silence ending speech while interim results wait */
  uint64_t noinput_timeout;
  uint64_t input_timeout; /* longest input, from its start */
  uint64_t dtmf_interdigit_timeout;
  uint64_t dtmf_term_timeout;
  char dtmf_term_char;
  uint64_t dtmf_length;
  uint64_t dtmf_min_length;
  uint64_t dtmf_max_length;
  apt_bool_t normalize_input; /* bounded leading/trailing silence instead of the whole stream */
  uint64_t speech_leading_silence;
  uint64_t speech_trailing_silence;
  uint64_t speech_output_period; /* size of the delivered chunks */
} mpf_sdi_params_t;

/** One completed input, handed to the callback that ends it. */
typedef struct mpf_sdi_stats_t {
  mpf_sdi_completion_cause_e cause;
  uint64_t duration; /* ms of audio delivered, inserted leading silence included */
  uint64_t size;     /* bytes of audio delivered, inserted leading silence included */
} mpf_sdi_stats_t;

typedef struct mpf_sdi_detector_t mpf_sdi_detector_t;

/**
 * Callbacks of a detector, made on the thread that calls mpf_sdi_process() (the media thread).
 * Return values are ignored. Pointers handed in are valid only during the call: copy what is
 * needed and return without blocking.
 */
typedef struct mpf_sdi_event_handlers_t {
  /** The no-input timer expired. Required. */
  apt_bool_t (*on_noinput)(mpf_sdi_detector_t *detector);
  /** The input was stopped by mpf_sdi_stop(). Required. */
  apt_bool_t (*on_stop)(mpf_sdi_detector_t *detector, const mpf_sdi_stats_t *stats);
  /** Speech was confirmed or the first DTMF event arrived: MPF_SDI_MODE_SPEECH or _DTMF. Required. */
  apt_bool_t (*on_start_of_input)(mpf_sdi_detector_t *detector, mpf_sdi_mode_e mode);
  /**
   * A chunk of audio (16-bit linear, the session's rate). State COMPLETE marks the last chunk of
   * the input, the only one with stats. Required when the parameters' mode has SPEECH.
   */
  apt_bool_t (*on_speech_input)(mpf_sdi_detector_t *detector, const void *data, uint64_t size,
                                mpf_sdi_state_e state, const mpf_sdi_stats_t *stats);
  /** DTMF input is complete: NUL-terminated digits. Required when the mode has DTMF. */
  apt_bool_t (*on_dtmf_input)(mpf_sdi_detector_t *detector, const char *digits, apr_size_t count,
                              apt_bool_t match, mpf_sdi_state_e state, const mpf_sdi_stats_t *stats);
  /** A digit started (the term char included). Optional. */
  apt_bool_t (*on_dtmf_digit)(mpf_sdi_detector_t *detector, char digit);
} mpf_sdi_event_handlers_t;

/** Writes every default into the record. */
void mpf_sdi_params_init(mpf_sdi_params_t *params);

/**
 * Applies the attributes of a "speech-dtmf-input-detector" element. Bad values are logged at
 * WARNING and leave the field as it was; never fails. The pool is not used.
 */
apt_bool_t mpf_sdi_params_load(mpf_sdi_params_t *params, const apr_xml_elem *element, apr_pool_t *pool);

const char *mpf_sdi_mode_str(mpf_sdi_mode_e mode);
const char *mpf_sdi_state_str(mpf_sdi_state_e state);
const char *mpf_sdi_completion_cause_str(mpf_sdi_completion_cause_e cause);

void mpf_sdi_event_handlers_init(mpf_sdi_event_handlers_t *handlers);
void mpf_sdi_stats_init(mpf_sdi_stats_t *stats);

APT_END_EXTERN_C

#endif
