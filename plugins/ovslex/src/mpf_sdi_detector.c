/*
 * Decides from 10 ms media frames when a caller's speech or DTMF input starts and ends, and passes
 * the audio or digits on through callbacks. Audio frames go into a ring and are classified as
 * voice or not; a state change is first put on probation and takes effect only after enough frames
 * agree. Digits follow their own path with length rules and timers. Each input begins with
 * mpf_sdi_init, after which mpf_sdi_process drives everything frame by frame. One recursive mutex
 * covers this state and stays held during callbacks.
 */
#include "mpf_sdi_detector.h"

#include <apr_allocator.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <string.h>

#include "orvaneserver/apt_log.h"
#include "webrtc_vad.h"

#define SDI_LOG_MARK def_log_source, "plugins/ovslex/src/mpf_sdi_detector.c", __LINE__

/* Time here is counted in frames, not read from a clock: each processed frame adds 10 ms to the
   running timers, so a 5000 ms timeout takes 500 frames. */
#define SDI_FRAME_MS 10
/* Upper bound of the ring (120 s of audio): per-request timeouts must not size it without limit. */
#define SDI_MAX_RING_FRAMES 12000
/* Only the starting size: apr_array_push grows the array when more digits arrive. */
#define SDI_DIGITS_CAPACITY 10

/* A state together with its possible successor. While probation is TRUE the opposite voice
   decision has been seen, and probation_time measures how long it has held; one contrary frame
   cancels it. */
typedef struct mpf_sdi_state_record_t {
  mpf_sdi_state_e state;
  apt_bool_t probation;
  uint64_t time_in_state;
  uint64_t probation_time;
} mpf_sdi_state_record_t;

/* Elapsed grows only while running is TRUE, and only when a frame is processed. If frames stop
   arriving, no timer expires. */
typedef struct mpf_sdi_timer_t {
  apt_bool_t running;
  uint64_t elapsed;
} mpf_sdi_timer_t;

/* The markers are frame numbers counted from mpf_sdi_init and do not wrap with the ring; a frame's
   slot is its marker modulo max_frame_count. With 360 slots, frame 500 lies in slot 140. This lets
   lengths and overruns be found by subtraction. */
struct mpf_sdi_detector_t {
  apr_pool_t *pool;
  const char *name;
  mpf_sdi_event_handlers_t handlers;
  void *obj;
  mpf_sdi_params_t params;
  VadInst *vad;
  apr_uint16_t sampling_rate;
  /* Bit mask of the modes still listening. Both bits may be set until an input starts; then it
     narrows to the one that started, and NONE means idle or ended. */
  mpf_sdi_mode_e active;
  /* Set together with narrowing active to one mode. The input timeout takes effect only once this
     is TRUE. */
  apt_bool_t input_started;
  mpf_sdi_state_record_t speech;
  mpf_sdi_state_record_t dtmf;
  /* Silence that ends the current speech, in ms. Chosen when speech is confirmed, and shortened
     later by mpf_sdi_result_flag_set when interim results are on. */
  uint64_t complete_timeout;
  apt_bool_t result_flag;
  apt_bool_t interim_results;
  int32_t start_of_input_mode;
  apt_bool_t stop_requested;
  mpf_sdi_timer_t input_timer;
  mpf_sdi_timer_t noinput_timer;
  mpf_sdi_timer_t interdigit_timer;
  mpf_sdi_timer_t term_timer;
  char *ring;
  uint64_t max_frame_count;
  uint64_t frame_size;
  /* Number of frames stored so far, so the newest one is write_marker - 1. */
  uint64_t write_marker;
  /* Next frame to hand out. With normalizing it jumps to the leading silence when voice begins. */
  uint64_t read_marker;
  uint64_t leading_start_marker;
  uint64_t input_start_marker;
  uint64_t input_end_marker;
  /* First frame no longer delivered; 0 means that no end has been chosen yet. */
  uint64_t end_marker;
  int64_t silence_since_voice; /* ms of frames since the latest voice frame; -1 before any */
  uint64_t output_frame_count;
  uint64_t delivered_bytes;
  /* Frames of artificial leading silence. They are not in the ring, so the duration has to add
     them separately. */
  uint64_t inserted_silence;
  apr_array_header_t *digits;

  /* Serialises the channel's thread with the media thread; recursive for calls from callbacks. */
  apr_thread_mutex_t *mutex;
  /* Ring, silence and digits: touched only under the mutex, so never by two threads at once. */
  apr_pool_t *data_pool;
  uint64_t ring_capacity; /* bytes */
  char *silence;
  uint64_t silence_capacity; /* bytes */
  apt_bool_t size_warned;    /* one warning per input for payloads that are not one frame */
  mpf_sdi_vad_classifier_f classifier;
  void *classifier_obj;
};

static uint64_t sdi_max(uint64_t a, uint64_t b) {
  return a > b ? a : b;
}
/* Saturating sum: unsigned overflow wraps to a value below either operand, which is what the test
   detects. Very large timeouts thus give a huge span that the ring cap cuts, not a tiny one. */
