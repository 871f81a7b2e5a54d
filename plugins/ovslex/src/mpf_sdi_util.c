/*
 * Fills a detector parameter record in two steps and turns the detector's enum values into text.
 * mpf_sdi_params_init() has to come first, because mpf_sdi_params_load() writes only the fields
 * whose attributes are present and leaves the rest alone. Loading walks the element's attributes
 * and passes each to sdi_load_attribute(), which picks a reader by name, ignoring case. Unknown
 * names and unusable values end in a WARNING, not in a failure, so a bad configuration still
 * yields a usable record.
 */
#include "mpf_sdi_util.h"

#include <stddef.h>
#include <stdlib.h>
#include <strings.h>

#include "orvaneserver/apt_log.h"

#define SDI_UTIL_LOG_MARK def_log_source, "plugins/ovslex/src/mpf_sdi_util.c", __LINE__

/* Chunks shorter than one frame would make the output frame count 0. */
#define SDI_MIN_OUTPUT_PERIOD 10

void mpf_sdi_params_init(mpf_sdi_params_t *params) {
  /* The OR of two enumerators is an int (1 | 2 = 3), hence the cast back to the enum. */
  params->mode = (mpf_sdi_mode_e)(MPF_SDI_MODE_SPEECH | MPF_SDI_MODE_DTMF);
  params->vad_mode = 2;
  params->speech_start_timeout = 300;
  params->speech_complete_timeout = 1000;
  params->speech_incomplete_timeout = 3000;
  params->noinput_timeout = 10000;
  params->input_timeout = 20000;
  params->dtmf_interdigit_timeout = 5000;
  params->dtmf_term_timeout = 5000;
  params->dtmf_term_char = '\0';
  params->dtmf_length = 0;
  params->dtmf_min_length = 0;
  params->dtmf_max_length = 0;
  params->normalize_input = TRUE;
  params->speech_leading_silence = 50;
  params->speech_trailing_silence = 50;
  params->speech_output_period = 80;
}

/* Plain C base-10 reading: "1500ms" is 1500, "ms" is 0, "-1" wraps to the largest value. */
static uint64_t sdi_read_integer(const char *value) {
  return (uint64_t)strtoll(value, NULL, 10);
}

/* Any other spelling, such as "1" or "yes", leaves the field with the value it had before the
   call. */
static void sdi_load_boolean(apt_bool_t *field, const char *name, const char *value) {
  if (strcasecmp(value, "false") == 0) {
    *field = FALSE;
  } else if (strcasecmp(value, "true") == 0) {
    *field = TRUE;
  } else {
    apt_log(SDI_UTIL_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>", value,
            name);
  }
}

/* The value replaces the whole bit set instead of adding to it: "dtmf" after the default of both
   kinds switches speech off. An unknown word keeps the current mode. */
