// Caller audio for the harness: any file libsndfile reads, as 16-bit mono at the session's rate,
// and a frame source that plays it (then DTMF digits, then silence) into a channel.
#ifndef OVSLEX_HOST_HOST_AUDIO_H
#define OVSLEX_HOST_HOST_AUDIO_H

#include <apr_pools.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvaneserver/orv_media.h"

namespace ovslex_host {

struct AudioClip {
  std::vector<int16_t> samples;  // mono, at rate
  int rate = 0;
  int source_rate = 0;      // of the file, before conversion
  int source_channels = 0;  // of the file, mixed down to one
};

// Reads path (WAV, FLAC, Ogg Vorbis, AIFF, ... as libsndfile knows them) and converts it to 16-bit
// mono at rate. raw_rate > 0 reads the file as headerless 16-bit little-endian mono at that rate.
// False with *error set to a one-line reason (unreadable, unsupported format, empty).
bool AudioClipLoad(const std::string &path, int raw_rate, int rate, AudioClip *clip, std::string *error);

// True when the path ends like a headerless audio file (.raw, .pcm, .sln, .s16), which needs a rate.
bool AudioPathLooksRaw(const std::string &path);

// A source that gives the clip's samples in 10 ms frames, then each DTMF digit as a 100 ms named
// event followed by 100 ms of silence, then silence for ever (done is set after the last digit or
// sample). The clip is copied into the pool. NULL when the digits are not DTMF characters.
orv_frame_source_t *AudioSourceCreate(const AudioClip &clip, int rate, const std::string &dtmf,
                                      apr_pool_t *pool);

// Duration in ms of what AudioSourceCreate will play before silence.
long AudioSourceDurationMs(const AudioClip &clip, int rate, const std::string &dtmf);

}  // namespace ovslex_host

#endif