static uint64_t sdi_add(uint64_t a, uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

static void sdi_lock(mpf_sdi_detector_t *d) {
  apr_thread_mutex_lock(d->mutex);
}
static void sdi_unlock(mpf_sdi_detector_t *d) {
  apr_thread_mutex_unlock(d->mutex);
}

static void sdi_timer_start(mpf_sdi_timer_t *timer) {
  timer->running = TRUE;
  timer->elapsed = 0;
}

static void sdi_state_record_reset(mpf_sdi_state_record_t *record, mpf_sdi_state_e state) {
  record->state = state;
  record->probation = FALSE;
  record->time_in_state = 0;
  record->probation_time = 0;
}

/* Default classifier, with the same result convention as a custom one: negative for an error, 0
   for no voice, positive for voice. A missing VAD counts as an error. */
static int sdi_webrtc_classify(void *obj, int rate, const int16_t *samples, apr_size_t count) {
  VadInst *vad = obj;
  if (!vad) return -1;
  return WebRtcVad_Process(vad, rate, samples, count);
}

/* ---------------------------------------------------------------------------------------------
 * Creation and parameters
 */

mpf_sdi_detector_t *mpf_sdi_detector_create(const char *name, const mpf_sdi_event_handlers_t *handlers,
                                            void *obj, const mpf_sdi_params_t *params, apr_pool_t *pool) {
  if (!name || !handlers || !obj || !pool) return NULL;
  if (!handlers->on_noinput || !handlers->on_stop || !handlers->on_start_of_input) return NULL;

  /* Zeroed memory matters here: mpf_sdi_params_set takes a NULL mutex as the sign that there is
     nothing to lock yet. */
  mpf_sdi_detector_t *d = apr_pcalloc(pool, sizeof(*d));
  d->pool = pool;
  d->name = apr_pstrdup(pool, name);
  d->handlers = *handlers;
  d->obj = obj;
  mpf_sdi_params_set(d, params);
  d->speech.state = MPF_SDI_STATE_NO_INPUT;
  d->dtmf.state = MPF_SDI_STATE_NO_INPUT;

  /* Checked against the stored parameters rather than the argument, because a NULL params has been
     replaced by the defaults by now. */
  if ((d->params.mode & MPF_SDI_MODE_SPEECH) && !handlers->on_speech_input) return NULL;
  if ((d->params.mode & MPF_SDI_MODE_DTMF) && !handlers->on_dtmf_input) return NULL;

  /* The data pool gets an allocator of its own, so its blocks do not come from the parent pool's
     allocator. Until the pool owns the allocator, a failure has to destroy it by hand; after
     apr_allocator_owner_set, destroying the pool releases the allocator, the mutex and the digits
     together. */
  apr_allocator_t *allocator = NULL;
  if (apr_allocator_create(&allocator) != APR_SUCCESS) return NULL;
  if (apr_pool_create_ex(&d->data_pool, pool, NULL, allocator) != APR_SUCCESS) {
    apr_allocator_destroy(allocator);
    return NULL;
  }
  apr_allocator_owner_set(allocator, d->data_pool);
  if (apr_thread_mutex_create(&d->mutex, APR_THREAD_MUTEX_NESTED, d->data_pool) != APR_SUCCESS) {
    apr_pool_destroy(d->data_pool);
    return NULL;
  }
  d->digits = apr_array_make(d->data_pool, SDI_DIGITS_CAPACITY, sizeof(char));

  /* A detector without speech mode skips this. If speech is enabled by later parameters,
     mpf_sdi_init creates the missing instance. */
  if (d->params.mode & MPF_SDI_MODE_SPEECH) {
    d->vad = WebRtcVad_Create();
    if (!d->vad) {
      apt_log(SDI_LOG_MARK, APT_PRIO_WARNING, "Failed to Create VAD Instnace <%s>", d->name);
      apr_pool_destroy(d->data_pool);
      return NULL;
    }
  }
  return d;
}

/* Frees the VAD, which does not live in a pool, and goes idle so that a later frame is ignored.
   The rest stays until the pool given at creation is destroyed. A repeated call finds vad NULL and
   frees nothing twice. */
void mpf_sdi_destroy(mpf_sdi_detector_t *detector) {
  if (!detector) return;
  sdi_lock(detector);
  if (detector->vad) {
    WebRtcVad_Free(detector->vad);
    detector->vad = NULL;
  }
  detector->active = MPF_SDI_MODE_NONE;
  sdi_unlock(detector);
}

void *mpf_sdi_obj_get(const mpf_sdi_detector_t *detector) {
  return detector ? detector->obj : NULL;
}

/* The classifier takes over from the next stored frame; NULL goes back to the WebRTC one. It runs
   with the mutex held. */
void mpf_sdi_vad_classifier_set(mpf_sdi_detector_t *detector, mpf_sdi_vad_classifier_f classifier,
                                void *obj) {
  sdi_lock(detector);
  detector->classifier = classifier;
  detector->classifier_obj = obj;
  sdi_unlock(detector);
}

void mpf_sdi_params_set(mpf_sdi_detector_t *detector, const mpf_sdi_params_t *params) {
  mpf_sdi_params_t copy;
  if (params) {
    copy = *params;
  } else {
    mpf_sdi_params_init(&copy);
  }
  /* Creation copies the parameters before the mutex exists. */
  if (detector->mutex) sdi_lock(detector);
  detector->params = copy;
  if (detector->mutex) sdi_unlock(detector);
}

/* A setter may run in the middle of an input, but the effect depends on where the value is read.
   The no-input, input, speech-start and DTMF timeouts are compared on the spot and apply from the
   next frame. The complete and incomplete timeouts are copied when speech is confirmed, and the
   ring is sized in mpf_sdi_init, so a longer timeout set later does not enlarge it. */
#define SDI_SETTER(fn, field, type)                   \
  void fn(mpf_sdi_detector_t *detector, type value) { \
    sdi_lock(detector);                               \
    detector->params.field = value;                   \
    sdi_unlock(detector);                             \
  }

SDI_SETTER(mpf_sdi_noinput_timeout_set, noinput_timeout, uint64_t)
SDI_SETTER(mpf_sdi_input_timeout_set, input_timeout, uint64_t)
SDI_SETTER(mpf_sdi_speech_start_timeout_set, speech_start_timeout, uint64_t)
SDI_SETTER(mpf_sdi_speech_complete_timeout_set, speech_complete_timeout, uint64_t)
SDI_SETTER(mpf_sdi_speech_incomplete_timeout_set, speech_incomplete_timeout, uint64_t)
SDI_SETTER(mpf_sdi_dtmf_interdigit_timeout_set, dtmf_interdigit_timeout, uint64_t)
SDI_SETTER(mpf_sdi_dtmf_term_timeout_set, dtmf_term_timeout, uint64_t)
SDI_SETTER(mpf_sdi_dtmf_term_char_set, dtmf_term_char, char)

void mpf_sdi_dtmf_length_set(mpf_sdi_detector_t *detector, uint64_t length, uint64_t min_length,
                             uint64_t max_length) {
  /* The three lengths change under one lock, so no frame is judged by a mix of old and new rules.
     A length of 0 switches that rule off. */
  sdi_lock(detector);
  detector->params.dtmf_length = length;
  detector->params.dtmf_min_length = min_length;
  detector->params.dtmf_max_length = max_length;
  sdi_unlock(detector);
}

void mpf_sdi_vad_mode_set(mpf_sdi_detector_t *detector, int32_t mode) {
  /* The cast rejects negative values as well: -1 becomes 4294967295, which is above 3. An accepted
     mode reaches the VAD at the next mpf_sdi_init. */
  if ((uint32_t)mode > 3) return;
  sdi_lock(detector);
  detector->params.vad_mode = (uint64_t)mode;
  sdi_unlock(detector);
}

void mpf_sdi_speech_start_mode_set(mpf_sdi_detector_t *detector, int32_t mode) {
  sdi_lock(detector);
  /* Kept across inputs, since mpf_sdi_init does not reset it. Any value but
     MPF_SDI_START_OF_INPUT_EXTERNAL works as internal. */
  detector->start_of_input_mode = mode;
  sdi_unlock(detector);
}

/* ---------------------------------------------------------------------------------------------
 * Preparing an input
 */

/* Grows a reusable block to at least `needed` bytes; old blocks stay in the pool, so grow by doubling. */
static char *sdi_block_reserve(apr_pool_t *pool, char *block, uint64_t *capacity, uint64_t needed) {
  /* A big enough block is reused, so repeated inputs do not use up the pool. Otherwise the
     capacity at least doubles: holding 57600 bytes, a need of 60000 gives 115200, while a need of
     200000 gives exactly that. On failure the old block and its capacity stay valid. */
  if (block && needed <= *capacity) return block;
  uint64_t size = sdi_max(needed, *capacity > UINT64_MAX / 2 ? UINT64_MAX : *capacity * 2);
  if (size > (uint64_t)APR_SIZE_MAX) return NULL;
  char *fresh = apr_palloc(pool, (apr_size_t)size);
  if (!fresh) return NULL;
  *capacity = size;
  return fresh;
}

/* Resets the state of the previous input, then works out which modes can run: those requested,
   enabled in the parameters and backed by a handler. If the speech setup fails, speech is dropped
   with a warning and DTMF can still work; the result is TRUE either way. */
apt_bool_t mpf_sdi_init(mpf_sdi_detector_t *detector, mpf_sdi_mode_e modes, apr_uint16_t sampling_rate,
                        apt_bool_t start_timers, apt_bool_t interim_results) {
  mpf_sdi_detector_t *d = detector;
  apt_bool_t vad_created_failed = FALSE, ring_failed = FALSE, ring_capped = FALSE;
  int vad_init_rc = 0, vad_mode_rc = 0;
  uint64_t wanted_frames = 0;

  sdi_lock(d);
  d->active = MPF_SDI_MODE_NONE;
  d->sampling_rate = sampling_rate;
  d->input_started = FALSE;
  sdi_state_record_reset(&d->speech, MPF_SDI_STATE_NO_INPUT);
  sdi_state_record_reset(&d->dtmf, MPF_SDI_STATE_NO_INPUT);
  d->complete_timeout = 0;
  d->result_flag = FALSE;
  d->stop_requested = FALSE;
  d->input_timer.running = FALSE;
  d->input_timer.elapsed = 0;
  d->interdigit_timer.running = FALSE;
  d->interdigit_timer.elapsed = 0;
  d->term_timer.running = FALSE;
  d->term_timer.elapsed = 0;
  /* Without start_timers the no-input wait does not begin here; mpf_sdi_start_timers begins it
     later. */
  d->noinput_timer.running = start_timers ? TRUE : FALSE;
  d->noinput_timer.elapsed = 0;
  d->interim_results = interim_results ? TRUE : FALSE;
  /* Cleared for every input, so a DTMF-only input never reports the markers of an earlier one. */
  d->write_marker = d->read_marker = 0;
  d->leading_start_marker = d->input_start_marker = d->input_end_marker = d->end_marker = 0;
  d->silence_since_voice = -1;
  d->delivered_bytes = 0;
  d->inserted_silence = 0;
  d->size_warned = FALSE;

  int active = (int)modes & (int)d->params.mode;
  if (!d->handlers.on_speech_input) active &= ~MPF_SDI_MODE_SPEECH;
  if (!d->handlers.on_dtmf_input) active &= ~MPF_SDI_MODE_DTMF;

  /* A snapshot, because the log lines below are written after the mutex is released, when a setter
     may already have changed the parameters. */
  const mpf_sdi_params_t p = d->params;
  if (active & MPF_SDI_MODE_SPEECH) {
    /* Bytes of 10 ms of 16-bit mono audio: 8000 Hz gives 160, 16000 Hz gives 320. */
    d->frame_size = (uint64_t)sampling_rate * 5 / 2 / 125;
    d->output_frame_count = p.speech_output_period / SDI_FRAME_MS;
    /* A period below 10 ms divides to 0. At least one frame per chunk is needed, or the loop in
       sdi_speech_output_chunks would never advance. */
    if (d->output_frame_count == 0) d->output_frame_count = 1;
    if (p.normalize_input) {
      /* The ring must hold what waits before speech is confirmed plus the longest possible tail.
         With output period 100, start timeout 300, leading silence 300, complete 1000, incomplete
         3000 and trailing 500 ms, the span is 300 + 300 + 3000 = 3600 ms, or 360 frames. */
      uint64_t span =
          sdi_add(sdi_max(p.speech_output_period, p.speech_start_timeout), p.speech_leading_silence);
      span = sdi_add(span, sdi_max(sdi_max(p.speech_complete_timeout, p.speech_incomplete_timeout),
                                   p.speech_trailing_silence));
      wanted_frames = span / SDI_FRAME_MS;
    } else {
      /* Without normalizing, a chunk leaves as soon as it is full, so one chunk of room is enough. */
      wanted_frames = d->output_frame_count;
    }
    d->max_frame_count = wanted_frames;
    if (d->max_frame_count > SDI_MAX_RING_FRAMES) {
      d->max_frame_count = SDI_MAX_RING_FRAMES;
      ring_capped = TRUE;
    }
    /* A chunk cannot be longer than the ring: a period of 150 s asks for 15000 frames and is cut
       to 12000. */
    if (d->output_frame_count > d->max_frame_count) d->output_frame_count = d->max_frame_count;
    if (d->max_frame_count < d->output_frame_count) d->max_frame_count = d->output_frame_count;

    /* Kept as soon as reserved: the capacity always describes the block held. */
    char *ring =
        sdi_block_reserve(d->data_pool, d->ring, &d->ring_capacity, d->frame_size * d->max_frame_count);
    if (ring) d->ring = ring;
    uint64_t leading_frames = p.speech_leading_silence / SDI_FRAME_MS;
    if (leading_frames > SDI_MAX_RING_FRAMES) leading_frames = SDI_MAX_RING_FRAMES;
    char *silence = d->silence;
    if (ring && p.normalize_input && leading_frames) {
      silence =
          sdi_block_reserve(d->data_pool, d->silence, &d->silence_capacity, leading_frames * d->frame_size);
      /* A fresh block has undefined content. It is cleared over its whole capacity, not just the
         part needed now, because later inputs may use the rest without reserving again. */
      if (silence && silence != d->silence) memset(silence, 0, (size_t)d->silence_capacity);
      if (silence) d->silence = silence;
    }
    if (!d->vad) {
      d->vad = WebRtcVad_Create();
      vad_created_failed = d->vad ? FALSE : TRUE;
    }
    if (!ring || (p.normalize_input && leading_frames && !silence) || vad_created_failed) {
      /* Picks the warning to log below: a missing VAD is reported as such, everything else as a
         failed buffer. */
      ring_failed = !vad_created_failed;
      active &= ~MPF_SDI_MODE_SPEECH;
    } else {
      /* Initialised for every input so that nothing learned from earlier audio carries over. The
         mode has to come second, as initialising puts the VAD back to its default mode. A failure
         of either is only logged. */
      vad_init_rc = WebRtcVad_Init(d->vad);
      if (vad_init_rc == 0) vad_mode_rc = WebRtcVad_set_mode(d->vad, (int)p.vad_mode);
    }
  }
  /* Empties the array but keeps its storage, which also drops the terminating NUL left by the
     previous input. */
  if (active & MPF_SDI_MODE_DTMF) apr_array_clear(d->digits);

  const uint64_t frame_size = d->frame_size, max_frame_count = d->max_frame_count;
  const uint64_t output_frame_count = d->output_frame_count;
  const apt_bool_t noinput_running = d->noinput_timer.running;
  const char *start_of_input =
      d->start_of_input_mode == MPF_SDI_START_OF_INPUT_EXTERNAL ? "external" : "internal";
  /* Last, so that frames arriving before this point were ignored. */
  d->active = (mpf_sdi_mode_e)active;
  sdi_unlock(d);

  if (vad_created_failed) {
    apt_log(SDI_LOG_MARK, APT_PRIO_WARNING, "Failed to Create VAD Instnace <%s>", d->name);
  }
  if (ring_failed) {
    apt_log(SDI_LOG_MARK, APT_PRIO_WARNING, "Failed to Allocate Speech Buffer [%d frames] <%s>",
            (int)max_frame_count, d->name);
  }
  if (active & MPF_SDI_MODE_SPEECH) {
    if (ring_capped) {
      apt_log(SDI_LOG_MARK, APT_PRIO_WARNING, "Speech Buffer Limited to %d of %llu Frames <%s>",
              SDI_MAX_RING_FRAMES, (unsigned long long)wanted_frames, d->name);
    }
    if (p.normalize_input) {
      apt_log(SDI_LOG_MARK, APT_PRIO_INFO,
              "Init Speech Detector: frame-size=%d, max-frame-count=%d, output-frame-count=%d, vad-mode=%d, "
              "noinput-timeout=%d ms, input-timeout=%d ms, start-timeout=%d ms, complete-timeout=%d ms, "
              "incomplete-timeout=%d ms, leading-silence=%d ms, trailing-silence=%d ms, interim-results=%d, "
              "start-of-input=%s <%s>",
              (int)frame_size, (int)max_frame_count, (int)output_frame_count, (int)p.vad_mode,
              (int)p.noinput_timeout, (int)p.input_timeout, (int)p.speech_start_timeout,
              (int)p.speech_complete_timeout, (int)p.speech_incomplete_timeout, (int)p.speech_leading_silence,
              (int)p.speech_trailing_silence, interim_results ? 1 : 0, start_of_input, d->name);
    } else {
      apt_log(SDI_LOG_MARK, APT_PRIO_INFO,
              "Init Speech Detector: frame-size=%d, frame-count=%d, vad-mode=%d, noinput-timeout=%d ms, "
              "input-timeout=%d ms, start-timeout=%d ms, complete-timeout=%d ms, incomplete-timeout=%d ms, "
              "interim-results=%d, start-of-input=%s <%s>",
              (int)frame_size, (int)max_frame_count, (int)p.vad_mode, (int)p.noinput_timeout,
              (int)p.input_timeout, (int)p.speech_start_timeout, (int)p.speech_complete_timeout,
              (int)p.speech_incomplete_timeout, interim_results ? 1 : 0, start_of_input, d->name);
    }
    if (vad_init_rc != 0) {
      apt_log(SDI_LOG_MARK, APT_PRIO_WARNING, "Failed to Init VAD Instance <%s>", d->name);
    } else if (vad_mode_rc != 0) {
      apt_log(SDI_LOG_MARK, APT_PRIO_WARNING, "Failed to Set VAD Mode to %d <%s>", (int)p.vad_mode, d->name);
    }
  }
  if (active & MPF_SDI_MODE_DTMF) {
    /* An unset term char prints as nothing; a NUL through %c would cut the line short. */
    const char term_char[2] = {p.dtmf_term_char, '\0'};
    apt_log(SDI_LOG_MARK, APT_PRIO_INFO,
            "Init DTMF Detector: interdigit-timeout=%d ms, term-timeout=%d ms, term-char=%s, length=%d, "
            "min-length=%d, max-length=%d <%s>",
            (int)p.dtmf_interdigit_timeout, (int)p.dtmf_term_timeout, term_char, (int)p.dtmf_length,
            (int)p.dtmf_min_length, (int)p.dtmf_max_length, d->name);
  }
  if (noinput_running) {
    apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Start No-Input Timer [%d ms] <%s>", (int)p.noinput_timeout,
            d->name);
  }
  return TRUE;
}

