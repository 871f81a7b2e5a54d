/*
 * Converts recognizer messages of MRCP versions 1 and 2 between wire text and mrcp_message_t.
 * Parsing reads the start line first, because it fixes the version by which header names and
 * values are then read, gathers the header fields with their continuation lines, interprets them,
 * and last checks the lengths and takes the body. Rendering writes headers and body into a growing
 * heap buffer, then puts the start line before them, since a version 2 start line states the total
 * size. Errors are reported through one helper that fills the caller's error record and returns
 * FALSE.
 */
#include "orvaneserver/mrcp_codec.h"

#include <apr_strings.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Indexed directly by mrcp_codec_status_e, so the order here must follow the enumerators; a new
   status needs its name at the same position. */
static const char *const status_names[] = {"ok",
                                           "empty",
                                           "incomplete",
                                           "start-line",
                                           "version",
                                           "message-length",
                                           "unknown-method",
                                           "unknown-event",
                                           "request-state",
                                           "status-code",
                                           "request-id",
                                           "header-syntax",
                                           "header-value",
                                           "channel-id",
                                           "content-length",
                                           "content-length-missing",
                                           "body-truncated",
                                           "render"};

const char *mrcp_codec_status_name(mrcp_codec_status_e status) {
  /* The cast turns a negative value into a huge one, so a single comparison covers both ends of
     the range. */
  if ((unsigned)status >= sizeof(status_names) / sizeof(status_names[0])) return "unknown";
  return status_names[status];
}

static apt_bool_t fail(mrcp_codec_error_t *error, mrcp_codec_status_e status, apr_size_t line,
                       const char *format, ...) __attribute__((format(printf, 4, 5)));

static apt_bool_t fail(mrcp_codec_error_t *error, mrcp_codec_status_e status, apr_size_t line,
                       const char *format, ...) {
  /* The result is FALSE in every case, so callers can write return fail(...). The error record is
     optional; without one only the result tells of the failure. */
  if (!error) return FALSE;
  error->status = status;
  error->line = line;
  int n = 0;
  if (line) n = snprintf(error->text, sizeof(error->text), "line %zu: ", (size_t)line);
  if (n < 0) n = 0;
  va_list args;
  va_start(args, format);
  vsnprintf(error->text + n, sizeof(error->text) - (size_t)n, format, args);
  va_end(args);
  return FALSE;
}

/* Clears what an earlier call left in a reused error record, so a later success is not read as
   that old failure. */
static void ok(mrcp_codec_error_t *error) {
  if (!error) return;
  error->status = MRCP_CODEC_OK;
  error->line = 0;
  error->text[0] = '\0';
}

/* ---- parsing helpers ---- */

/* Shown in error texts: never more than this many bytes of outside input. */
#define SHOW_MAX 64
/* Expands to the two arguments that "%.*s" takes, a length as int and the bytes, because the views
   are not NUL-terminated. The argument is evaluated more than once, so it must have no side
   effects. */
#define SHOW(s) (int)((s)->length > SHOW_MAX ? SHOW_MAX : (s)->length), (s)->buf

static apt_bool_t is_space(char c) {
  return c == ' ' || c == '\t';
}

/* Only moves the ends of the view; the text itself is left alone. A value of nothing but blanks
   ends with length 0. */
static void trim(apt_str_t *s) {
  while (s->length && is_space(s->buf[0])) {
    s->buf++;
    s->length--;
  }
  while (s->length && is_space(s->buf[s->length - 1])) s->length--;
}

/* Parses 1..max_digits decimal digits and nothing else. */
static apt_bool_t digits_parse(const apt_str_t *s, apr_size_t max_digits, apr_uint64_t *value) {
  /* The digit limit keeps the sum below from overflowing: callers pass at most 19, and nineteen
     nines still fit in 64 bits. Leading zeros count as digits. */
  if (!s->length || s->length > max_digits) return FALSE;
  apr_uint64_t v = 0;
  for (apr_size_t i = 0; i < s->length; i++) {
    char c = s->buf[i];
    if (c < '0' || c > '9') return FALSE;
    v = v * 10 + (apr_uint64_t)(c - '0');
  }
  *value = v;
  return TRUE;
}

/* Accepts a number from 0.0 to 1.0. Letting only digits and dots through keeps out signs,
   exponents, and the "inf", "nan" and hexadecimal forms that strtod would take. */
static apt_bool_t float_parse(const apt_str_t *s, float *value) {
  char tmp[32];
  if (!s->length || s->length >= sizeof(tmp)) return FALSE;
  for (apr_size_t i = 0; i < s->length; i++) {
    char c = s->buf[i];
    if (!((c >= '0' && c <= '9') || c == '.')) return FALSE;
  }
  /* strtod needs a terminated string and the view has none, hence the local copy of at most 31
     characters. */
  memcpy(tmp, s->buf, s->length);
  tmp[s->length] = '\0';
  char *end = NULL;
  double d = strtod(tmp, &end);
  /* A stop before the terminator means leftover text: "0.5.1" stops at the second dot, and a lone
     "." converts nothing, so both are refused. */
  if (!end || *end || d < 0.0 || d > 1.0) return FALSE;
  *value = (float)d;
  return TRUE;
}

static apt_bool_t bool_parse(const apt_str_t *s, apt_bool_t *value) {
  if (apt_string_equals_nocase(s, "true")) {
    *value = TRUE;
    return TRUE;
  }
  if (apt_string_equals_nocase(s, "false")) {
    *value = FALSE;
    return TRUE;
  }
  return FALSE;
}

#define MAX_TOKENS 8

/* Splits a start line at runs of spaces; FALSE when it has more than MAX_TOKENS tokens. */
static apt_bool_t tokens_split(const apt_str_t *line, apt_str_t *tokens, apr_size_t *count) {
  /* The tokens are views into the line. The limit is tested before a token is stored, so an array
     of MAX_TOKENS entries is not overrun; eight tokens pass and a ninth fails. */
  apr_size_t n = 0;
  apr_size_t i = 0;
  while (i < line->length) {
    while (i < line->length && is_space(line->buf[i])) i++;
    if (i >= line->length) break;
    apr_size_t start = i;
    while (i < line->length && !is_space(line->buf[i])) i++;
    if (n == MAX_TOKENS) return FALSE;
    tokens[n].buf = line->buf + start;
    tokens[n].length = i - start;
    n++;
  }
  *count = n;
  return TRUE;
}

static apt_bool_t token_is(const apt_str_t *token, const char *text) {
  apr_size_t n = strlen(text);
  return token->length == n && memcmp(token->buf, text, n) == 0;
}

/* Looks at the prefix only, so "MRCP/3.0" counts as a version here and version_parse can report it
   as unsupported rather than as a malformed line. */
static apt_bool_t token_is_version(const apt_str_t *token) {
  return token->length >= 5 && memcmp(token->buf, "MRCP/", 5) == 0;
}

/* Tells a response from a request or event by shape alone; the range is left to the parser of the
   field. */
static apt_bool_t token_is_digits(const apt_str_t *token) {
  if (!token->length) return FALSE;
  for (apr_size_t i = 0; i < token->length; i++) {
    if (token->buf[i] < '0' || token->buf[i] > '9') return FALSE;
  }
  return TRUE;
}