static void sdi_load_input_mode(mpf_sdi_params_t *params, const char *name, const char *value) {
  if (strcasecmp(value, "none") == 0) {
    params->mode = MPF_SDI_MODE_NONE;
  } else if (strcasecmp(value, "speech") == 0) {
    params->mode = MPF_SDI_MODE_SPEECH;
  } else if (strcasecmp(value, "dtmf") == 0) {
    params->mode = MPF_SDI_MODE_DTMF;
  } else if (strcasecmp(value, "both") == 0) {
    params->mode = (mpf_sdi_mode_e)(MPF_SDI_MODE_SPEECH | MPF_SDI_MODE_DTMF);
  } else {
    apt_log(SDI_UTIL_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for SDI Attribute <%s>", value, name);
  }
}

/* Every integer attribute but vad-mode (the names are distinct, so one table keeps the matching). */
static uint64_t *sdi_integer_field(mpf_sdi_params_t *params, const char *name) {
  /* The table holds offsets, not addresses, so one static copy serves every record. Each entry
     must name a uint64_t member, because the result is cast to uint64_t * and written through; the
     enum, char and boolean fields therefore have branches of their own in sdi_load_attribute(). */
  static const struct {
    const char *name;
    size_t offset;
  } fields[] = {
      {"speech-start-timeout", offsetof(mpf_sdi_params_t, speech_start_timeout)},
      {"speech-complete-timeout", offsetof(mpf_sdi_params_t, speech_complete_timeout)},
      {"speech-incomplete-timeout", offsetof(mpf_sdi_params_t, speech_incomplete_timeout)},
      {"noinput-timeout", offsetof(mpf_sdi_params_t, noinput_timeout)},
      {"input-timeout", offsetof(mpf_sdi_params_t, input_timeout)},
      {"dtmf-interdigit-timeout", offsetof(mpf_sdi_params_t, dtmf_interdigit_timeout)},
      {"dtmf-term-timeout", offsetof(mpf_sdi_params_t, dtmf_term_timeout)},
      {"dtmf-max-length", offsetof(mpf_sdi_params_t, dtmf_max_length)},
      {"dtmf-min-length", offsetof(mpf_sdi_params_t, dtmf_min_length)},
      {"dtmf-length", offsetof(mpf_sdi_params_t, dtmf_length)},
      {"speech-leading-silence", offsetof(mpf_sdi_params_t, speech_leading_silence)},
      {"speech-trailing-silence", offsetof(mpf_sdi_params_t, speech_trailing_silence)},
      {"speech-output-period", offsetof(mpf_sdi_params_t, speech_output_period)},
  };
  for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); i++) {
    if (strcasecmp(name, fields[i].name) == 0) {
      return (uint64_t *)((char *)params + fields[i].offset);
    }
  }
  /* The caller takes NULL as an unknown attribute and logs it. */
  return NULL;
}

static void sdi_load_attribute(mpf_sdi_params_t *params, const char *name, const char *value) {
  uint64_t *field;
  apt_log(SDI_UTIL_LOG_MARK, APT_PRIO_DEBUG, "Load SDI Attribute: %s = %s", name, value);
  if (strcasecmp(name, "input-mode") == 0) {
    sdi_load_input_mode(params, name, value);
  } else if (strcasecmp(name, "vad-mode") == 0) {
    params->vad_mode = sdi_read_integer(value);
    /* The field is unsigned, so one upper bound also catches negatives: "-1" wraps far above 3. An
       out-of-range value such as "7" ends as 0, not as the default 2 or the previous setting. */
    if (params->vad_mode > 3) {
      apt_log(SDI_UTIL_LOG_MARK, APT_PRIO_WARNING, "Inapropriate Vad Mode [%d], Allowed Range [0..3]",
              (int)params->vad_mode);
      params->vad_mode = 0;
    }
  } else if (strcasecmp(name, "dtmf-term-char") == 0) {
    /* Only the first character counts: "#9" gives '#'. An empty value gives NUL, which means no
       terminating character. */
    params->dtmf_term_char = value[0];
  } else if (strcasecmp(name, "normalize-input") == 0) {
    sdi_load_boolean(&params->normalize_input, name, value);
  } else if ((field = sdi_integer_field(params, name)) != NULL) {
    *field = sdi_read_integer(value);
    /* The returned address tells which attribute matched, without a second name comparison. Only
       this field has a floor: "5" becomes 10 and "80" stays 80, while the other integers are
       stored as read, 0 included. */
    if (field == &params->speech_output_period && *field < SDI_MIN_OUTPUT_PERIOD) {
      apt_log(SDI_UTIL_LOG_MARK, APT_PRIO_WARNING,
              "Speech Output Period [%d ms] Below %d ms, Raised to %d ms for SDI Attribute <%s>", (int)*field,
              SDI_MIN_OUTPUT_PERIOD, SDI_MIN_OUTPUT_PERIOD, name);
      *field = SDI_MIN_OUTPUT_PERIOD;
    }
  } else {
    apt_log(SDI_UTIL_LOG_MARK, APT_PRIO_WARNING, "Unknown SDI Attribute <%s>", name);
  }
}