/* ---------------------------------------------------------------------------------------------
 * Speech delivery
 */

static void sdi_speech_callback(mpf_sdi_detector_t *d, const char *data, uint64_t size, mpf_sdi_state_e state,
                                const mpf_sdi_stats_t *stats) {
  d->handlers.on_speech_input(d, data, size, state, stats);
}

/* Hands out n stored frames from index r; the last call of the chunk carries the stats, if any. */
static void sdi_speech_output(mpf_sdi_detector_t *d, uint64_t r, uint64_t n, mpf_sdi_stats_t *stats) {
  /* The host formats a line before filtering it; on this per-chunk path ask first. */
  if (apt_log_priority_get() >= APT_PRIO_DEBUG) {
    apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG,
            "Detector Speech Output: read-marker=%d, count=%d, write-marker=%d <%s>", (int)r, (int)n,
            (int)d->write_marker, d->name);
  }
  /* Frames the ring no longer holds were overwritten: skip them rather than hand out newer audio twice. */
  if (d->write_marker > r && d->write_marker - r > d->max_frame_count) {
    /* Example: with 360 slots, write marker 500 and r 100, the oldest frame still held is 140, so
       40 frames are skipped. If that exceeds n, nothing of the chunk remains. */
    uint64_t lost = d->write_marker - r - d->max_frame_count;
    if (lost > n) lost = n;
    apt_log(SDI_LOG_MARK, APT_PRIO_WARNING, "Detector Overrun: %d frames lost <%s>", (int)lost, d->name);
    r += lost;
    n -= lost;
  }
  d->delivered_bytes += n * d->frame_size;
  /* An empty chunk is dropped, but an empty final one still goes out, since its stats are how the
     handler learns that the input ended. */
  if (!n && !stats) return;
  if (stats) {
    /* Filled in after the lost frames are taken off, so the size counts bytes really handed out,
       inserted silence included. The duration comes from the markers instead. */
    stats->size = d->delivered_bytes;
    stats->duration = (d->inserted_silence + d->end_marker - d->leading_start_marker) * SDI_FRAME_MS;
  }
  /* A run that passes the end of the ring takes two callbacks. With 360 slots, r 350 and n 20, the
     first covers slots 350 to 359 and the second slots 0 to 9. */
  uint64_t slot = r % d->max_frame_count;
  if (slot + n <= d->max_frame_count) {
    sdi_speech_callback(d, d->ring + slot * d->frame_size, n * d->frame_size, d->speech.state, stats);
  } else {
    uint64_t first = d->max_frame_count - slot;
    /* The first part is reported as in progress without stats even when the input is complete, so
       the handler sees the end only once, with the last bytes. */
    sdi_speech_callback(d, d->ring + slot * d->frame_size, first * d->frame_size, MPF_SDI_STATE_IN_PROGRESS,
                        NULL);
    sdi_speech_callback(d, d->ring, (n - first) * d->frame_size, d->speech.state, stats);
  }
}