static apt_bool_t version_parse(const apt_str_t *token, mrcp_version_e *version, mrcp_codec_error_t *error) {
  if (token_is(token, "MRCP/2.0")) {
    *version = MRCP_VERSION_2;
    return TRUE;
  }
  if (token_is(token, "MRCP/1.0")) {
    *version = MRCP_VERSION_1;
    return TRUE;
  }
  return fail(error, MRCP_CODEC_ERROR_VERSION, 1, "unsupported MRCP version [%.*s]", SHOW(token));
}

static apt_bool_t request_id_parse(const apt_str_t *token, mrcp_request_id *id, mrcp_codec_error_t *error) {
  apr_uint64_t v = 0;
  /* Ten digits reach 9999999999, beyond the 32-bit limit of 4294967295, so the digit count alone
     is not enough. */
  if (!digits_parse(token, 10, &v) || v > 0xFFFFFFFFu) {
    return fail(error, MRCP_CODEC_ERROR_REQUEST_ID, 1, "bad request-id [%.*s]", SHOW(token));
  }
  *id = (mrcp_request_id)v;
  return TRUE;
}

static apt_bool_t status_code_parse(const apt_str_t *token, apr_size_t *code, mrcp_codec_error_t *error) {
  apr_uint64_t v = 0;
  /* Accepts 100 to 999: "99" fails on length and "099" on value. The renderer enforces the same
     range. */
  if (token->length != 3 || !digits_parse(token, 3, &v) || v < 100) {
    return fail(error, MRCP_CODEC_ERROR_STATUS_CODE, 1, "bad status-code [%.*s]", SHOW(token));
  }
  *code = (apr_size_t)v;
  return TRUE;
}

static apt_bool_t request_state_parse(const apt_str_t *token, mrcp_request_state_e *state,
                                      mrcp_codec_error_t *error) {
  /* Matching against the name table, rather than against literals, keeps the parser and the
     renderer on the same spellings. */
  for (int i = 0; i < MRCP_REQUEST_STATE_COUNT; i++) {
    if (token_is(token, mrcp_request_state_name_get((mrcp_request_state_e)i))) {
      *state = (mrcp_request_state_e)i;
      return TRUE;
    }
  }
  return fail(error, MRCP_CODEC_ERROR_REQUEST_STATE, 1, "bad request-state [%.*s]", SHOW(token));
}

static apt_bool_t method_parse(const apt_str_t *token, mrcp_message_t *message, mrcp_codec_error_t *error) {
  /* Needs start_line.version to be set already, as the lookup is by version. A result at or above
     the count means that no method has this name. */
  mrcp_method_id id = mrcp_recog_method_id_find(token, message->start_line.version);
  if (id >= RECOGNIZER_METHOD_COUNT) {
    return fail(error, MRCP_CODEC_ERROR_UNKNOWN_METHOD, 1, "unknown method [%.*s]", SHOW(token));
  }
  message->start_line.method_id = id;
  apt_string_copy(&message->start_line.method_name, token, message->pool);
  return TRUE;
}

static apt_bool_t event_parse(const apt_str_t *token, mrcp_message_t *message, mrcp_codec_error_t *error) {
  mrcp_method_id id = mrcp_recog_event_id_find(token, message->start_line.version);
  if (id >= RECOGNIZER_EVENT_COUNT) {
    return fail(error, MRCP_CODEC_ERROR_UNKNOWN_EVENT, 1, "unknown event [%.*s]", SHOW(token));
  }
  /* Events share method_id with methods, so the number means nothing without message_type. */
  message->start_line.method_id = id;
  apt_string_copy(&message->start_line.method_name, token, message->pool);
  return TRUE;
}

/* Recognises the form by where the version token stands and by the token count. Version first is a
   version 2 line or a version 1 response; version last is a version 1 request or event. The
   version is stored before the remaining fields, since the name lookups depend on it. */
static apt_bool_t start_line_parse(const apt_str_t *line, mrcp_message_t *message,
                                   mrcp_codec_error_t *error) {
  apt_str_t t[MAX_TOKENS];
  apr_size_t n = 0;
  mrcp_start_line_t *sl = &message->start_line;
  /* Three tokens is the shortest valid line, a version 1 request such as "STOP 5 MRCP/1.0"; the
     minimum also makes t[0] to t[2] readable below. */
  if (!tokens_split(line, t, &n) || n < 3) {
    return fail(error, MRCP_CODEC_ERROR_START_LINE, 1, "malformed start line [%.*s]", SHOW(line));
  }
  if (token_is_version(&t[0])) {
    if (!version_parse(&t[0], &sl->version, error)) return FALSE;
    if (sl->version == MRCP_VERSION_2) {
      apr_uint64_t length = 0;
      if (!digits_parse(&t[1], 19, &length)) {
        return fail(error, MRCP_CODEC_ERROR_MESSAGE_LENGTH, 1, "bad message-length [%.*s]", SHOW(&t[1]));
      }
      /* Not compared with anything yet; mrcp_message_parse checks it once the sizes of headers and
         body are known. */
      sl->length = (apr_size_t)length;
      /* The third token decides: a response has its numeric request-id there, a request or event
         has a name. "MRCP/2.0 80 7 200 COMPLETE" is a response. */
      if (token_is_digits(&t[2])) {
        /* MRCP/2.0 length request-id status-code request-state */
        if (n != 5)
          return fail(error, MRCP_CODEC_ERROR_START_LINE, 1, "malformed response line [%.*s]", SHOW(line));
        sl->message_type = MRCP_MESSAGE_TYPE_RESPONSE;
        /* The chain stops at the first bad field, so the error describes that one and is not
           overwritten. */
        return request_id_parse(&t[2], &sl->request_id, error) &&
               status_code_parse(&t[3], &sl->status_code, error) &&
               request_state_parse(&t[4], &sl->request_state, error);
      }
      if (n == 4) {
        /* MRCP/2.0 length method-name request-id */
        sl->message_type = MRCP_MESSAGE_TYPE_REQUEST;
        return method_parse(&t[2], message, error) && request_id_parse(&t[3], &sl->request_id, error);
      }
      /* Without this test the line would be taken for an event below and blamed on an unknown
         event name. "MRCP/2.0 60 STOP 7 200" is reported by its extra token instead. */
      if (n == 5 && mrcp_recog_method_id_find(&t[2], MRCP_VERSION_2) < RECOGNIZER_METHOD_COUNT) {
        /* A request line with one token too many, e.g. a status code copied from a response. */
        return fail(error, MRCP_CODEC_ERROR_START_LINE, 1,
                    "request line with [%.*s] after the request-id: a request line ends with the request-id",
                    SHOW(&t[4]));
      }
      /* Six tokens are refused either way; this only gives a clearer reason when the shape is that
         of an event with a status code added. */
      if (n == 6 && mrcp_recog_event_id_find(&t[2], MRCP_VERSION_2) < RECOGNIZER_EVENT_COUNT &&
          token_is_digits(&t[4])) {
        return fail(error, MRCP_CODEC_ERROR_START_LINE, 1,
                    "event line with a status code [%.*s] before the request-state: events carry none",
                    SHOW(&t[4]));
      }
      if (n == 5) {
        /* MRCP/2.0 length event-name request-id request-state */
        sl->message_type = MRCP_MESSAGE_TYPE_EVENT;
        return event_parse(&t[2], message, error) && request_id_parse(&t[3], &sl->request_id, error) &&
               request_state_parse(&t[4], &sl->request_state, error);
      }
      return fail(error, MRCP_CODEC_ERROR_START_LINE, 1, "malformed start line [%.*s]", SHOW(line));
    }
    /* MRCP/1.0 request-id status-code request-state */
    if (n != 4)
      return fail(error, MRCP_CODEC_ERROR_START_LINE, 1, "malformed response line [%.*s]", SHOW(line));
    sl->message_type = MRCP_MESSAGE_TYPE_RESPONSE;
    return request_id_parse(&t[1], &sl->request_id, error) &&
           status_code_parse(&t[2], &sl->status_code, error) &&
           request_state_parse(&t[3], &sl->request_state, error);
  }
  /* MRCPv1 request (name id version) or event (name id state version). */
  if (!token_is_version(&t[n - 1])) {
    return fail(error, MRCP_CODEC_ERROR_START_LINE, 1, "malformed start line [%.*s]", SHOW(line));
  }
  if (!version_parse(&t[n - 1], &sl->version, error)) return FALSE;
  /* Version 2 puts its version first, so "STOP 5 MRCP/2.0" has a known version in the wrong place. */
  if (sl->version != MRCP_VERSION_1) {
    return fail(error, MRCP_CODEC_ERROR_START_LINE, 1, "MRCPv2 start line in MRCPv1 form [%.*s]", SHOW(line));
  }
  if (n == 3) {
    sl->message_type = MRCP_MESSAGE_TYPE_REQUEST;
    return method_parse(&t[0], message, error) && request_id_parse(&t[1], &sl->request_id, error);
  }
  if (n == 4) {
    sl->message_type = MRCP_MESSAGE_TYPE_EVENT;
    return event_parse(&t[0], message, error) && request_id_parse(&t[1], &sl->request_id, error) &&
           request_state_parse(&t[2], &sl->request_state, error);
  }
  return fail(error, MRCP_CODEC_ERROR_START_LINE, 1, "malformed start line [%.*s]", SHOW(line));
}

