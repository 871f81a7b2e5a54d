/*
 * Making outside text safe for a log line.
 *
 * Servers and proxies may echo a request back in an error message, so anything that came off the
 * wire (STS error messages, answer codes, transport errors) goes through RedactForLog before it is
 * logged or put into an error text: signatures, Authorization and Proxy-Authorization values,
 * security tokens and secret keys are replaced by "***", line breaks and other control characters
 * by spaces (one statement stays one line), and the result is cut to a bounded length.
 *
 * MaskUriUserInfo hides the user-info of every URI in a text ("http://user:pw@host" and a bare
 * "user:pw@host"), for configuration values that are logged whatever their name.
 *
 * Pure functions; any thread.
 */
#ifndef ORVAWS_REDACT_H
#define ORVAWS_REDACT_H

#include <cstddef>
#include <string>

namespace OrvAws {

/** What outside text is cut to in a log line or an error text. */
constexpr size_t kMaxLoggedServerText = 512;

/** text with secrets masked, control characters made spaces, cut to maxLength (a marker says so). */
std::string RedactForLog(const std::string &text, size_t maxLength = kMaxLoggedServerText);

/** text with the user-info of each URI (and of a leading "user:pw@host") replaced by "***". */
std::string MaskUriUserInfo(const std::string &text);

}  // namespace OrvAws

#endif
