/*
 * Speech and DTMF input detector: one per recognizer channel.
 *
 * Fed one 10 ms frame at a time by mpf_sdi_process() on the media thread, it decides when speech
 * starts and ends (WebRTC VAD plus two probation periods), keeps the caller's audio in a ring and
 * hands it out in chunks, collects DTMF digits from named-event frames, and runs the MRCP input
 * timers. Every time is counted in frames: each mpf_sdi_process() call is 10 ms.
 *
 * Threads. mpf_sdi_process(), and so every callback, runs on the media thread. mpf_sdi_init(),
 * the setters, mpf_sdi_start_timers(), mpf_sdi_result_flag_set(), mpf_sdi_speech_flag_set(),
 * mpf_sdi_silence_since_voice() and mpf_sdi_stop() are called from the channel's thread. A
 * per-detector lock serialises the two: the channel-side calls hold it only to read or write a few
 * fields (logging happens outside; mpf_sdi_init may also grow the ring there), while a frame
 * holds it for its processing, callbacks included. Callbacks may call mpf_sdi_stop(), the flags
 * and mpf_sdi_start_timers() (the lock is recursive), but not mpf_sdi_init(), and must not wait
 * for the channel's thread.
 *
 * Memory. The detector record comes from the caller's pool. Its ring, its block of silence and
 * its digit list come from a pool of its own (under the caller's, with its own allocator), used
 * only under the lock, so the media thread never allocates from a pool the channel's thread uses.
 * The ring and the silence block grow only when an input needs more than any earlier one, and
 * are reused by every input; the ring is bounded (120 s of audio) whatever the timeouts say.
 * Frame processing allocates nothing, except when the digit list outgrows its capacity.
 * mpf_sdi_destroy() frees the VAD; the rest goes with the pool.
 *
 * The detector never ends an input on an error of its own: frames the VAD cannot classify are
 * logged and skipped for the speech decision, while DTMF and the timers go on.
 */
#ifndef OVSLEX_MPF_SDI_DETECTOR_H
#define OVSLEX_MPF_SDI_DETECTOR_H

#include "mpf_sdi_util.h"
#include "orvaneserver/mpf_frame.h"

APT_BEGIN_EXTERN_C

/** Start-of-input modes (mpf_sdi_speech_start_mode_set). */
enum { MPF_SDI_START_OF_INPUT_INTERNAL = 0, MPF_SDI_START_OF_INPUT_EXTERNAL = 1 };

/**
 * A new detector. name (the owner's identifier, ending every log line), handlers (copied) and obj
 * are required; params may be NULL for the defaults. Returns NULL when an argument or a required
 * callback is missing, or when the VAD cannot be created.
 */
mpf_sdi_detector_t *mpf_sdi_detector_create(const char *name, const mpf_sdi_event_handlers_t *handlers,
                                            void *obj, const mpf_sdi_params_t *params, apr_pool_t *pool);
/** Frees the VAD. Call once no thread uses the detector any more. */
void mpf_sdi_destroy(mpf_sdi_detector_t *detector);
void *mpf_sdi_obj_get(const mpf_sdi_detector_t *detector);

/** Replaces the detector's parameters (NULL: the defaults). */
void mpf_sdi_params_set(mpf_sdi_detector_t *detector, const mpf_sdi_params_t *params);
void mpf_sdi_noinput_timeout_set(mpf_sdi_detector_t *detector, uint64_t timeout);
void mpf_sdi_input_timeout_set(mpf_sdi_detector_t *detector, uint64_t timeout);
void mpf_sdi_speech_start_timeout_set(mpf_sdi_detector_t *detector, uint64_t timeout);
void mpf_sdi_speech_complete_timeout_set(mpf_sdi_detector_t *detector, uint64_t timeout);
void mpf_sdi_speech_incomplete_timeout_set(mpf_sdi_detector_t *detector, uint64_t timeout);
void mpf_sdi_dtmf_interdigit_timeout_set(mpf_sdi_detector_t *detector, uint64_t timeout);
void mpf_sdi_dtmf_term_timeout_set(mpf_sdi_detector_t *detector, uint64_t timeout);
void mpf_sdi_dtmf_term_char_set(mpf_sdi_detector_t *detector, char term_char);
void mpf_sdi_dtmf_length_set(mpf_sdi_detector_t *detector, uint64_t length, uint64_t min_length,
                             uint64_t max_length);
/** Only 0..3 are taken; any other value leaves the VAD mode as it was. */
void mpf_sdi_vad_mode_set(mpf_sdi_detector_t *detector, int32_t mode);
/** MPF_SDI_START_OF_INPUT_INTERNAL or _EXTERNAL; kept for every later input. */
void mpf_sdi_speech_start_mode_set(mpf_sdi_detector_t *detector, int32_t mode);

/**
 * Prepares one input: the requested kinds (narrowed to the parameters' mode), the session's
 * sampling rate, whether the no-input timer starts now, and whether interim results are on.
 * Returns TRUE.
 */
apt_bool_t mpf_sdi_init(mpf_sdi_detector_t *detector, mpf_sdi_mode_e modes, apr_uint16_t sampling_rate,
                        apt_bool_t start_timers, apt_bool_t interim_results);
/** Processes one 10 ms frame; may make callbacks. An idle detector ignores the frame. */
void mpf_sdi_process(mpf_sdi_detector_t *detector, const mpf_frame_t *frame);
/** Requests a stop of an active input; the next frame makes on_stop. */
void mpf_sdi_stop(mpf_sdi_detector_t *detector);
/** Starts the no-input timer unless it runs. */
void mpf_sdi_start_timers(mpf_sdi_detector_t *detector);
/** A recognition result exists for the speech so far: the complete timeout applies from now. */
void mpf_sdi_result_flag_set(mpf_sdi_detector_t *detector);
/** Speech input started, announced from outside (external start-of-input mode). */
void mpf_sdi_speech_flag_set(mpf_sdi_detector_t *detector);
/**
 * Milliseconds of audio heard since the last frame the VAD took for voice in this input (0 while the
 * caller speaks), or -1 before any. It stops growing when the input ends, since no frame is processed
 * after that. Channel's thread.
 */
int64_t mpf_sdi_silence_since_voice(mpf_sdi_detector_t *detector);

/**
 * Test seam: replaces the VAD's voice/silence decision (NULL restores the WebRTC VAD). The
 * classifier answers like WebRtcVad_Process: 1 voice, 0 silence, negative on error. It runs on
 * the thread of mpf_sdi_process(). Set it before feeding frames.
 */
typedef int (*mpf_sdi_vad_classifier_f)(void *obj, int rate, const int16_t *samples, apr_size_t count);
void mpf_sdi_vad_classifier_set(mpf_sdi_detector_t *detector, mpf_sdi_vad_classifier_f classifier, void *obj);

APT_END_EXTERN_C

#endif
