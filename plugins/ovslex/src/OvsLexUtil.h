/*
 * Small parsing helpers shared by every configuration loader of the plug-in.
 */
#ifndef OVSLEX_UTIL_H
#define OVSLEX_UTIL_H

namespace LEX {

/**
 * Parses a configuration boolean: exactly "true" or "false", case-sensitive.
 * On any other text (or NULL) returns false and leaves |value| untouched, so the caller keeps the old
 * setting and logs its own warning naming the attribute.
 */
bool ParseBooleanString(const char *text, bool &value);

/** True when an attribute of this name holds a secret: its name contains "password" or "secret" (any case).
 */
bool IsSecretAttribute(const char *name);

/**
 * The value to show in a log line for an attribute: the value itself, or a fixed mask for secrets, so
 * passwords never reach the log. The result is |value| or a static string; never NULL.
 */
const char *LoggableAttributeValue(const char *name, const char *value);

}  // namespace LEX

#endif
