#include "orvaneserver/apt_log.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>

#define APT_LOG_MAX_SOURCES 64
#define APT_LOG_LINE_SIZE 4096

/* The mode is a bit mask, so console and file output can both be on. The file is NULL when no file
   was opened. */
struct apt_logger_t {
  apt_log_output_e mode;
  apt_log_priority_e priority;
  FILE *file;
};

/* Indexed by priority and searched by apt_log_priority_translate, so the order must match the
   enum. A larger index is less urgent. */
static const char *const priority_names[APT_PRIO_COUNT] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                                           "WARNING",   "NOTICE", "INFO",     "DEBUG"};

/* Sources are static so that pointers handed out stay valid for the life of the process. */
static apt_log_source_t sources[APT_LOG_MAX_SOURCES];
/* Copies of the assigned names, so the caller's string need not outlive the call. A slot holds 63
   characters and the terminator. */
static char source_names[APT_LOG_MAX_SOURCES][64];
static int source_count = 0;
static apt_log_source_t host_source = {"HOST", APT_PRIO_DEBUG};

apt_log_source_t *def_log_source = &host_source;

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
static apt_logger_t *instance = NULL;
/* Static storage, so a thread that loaded the pointer without the lock can still read the priority
   after the logger is destroyed. */
static apt_logger_t owned_instance;
static apt_log_ext_handler_f ext_handler = NULL;
static void *ext_handler_obj = NULL;

apt_bool_t apt_log_instance_create(apt_log_output_e mode, apt_log_priority_e priority,
                                   const char *file_path) {
  pthread_mutex_lock(&log_mutex);
  /* One logger at a time: a second create fails until the first is destroyed or unset, and leaves
     the current one unchanged. */
  if (instance) {
    pthread_mutex_unlock(&log_mutex);
    return FALSE;
  }
  owned_instance.mode = mode;
  owned_instance.priority = priority;
  owned_instance.file = NULL;
  if ((mode & APT_LOG_OUTPUT_FILE) && file_path) {
    owned_instance.file = fopen(file_path, "a");
    if (!owned_instance.file) {
      pthread_mutex_unlock(&log_mutex);
      return FALSE;
    }
  }
  /* Published last, with release order, so that threshold_get, which loads it with acquire order,
     sees the fields filled in above. */
  __atomic_store_n(&instance, &owned_instance, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&log_mutex);
  return TRUE;
}

apt_bool_t apt_log_instance_destroy(void) {
  pthread_mutex_lock(&log_mutex);
  /* Only the logger made here has its file closed; one installed with apt_log_instance_set belongs
     to whoever made it. */
  if (instance == &owned_instance && owned_instance.file) {
    fclose(owned_instance.file);
    owned_instance.file = NULL;
  }
  __atomic_store_n(&instance, NULL, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&log_mutex);
  return TRUE;
}

apt_logger_t *apt_log_instance_get(void) {
  pthread_mutex_lock(&log_mutex);
  apt_logger_t *logger = instance;
  pthread_mutex_unlock(&log_mutex);
  return logger;
}

/* Keeps the pointer, not a copy, so the logger must stay valid while it is installed. NULL goes
   back to the behaviour without a logger. */
apt_bool_t apt_log_instance_set(apt_logger_t *logger) {
  pthread_mutex_lock(&log_mutex);
  __atomic_store_n(&instance, logger, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&log_mutex);
  return TRUE;
}

void apt_log_priority_set(apt_log_priority_e priority) {
  pthread_mutex_lock(&log_mutex);
  /* Does nothing without a logger; a value set before one exists is not remembered. */
  if (instance) __atomic_store_n(&instance->priority, priority, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&log_mutex);
}

/* Lock-free: the media path asks this for every chunk. */
static apt_log_priority_e threshold_get(void) {
  apt_logger_t *logger = __atomic_load_n(&instance, __ATOMIC_ACQUIRE);
  return logger ? __atomic_load_n(&logger->priority, __ATOMIC_RELAXED) : APT_PRIO_INFO;
}

apt_log_priority_e apt_log_priority_get(void) {
  return threshold_get();
}

/* The handler runs under log_mutex on the thread that logs, so it must not call functions here
   that take that lock, such as apt_log for a line that passes the filter. */
void apt_log_ext_handler_set(apt_log_ext_handler_f handler, void *obj) {
  pthread_mutex_lock(&log_mutex);
  ext_handler = handler;
  ext_handler_obj = obj;
  pthread_mutex_unlock(&log_mutex);
}

void apt_def_log_source_set(apt_log_source_t *source) {
  pthread_mutex_lock(&log_mutex);
  /* NULL is ignored because apt_va_log dereferences the default source without a check. */
  if (source) __atomic_store_n(&def_log_source, source, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&log_mutex);
}

/* Finds or adds a source by its exact name. Callers that use the same name share one entry, and so
   one priority. */
