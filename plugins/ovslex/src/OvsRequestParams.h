/*
 * Request parameters: the name=value pairs a client sets through builtin grammar URIs, SRGS metas and
 * Vendor-Specific-Parameters, applied to the request record of a RECOGNIZE.
 *
 * Pure: a name, a value and the record in, the record changed and what is left for the channel out (the
 * parts that need the detector or the engine). No log line, no thread, no host channel. Names are matched
 * exactly; numbers are read as leading decimals and flags as exactly "true" or "false". Nothing
 * throws; a value that does not parse leaves the setting as it was, as documented per setting.
 */
#ifndef OVSLEX_REQUEST_PARAMS_H
#define OVSLEX_REQUEST_PARAMS_H

#include <apr_tables.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OvsRdrManager.h"

namespace LEX {

/** What applying one parameter leaves for the caller to do. */
struct RequestParamResult {
  enum class Action : int32_t {
    None = 0,                // the record holds everything
    SpeechStartTimeout = 1,  // set the detector's speech-start timeout to |timeout| ms
    CredentialsFile = 2,     // profile.credentials_file came from the client: check where it points
    LexParamRefused = 3,     // a Lex parameter the settings did not take (WARNING)
    LexCustomParamRefused = 4,
    Unknown = 5,  // no parameter of this name (WARNING)
  };
  Action action = Action::None;
  uint64_t timeout = 0;
};

/** Applies |name| = |value| to |record|; what the caller still has to do. */
RequestParamResult ApplyRequestParameter(const std::string &name, const std::string &value,
                                         RdrManager::RecognitionDetails &record);

/**
 * Most pairs a Vendor-Specific-Parameters header may carry, as many as the URIs of a grammar list: far above
 * what a client needs, and a header with millions of them would otherwise cost as many log lines.
 */
constexpr size_t kMaxVendorSpecificParameters = 1000;

/**
 * Whether the header holds at most kMaxVendorSpecificParameters pairs with both a name and a value;
 * counting stops past the bound. No array is within it.
 */
bool VendorSpecificParametersWithinLimit(const apr_array_header_t *params);

/**
 * The pairs of a Vendor-Specific-Parameters header, in order, each value without one pair of enclosing
 * double quotes. Pairs without a name or a value are skipped. The header's own text is not changed.
 */
std::vector<std::pair<std::string, std::string>> ReadVendorSpecificParameters(
    const apr_array_header_t *params);

/** |value| without one pair of enclosing double quotes. */
std::string RemoveQuotes(const std::string &value);

}  // namespace LEX

#endif
