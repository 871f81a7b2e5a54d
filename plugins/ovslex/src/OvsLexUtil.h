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

}  // namespace LEX

#endif