/* Returns TRUE on every path. A null record or element means there is nothing to apply. */
apt_bool_t mpf_sdi_params_load(mpf_sdi_params_t *params, const apr_xml_elem *element, apr_pool_t *pool) {
  (void)pool;
  if (!params || !element) return TRUE;
  /* The XML parser links attributes newest first; visit them in document order. */
  size_t count = 0;
  const apr_xml_attr *attr;
  for (attr = element->attr; attr; attr = attr->next) count++;
  /* Without attributes, or when the allocation fails, the pointer is NULL and the plain loop below
     runs instead. Failure thus costs the order, not the settings. Order matters when two names
     differ only in case, such as "vad-mode" and "VAD-MODE": both match, and the later one visited
     wins. */
  const apr_xml_attr **ordered = count ? malloc(count * sizeof(const apr_xml_attr *)) : NULL;
  if (ordered) {
    /* Filling from the back reverses the list: for a, b, c in the document the list is c, b, a, so
       c goes to index 2 and a to index 0. */
    size_t i = count;
    for (attr = element->attr; attr; attr = attr->next) ordered[--i] = attr;
    for (i = 0; i < count; i++) sdi_load_attribute(params, ordered[i]->name, ordered[i]->value);
    /* Only the array of pointers is freed; the attributes still belong to the element. */
    free(ordered);
  } else {
    for (attr = element->attr; attr; attr = attr->next) sdi_load_attribute(params, attr->name, attr->value);
  }
  return TRUE;
}

const char *mpf_sdi_mode_str(mpf_sdi_mode_e mode) {
  /* The switch is on int because SPEECH | DTMF is 3, which is not an enumerator of its own. */
  switch ((int)mode) {
    case MPF_SDI_MODE_NONE:
      return "NONE";
    case MPF_SDI_MODE_SPEECH:
      return "SPEECH";
    case MPF_SDI_MODE_DTMF:
      return "DTMF";
    case MPF_SDI_MODE_SPEECH | MPF_SDI_MODE_DTMF:
      return "SPEECH|DTMF";
    default:
      return "UNKNOWN";
  }
}

/* Returns a string literal, as do the other two name functions, so the caller must not free or
   change it. */
const char *mpf_sdi_state_str(mpf_sdi_state_e state) {
  switch (state) {
    case MPF_SDI_STATE_NO_INPUT:
      return "NO-INPUT";
    case MPF_SDI_STATE_IN_PROGRESS:
      return "IN-PROGRESS";
    case MPF_SDI_STATE_COMPLETE:
      return "COMPLETE";
    default:
      return "UNKNOWN";
  }
}

const char *mpf_sdi_completion_cause_str(mpf_sdi_completion_cause_e cause) {
  switch (cause) {
    case MPF_SDI_COMPLETION_CAUSE_SUCCESS:
      return "success";
    case MPF_SDI_COMPLETION_CAUSE_TIMEDOUT:
      return "timedout";
    case MPF_SDI_COMPLETION_CAUSE_STOPPED:
      return "stopped";
    default:
      return "UNKNOWN";
  }
}

/* Call this before assigning callbacks, since it clears all six. */
void mpf_sdi_event_handlers_init(mpf_sdi_event_handlers_t *handlers) {
  handlers->on_noinput = NULL;
  handlers->on_stop = NULL;
  handlers->on_start_of_input = NULL;
  handlers->on_speech_input = NULL;
  handlers->on_dtmf_input = NULL;
  handlers->on_dtmf_digit = NULL;
}

void mpf_sdi_stats_init(mpf_sdi_stats_t *stats) {
  /* The cause starts as success, so an input that ends otherwise has to overwrite it. */
  stats->cause = MPF_SDI_COMPLETION_CAUSE_SUCCESS;
  stats->duration = 0;
  stats->size = 0;
}