/* Delivers every full chunk that is stored, at most one unless `all`. */
static void sdi_speech_output_chunks(mpf_sdi_detector_t *d, apt_bool_t all) {
  /* With `all`, a backlog is emptied: at confirmation, 61 waiting frames in chunks of 10 give 6
     callbacks and leave 1 frame. Otherwise one chunk per call keeps up, because frames arrive one
     at a time. */
  while (d->read_marker + d->output_frame_count <= d->write_marker) {
    sdi_speech_output(d, d->read_marker, d->output_frame_count, NULL);
    d->read_marker += d->output_frame_count;
    if (!all) break;
  }
}

static void sdi_silence_output(mpf_sdi_detector_t *d, uint64_t count) {
  apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG,
          "Detector Silence Output: read-marker=%d, count=%d, write-marker=%d <%s>", (int)d->read_marker,
          (int)count, (int)d->write_marker, d->name);
  d->inserted_silence += count;
  d->delivered_bytes += count * d->frame_size;
  uint64_t bytes = count * d->frame_size;
  /* Longer silence is sent as repeated pieces of the one zeroed block. The capacity test ends the
     loop when no block exists, as a piece of 0 bytes would never finish it. */
  while (bytes && d->silence_capacity) {
    uint64_t part = bytes < d->silence_capacity ? bytes : d->silence_capacity;
    sdi_speech_callback(d, d->silence, part, MPF_SDI_STATE_IN_PROGRESS, NULL);
    bytes -= part;
  }
}

