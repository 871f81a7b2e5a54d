/*
 * Prepares text for XML output by counting what quoting would add, then building the quoted copy
 * only when something has to change; indentation is written straight to the stream.
 */
#include "OvsPbXmlGenerator.h"

#include <cstddef>

namespace LEX {

bool PbXmlGenerator::QuoteXmlElementText(const std::string &text, std::string &out) {
  // One pass to size the output, so the common unquoted case costs no allocation.
  size_t extra = 0;
  // A line feed becomes one space and adds no length, so extra alone would miss it.
  bool line_feed = false;
  for (char c : text) {
    switch (c) {
      case '<':
      case '>':
        extra += 3;
        break;
      case '&':
        extra += 4;
        break;
      case '"':
      case '\'':
        extra += 5;
        break;
      case '\n':
        line_feed = true;
        break;
      default:
        break;
    }
  }
  if (extra == 0 && !line_feed) return false;

  // For "a<b&c" this reserves 5 + 3 + 4 = 12 more characters, exactly the length of
  // "a&lt;b&amp;c".
  out.reserve(out.size() + text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
        break;
    }
  }
  return true;
}

void PbXmlGenerator::InsertIndent(std::ostream &stream, int count) {
  for (int i = 0; i < count; ++i) stream.put(' ');
}

}  // namespace LEX
