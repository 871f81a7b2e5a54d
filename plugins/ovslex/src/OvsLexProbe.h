// Timestamps from inside the plug-in for a load run: a process-wide callback, unset in a server,
// that the module exports a setter for (ovslex_probe_set). Unset, a probe costs one relaxed load.
#ifndef OVSLEX_OVSLEXPROBE_H
#define OVSLEX_OVSLEXPROBE_H

#include <atomic>

namespace LEX {

enum ProbePoint {
  kProbeEndOfSpeech = 1,  // media thread: the detector completed the speech input of a channel
  kProbeLexData = 2,      // HTTP/2 thread: bytes of Lex's event stream arrived for a conversation
};

// id: the channel identifier (kProbeEndOfSpeech) or the request URI (kProbeLexData). Called on the
// thread of the point; must not block.
typedef void (*ProbeCallback)(int point, const char *id, void *obj);

struct ProbeHook {
  std::atomic<ProbeCallback> callback{nullptr};
  void *obj = nullptr;
};
extern ProbeHook g_probe;

inline void Probe(ProbePoint point, const char *id) {
  ProbeCallback callback = g_probe.callback.load(std::memory_order_acquire);
  if (callback) callback(point, id, g_probe.obj);
}

// Sets the callback (NULL removes it). Only while no probe can run: before channels open, after they close.
void ProbeSet(ProbeCallback callback, void *obj);

}  // namespace LEX

#endif
