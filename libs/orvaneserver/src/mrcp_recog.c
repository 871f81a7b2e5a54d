/*
 * Translates recognizer method, event, header and completion cause ids to their protocol names,
 * and all but causes back again, for MRCP versions 1 and 2. Each table row pairs the two spellings
 * for one id, and the public functions merely choose a table for name_get or id_find. A NULL
 * spelling makes an id unavailable in that version in both directions. A failed name lookup
 * returns NULL, while a failed search returns the table's count. The tables are constant, so there
 * is no state to set up.
 */
#include "orvaneserver/mrcp_recog.h"

#include <string.h>
#include <strings.h>

/* Index 0: MRCPv2 name, index 1: MRCPv1 name (NULL when v1 has none). */
typedef struct {
  const char *v2;
  const char *v1;
} recog_name_t;

/* A row's position is its method id, so inserting or moving a row without changing the ids to
   match would shift every later name. */
static const recog_name_t method_names[RECOGNIZER_METHOD_COUNT] = {
    {"SET-PARAMS", "SET-PARAMS"},
    {"GET-PARAMS", "GET-PARAMS"},
    {"DEFINE-GRAMMAR", "DEFINE-GRAMMAR"},
    {"RECOGNIZE", "RECOGNIZE"},
    {"INTERPRET", NULL},
    {"GET-RESULT", "GET-RESULT"},
    {"START-INPUT-TIMERS", "RECOGNITION-START-TIMERS"},
    {"STOP", "STOP"},
    {"START-PHRASE-ENROLLMENT", NULL},
    {"ENROLLMENT-ROLLBACK", NULL},
    {"END-PHRASE-ENROLLMENT", NULL},
    {"MODIFY-PHRASE", NULL},
    {"DELETE-PHRASE", NULL},
};

/* Events are numbered separately from methods: id 1 is RECOGNITION-COMPLETE here but GET-PARAMS in
   the table above. */
static const recog_name_t event_names[RECOGNIZER_EVENT_COUNT] = {
    {"START-OF-INPUT", "START-OF-SPEECH"},
    {"RECOGNITION-COMPLETE", "RECOGNITION-COMPLETE"},
    {"INTERPRETATION-COMPLETE", NULL},
};

/* These positions also serve as bit numbers in a message's resource_present mask, so this table
   cannot exceed 32 rows unless that mask is widened. */
static const recog_name_t header_names[RECOGNIZER_HEADER_COUNT] = {
    {"Confidence-Threshold", "Confidence-Threshold"},
    {"Sensitivity-Level", "Sensitivity-Level"},
    {"N-Best-List-Length", "N-Best-List-Length"},
    {"No-Input-Timeout", "No-Input-Timeout"},
    {"Recognition-Timeout", "Recognition-Timeout"},
    {"Waveform-URI", "Waveform-URL"},
    {"Completion-Cause", "Completion-Cause"},
    {"Start-Input-Timers", "Recognizer-Start-Timers"},
    {"Speech-Complete-Timeout", "Speech-Complete-Timeout"},
    {"Speech-Incomplete-Timeout", "Speech-Incomplete-Timeout"},
    {"DTMF-Interdigit-Timeout", "DTMF-Interdigit-Timeout"},
    {"DTMF-Term-Timeout", "DTMF-Term-Timeout"},
    {"DTMF-Term-Char", "DTMF-Term-Char"},
    {"Save-Waveform", "Save-Waveform"},
    {"Speech-Language", "Speech-Language"},
    {"Media-Type", NULL},
    {"Recognition-Mode", NULL},
    {"Input-Type", NULL},
};

/* The versions can differ in wording for one cause: index 3 is "hotword-maxtime" in version 2 and
   "recognition-timeout" in version 1. From "cancelled" on there is no version 1 name, so callers
   must expect NULL. */
