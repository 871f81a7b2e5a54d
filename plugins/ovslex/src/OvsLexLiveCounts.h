// What the plug-in holds right now, counted where it is made and released, for a load run that checks
// that nothing is left at engine close. Counting is a relaxed atomic add on the worker or the HTTP/2
// loop, never on the media thread. A harness that defines ovslex_probe() (OvsLexProbe.h) is told the
// counts when a channel's close is answered and once more when the engine has closed.
#ifndef OVSLEX_OVSLEXLIVECOUNTS_H
#define OVSLEX_OVSLEXLIVECOUNTS_H

#include <atomic>
#include <cstdint>
#include <string>

#include "orvedpf/OrvEdpfTimer.h"

namespace LEX {

struct LiveCounts {
  std::atomic<int64_t> requests{0};  // HTTP/2 requests made for Lex and not yet released (an abandoned
                                     // one counts until the client lets it go)
  std::atomic<int64_t> streams{0};   // of those, submitted and not yet reported complete
  std::atomic<int64_t> chunks{0};    // audio buffers the worker took over and has not freed
  std::atomic<int64_t> timers{0};    // the plug-in's timers not yet deleted
  std::atomic<int64_t> methods{0};   // Lex conversation objects

  static LiveCounts &Get();
  static void Add(std::atomic<int64_t> &count, int64_t by) { count.fetch_add(by, std::memory_order_relaxed); }
  // "requests=N streams=N chunks=N timers=N methods=N"
  std::string Text() const;
};

// Tells a measuring harness the counts (|when|: "channel-closed" or "engine-closed"); nothing otherwise.
void ReportLiveCounts(const char *when);

// A timer of the plug-in, counted while it exists.
class CountedTimer : public OrvEdpf::Timer {
 public:
  CountedTimer(OrvEdpf::TimerHandler *handler, int64_t timeout, Type type = OneShot,
               LifeTime life_time = DeleteOnStop)
      : OrvEdpf::Timer(handler, timeout, type, life_time) {
    LiveCounts::Add(LiveCounts::Get().timers, 1);
  }
  ~CountedTimer() override { LiveCounts::Add(LiveCounts::Get().timers, -1); }
};

}  // namespace LEX

#endif