/* Splits the input at its markers: leading start 20, input start 50, input end 200 and end 250 are
   logged as 300, 1500 and 500 ms. */
static void sdi_stats_log(mpf_sdi_detector_t *d) {
  apt_log(SDI_LOG_MARK, APT_PRIO_INFO,
          "Detector Stats: leading-silence=%d ms, input=%d ms, trailing-silence=%d ms <%s>",
          (int)((d->input_start_marker - d->leading_start_marker) * SDI_FRAME_MS),
          (int)((d->input_end_marker - d->input_start_marker) * SDI_FRAME_MS),
          (int)((d->end_marker - d->input_end_marker) * SDI_FRAME_MS), d->name);
}

/* ---------------------------------------------------------------------------------------------
 * Speech state machine
 */

static uint64_t sdi_leading_frames(const mpf_sdi_detector_t *d) {
  return d->params.speech_leading_silence / SDI_FRAME_MS;
}

/* Runs once voice has lasted for the start timeout. In external mode the state advances and audio
   flows, but the input does not yet count as started: the no-input timer goes on and DTMF may
   still take over, until mpf_sdi_speech_flag_set or mpf_sdi_result_flag_set says otherwise. */
static void sdi_speech_confirm(mpf_sdi_detector_t *d) {
  mpf_sdi_state_record_t *sp = &d->speech;
  if (d->start_of_input_mode != MPF_SDI_START_OF_INPUT_EXTERNAL) d->input_started = TRUE;
  apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Speech Detector State Transition %s -> %s [%d ms] <%s>",
          mpf_sdi_state_str(MPF_SDI_STATE_NO_INPUT), mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS),
          (int)sp->time_in_state, d->name);
  if (d->input_started) d->noinput_timer.running = FALSE;
  apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Start Input Timer [%d ms] <%s>", (int)d->params.input_timeout,
          d->name);
  /* Counted from the first voice frame. */
  d->input_timer.running = TRUE;
  d->input_timer.elapsed = sp->probation_time;
  /* With interim results the longer wait for unfinished speech is meant to apply first;
     mpf_sdi_result_flag_set then switches to the complete timeout. */
  d->complete_timeout =
      d->interim_results ? d->params.speech_incomplete_timeout : d->params.speech_complete_timeout;
  apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG, "Set Speech Complete Timeout [%d ms] <%s>", (int)d->complete_timeout,
          d->name);
  sdi_state_record_reset(sp, MPF_SDI_STATE_IN_PROGRESS);
  if (d->input_started) {
    /* Narrowing the mode makes mpf_sdi_process skip the DTMF step from this very frame on. The
       start is reported before the first normalized audio goes out. */
    d->active = MPF_SDI_MODE_SPEECH;
    d->handlers.on_start_of_input(d, MPF_SDI_MODE_SPEECH);
  }
  if (d->params.normalize_input) {
    uint64_t leading_frames = sdi_leading_frames(d);
    /* Fills up leading silence that the call was too young to supply. With 30 leading frames and
       voice starting at frame 10, 20 silent frames are sent first; with voice at frame 50, the
       stored frames 20 to 49 are enough and none are added. */
    if (d->input_start_marker < d->leading_start_marker + leading_frames) {
      sdi_silence_output(d, d->leading_start_marker + leading_frames - d->input_start_marker);
    }
    sdi_speech_output_chunks(d, TRUE);
  }
}

/* Waits for voice. The first voice frame opens the probation with time 0 and each further one adds
   10 ms, so a start timeout of 300 ms is met on the 31st voice frame in a row. One frame without
   voice starts the search over. */
static void sdi_speech_no_input(mpf_sdi_detector_t *d, apt_bool_t voice) {
  mpf_sdi_state_record_t *sp = &d->speech;
  sp->time_in_state += SDI_FRAME_MS;
  if (!sp->probation) {
    if (voice) {
      d->leading_start_marker = 0;
      /* The voice frame has just been stored, so its number is one below the write marker. */
      d->input_start_marker = d->write_marker - 1;
      if (d->params.normalize_input) {
        uint64_t leading_frames = sdi_leading_frames(d);
        if (d->input_start_marker > leading_frames)
          d->leading_start_marker = d->input_start_marker - leading_frames;
        /* Audio older than the leading silence is passed over for good. Moving the read marker
           here also lets a later probation replace the position of a cancelled one. */
        d->read_marker = d->leading_start_marker;
      }
      apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG, "Start Detector State Probation %s -> %s [%d ms] <%s>",
              mpf_sdi_state_str(MPF_SDI_STATE_NO_INPUT), mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS),
              (int)sp->time_in_state, d->name);
      apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG,
              "Detector: read-marker=%d, input-start-marker=%d, write-marker=%d <%s>", (int)d->read_marker,
              (int)d->input_start_marker, (int)d->write_marker, d->name);
      sp->probation = TRUE;
      sp->probation_time = 0;
    }
  } else if (!voice) {
    /* Cleared so that a stop before the next voice measures its duration from the first frame of
       the input. */
    d->input_start_marker = 0;
    d->leading_start_marker = 0;
    apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG, "Cancel Detector State Probation %s <- %s [%d ms] <%s>",
            mpf_sdi_state_str(MPF_SDI_STATE_NO_INPUT), mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS),
            (int)sp->time_in_state, d->name);
    sp->probation = FALSE;
    sp->probation_time = 0;
  } else {
    sp->probation_time += SDI_FRAME_MS;
    if (sp->probation_time >= d->params.speech_start_timeout) sdi_speech_confirm(d);
  }
  /* Without normalizing the whole stream flows, from the first frame on. */
  if (!d->params.normalize_input) sdi_speech_output_chunks(d, FALSE);
}

static void sdi_speech_complete(mpf_sdi_detector_t *d) {
  mpf_sdi_stats_t stats;
  mpf_sdi_stats_init(&stats);
  stats.cause = MPF_SDI_COMPLETION_CAUSE_SUCCESS;
  /* The planned end may lie beyond what has been stored, for instance when the trailing silence is
     longer than the complete timeout, or when frames came without audio. It is 0 when normalizing
     is off. In these cases the input ends at the newest stored frame. */
  if (!d->end_marker || d->end_marker > d->write_marker) d->end_marker = d->write_marker;
  apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Speech Detector State Transition %s -> %s [%d ms] <%s>",
          mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS), mpf_sdi_state_str(MPF_SDI_STATE_COMPLETE),
          (int)d->speech.time_in_state, d->name);
  d->input_timer.running = FALSE;
  sdi_stats_log(d);
  /* Has to come before the output: sdi_speech_output passes on the current state, which is how the
     last callback is marked as complete. */
  sdi_state_record_reset(&d->speech, MPF_SDI_STATE_COMPLETE);
  /* Idle before the callback runs, so the timer checks at the end of mpf_sdi_process cannot end
     the same input a second time. */
  d->active = MPF_SDI_MODE_NONE;
  /* With no trailing silence at all the end may sit just before the last chunk handed out. */
  uint64_t count = d->end_marker > d->read_marker ? d->end_marker - d->read_marker : 0;
  sdi_speech_output(d, d->read_marker, count, &stats);
  if (d->end_marker > d->read_marker) d->read_marker = d->end_marker;
}

