/*
 * Publishes a probe callback: obj is stored first, so an acquire load that sees the callback also
 * sees its obj.
 */
#include "OvsLexProbe.h"

namespace LEX {

ProbeHook g_probe;

void ProbeSet(ProbeCallback callback, void *obj) {
  g_probe.obj = obj;
  g_probe.callback.store(callback, std::memory_order_release);
}

}  // namespace LEX