static const recog_name_t cause_names[RECOGNIZER_COMPLETION_CAUSE_COUNT] = {
    {"success", "success"},
    {"no-match", "no-match"},
    {"no-input-timeout", "no-input-timeout"},
    {"hotword-maxtime", "recognition-timeout"},
    {"grammar-load-failure", "gram-load-failure"},
    {"grammar-compilation-failure", "gram-comp-failure"},
    {"recognizer-error", "error"},
    {"speech-too-early", "speech-too-early"},
    {"success-maxtime", "too-much-speech-timeout"},
    {"uri-failure", "uri-failure"},
    {"language-unsupported", "language-unsupported"},
    {"cancelled", NULL},
    {"semantics-failure", NULL},
    {"partial-match", NULL},
    {"partial-match-maxtime", NULL},
    {"no-match-maxtime", NULL},
    {"grammar-definition-failure", NULL},
};

static const char *name_get(const recog_name_t *table, apr_size_t count, apr_size_t id,
                            mrcp_version_e version) {
  if (id >= count) return NULL;
  if (version == MRCP_VERSION_2) return table[id].v2;
  if (version == MRCP_VERSION_1) return table[id].v1;
  /* A version that is neither 1 nor 2 has no names, which also makes every search under it fail. */
  return NULL;
}

static apr_size_t id_find(const recog_name_t *table, apr_size_t count, const apt_str_t *name,
                          mrcp_version_e version, apt_bool_t nocase) {
  /* The count is one past the last valid id, so it cannot be mistaken for a match, and passing it
     back to name_get gives NULL. */
  if (!name || !name->buf) return count;
  for (apr_size_t i = 0; i < count; i++) {
    const char *candidate = name_get(table, count, i, version);
    /* Equal length is required first because the comparison below is bounded by the input's
       length. Without this test "GET-" would match "GET-PARAMS". It also means the input needs no
       terminating NUL. */
    if (!candidate || strlen(candidate) != name->length) continue;
    if (nocase ? strncasecmp(candidate, name->buf, name->length) == 0
               : strncmp(candidate, name->buf, name->length) == 0) {
      return i;
    }
  }
  return count;
}

void mrcp_recog_header_init(mrcp_recog_header_t *header) {
  memset(header, 0, sizeof(*header));
  /* Zero is the index of "success", so a merely cleared header would claim a successful result
     before any cause was set. */
  header->completion_cause = RECOGNIZER_COMPLETION_CAUSE_UNKNOWN;
}

const char *mrcp_recog_completion_cause_get(mrcp_recog_completion_cause_e cause, mrcp_version_e version) {
  /* The cast turns a negative cause into a very large index, so the range test in name_get rejects
     it like any other value outside the table. */
  return name_get(cause_names, RECOGNIZER_COMPLETION_CAUSE_COUNT, (apr_size_t)cause, version);
}

const char *mrcp_recog_method_name_get(mrcp_method_id method_id, mrcp_version_e version) {
  return name_get(method_names, RECOGNIZER_METHOD_COUNT, method_id, version);
}

mrcp_method_id mrcp_recog_method_id_find(const apt_str_t *name, mrcp_version_e version) {
  /* Method names are matched with exact case: "recognize" is not found and gives
     RECOGNIZER_METHOD_COUNT. */
  return id_find(method_names, RECOGNIZER_METHOD_COUNT, name, version, FALSE);
}

const char *mrcp_recog_event_name_get(mrcp_method_id event_id, mrcp_version_e version) {
  return name_get(event_names, RECOGNIZER_EVENT_COUNT, event_id, version);
}

mrcp_method_id mrcp_recog_event_id_find(const apt_str_t *name, mrcp_version_e version) {
  /* Case matters here too, and a miss gives RECOGNIZER_EVENT_COUNT, so callers must compare
     against that rather than test for zero, which is a valid event. */
  return id_find(event_names, RECOGNIZER_EVENT_COUNT, name, version, FALSE);
}

const char *mrcp_recog_header_name_get(apr_size_t header_id, mrcp_version_e version) {
  return name_get(header_names, RECOGNIZER_HEADER_COUNT, header_id, version);
}

apr_size_t mrcp_recog_header_id_find(const apt_str_t *name, mrcp_version_e version) {
  /* Header names, unlike methods and events, ignore case. "waveform-uri" gives 5 under version 2,
     but is not found under version 1, where the name ends in URL. */
  return id_find(header_names, RECOGNIZER_HEADER_COUNT, name, version, TRUE);
}