/* One header field as read, with continuation lines joined. */
typedef struct {
  /* Name and value start as views into the input, not terminated; value moves to pool memory once
     a continuation line is joined to it. */
  apt_str_t name;
  apt_str_t value;
  /* Where the field began, so an error in a joined value names its first line. */
  apr_size_t line;
} raw_field_t;

static apt_bool_t vendor_params_parse(const apt_str_t *value, mrcp_generic_header_t *generic,
                                      apr_pool_t *pool) {
  /* Created only when absent, so a second Vendor-Specific-Parameters field adds to the same list. */
  if (!generic->vendor_specific_params) generic->vendor_specific_params = apt_pair_array_create(4, pool);
  apr_size_t i = 0;
  while (i <= value->length) {
    /* One "name=value" piece up to a ';' outside double quotes. */
    apr_size_t start = i;
    /* A ';' inside quotes belongs to the value: a=1;b="x;y";c gives three pairs, a with 1, b with
       "x;y", quotes included, and c without a value. */
    apt_bool_t quoted = FALSE;
    while (i < value->length && (quoted || value->buf[i] != ';')) {
      if (value->buf[i] == '"') quoted = !quoted;
      i++;
    }
    /* An unterminated quoted value would swallow the separators of whatever is rendered after it. */
    if (quoted) return FALSE;
    apt_str_t piece = {value->buf + start, i - start};
    trim(&piece);
    if (piece.length) {
      /* A name alone (GET-PARAMS asks for it) has no value at all: buf stays NULL, unlike "name=". */
      apt_str_t name = piece, val = {NULL, 0};
      char *eq = memchr(piece.buf, '=', piece.length);
      if (eq) {
        /* The first '=' divides the piece, so k=a=b gives the name k and the value a=b. */
        name.length = (apr_size_t)(eq - piece.buf);
        val.buf = eq + 1;
        val.length = piece.length - name.length - 1;
        trim(&name);
        trim(&val);
      }
      /* A piece such as "=x" has no name and is dropped without an error. */
      if (name.length) apt_pair_array_append(generic->vendor_specific_params, &name, &val, pool);
    }
    i++; /* past ';' (or past the end, which ends the loop) */
  }
  return TRUE;
}

static void other_add(mrcp_message_t *message, const raw_field_t *field) {
  apt_pair_array_append(message->other_headers, &field->name, &field->value, message->pool);
  mrcp_header_ref_t *ref = (mrcp_header_ref_t *)apr_array_push(message->header_order);
  ref->section = MRCP_HEADER_SECTION_OTHER;
  /* Taken after the append, so it is the index of the new pair. The entry in header_order lets
     headers_write put the field back in its place among the others. */
  ref->id = (apr_size_t)(message->other_headers->nelts - 1);
}

static apt_bool_t channel_id_parse(const raw_field_t *field, mrcp_message_t *message,
                                   mrcp_codec_error_t *error) {
  const apt_str_t *v = &field->value;
  char *at = v->length ? memchr(v->buf, '@', v->length) : NULL;
  /* Both sides of the '@' must be non-empty: "abc@" and "@speechrecog" are refused, as is a value
     without any '@'. */
  if (!at || at == v->buf || at == v->buf + v->length - 1) {
    return fail(error, MRCP_CODEC_ERROR_CHANNEL_ID, field->line, "malformed Channel-Identifier [%.*s]",
                SHOW(v));
  }
  apt_str_t session = {v->buf, (apr_size_t)(at - v->buf)};
  apt_str_t resource = {at + 1, v->length - session.length - 1};
  /* The first '@' splits, so a second one ends up in the resource and fails this test. */
  if (!apt_string_equals_nocase(&resource, "speechrecog") &&
      !apt_string_equals_nocase(&resource, "dtmfrecog")) {
    return fail(error, MRCP_CODEC_ERROR_CHANNEL_ID, field->line, "not a recognizer channel [%.*s]", SHOW(v));
  }
  apt_string_copy(&message->channel_id.session_id, &session, message->pool);
  apt_string_copy(&message->channel_id.resource_name, &resource, message->pool);
  return TRUE;
}