static void sdi_speech_in_progress(mpf_sdi_detector_t *d, apt_bool_t voice) {
  mpf_sdi_state_record_t *sp = &d->speech;
  /* Once an end is planned, a chunk reaching past it is held back. Its frames up to the end go out
     with the final callback, and the silence after it is left out. */
  if (d->read_marker + d->output_frame_count <= d->write_marker &&
      (!d->end_marker || d->read_marker + d->output_frame_count <= d->end_marker)) {
    sdi_speech_output_chunks(d, FALSE);
  }
  sp->time_in_state += SDI_FRAME_MS;
  if (!sp->probation) {
    if (!voice) {
      d->input_end_marker = d->write_marker - 1;
      if (d->params.normalize_input) {
        /* The larger of the two waits counts. With silence from frame 200, a complete timeout of
           500 ms and a trailing silence of 300 ms, the end is planned at frame 250. */
        d->end_marker = d->input_end_marker +
                        sdi_max(d->complete_timeout, d->params.speech_trailing_silence) / SDI_FRAME_MS;
      }
      apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG, "Start Detector State Probation %s -> %s [%d ms] <%s>",
              mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS), mpf_sdi_state_str(MPF_SDI_STATE_COMPLETE),
              (int)sp->time_in_state, d->name);
      apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG,
              "Detector: read-marker=%d, input-end-marker=%d, write-marker=%d <%s>", (int)d->read_marker,
              (int)d->input_end_marker, (int)d->write_marker, d->name);
      sp->probation = TRUE;
      sp->probation_time = 0;
    }
  } else if (voice) {
    /* Voice came back, so this was only a pause: the planned end is withdrawn and its silence
       stays part of the input. */
    d->input_end_marker = 0;
    d->end_marker = 0;
    apt_log(SDI_LOG_MARK, APT_PRIO_DEBUG, "Cancel Detector State Probation %s <- %s [%d ms] <%s>",
            mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS), mpf_sdi_state_str(MPF_SDI_STATE_COMPLETE),
            (int)sp->time_in_state, d->name);
    sp->probation = FALSE;
    sp->probation_time = 0;
  } else {
    sp->probation_time += SDI_FRAME_MS;
    /* The first silent frame counts as 0, so a timeout of 500 ms is met by the 50th silent frame
       after it. */
    if (sp->probation_time >= d->complete_timeout) sdi_speech_complete(d);
  }
}

static void sdi_speech_process(mpf_sdi_detector_t *d, const mpf_frame_t *frame) {
  apt_bool_t voice = FALSE;
  if ((frame->type & MEDIA_FRAME_TYPE_AUDIO) && frame->codec_frame.buffer) {
    /* Only payloads of exactly one frame are stored, since every slot has that size and the
       markers count slots. */
    if ((uint64_t)frame->codec_frame.size == d->frame_size) {
      uint64_t slot = d->write_marker % d->max_frame_count;
      char *stored = d->ring + slot * d->frame_size;
      memcpy(stored, frame->codec_frame.buffer, (size_t)d->frame_size);
      d->write_marker++;
      /* The stored copy is aligned for 16-bit samples whatever the host's buffer is. */
      const int16_t *samples = (const int16_t *)(const void *)stored;
      const apr_size_t count = (apr_size_t)(d->frame_size / 2);
      int rc = d->classifier ? d->classifier(d->classifier_obj, d->sampling_rate, samples, count)
                             : sdi_webrtc_classify(d->vad, d->sampling_rate, samples, count);
      if (rc < 0) {
        apt_log(SDI_LOG_MARK, APT_PRIO_WARNING, "VAD Error <%s>", d->name);
        /* The frame remains stored, but neither the speech state nor the silence count moves for
           it. */
        return;
      }
      voice = rc > 0 ? TRUE : FALSE;
    } else if (!d->size_warned) {
      /* Not stored: it would not fit its slot. Counted as a frame without audio. */
      d->size_warned = TRUE;
      apt_log(SDI_LOG_MARK, APT_PRIO_WARNING,
              "Unexpected Audio Frame Size [%d bytes], Expected [%d bytes] <%s>",
              (int)frame->codec_frame.size, (int)d->frame_size, d->name);
    }
  }
  /* Timed like the speech decision: every frame counts, with or without audio. */
  if (voice) {
    /* Counted apart from the probation, so it also runs before speech is confirmed. One voice
       frame followed by three others gives 30 ms. */
    d->silence_since_voice = 0;
  } else if (d->silence_since_voice >= 0) {
    d->silence_since_voice += SDI_FRAME_MS;
  }
  switch (d->speech.state) {
    case MPF_SDI_STATE_NO_INPUT:
      sdi_speech_no_input(d, voice);
      break;
    case MPF_SDI_STATE_IN_PROGRESS:
      sdi_speech_in_progress(d, voice);
      break;
    case MPF_SDI_STATE_COMPLETE:
      break; /* decided: later audio changes nothing */
  }
}

/* ---------------------------------------------------------------------------------------------
 * DTMF
 */

static apt_bool_t sdi_dtmf_length_match(const mpf_sdi_detector_t *d) {
  /* Tests the minimum and the exact length, where 0 means no rule. With a minimum of 4 and no
     exact length, 3 digits do not match and 5 do. The maximum is not tested here, because reaching
     it already ends the input in sdi_dtmf_digit_add. */
  uint64_t count = (uint64_t)d->digits->nelts;
  return (!d->params.dtmf_min_length || count >= d->params.dtmf_min_length) &&
                 (!d->params.dtmf_length || count == d->params.dtmf_length)
             ? TRUE
             : FALSE;
}

static void sdi_dtmf_complete(mpf_sdi_detector_t *d, mpf_sdi_completion_cause_e cause, apt_bool_t match) {
  mpf_sdi_stats_t stats;
  mpf_sdi_stats_init(&stats);
  stats.cause = cause;
  apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "DTMF Detector State Transition %s -> %s [%d ms] <%s>",
          mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS), mpf_sdi_state_str(MPF_SDI_STATE_COMPLETE), 0,
          d->name);
  d->input_timer.running = FALSE;
  sdi_stats_log(d);
  d->dtmf.state = MPF_SDI_STATE_COMPLETE;
  /* Idle before the callback, so the rest of this frame's processing cannot report another end. */
  d->active = MPF_SDI_MODE_NONE;
  if (cause == MPF_SDI_COMPLETION_CAUSE_TIMEDOUT) {
    d->interdigit_timer.running = FALSE;
    d->term_timer.running = FALSE;
  }
  /* Taken before the NUL is pushed: the handler gets a terminated string whose count leaves the
     terminator out. */
  apr_size_t count = (apr_size_t)d->digits->nelts;
  *(char *)apr_array_push(d->digits) = '\0';
  d->handlers.on_dtmf_input(d, d->digits->elts, count, match, MPF_SDI_STATE_COMPLETE, &stats);
}

