/*
 * Strict offline check of an "ovslex.xml": what the engine would warn about at start, and more (files that
 * cannot be read), each with the line and column it is on, so an operator can fix a file before a server
 * reads it. The names and types come from the configuration schema the loaders use.
 *
 * The file is parsed with expat directly, which keeps positions: an element is reported where its start tag
 * begins, an attribute where its name begins.
 */
#ifndef OVSLEX_CONFIG_CHECK_H
#define OVSLEX_CONFIG_CHECK_H

#include <string>
#include <vector>

namespace LEX {

struct ConfigFinding {
  unsigned long line = 0;    // 1-based
  unsigned long column = 0;  // 1-based, in characters
  std::string message;
};

struct ConfigCheckOptions {
  // Where a relative credentials file is looked for: the server's data folder.
  std::string data_dir;
};

/**
 * Every finding in |text|, in document order. A document that is not well-formed gives one finding, where
 * expat stopped.
 */
std::vector<ConfigFinding> CheckConfigText(const std::string &text, const ConfigCheckOptions &options);

/** Where expat finds |text| not well-formed, and why; false when it is well-formed. */
bool FindXmlSyntaxError(const std::string &text, ConfigFinding *error);

/** "FILE:LINE:COLUMN: message". */
std::string FormatConfigFinding(const std::string &file, const ConfigFinding &finding);

}  // namespace LEX

#endif