static apt_bool_t generic_field_parse(apr_size_t id, const raw_field_t *field, mrcp_message_t *message,
                                      mrcp_codec_error_t *error) {
  mrcp_generic_header_t *generic = mrcp_generic_header_prepare(message);
  const apt_str_t *v = &field->value;
  switch (id) {
    case GENERIC_HEADER_CONTENT_TYPE:
      apt_string_copy(&generic->content_type, v, message->pool);
      break;
    case GENERIC_HEADER_CONTENT_ID:
      apt_string_copy(&generic->content_id, v, message->pool);
      break;
    case GENERIC_HEADER_CONTENT_LENGTH: {
      apr_uint64_t length = 0;
      if (!digits_parse(v, 19, &length)) {
        return fail(error, MRCP_CODEC_ERROR_CONTENT_LENGTH, field->line, "bad Content-Length [%.*s]",
                    SHOW(v));
      }
      /* Gives mrcp_message_parse the size of the body. If the field is repeated, the last one
         counts; rendering ignores this number and uses the body's own length. */
      generic->content_length = (apr_size_t)length;
      break;
    }
    case GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS:
      if (!vendor_params_parse(v, generic, message->pool)) {
        return fail(error, MRCP_CODEC_ERROR_HEADER_VALUE, field->line,
                    "unterminated quoted value in Vendor-Specific-Parameters [%.*s]", SHOW(v));
      }
      break;
    case GENERIC_HEADER_LOGGING_TAG:
      apt_string_copy(&generic->logging_tag, v, message->pool);
      break;
    default:
      return FALSE;
  }
  /* Marks the field as present only after its value was accepted; mrcp_message_parse relies on the
     mark to tell a missing Content-Length from a zero one. */
  mrcp_generic_header_property_add(message, id);
  return TRUE;
}

/* Fields stored as text, for which an empty value is a real value. For the others
   resource_field_parse takes an empty value as a question. */
static apt_bool_t is_string_field(apr_size_t id) {
  return id == RECOGNIZER_HEADER_WAVEFORM_URI || id == RECOGNIZER_HEADER_SPEECH_LANGUAGE ||
         id == RECOGNIZER_HEADER_MEDIA_TYPE || id == RECOGNIZER_HEADER_RECOGNITION_MODE ||
         id == RECOGNIZER_HEADER_INPUT_TYPE;
}

static apt_bool_t resource_field_parse(apr_size_t id, const raw_field_t *field, mrcp_message_t *message,
                                       mrcp_codec_error_t *error) {
  const apt_str_t *v = &field->value;
  mrcp_version_e version = message->start_line.version;
  if (!v->length && !is_string_field(id)) {
    /* "Name:" with no value asks for the value (GET-PARAMS): keep it as text. */
    other_add(message, field);
    /* Returns before the header is marked, so the typed field does not look set while it has no
       value. */
    return TRUE;
  }
  mrcp_recog_header_t *header = mrcp_resource_header_prepare(message);
  apr_uint64_t number = 0;
  /* The branches only record the verdict; the single check after the switch turns it into an error
     that names the field. */
  apt_bool_t valid = TRUE;
  switch (id) {
    case RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD:
    case RECOGNIZER_HEADER_SENSITIVITY_LEVEL: {
      float f = 0.0f;
      /* Version 1 writes a whole number from 0 to 100, version 2 a fraction from 0.0 to 1.0. Both
         are stored as the fraction, so a version 1 value of 75 becomes 0.75. */
      if (version == MRCP_VERSION_1) {
        valid = digits_parse(v, 3, &number) && number <= 100;
        f = (float)number / 100.0f;
      } else {
        valid = float_parse(v, &f);
      }
      if (valid) {
        if (id == RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD) {
          header->confidence_threshold = f;
        } else {
          header->sensitivity_level = f;
        }
      }
      break;
    }
    case RECOGNIZER_HEADER_N_BEST_LIST_LENGTH:
    case RECOGNIZER_HEADER_NO_INPUT_TIMEOUT:
    case RECOGNIZER_HEADER_RECOGNITION_TIMEOUT:
    case RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT:
    case RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT:
    case RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT:
    case RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT:
      /* One shared parse for the plain numbers, then a second switch picks the target. An id added
         to the list above needs its own case there, or its value would land in dtmf_term_timeout. */
      valid = digits_parse(v, 19, &number);
      if (valid) {
        apr_size_t n = (apr_size_t)number;
        switch (id) {
          case RECOGNIZER_HEADER_N_BEST_LIST_LENGTH:
            header->n_best_list_length = n;
            break;
          case RECOGNIZER_HEADER_NO_INPUT_TIMEOUT:
            header->no_input_timeout = n;
            break;
          case RECOGNIZER_HEADER_RECOGNITION_TIMEOUT:
            header->recognition_timeout = n;
            break;
          case RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT:
            header->speech_complete_timeout = n;
            break;
          case RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT:
            header->speech_incomplete_timeout = n;
            break;
          case RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT:
            header->dtmf_interdigit_timeout = n;
            break;
          default:
            header->dtmf_term_timeout = n;
            break;
        }
      }
      break;
    case RECOGNIZER_HEADER_COMPLETION_CAUSE: {
      /* 3DIGIT SP name; the name is informative only. */
      apt_str_t code = *v;
      /* Cuts off the leading digits: "002 x" yields 2. "0012" fails on the digit limit, and "1x"
         fails because the digits must end at a blank or at the end of the value. */
      apr_size_t i = 0;
      while (i < code.length && code.buf[i] >= '0' && code.buf[i] <= '9') i++;
      code.length = i;
      valid = digits_parse(&code, 3, &number) && number < RECOGNIZER_COMPLETION_CAUSE_COUNT &&
              (i == v->length || is_space(v->buf[i]));
      if (valid) header->completion_cause = (mrcp_recog_completion_cause_e)number;
      break;
    }
    case RECOGNIZER_HEADER_START_INPUT_TIMERS:
      valid = bool_parse(v, &header->start_input_timers);
      break;
    case RECOGNIZER_HEADER_SAVE_WAVEFORM:
      valid = bool_parse(v, &header->save_waveform);
      break;
    case RECOGNIZER_HEADER_DTMF_TERM_CHAR:
      /* One visible ASCII character, '!' to '~'. Bytes above 0x7f fail whether char is signed or
         not: signed they are negative, unsigned they exceed the upper limit. */
      valid = v->length == 1 && v->buf[0] > ' ' && v->buf[0] < 0x7f;
      if (valid) header->dtmf_term_char = v->buf[0];
      break;
    case RECOGNIZER_HEADER_WAVEFORM_URI:
      apt_string_copy(&header->waveform_uri, v, message->pool);
      break;
    case RECOGNIZER_HEADER_SPEECH_LANGUAGE:
      apt_string_copy(&header->speech_language, v, message->pool);
      break;
    case RECOGNIZER_HEADER_MEDIA_TYPE:
      apt_string_copy(&header->media_type, v, message->pool);
      break;
    case RECOGNIZER_HEADER_RECOGNITION_MODE:
      apt_string_copy(&header->recognition_mode, v, message->pool);
      break;
    case RECOGNIZER_HEADER_INPUT_TYPE:
      apt_string_copy(&header->input_type, v, message->pool);
      break;
    default:
      valid = FALSE;
      break;
  }
  if (!valid) {
    return fail(error, MRCP_CODEC_ERROR_HEADER_VALUE, field->line, "illegal value for %.*s [%.*s]",
                SHOW(&field->name), SHOW(v));
  }
  mrcp_resource_header_property_add(message, id);
  return TRUE;
}

