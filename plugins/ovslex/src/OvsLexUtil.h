/*
 * Small parsing helpers shared by every configuration loader of the plug-in.
 */
#ifndef OVSLEX_UTIL_H
#define OVSLEX_UTIL_H

#include <string>

#include "orvaneserver/apt_log.h"

/**
 * The plug-in's log source ("LEX-PLUGIN"), assigned by the module's mrcp_plugin_log_source_set. Until
 * then it is NULL, which the host log treats as its default source.
 */
extern apt_log_source_t *LEX_PLUGIN;

/** Source position argument pair for apt_log. */
#define LEX_LOG_MARK __FILE__, __LINE__

namespace LEX {

/**
 * True when the host log would keep a plug-in line of this priority: the test apt_log makes first,
 * for lines whose arguments are costly to build (a whole event as readable JSON).
 */
inline bool LogKeeps(apt_log_priority_e priority) {
  if (priority > apt_log_priority_get()) return false;
  const apt_log_source_t *source =
      LEX_PLUGIN ? LEX_PLUGIN : __atomic_load_n(&def_log_source, __ATOMIC_ACQUIRE);
  return !source || priority <= __atomic_load_n(&source->priority, __ATOMIC_RELAXED);
}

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
 * The value to show in a log line for an attribute: a fixed mask for secrets, else the value with the
 * user-info of any URI in it masked ("user:pw@proxy" whatever the attribute is called), so passwords never
 * reach the log. NULL gives "".
 */
std::string LoggableAttributeValue(const char *name, const char *value);

}  // namespace LEX

#endif