static void sdi_dtmf_digit_add(mpf_sdi_detector_t *d, char digit) {
  if (d->handlers.on_dtmf_digit) d->handlers.on_dtmf_digit(d, digit);
  /* The terminating key is reported to on_dtmf_digit like any other, but it is not added to the
     collected digits. */
  if (digit == d->params.dtmf_term_char) {
    sdi_dtmf_complete(d, MPF_SDI_COMPLETION_CAUSE_SUCCESS, sdi_dtmf_length_match(d));
    return;
  }
  *(char *)apr_array_push(d->digits) = digit;
  uint64_t count = (uint64_t)d->digits->nelts;
  /* Reaching the maximum or exact length ends the input as the key goes down, without waiting for
     its release or a timer. With a maximum of 4, the fourth digit completes it. */
  if ((d->params.dtmf_max_length && count == d->params.dtmf_max_length) ||
      (d->params.dtmf_length && count == d->params.dtmf_length)) {
    sdi_dtmf_complete(d, MPF_SDI_COMPLETION_CAUSE_SUCCESS, TRUE);
  }
}

static void sdi_dtmf_start_of_event(mpf_sdi_detector_t *d, const mpf_frame_t *frame) {
  char digit = mpf_event_id_to_dtmf_char(frame->event_frame.event_id);
  const char shown[2] = {digit, '\0'}; /* an id without a digit gives NUL: print nothing for it */
  apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Detected Start of Event: id=%d, digit=%s <%s>",
          (int)frame->event_frame.event_id, shown, d->name);
  sdi_dtmf_digit_add(d, digit);
}

static void sdi_dtmf_process(mpf_sdi_detector_t *d, const mpf_frame_t *frame) {
  const apt_bool_t event = (frame->type & MEDIA_FRAME_TYPE_EVENT) ? TRUE : FALSE;
  if (d->dtmf.state == MPF_SDI_STATE_NO_INPUT) {
    /* Audio frames do not start a DTMF input; the first event frame does, whatever its marker. */
    if (!event) return;
    apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "DTMF Detector State Transition %s -> %s [%d ms] <%s>",
            mpf_sdi_state_str(MPF_SDI_STATE_NO_INPUT), mpf_sdi_state_str(MPF_SDI_STATE_IN_PROGRESS), 0,
            d->name);
    d->noinput_timer.running = FALSE;
    apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Start Input Timer [%d ms] <%s>", (int)d->params.input_timeout,
            d->name);
    sdi_timer_start(&d->input_timer);
    d->input_started = TRUE;
    d->dtmf.state = MPF_SDI_STATE_IN_PROGRESS;
    /* Takes over from speech, even when unreported speech is in progress in external mode. Speech
       frames are no longer processed after this. */
    d->active = MPF_SDI_MODE_DTMF;
    d->handlers.on_start_of_input(d, MPF_SDI_MODE_DTMF);
    if (frame->marker == MPF_MARKER_START_OF_EVENT) {
      sdi_dtmf_start_of_event(d, frame);
    } else if (frame->marker == MPF_MARKER_END_OF_EVENT) {
      apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Detected End of Event: id=%d, duration=%d ts <%s>",
              (int)frame->event_frame.event_id, (int)frame->event_frame.duration, d->name);
    }
    return;
  }
  if (d->dtmf.state != MPF_SDI_STATE_IN_PROGRESS) return;

  if (event && frame->marker == MPF_MARKER_START_OF_EVENT) {
    /* A new key ends the wait between digits. Both timers stop before the digit is added, because
       that may complete the input. */
    d->interdigit_timer.running = FALSE;
    d->term_timer.running = FALSE;
    sdi_dtmf_start_of_event(d, frame);
  } else if (event && frame->marker == MPF_MARKER_END_OF_EVENT) {
    apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Detected End of Event: id=%d duration=%d ts <%s>",
            (int)frame->event_frame.event_id, (int)frame->event_frame.duration, d->name);
    /* The release of a key picks the next wait: below the minimum, or without one, the inter-digit
       timeout applies, and from the minimum on the term timeout. With a minimum of 2, the first
       digit starts the inter-digit timer and the second the term timer. */
    if (!d->params.dtmf_min_length || (uint64_t)d->digits->nelts < d->params.dtmf_min_length) {
      apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Start Inter-Digit Timer [%d ms] <%s>",
              (int)d->params.dtmf_interdigit_timeout, d->name);
      sdi_timer_start(&d->interdigit_timer);
    } else {
      apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Start Term Timer [%d ms] <%s>", (int)d->params.dtmf_term_timeout,
              d->name);
      sdi_timer_start(&d->term_timer);
    }
  }
  /* A timer started just above already counts this frame, so a timeout of 3000 ms expires on the
     300th frame, the one with the key release included. */
  if (d->interdigit_timer.running) {
    d->interdigit_timer.elapsed += SDI_FRAME_MS;
    if (d->interdigit_timer.elapsed >= d->params.dtmf_interdigit_timeout) {
      d->interdigit_timer.running = FALSE;
      sdi_dtmf_complete(d, MPF_SDI_COMPLETION_CAUSE_SUCCESS, sdi_dtmf_length_match(d));
    }
  }
  /* The state is tested again because the inter-digit timer may have completed the input a moment
     ago, and an input may end only once. */
  if (d->term_timer.running && d->dtmf.state == MPF_SDI_STATE_IN_PROGRESS) {
    d->term_timer.elapsed += SDI_FRAME_MS;
    if (d->term_timer.elapsed >= d->params.dtmf_term_timeout) {
      d->term_timer.running = FALSE;
      sdi_dtmf_complete(d, MPF_SDI_COMPLETION_CAUSE_SUCCESS, TRUE);
    }
  }
}

/* ---------------------------------------------------------------------------------------------
 * Frame processing
 */

static void sdi_complete_by_timeout(mpf_sdi_detector_t *d) {
  mpf_sdi_stats_t stats;
  mpf_sdi_stats_init(&stats);
  stats.cause = MPF_SDI_COMPLETION_CAUSE_TIMEDOUT;
  d->input_timer.running = FALSE;
  if (d->active == MPF_SDI_MODE_SPEECH) {
    apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Speech Detector State Transition %s -> %s [%d ms] <%s>",
            mpf_sdi_state_str(d->speech.state), mpf_sdi_state_str(MPF_SDI_STATE_COMPLETE),
            (int)d->speech.time_in_state, d->name);
    sdi_stats_log(d);
    sdi_state_record_reset(&d->speech, MPF_SDI_STATE_COMPLETE);
    /* Set before the output, which derives the reported duration from it. Everything stored is
       delivered, including silence that was still on probation. */
    d->end_marker = d->write_marker;
    d->active = MPF_SDI_MODE_NONE;
    uint64_t count = d->write_marker > d->read_marker ? d->write_marker - d->read_marker : 0;
    sdi_speech_output(d, d->read_marker, count, &stats);
    d->read_marker = d->write_marker;
  } else if (d->active == MPF_SDI_MODE_DTMF) {
    sdi_dtmf_complete(d, MPF_SDI_COMPLETION_CAUSE_TIMEDOUT, sdi_dtmf_length_match(d));
  }
}

