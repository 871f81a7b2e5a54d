/*
 * The host log.
 *
 * One process-wide logger writes every line, whichever module emits it. Lines carry a log
 * source (a named module with its own priority threshold), the emitter's source position, a
 * priority and a printf-style message. apt_log() is thread-safe and may be called from any
 * thread, before or after the logger is created (before, it writes to stderr at INFO).
 */
#ifndef ORVANESERVER_APT_LOG_H
#define ORVANESERVER_APT_LOG_H

#include <stdarg.h>

#include "orvaneserver/apt.h"

APT_BEGIN_EXTERN_C

/** Priorities, most severe first. */
typedef enum {
  APT_PRIO_EMERGENCY = 0,
  APT_PRIO_ALERT = 1,
  APT_PRIO_CRITICAL = 2,
  APT_PRIO_ERROR = 3,
  APT_PRIO_WARNING = 4,
  APT_PRIO_NOTICE = 5,
  APT_PRIO_INFO = 6,
  APT_PRIO_DEBUG = 7,
  APT_PRIO_COUNT = 8
} apt_log_priority_e;

/** Where lines go. */
typedef enum {
  APT_LOG_OUTPUT_NONE = 0x00,
  APT_LOG_OUTPUT_CONSOLE = 0x01,
  APT_LOG_OUTPUT_FILE = 0x02
} apt_log_output_e;

/** A named module of the log. Sources live as long as the logger; never freed by callers. */
typedef struct apt_log_source_t {
  const char *name;
  apt_log_priority_e priority;
} apt_log_source_t;

typedef struct apt_logger_t apt_logger_t;

/**
 * Extra sink for every line that passes the filters (tests and embedding programs).
 * Called with the logger's lock held, on the emitting thread; must not call apt_log().
 */
typedef void (*apt_log_ext_handler_f)(const char *file, int line, const char *source_name,
                                      apt_log_priority_e priority, const char *message, void *obj);

/** The default source, used by host code and by modules that log without a source of their own. */
extern apt_log_source_t *def_log_source;

/**
 * Creates the process-wide logger (replacing none: returns FALSE if one exists).
 * file_path may be NULL when output has no APT_LOG_OUTPUT_FILE.
 */
apt_bool_t apt_log_instance_create(apt_log_output_e mode, apt_log_priority_e priority, const char *file_path);
/** Destroys the process-wide logger; later lines go to stderr again. */
apt_bool_t apt_log_instance_destroy(void);
/** The current logger, or NULL. */
apt_logger_t *apt_log_instance_get(void);
/** Installs a logger created elsewhere (a plug-in receives the host's). */
apt_bool_t apt_log_instance_set(apt_logger_t *logger);

/** Global priority threshold: lines less severe than this are dropped. */
void apt_log_priority_set(apt_log_priority_e priority);
apt_log_priority_e apt_log_priority_get(void);
/** Installs (or, with NULL, removes) the extra sink. */
void apt_log_ext_handler_set(apt_log_ext_handler_f handler, void *obj);

/** Replaces the default source (a plug-in receives the host's). */
void apt_def_log_source_set(apt_log_source_t *source);
/**
 * Finds the source of that name, creating it at the default source's priority when new.
 * The same name always yields the same source.
 */
apt_bool_t apt_log_source_assign(const char *name, apt_log_source_t **source);

/** Priority name ("EMERGENCY" ... "DEBUG", case-insensitive) to priority; unknown: DEBUG. */
apt_log_priority_e apt_log_priority_translate(const char *str);
/** Priority to its name. */
const char *apt_log_priority_name(apt_log_priority_e priority);

/** Writes one line. FALSE when filtered out. */
apt_bool_t apt_log(apt_log_source_t *source, const char *file, int line, apt_log_priority_e priority,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));
apt_bool_t apt_va_log(apt_log_source_t *source, const char *file, int line, apt_log_priority_e priority,
                      const char *format, va_list args);

APT_END_EXTERN_C

#endif