static apt_bool_t field_parse(const raw_field_t *field, mrcp_message_t *message, mrcp_codec_error_t *error) {
  mrcp_version_e version = message->start_line.version;
  /* Channel-Identifier is a field of its own in version 2; in version 1 the name goes through the
     lookups below like any other. */
  if (version == MRCP_VERSION_2 && apt_string_equals_nocase(&field->name, "Channel-Identifier")) {
    return channel_id_parse(field, message, error);
  }
  for (apr_size_t id = 0; id < GENERIC_HEADER_COUNT; id++) {
    if (apt_string_equals_nocase(&field->name, mrcp_generic_header_name_get(id))) {
      return generic_field_parse(id, field, message, error);
    }
  }
  apr_size_t id = mrcp_recog_header_id_find(&field->name, version);
  if (id < RECOGNIZER_HEADER_COUNT) return resource_field_parse(id, field, message, error);
  /* A name found in neither table is no error: it is kept as text so that rendering can write it
     back. */
  other_add(message, field);
  return TRUE;
}

/* Finds the next line in [pos, end): its text and where the following line starts. */
static apt_bool_t next_line(const char *pos, const char *end, apt_str_t *line, const char **next) {
  const char *p = pos;
  while (p < end && *p != '\n') p++;
  if (p >= end) return FALSE; /* no line end: the header block is incomplete */
  /* A view into the caller's read-only input: the host's string type has no const form. */
  line->buf = (char *)(uintptr_t)pos; /* NOLINT(performance-no-int-to-ptr) */
  line->length = (apr_size_t)(p - pos);
  /* CR is dropped only when it stands right before the LF, so both CRLF and a bare LF end a line.
     A CR elsewhere stays in the text. */
  if (line->length && line->buf[line->length - 1] == '\r') line->length--;
  *next = p + 1;
  return TRUE;
}

/* Handles one message from the start of data. On success *consumed is the size of that message, so
   the bytes after it may belong to a next one. On failure *message stays NULL and *consumed 0,
   while what was already allocated stays in the pool. */
apt_bool_t mrcp_message_parse(const char *data, apr_size_t size, apr_pool_t *pool, mrcp_message_t **message,
                              apr_size_t *consumed, mrcp_codec_error_t *error) {
  ok(error);
  if (message) *message = NULL;
  if (consumed) *consumed = 0;
  if (!message || !pool) return fail(error, MRCP_CODEC_ERROR_EMPTY, 0, "no message or pool to parse into");
  if (!data || !size) return fail(error, MRCP_CODEC_ERROR_EMPTY, 0, "empty input");

  const char *end = data + size;
  const char *pos = data;
  apt_str_t line;
  const char *next = NULL;
  /* A missing line end is reported as incomplete, not as malformed, which lets a caller tell a
     short read from wrong text. */
  if (!next_line(pos, end, &line, &next)) {
    return fail(error, MRCP_CODEC_ERROR_INCOMPLETE, 1, "start line without a line end");
  }
  /* The version is unknown until start_line_parse fills it in, and the header lookups further down
     need it. */
  mrcp_message_t *msg = mrcp_message_create(MRCP_RECOGNIZER_RESOURCE, MRCP_VERSION_UNKNOWN, pool);
  if (!start_line_parse(&line, msg, error)) return FALSE;

  /* Collect the header fields, joining continuation lines, up to the empty line. */
  apr_array_header_t *fields = apr_array_make(pool, 16, sizeof(raw_field_t));
  apr_size_t line_no = 1;
  pos = next;
  for (;;) {
    line_no++;
    if (!next_line(pos, end, &line, &next)) {
      return fail(error, MRCP_CODEC_ERROR_INCOMPLETE, line_no, "header block not ended by an empty line");
    }
    pos = next;
    /* Only a truly empty line ends the headers. A line of blanks counts as a continuation with
       nothing to add. */
    if (!line.length) break;
    if (is_space(line.buf[0])) {
      apt_str_t more = line;
      trim(&more);
      if (!fields->nelts) {
        return fail(error, MRCP_CODEC_ERROR_HEADER_SYNTAX, line_no,
                    "continuation line without a header field");
      }
      raw_field_t *last = &APR_ARRAY_IDX(fields, fields->nelts - 1, raw_field_t);
      if (more.length) {
        /* A field whose value starts on the continuation line gets no leading space. */
        apr_size_t gap = last->value.length ? 1 : 0;
        /* The input is read-only and the two parts are not adjacent, so the joined value gets new
           memory. "a" continued by "  b" becomes "a b", 1 + 1 + 1 = 3 bytes. */
        char *joined = apr_palloc(pool, last->value.length + gap + more.length);
        memcpy(joined, last->value.buf, last->value.length);
        if (gap) joined[last->value.length] = ' ';
        memcpy(joined + last->value.length + gap, more.buf, more.length);
        last->value.buf = joined;
        last->value.length += gap + more.length;
      }
      continue;
    }
    /* The first colon divides name from value, so a value such as a URI keeps its own. */
    char *colon = memchr(line.buf, ':', line.length);
    if (!colon) {
      return fail(error, MRCP_CODEC_ERROR_HEADER_SYNTAX, line_no, "header field without a colon [%.*s]",
                  SHOW(&line));
    }
    raw_field_t *field = (raw_field_t *)apr_array_push(fields);
    field->name.buf = line.buf;
    field->name.length = (apr_size_t)(colon - line.buf);
    field->value.buf = colon + 1;
    field->value.length = line.length - field->name.length - 1;
    field->line = line_no;
    /* Only the value is trimmed. A blank between name and colon stays in the name and makes the
       check below refuse the field. */
    trim(&field->value);
    apt_bool_t name_ok = field->name.length > 0;
    for (apr_size_t i = 0; i < field->name.length; i++) {
      char c = field->name.buf[i];
      if (c <= ' ' || c >= 0x7f) name_ok = FALSE;
    }
    if (!name_ok) {
      return fail(error, MRCP_CODEC_ERROR_HEADER_SYNTAX, line_no, "bad header field name [%.*s]",
                  SHOW(&line));
    }
  }
  /* Counts from the start line through the empty line, which is where the body begins. */
  apr_size_t header_size = (apr_size_t)(pos - data);

  /* Fields are interpreted only now, when no continuation line can still change a value. The first
     bad one ends the parse. */
  for (int i = 0; i < fields->nelts; i++) {
    if (!field_parse(&APR_ARRAY_IDX(fields, i, raw_field_t), msg, error)) return FALSE;
  }

  apt_bool_t has_length = mrcp_generic_header_property_check(msg, GENERIC_HEADER_CONTENT_LENGTH);
  apr_size_t body_size = has_length ? msg->generic_header->content_length : 0;
  apr_size_t total = header_size + body_size;
  /* Compared by subtraction, because header_size + body_size can wrap for a huge Content-Length;
     total is used only after this check has passed. header_size is at most size, so the difference
     itself cannot wrap. */
  if (has_length && (body_size > size - header_size)) {
    return fail(error, MRCP_CODEC_ERROR_BODY_TRUNCATED, 0, "body shorter than announced: %zu of %zu bytes",
                (size_t)(size - header_size), (size_t)body_size);
  }
  /* Version 1 states no message length, so there Content-Length alone sets the size. */
  if (msg->start_line.version == MRCP_VERSION_2) {
    apr_size_t announced = msg->start_line.length;
    /* With no Content-Length, 80 header bytes and an announced 120, an input of 100 bytes is
       reported as too short, while one of 120 bytes is reported below as lacking Content-Length. */
    if (!has_length && announced > header_size && announced > size) {
      return fail(error, MRCP_CODEC_ERROR_MESSAGE_LENGTH, 1,
                  "message-length %zu, but only %zu bytes are given", (size_t)announced, (size_t)size);
    }
    if (!has_length && announced > header_size) {
      return fail(error, MRCP_CODEC_ERROR_CONTENT_LENGTH_MISSING, 0,
                  "message-length %zu announces a body of %zu bytes but there is no Content-Length",
                  (size_t)announced, (size_t)(announced - header_size));
    }
    /* The two statements of size must agree exactly: 80 header bytes and a Content-Length of 40
       need a message-length of 120. */
    if (announced != total) {
      return fail(error, MRCP_CODEC_ERROR_MESSAGE_LENGTH, 1,
                  "message-length %zu, but the message has %zu bytes", (size_t)announced, (size_t)total);
    }
  }
  if (body_size) apt_string_assign_n(&msg->body, data + header_size, body_size, pool);
  *message = msg;
  if (consumed) *consumed = total;
  return TRUE;
}

