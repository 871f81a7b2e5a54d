/*
 * The speech recognizer resource: its methods, events, header fields and completion causes.
 *
 * Ids are indexes into the tables of the codec and are part of the plug-in interface. Names are
 * the wire names of RFC 6787 (MRCPv2) and, where MRCPv1 (RFC 4463) spells them differently, of
 * RFC 4463; an item that MRCPv1 lacks has no v1 name.
 */
#ifndef ORVANESERVER_MRCP_RECOG_H
#define ORVANESERVER_MRCP_RECOG_H

#include "orvaneserver/apt_string.h"
#include "orvaneserver/mrcp_types.h"

APT_BEGIN_EXTERN_C

/** Recognizer request methods. */
typedef enum {
  RECOGNIZER_SET_PARAMS = 0,
  RECOGNIZER_GET_PARAMS = 1,
  RECOGNIZER_DEFINE_GRAMMAR = 2,
  RECOGNIZER_RECOGNIZE = 3,
  RECOGNIZER_INTERPRET = 4,
  RECOGNIZER_GET_RESULT = 5,
  RECOGNIZER_START_INPUT_TIMERS = 6, /* v1: RECOGNITION-START-TIMERS */
  RECOGNIZER_STOP = 7,
  RECOGNIZER_START_PHRASE_ENROLLMENT = 8,
  RECOGNIZER_ENROLLMENT_ROLLBACK = 9,
  RECOGNIZER_END_PHRASE_ENROLLMENT = 10,
  RECOGNIZER_MODIFY_PHRASE = 11,
  RECOGNIZER_DELETE_PHRASE = 12,
  RECOGNIZER_METHOD_COUNT = 13
} mrcp_recognizer_method_id;

/** Recognizer events. */
typedef enum {
  RECOGNIZER_START_OF_INPUT = 0, /* v1: START-OF-SPEECH */
  RECOGNIZER_RECOGNITION_COMPLETE = 1,
  RECOGNIZER_INTERPRETATION_COMPLETE = 2,
  RECOGNIZER_EVENT_COUNT = 3
} mrcp_recognizer_event_id;

/** Recognizer header fields that the host parses into mrcp_recog_header_t. */
typedef enum {
  RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD = 0,
  RECOGNIZER_HEADER_SENSITIVITY_LEVEL = 1,
  RECOGNIZER_HEADER_N_BEST_LIST_LENGTH = 2,
  RECOGNIZER_HEADER_NO_INPUT_TIMEOUT = 3,
  RECOGNIZER_HEADER_RECOGNITION_TIMEOUT = 4,
  RECOGNIZER_HEADER_WAVEFORM_URI = 5, /* v1: Waveform-URL */
  RECOGNIZER_HEADER_COMPLETION_CAUSE = 6,
  RECOGNIZER_HEADER_START_INPUT_TIMERS = 7, /* v1: Recognizer-Start-Timers */
  RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT = 8,
  RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT = 9,
  RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT = 10,
  RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT = 11,
  RECOGNIZER_HEADER_DTMF_TERM_CHAR = 12,
  RECOGNIZER_HEADER_SAVE_WAVEFORM = 13,
  RECOGNIZER_HEADER_SPEECH_LANGUAGE = 14,
  RECOGNIZER_HEADER_MEDIA_TYPE = 15,       /* v2 only */
  RECOGNIZER_HEADER_RECOGNITION_MODE = 16, /* v2 only */
  RECOGNIZER_HEADER_INPUT_TYPE = 17,       /* v2 only */
  RECOGNIZER_HEADER_COUNT = 18
} mrcp_recognizer_header_id;

