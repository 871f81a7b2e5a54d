/*
 * Brings APR up and down for the process, undoing a failed start itself.
 */
#include "orvedpf/OrvEdpfGlobal.h"

#include <apr_general.h>

namespace OrvEdpf {

bool GlobalInit() {
  if (apr_initialize() != APR_SUCCESS) {
    apr_terminate();
    return false;
  }
  return true;
}

bool GlobalDeinit() {
  apr_terminate();
  return true;
}

}  // namespace OrvEdpf