/* ---- rendering ---- */

typedef struct {
  /* Heap memory, not pool memory: the function that declares the buffer must free data on its way
     out, also after a failure. */
  char *data;
  size_t length;
  size_t capacity;
  /* Stays set once an append fails, so callers can write a whole run of pieces and test it once at
     the end. */
  apt_bool_t failed;
} text_buf_t;

static void buf_append(text_buf_t *b, const char *s, size_t n) {
  if (b->failed) return;
  /* The extra byte is for the terminator. With 250 bytes in use, adding 20 needs 271, so a
     capacity of 256 doubles to 512. */
  if (b->length + n + 1 > b->capacity) {
    size_t capacity = b->capacity ? b->capacity : 256;
    while (b->length + n + 1 > capacity) capacity *= 2;
    /* realloc leaves the old block valid when it fails; keeping its result apart from b->data
       means that block can still be freed. */
    char *data = realloc(b->data, capacity);
    if (!data) {
      b->failed = TRUE;
      return;
    }
    b->data = data;
    b->capacity = capacity;
  }
  /* Non-null: the growth above ran for the first bytes (the analyzer assumes length + n + 1 may wrap). */
  if (n) memcpy(b->data + b->length, s, n); /* NOLINT(clang-analyzer-core.NonNullParamChecker) */
  b->length += n;
  b->data[b->length] = '\0';
}

static void buf_puts(text_buf_t *b, const char *s) {
  buf_append(b, s, strlen(s));
}

static void buf_printf(text_buf_t *b, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void buf_printf(text_buf_t *b, const char *format, ...) {
  /* Meant for short pieces. Output that does not fit marks the buffer as failed, so that no
     cut-off line is rendered. */
  char tmp[128];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(tmp, sizeof(tmp), format, args);
  va_end(args);
  if (n < 0 || (size_t)n >= sizeof(tmp)) {
    b->failed = TRUE;
    return;
  }
  buf_append(b, tmp, (size_t)n);
}

static apt_bool_t has_line_break(const apt_str_t *s) {
  for (apr_size_t i = 0; i < s->length; i++) {
    /* Callers pass terminated text measured by strlen(), which the analyzer does not tie to its bytes. */
    /* NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult) */
    if (s->buf[i] == '\r' || s->buf[i] == '\n') return TRUE;
  }
  return FALSE;
}

/* A value that would end the header line early would let it inject fields of its own. */
static apt_bool_t field_write(text_buf_t *b, const char *name, const apt_str_t *value,
                              mrcp_codec_error_t *error) {
  if (value && has_line_break(value)) {
    return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "value of %s contains a line break", name);
  }
  buf_puts(b, name);
  buf_puts(b, ": ");
  /* An absent or empty value still writes the line, as a name with nothing after the colon and
     blank. */
  if (value && value->length) buf_append(b, value->buf, value->length);
  buf_puts(b, "\r\n");
  return TRUE;
}

static void float_format(char *out, size_t size, float value) {
  /* Four significant digits hide the rounding noise of a float: 0.7f is printed as 0.7 and 1.0 as
     1. */
  snprintf(out, size, "%.4g", (double)value);
}

/* Counterpart of resource_field_parse. Text fields go straight to field_write; the others are
   formatted into tmp and share the write after the switch. */
static apt_bool_t resource_field_write(text_buf_t *b, const mrcp_message_t *message, apr_size_t id,
                                       mrcp_codec_error_t *error) {
  mrcp_version_e version = message->start_line.version;
  const char *name = mrcp_recog_header_name_get(id, version);
  if (!name) return TRUE; /* the version has no such field */
  const mrcp_recog_header_t *h = message->resource_header;
  char tmp[96];
  apt_str_t v = {tmp, 0};
  switch (id) {
    case RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD:
    case RECOGNIZER_HEADER_SENSITIVITY_LEVEL: {
      float f = id == RECOGNIZER_HEADER_CONFIDENCE_THRESHOLD ? h->confidence_threshold : h->sensitivity_level;
      if (version == MRCP_VERSION_1) {
        /* Back from the stored fraction to the 0 to 100 scale. Rounding matters because a product
           can fall just below the whole number, and a plain cast would turn 28.9999 into 28. */
        snprintf(tmp, sizeof(tmp), "%d", (int)lroundf(f * 100.0f));
      } else {
        float_format(tmp, sizeof(tmp), f);
      }
      break;
    }
    case RECOGNIZER_HEADER_N_BEST_LIST_LENGTH:
      snprintf(tmp, sizeof(tmp), "%zu", (size_t)h->n_best_list_length);
      break;
    case RECOGNIZER_HEADER_NO_INPUT_TIMEOUT:
      snprintf(tmp, sizeof(tmp), "%zu", (size_t)h->no_input_timeout);
      break;
    case RECOGNIZER_HEADER_RECOGNITION_TIMEOUT:
      snprintf(tmp, sizeof(tmp), "%zu", (size_t)h->recognition_timeout);
      break;
    case RECOGNIZER_HEADER_SPEECH_COMPLETE_TIMEOUT:
      snprintf(tmp, sizeof(tmp), "%zu", (size_t)h->speech_complete_timeout);
      break;
    case RECOGNIZER_HEADER_SPEECH_INCOMPLETE_TIMEOUT:
      snprintf(tmp, sizeof(tmp), "%zu", (size_t)h->speech_incomplete_timeout);
      break;
    case RECOGNIZER_HEADER_DTMF_INTERDIGIT_TIMEOUT:
      snprintf(tmp, sizeof(tmp), "%zu", (size_t)h->dtmf_interdigit_timeout);
      break;
    case RECOGNIZER_HEADER_DTMF_TERM_TIMEOUT:
      snprintf(tmp, sizeof(tmp), "%zu", (size_t)h->dtmf_term_timeout);
      break;
    case RECOGNIZER_HEADER_COMPLETION_CAUSE: {
      /* The names are looked up by this number, so it is checked first; the cast also sends
         negative values out of range. */
      if ((unsigned)h->completion_cause >= RECOGNIZER_COMPLETION_CAUSE_COUNT) {
        return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "unknown completion cause %d",
                    (int)h->completion_cause);
      }
      const char *cause = mrcp_recog_completion_cause_get(h->completion_cause, version);
      /* Where version 1 has no name for a cause, the version 2 name stands in. The number is what
         counts, padded so that 1 becomes 001; resource_field_parse ignores the name. */
      if (!cause) cause = mrcp_recog_completion_cause_get(h->completion_cause, MRCP_VERSION_2);
      snprintf(tmp, sizeof(tmp), "%03d %s", (int)h->completion_cause, cause);
      break;
    }
    case RECOGNIZER_HEADER_START_INPUT_TIMERS:
      snprintf(tmp, sizeof(tmp), "%s", h->start_input_timers ? "true" : "false");
      break;
    case RECOGNIZER_HEADER_SAVE_WAVEFORM:
      snprintf(tmp, sizeof(tmp), "%s", h->save_waveform ? "true" : "false");
      break;
    case RECOGNIZER_HEADER_DTMF_TERM_CHAR:
      /* A zero character means none is set and gives an empty value. */
      if (h->dtmf_term_char) {
        tmp[0] = h->dtmf_term_char;
        tmp[1] = '\0';
      } else {
        tmp[0] = '\0';
      }
      break;
    case RECOGNIZER_HEADER_WAVEFORM_URI:
      return field_write(b, name, &h->waveform_uri, error);
    case RECOGNIZER_HEADER_SPEECH_LANGUAGE:
      return field_write(b, name, &h->speech_language, error);
    case RECOGNIZER_HEADER_MEDIA_TYPE:
      return field_write(b, name, &h->media_type, error);
    case RECOGNIZER_HEADER_RECOGNITION_MODE:
      return field_write(b, name, &h->recognition_mode, error);
    case RECOGNIZER_HEADER_INPUT_TYPE:
      return field_write(b, name, &h->input_type, error);
    default:
      return TRUE;
  }
  /* Measured only now, because v was set up before tmp was filled. */
  v.length = strlen(tmp);
  return field_write(b, name, &v, error);
}