/** Completion-Cause values (RFC 6787 numbering; RFC 4463 uses 0-10 with its own names). */
typedef enum {
  RECOGNIZER_COMPLETION_CAUSE_SUCCESS = 0,
  RECOGNIZER_COMPLETION_CAUSE_NO_MATCH = 1,
  RECOGNIZER_COMPLETION_CAUSE_NO_INPUT_TIMEOUT = 2,
  RECOGNIZER_COMPLETION_CAUSE_HOTWORD_MAXTIME = 3,
  RECOGNIZER_COMPLETION_CAUSE_GRAM_LOAD_FAILURE = 4,
  RECOGNIZER_COMPLETION_CAUSE_GRAM_COMP_FAILURE = 5,
  RECOGNIZER_COMPLETION_CAUSE_ERROR = 6,
  RECOGNIZER_COMPLETION_CAUSE_SPEECH_TOO_EARLY = 7,
  RECOGNIZER_COMPLETION_CAUSE_SUCCESS_MAXTIME = 8,
  RECOGNIZER_COMPLETION_CAUSE_URI_FAILURE = 9,
  RECOGNIZER_COMPLETION_CAUSE_LANGUAGE_UNSUPPORTED = 10,
  RECOGNIZER_COMPLETION_CAUSE_CANCELLED = 11,
  RECOGNIZER_COMPLETION_CAUSE_SEMANTICS_FAILURE = 12,
  RECOGNIZER_COMPLETION_CAUSE_PARTIAL_MATCH = 13,
  RECOGNIZER_COMPLETION_CAUSE_PARTIAL_MATCH_MAXTIME = 14,
  RECOGNIZER_COMPLETION_CAUSE_NO_MATCH_MAXTIME = 15,
  RECOGNIZER_COMPLETION_CAUSE_GRAM_DEFINITION_FAILURE = 16,
  RECOGNIZER_COMPLETION_CAUSE_COUNT = 17,
  RECOGNIZER_COMPLETION_CAUSE_UNKNOWN = RECOGNIZER_COMPLETION_CAUSE_COUNT
} mrcp_recog_completion_cause_e;

/**
 * Values of the recognizer header fields. A value means something only when the message marks
 * the field present (mrcp_resource_header_property_check). Strings live in the message's pool.
 * Confidence-Threshold and Sensitivity-Level are kept as 0.0-1.0 whatever the version; the MRCPv1
 * codec converts them from and to its 0-100 scale.
 */
typedef struct mrcp_recog_header_t {
  float confidence_threshold;
  float sensitivity_level;
  apr_size_t n_best_list_length;
  apr_size_t no_input_timeout;    /* ms */
  apr_size_t recognition_timeout; /* ms */
  apt_str_t waveform_uri;         /* the whole value, e.g. "<http://x/a.wav>;size=100;duration=10" */
  mrcp_recog_completion_cause_e completion_cause;
  apt_bool_t start_input_timers;
  apr_size_t speech_complete_timeout;   /* ms */
  apr_size_t speech_incomplete_timeout; /* ms */
  apr_size_t dtmf_interdigit_timeout;   /* ms */
  apr_size_t dtmf_term_timeout;         /* ms */
  char dtmf_term_char;
  apt_bool_t save_waveform;
  apt_str_t speech_language;
  apt_str_t media_type;
  apt_str_t recognition_mode; /* "normal", "hotword" or other text as received */
  apt_str_t input_type;       /* "speech" or "dtmf" */
} mrcp_recog_header_t;

/** Sets every field to its empty value (completion cause: unknown). */
void mrcp_recog_header_init(mrcp_recog_header_t *header);

/**
 * Name of a completion cause in that version: the RFC 6787 name for MRCPv2, the RFC 4463 name for
 * MRCPv1. NULL for a cause the version does not have (MRCPv1 has 0-10 only) or an unknown version.
 */
const char *mrcp_recog_completion_cause_get(mrcp_recog_completion_cause_e cause, mrcp_version_e version);
/** Method name in that version, or NULL. */
const char *mrcp_recog_method_name_get(mrcp_method_id method_id, mrcp_version_e version);
/** Method id of a name (case-sensitive, as on the wire), or RECOGNIZER_METHOD_COUNT. */
mrcp_method_id mrcp_recog_method_id_find(const apt_str_t *name, mrcp_version_e version);
/** Event name in that version, or NULL. */
const char *mrcp_recog_event_name_get(mrcp_method_id event_id, mrcp_version_e version);
/** Event id of a name, or RECOGNIZER_EVENT_COUNT. */
mrcp_method_id mrcp_recog_event_id_find(const apt_str_t *name, mrcp_version_e version);
/** Header field name in that version, or NULL when the version has no such field. */
const char *mrcp_recog_header_name_get(apr_size_t header_id, mrcp_version_e version);
/** Header id of a field name (without regard to case), or RECOGNIZER_HEADER_COUNT. */
apr_size_t mrcp_recog_header_id_find(const apt_str_t *name, mrcp_version_e version);

APT_END_EXTERN_C

#endif
