/*
 * Text helpers for the XML results the recognizer writes: element text quoting and indentation.
 *
 * Pure functions on strings and streams; no state, safe from any thread.
 */
#ifndef OVSLEX_PB_XML_GENERATOR_H
#define OVSLEX_PB_XML_GENERATOR_H

#include <ostream>
#include <string>

namespace LEX {

class PbXmlGenerator {
 public:
  /**
   * Appends |text| to |out| with "<", ">", "&", '"' and "'" written as entity references and each line
   * feed as a space. Returns false, |out| untouched, when |text| is empty or has none of those
   * characters, so the caller can use |text| as it is.
   */
  static bool QuoteXmlElementText(const std::string &text, std::string &out);

  /** Writes |count| spaces; nothing when |count| is 0 or less. */
  static void InsertIndent(std::ostream &stream, int count);
};

}  // namespace LEX

#endif
