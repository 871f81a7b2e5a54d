// Timestamps from inside the plug-in for a load run. The host program that measures defines
// ovslex_probe() and exports it; the module refers to it weakly, so in a server, which defines nothing,
// the hook is a null address and a probe costs one well-predicted branch. The module exports nothing
// for it: its four entry points stay the only ones.
#ifndef OVSLEX_OVSLEXPROBE_H
#define OVSLEX_OVSLEXPROBE_H

extern "C" {
// id: the channel identifier (end of speech), the request URI (Lex's bytes) or a line of counts. Called on
// the thread of the point; must not block.
void ovslex_probe(int point, const char *id) __attribute__((weak));
}

namespace LEX {

enum ProbePoint {
  kProbeEndOfSpeech = 1,  // media thread: the detector completed the speech input of a channel
  kProbeLexData = 2,      // HTTP/2 thread: bytes of Lex's event stream arrived for a conversation
  kProbeLiveCounts = 3,   // worker or host task thread: what the plug-in holds (OvsLexLiveCounts.h); id is
                          // "<when> requests=N streams=N chunks=N timers=N methods=N"
};

inline void Probe(ProbePoint point, const char *id) {
  if (ovslex_probe) ovslex_probe(point, id);
}

}  // namespace LEX

#endif