void mpf_sdi_process(mpf_sdi_detector_t *detector, const mpf_frame_t *frame) {
  mpf_sdi_detector_t *d = detector;
  if (!d || !frame) return;
  sdi_lock(d);
  /* A stop is served by the first frame after the request and comes before any other work, so that
     frame cannot complete the input instead. on_stop therefore runs on the thread that delivers
     frames, and it needs one more frame to arrive. */
  if (d->stop_requested) {
    mpf_sdi_stats_t stats;
    d->stop_requested = FALSE;
    d->active = MPF_SDI_MODE_NONE;
    mpf_sdi_stats_init(&stats);
    stats.cause = MPF_SDI_COMPLETION_CAUSE_STOPPED;
    stats.size = d->delivered_bytes;
    /* Without a planned end, or with one still ahead, the duration reaches to the newest stored
       frame. */
    if (!d->end_marker || d->end_marker > d->write_marker) d->end_marker = d->write_marker;
    stats.duration = (d->end_marker + d->inserted_silence - d->leading_start_marker) * SDI_FRAME_MS;
    d->handlers.on_stop(d, &stats);
    sdi_unlock(d);
    return;
  }
  if (d->active == MPF_SDI_MODE_NONE) {
    sdi_unlock(d);
    return;
  }
  /* Speech goes first. If it confirms or completes here, active no longer has the DTMF bit and the
     next step is skipped, so one frame cannot start both kinds of input. */
  if (d->active & MPF_SDI_MODE_SPEECH) sdi_speech_process(d, frame);
  if (d->active & MPF_SDI_MODE_DTMF) sdi_dtmf_process(d, frame);

  if (d->noinput_timer.running) {
    d->noinput_timer.elapsed += SDI_FRAME_MS;
    if (d->noinput_timer.elapsed >= d->params.noinput_timeout) {
      d->noinput_timer.running = FALSE;
      /* An input that ended in this very frame already had its one ending callback. */
      if (d->active != MPF_SDI_MODE_NONE) {
        d->active = MPF_SDI_MODE_NONE;
        d->handlers.on_noinput(d);
      }
    }
  }
  if (d->input_timer.running) {
    d->input_timer.elapsed += SDI_FRAME_MS;
    /* In external mode the timer can pass its limit before the input counts as started. Nothing
       ends then; sdi_input_start_outside sets the time back to 0 so that the limit applies from
       the real start. */
    if (d->input_timer.elapsed >= d->params.input_timeout && d->input_started) sdi_complete_by_timeout(d);
  }
  sdi_unlock(d);
}

/* ---------------------------------------------------------------------------------------------
 * Calls from the channel's thread
 */

void mpf_sdi_stop(mpf_sdi_detector_t *detector) {
  sdi_lock(detector);
  /* Only a request, carried out by mpf_sdi_process. An idle detector ignores it, since its input
     has already had its ending callback or never began. */
  if (detector->active != MPF_SDI_MODE_NONE) detector->stop_requested = TRUE;
  sdi_unlock(detector);
}

void mpf_sdi_start_timers(mpf_sdi_detector_t *detector) {
  apt_bool_t started = FALSE;
  uint64_t timeout;
  sdi_lock(detector);
  timeout = detector->params.noinput_timeout;
  /* A timer that is already running keeps its count, so a repeated call does not extend the wait. */
  if (!detector->noinput_timer.running) {
    sdi_timer_start(&detector->noinput_timer);
    started = TRUE;
  }
  sdi_unlock(detector);
  if (started) {
    apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Start No-Input Timer [%d ms] <%s>", (int)timeout, detector->name);
  }
}

/* The input now counts as started: no more no-input, and the input timer counts from here. */
static void sdi_input_start_outside(mpf_sdi_detector_t *d) {
  if (d->input_started) return;
  d->input_started = TRUE;
  d->noinput_timer.running = FALSE;
  /* Only the time is cleared. Setting the timer running is left to sdi_speech_confirm, so speech
     confirmed earlier restarts from 0 and unconfirmed speech begins its count at confirmation. */
  d->input_timer.elapsed = 0;
}

/* Returns -1 for no detector and before any voice. The value stands still once speech frames are
   no longer processed, and mpf_sdi_init sets it back to -1. */
int64_t mpf_sdi_silence_since_voice(mpf_sdi_detector_t *detector) {
  mpf_sdi_detector_t *d = detector;
  if (!d) return -1;
  sdi_lock(d);
  const int64_t silence = d->silence_since_voice;
  sdi_unlock(d);
  return silence;
}

void mpf_sdi_result_flag_set(mpf_sdi_detector_t *detector) {
  mpf_sdi_detector_t *d = detector;
  apt_bool_t applied = FALSE;
  uint64_t timeout = 0;
  sdi_lock(d);
  /* A late call on an idle detector (input already ended) must not bring speech back. */
  if (d->interim_results && d->active != MPF_SDI_MODE_NONE && d->speech.state != MPF_SDI_STATE_COMPLETE &&
      d->active != MPF_SDI_MODE_DTMF && !d->result_flag) {
    /* Applied once per input; later calls change nothing until mpf_sdi_init clears the flag. */
    d->result_flag = TRUE;
    d->active = MPF_SDI_MODE_SPEECH;
    /* Takes effect on silence already under way. If 1500 ms have passed under an incomplete
       timeout of 3000 ms and the complete timeout is 1000 ms, the next silent frame ends the
       input. */
    d->complete_timeout = d->params.speech_complete_timeout;
    timeout = d->complete_timeout;
    sdi_input_start_outside(d);
    applied = TRUE;
  }
  sdi_unlock(d);
  if (applied) apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Set Result Flag [%d ms] <%s>", (int)timeout, d->name);
}

void mpf_sdi_speech_flag_set(mpf_sdi_detector_t *detector) {
  mpf_sdi_detector_t *d = detector;
  apt_bool_t applied = FALSE;
  sdi_lock(d);
  if (d->start_of_input_mode == MPF_SDI_START_OF_INPUT_EXTERNAL && d->active != MPF_SDI_MODE_NONE &&
      d->speech.state != MPF_SDI_STATE_COMPLETE && d->active != MPF_SDI_MODE_DTMF && !d->input_started) {
    /* Drops DTMF from the listening modes, as an internal start would, but without calling
       on_start_of_input: the news came from the caller. If speech is not confirmed yet,
       sdi_speech_confirm still makes that call later. */
    d->active = MPF_SDI_MODE_SPEECH;
    sdi_input_start_outside(d);
    applied = TRUE;
  }
  sdi_unlock(d);
  if (applied) apt_log(SDI_LOG_MARK, APT_PRIO_INFO, "Set Speech Input Flag <%s>", d->name);
}