static apt_bool_t vendor_params_write(text_buf_t *b, const apr_array_header_t *params,
                                      mrcp_codec_error_t *error) {
  /* Built in a buffer of its own so that field_write can check the whole joined value for line
     breaks at once, names included. */
  text_buf_t value = {0};
  if (params) {
    for (int i = 0; i < params->nelts; i++) {
      const apt_pair_t *pair = &APR_ARRAY_IDX(params, i, apt_pair_t);
      if (i) buf_puts(&value, ";");
      buf_append(&value, pair->name.buf ? pair->name.buf : "", pair->name.length);
      /* NULL means the name came alone and is written without '='; an empty value that has a
         buffer gives "name=". */
      if (!pair->value.buf) continue;
      buf_puts(&value, "=");
      buf_append(&value, pair->value.buf, pair->value.length);
    }
  }
  apt_str_t v = {value.data, value.length};
  apt_bool_t result = !value.failed && field_write(b, "Vendor-Specific-Parameters", &v, error);
  free(value.data);
  return result;
}

static apt_bool_t generic_field_write(text_buf_t *b, const mrcp_message_t *message, apr_size_t id,
                                      mrcp_codec_error_t *error) {
  const mrcp_generic_header_t *g = message->generic_header;
  const char *name = mrcp_generic_header_wire_name_get(id, message->start_line.version);
  switch (id) {
    case GENERIC_HEADER_CONTENT_TYPE:
      return field_write(b, name, &g->content_type, error);
    case GENERIC_HEADER_CONTENT_ID:
      return field_write(b, name, &g->content_id, error);
    case GENERIC_HEADER_CONTENT_LENGTH:
      /* Uses the body as it is now, not the stored content_length, so a body replaced after
         parsing still gets the right number. */
      buf_printf(b, "Content-Length: %zu\r\n", (size_t)message->body.length);
      return TRUE;
    case GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS:
      return vendor_params_write(b, g->vendor_specific_params, error);
    case GENERIC_HEADER_LOGGING_TAG:
      return field_write(b, name, &g->logging_tag, error);
    default:
      return TRUE;
  }
}

static apt_bool_t headers_write(text_buf_t *b, const mrcp_message_t *message, mrcp_codec_error_t *error) {
  mrcp_version_e version = message->start_line.version;
  /* The channel goes first and apart from header_order, because channel_id_parse stores it in its
     own place and adds no entry there. */
  if (version == MRCP_VERSION_2 && !apt_string_is_empty(&message->channel_id.session_id)) {
    const apt_str_t *resource = &message->channel_id.resource_name;
    if (has_line_break(&message->channel_id.session_id) || has_line_break(resource)) {
      return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "Channel-Identifier contains a line break");
    }
    buf_puts(b, "Channel-Identifier: ");
    buf_append(b, message->channel_id.session_id.buf, message->channel_id.session_id.length);
    buf_puts(b, "@");
    /* A session without a resource name is completed with speechrecog, as channel_id_parse would
       refuse a value ending in '@'. */
    if (apt_string_is_empty(resource)) {
      buf_puts(b, "speechrecog");
    } else {
      buf_append(b, resource->buf, resource->length);
    }
    buf_puts(b, "\r\n");
  }
  apt_bool_t length_written = FALSE;
  const apr_array_header_t *order = message->header_order;
  for (int i = 0; order && i < order->nelts; i++) {
    const mrcp_header_ref_t *ref = &APR_ARRAY_IDX(order, i, mrcp_header_ref_t);
    apt_bool_t result = TRUE;
    if (ref->section == MRCP_HEADER_SECTION_GENERIC) {
      /* header_order gives the place and the property mark decides: an entry whose field is not
         marked is left out. */
      if (!mrcp_generic_header_property_check(message, ref->id)) continue;
      if (ref->id == GENERIC_HEADER_CONTENT_LENGTH) length_written = TRUE;
      result = generic_field_write(b, message, ref->id, error);
    } else if (ref->section == MRCP_HEADER_SECTION_RESOURCE) {
      if (!mrcp_resource_header_property_check(message, ref->id)) continue;
      result = resource_field_write(b, message, ref->id, error);
    } else if (message->other_headers && ref->id < (apr_size_t)message->other_headers->nelts) {
      const apt_pair_t *pair = &APR_ARRAY_IDX(message->other_headers, ref->id, apt_pair_t);
      /* field_write checks only the value, so the name has to be checked here. */
      if (has_line_break(&pair->name) || !pair->name.length) {
        return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "bad header field name");
      }
      /* field_write takes a C string, while the stored name is measured by its length, hence the
         terminated copy. */
      char *name = apr_pstrmemdup(message->pool, pair->name.buf, pair->name.length);
      result = field_write(b, name, &pair->value, error);
    }
    if (!result) return FALSE;
  }
  /* A body needs its length on the wire even if no Content-Length was set; without it
     mrcp_message_parse would take a version 1 body as empty and refuse a version 2 message. */
  if (!length_written && message->body.length) {
    buf_printf(b, "Content-Length: %zu\r\n", (size_t)message->body.length);
  }
  /* Ends the header block, also when no field was written. */
  buf_puts(b, "\r\n");
  return TRUE;
}

