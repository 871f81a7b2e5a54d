/*
 * The WebRTC VAD's entry points. The library ships without its header, so the prototypes live here, once,
 * for the detector, its tests and its benchmarks.
 *
 * A handle is made by WebRtcVad_Create() and owned by the caller until WebRtcVad_Free(); WebRtcVad_Init()
 * and WebRtcVad_set_mode() return 0 on success. WebRtcVad_Process() returns 1 for speech, 0 for silence and
 * -1 for a rate or frame length it does not take (10, 20 or 30 ms at 8, 16, 32 or 48 kHz). A handle is not
 * safe for concurrent calls.
 */
#ifndef OVSLEX_WEBRTC_VAD_H
#define OVSLEX_WEBRTC_VAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WebRtcVadInst VadInst;
VadInst *WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst *handle);
int WebRtcVad_Init(VadInst *handle);
int WebRtcVad_set_mode(VadInst *handle, int mode);
int WebRtcVad_Process(VadInst *handle, int fs, const int16_t *audio_frame, size_t frame_length);

#ifdef __cplusplus
}
#endif

#endif
