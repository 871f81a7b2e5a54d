#include "OvsLexUtil.h"

#include <cstring>

namespace LEX {

bool ParseBooleanString(const char *text, bool &value) {
  if (!text) return false;
  if (std::strcmp(text, "true") == 0) {
    value = true;
    return true;
  }
  if (std::strcmp(text, "false") == 0) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace LEX