/* Starts at 1 so that 0 counts as one digit; 99 gives 2 and 100 gives 3. */
static apr_size_t digit_count(apr_size_t v) {
  apr_size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

/* Checks the start line values first, then renders headers and body, and only then lays out the
   start line. The text is allocated from pool and NUL-terminated. For version 2 the computed size
   is also stored in start_line.length, so the message is changed. */
apt_bool_t mrcp_message_render(mrcp_message_t *message, apr_pool_t *pool, apt_str_t *text,
                               mrcp_codec_error_t *error) {
  ok(error);
  if (text) apt_string_reset(text);
  if (!message || !pool || !text) return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "nothing to render");
  mrcp_start_line_t *sl = &message->start_line;
  mrcp_version_e version = sl->version;
  if (version != MRCP_VERSION_1 && version != MRCP_VERSION_2) {
    return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "unknown MRCP version %d", (int)version);
  }
  const char *name = NULL;
  switch (sl->message_type) {
    case MRCP_MESSAGE_TYPE_REQUEST:
      /* Looked up from method_id; the method_name stored by the parser is not used, so the id
         alone decides what is written. */
      name = mrcp_recog_method_name_get(sl->method_id, version);
      if (!name)
        return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "method %zu has no name", (size_t)sl->method_id);
      break;
    case MRCP_MESSAGE_TYPE_EVENT:
      name = mrcp_recog_event_name_get(sl->method_id, version);
      if (!name)
        return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "event %zu has no name", (size_t)sl->method_id);
      break;
    case MRCP_MESSAGE_TYPE_RESPONSE:
      if (sl->status_code < 100 || sl->status_code > 999) {
        return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "bad status code %zu", (size_t)sl->status_code);
      }
      break;
    case MRCP_MESSAGE_TYPE_UNKNOWN:
    default: /* also a value outside the enumeration, from a caller-filled message */
      return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "unknown message type %d", (int)sl->message_type);
  }
  const char *state = mrcp_request_state_name_get(sl->request_state);
  if (sl->message_type != MRCP_MESSAGE_TYPE_REQUEST && !state) {
    return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "unknown request state %d", (int)sl->request_state);
  }

  /* Rendered before the start line because its size goes into the message-length. */
  text_buf_t rest = {0};
  if (!headers_write(&rest, message, error)) {
    free(rest.data);
    return FALSE;
  }
  if (message->body.length) buf_append(&rest, message->body.buf, message->body.length);

  /* The start line without the message-length, split where the length goes. */
  char head[160];
  char tail[160];
  /* tail stays empty for version 1, which has no length to insert; the assembly below then copies
     zero bytes for it. */
  head[0] = tail[0] = '\0';
  unsigned long id = (unsigned long)sl->request_id;
  if (version == MRCP_VERSION_2) {
    snprintf(head, sizeof(head), "MRCP/2.0 ");
    if (sl->message_type == MRCP_MESSAGE_TYPE_REQUEST) {
      snprintf(tail, sizeof(tail), " %s %lu\r\n", name, id);
    } else if (sl->message_type == MRCP_MESSAGE_TYPE_EVENT) {
      snprintf(tail, sizeof(tail), " %s %lu %s\r\n", name, id, state);
    } else {
      snprintf(tail, sizeof(tail), " %lu %zu %s\r\n", id, (size_t)sl->status_code, state);
    }
  } else {
    if (sl->message_type == MRCP_MESSAGE_TYPE_REQUEST) {
      snprintf(head, sizeof(head), "%s %lu MRCP/1.0\r\n", name, id);
    } else if (sl->message_type == MRCP_MESSAGE_TYPE_EVENT) {
      snprintf(head, sizeof(head), "%s %lu %s MRCP/1.0\r\n", name, id, state);
    } else {
      snprintf(head, sizeof(head), "MRCP/1.0 %lu %zu %s\r\n", id, (size_t)sl->status_code, state);
    }
  }
  /* The appends to rest report nothing themselves; this reads the mark they leave, before
     rest.length is used. */
  if (rest.failed) {
    free(rest.data);
    return fail(error, MRCP_CODEC_ERROR_RENDER, 0, "out of memory");
  }
  apr_size_t fixed = strlen(head) + strlen(tail) + rest.length;
  apr_size_t total = fixed;
  if (version == MRCP_VERSION_2) {
    /* The length counts its own digits. */
    apr_size_t digits = digit_count(fixed);
    while (digit_count(fixed + digits) != digits) digits = digit_count(fixed + digits);
    /* With 97 fixed bytes two digits give 99. With 98 they would give 100, which needs a third
       digit, so the total becomes 101. */
    total = fixed + digits;
    sl->length = total;
  }
  char *out = apr_palloc(pool, total + 1);
  char *p = out;
  size_t n = strlen(head);
  memcpy(p, head, n);
  p += n;
  /* Writes exactly the digits counted above, plus a NUL that the tail then overwrites. */
  if (version == MRCP_VERSION_2) p += sprintf(p, "%zu", (size_t)total);
  n = strlen(tail);
  memcpy(p, tail, n);
  p += n;
  if (rest.length) memcpy(p, rest.data, rest.length);
  p += rest.length;
  *p = '\0';
  free(rest.data);
  text->buf = out;
  text->length = (apr_size_t)(p - out);
  return TRUE;
}

/* Completes a version 2 message whose length is still the placeholder "...". Returns a terminated
   copy from pool, or NULL without data or pool; the input is not changed. */
char *mrcp_message_length_fill(const char *data, apr_size_t size, apr_pool_t *pool, apr_size_t *out_size) {
  if (!data || !pool) return NULL;
  static const char prefix[] = "MRCP/2.0 ... ";
  apr_size_t plen = sizeof(prefix) - 1;
  /* Text that does not begin with the exact placeholder form, version 1 included, comes back as a
     plain copy with its size. */
  if (size < plen || memcmp(data, prefix, plen) != 0) {
    if (out_size) *out_size = size;
    return apr_pstrmemdup(pool, data, size);
  }
  /* "MRCP/2.0 " + digits + " " + rest: the placeholder's 3 bytes are replaced by the digits. */
  apr_size_t fixed = size - 3;
  /* An input of 100 bytes has 97 fixed ones and ends up as 99. One of 101 has 98 and needs three
     digits, so it stays at 101. */
  apr_size_t digits = digit_count(fixed);
  while (digit_count(fixed + digits) != digits) digits = digit_count(fixed + digits);
  apr_size_t total = fixed + digits;
  char *out = apr_palloc(pool, total + 1);
  memcpy(out, "MRCP/2.0 ", 9);
  sprintf(out + 9, "%zu", (size_t)total);
  /* Skips the 9 bytes of version text and the 3 dots, so the copy starts at the blank after the
     placeholder; 9 + digits + size - 12 is exactly total. */
  memcpy(out + 9 + digits, data + 12, size - 12);
  out[total] = '\0';
  if (out_size) *out_size = total;
  return out;
}
