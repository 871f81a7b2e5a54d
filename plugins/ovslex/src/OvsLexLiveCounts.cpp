/*
 * Formats the shared counters as one line and hands it to the measuring probe, if one is linked
 * in.
 */
#include "OvsLexLiveCounts.h"

#include <cstdio>

#include "OvsLexProbe.h"

namespace LEX {

LiveCounts &LiveCounts::Get() {
  static LiveCounts counts;
  return counts;
}

std::string LiveCounts::Text() const {
  // Large enough for any values: 43 characters of labels, five numbers of at most 20 and the
  // terminator make 144. The counters are loaded one by one, so the line is not a joint snapshot.
  char text[160];
  std::snprintf(text, sizeof(text), "requests=%lld streams=%lld chunks=%lld timers=%lld methods=%lld",
                static_cast<long long>(requests.load(std::memory_order_relaxed)),
                static_cast<long long>(streams.load(std::memory_order_relaxed)),
                static_cast<long long>(chunks.load(std::memory_order_relaxed)),
                static_cast<long long>(timers.load(std::memory_order_relaxed)),
                static_cast<long long>(methods.load(std::memory_order_relaxed)));
  return text;
}

void ReportLiveCounts(const char *when) {
  if (!ovslex_probe) return;
  const std::string text = std::string(when) + " " + LiveCounts::Get().Text();
  ovslex_probe(kProbeLiveCounts, text.c_str());
}

}  // namespace LEX
