/*
 * Making outside text safe for a log line.
 *
 * Servers and proxies may echo a request back in an error message, so anything that came off the
 * wire (STS error messages, answer codes, transport errors) goes through RedactForLog before it is
 * logged or put into an error text: signatures, Authorization and Proxy-Authorization values,
 * security tokens and secret keys are replaced by "***", line breaks and other control characters
 * by spaces (one statement stays one line), and the result is cut to a bounded length.
 *
 * A run that looks like a key or a token is masked also where JSON escapes write some of its characters
 * ("\/" for "/"), as a server echoing a token in a JSON text often does.
 *
 * HeaderValueForLog is the same for one header field's value, masked whole when the field carries
 * credentials, control bytes written as \xNN. MaskKnownSecrets masks secrets the process holds (a session
 * token) wherever they appear in a text, plain or JSON-escaped, without changing anything else.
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
#include <vector>

namespace OrvAws {

/** What outside text is cut to in a log line or an error text. */
constexpr size_t kMaxLoggedServerText = 512;

/** text with secrets masked, control characters made spaces, cut to maxLength (a marker says so). */
std::string RedactForLog(const std::string &text, size_t maxLength = kMaxLoggedServerText);

/** text with each control byte (below 0x20, and 0x7f) written as \xNN: one statement stays one line. */
std::string EscapeControlBytes(const std::string &text);

/**
 * What of header field |name|'s |value| a log line may show: "***" for Authorization, Proxy-Authorization,
 * X-Amz-Security-Token, Cookie and Set-Cookie (any case) and for signature fields; otherwise the value with
 * secrets masked as by RedactForLog, control bytes escaped (EscapeControlBytes) and cut.
 */
std::string HeaderValueForLog(const std::string &name, const std::string &value);

/**
 * text with each appearance of each of |secrets| replaced by "***", plain or with any of its characters
 * JSON-escaped ("\/", "\u002F"). Secrets shorter than 8 characters are not looked for.
 */
std::string MaskKnownSecrets(const std::string &text, const std::vector<std::string> &secrets);

/** text with the user-info of each URI (and of a leading "user:pw@host") replaced by "***". */
std::string MaskUriUserInfo(const std::string &text);

}  // namespace OrvAws

#endif