apt_bool_t apt_log_source_assign(const char *name, apt_log_source_t **source) {
  if (!name || !source) return FALSE;
  pthread_mutex_lock(&log_mutex);
  for (int i = 0; i < source_count; i++) {
    if (strcmp(sources[i].name, name) == 0) {
      *source = &sources[i];
      pthread_mutex_unlock(&log_mutex);
      return TRUE;
    }
  }
  /* With the table full or the name too long the caller still gets a usable source, the default
     one, along with FALSE. */
  if (source_count == APT_LOG_MAX_SOURCES || strlen(name) >= sizeof(source_names[0])) {
    *source = def_log_source;
    pthread_mutex_unlock(&log_mutex);
    return FALSE;
  }
  memcpy(source_names[source_count], name, strlen(name) + 1);
  sources[source_count].name = source_names[source_count];
  /* The priority is copied once; a later change to the default source does not reach this one. */
  sources[source_count].priority = def_log_source->priority;
  *source = &sources[source_count++];
  pthread_mutex_unlock(&log_mutex);
  return TRUE;
}

/* Case is ignored, so "warning" gives index 4. NULL or an unknown name gives DEBUG, the least
   restrictive level. */
apt_log_priority_e apt_log_priority_translate(const char *str) {
  if (str) {
    for (int i = 0; i < APT_PRIO_COUNT; i++) {
      if (strcasecmp(str, priority_names[i]) == 0) return (apt_log_priority_e)i;
    }
  }
  return APT_PRIO_DEBUG;
}

const char *apt_log_priority_name(apt_log_priority_e priority) {
  if ((int)priority < 0 || priority >= APT_PRIO_COUNT) return "UNKNOWN";
  return priority_names[priority];
}

/* Control bytes of outside text (a header value, a grammar URI) would reach a terminal or a log reader
 * raw: each is written as \xNN. Line breaks stay, for statements that span lines on purpose; the texts
 * they could come from (header values, JSON strings) cannot hold one. The result is cut to fit. */
static void escape_control_bytes(const char *in, char *out, size_t size) {
  static const char hex[] = "0123456789abcdef";
  size_t n = 0;
  for (; *in && n + 1 < size; in++) {
    unsigned char c = (unsigned char)*in;
    if ((c >= 0x20 && c != 0x7f) || c == '\n') {
      out[n++] = (char)c;
      continue;
    }
    if (n + 5 > size) break;
    out[n++] = '\\';
    out[n++] = 'x';
    out[n++] = hex[c >> 4];
    out[n++] = hex[c & 0xf];
  }
  out[n] = '\0';
}

static void write_line(FILE *out, const char *stamp, const char *source_name, apt_log_priority_e priority,
                       const char *message) {
  fprintf(out, "%s [%s] [%s] %s\n", stamp, priority_names[priority], source_name, message);
  /* Flushed after each line, so that lines already written are not lost in the stdio buffer if the
     process dies. */
  fflush(out);
}

apt_bool_t apt_va_log(apt_log_source_t *source, const char *file, int line, apt_log_priority_e priority,
                      const char *format, va_list args) {
  if (!format || (int)priority < 0 || priority >= APT_PRIO_COUNT) return FALSE;

  /* Filter before formatting and without the lock: most DEBUG lines of the media path are dropped,
   * and formatting them, or making every thread meet on the log mutex for them, would cost more
   * than the work they describe. The check is repeated under the lock below, where the line is
   * written. */
  apt_log_source_t *filter_source = source ? source : __atomic_load_n(&def_log_source, __ATOMIC_ACQUIRE);
  if (priority > threshold_get() || priority > __atomic_load_n(&filter_source->priority, __ATOMIC_RELAXED))
    return FALSE;

  char formatted[APT_LOG_LINE_SIZE];
  vsnprintf(formatted, sizeof(formatted), format, args);
  char message[APT_LOG_LINE_SIZE];
  escape_control_bytes(formatted, message, sizeof(message));

  struct timeval now;
  gettimeofday(&now, NULL);
  struct tm tm_now;
  localtime_r(&now.tv_sec, &tm_now);
  char stamp[48];
  size_t n = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm_now);
  snprintf(stamp + n, sizeof(stamp) - n, ":%06ld", (long)now.tv_usec);

  pthread_mutex_lock(&log_mutex);
  /* Under the lock: a plug-in may replace the default source while other threads log. */
  if (!source) source = def_log_source;
  apt_log_priority_e threshold = instance ? instance->priority : APT_PRIO_INFO;
  if (priority > threshold || priority > source->priority) {
    pthread_mutex_unlock(&log_mutex);
    return FALSE;
  }
  if (!instance || (instance->mode & APT_LOG_OUTPUT_CONSOLE)) {
    write_line(stderr, stamp, source->name, priority, message);
  }
  if (instance && (instance->mode & APT_LOG_OUTPUT_FILE) && instance->file) {
    write_line(instance->file, stamp, source->name, priority, message);
  }
  if (ext_handler) ext_handler(file, line, source->name, priority, message, ext_handler_obj);
  pthread_mutex_unlock(&log_mutex);
  return TRUE;
}

apt_bool_t apt_log(apt_log_source_t *source, const char *file, int line, apt_log_priority_e priority,
                   const char *format, ...) {
  va_list args;
  va_start(args, format);
  apt_bool_t result = apt_va_log(source, file, line, priority, format, args);
  va_end(args);
  return result;
}
