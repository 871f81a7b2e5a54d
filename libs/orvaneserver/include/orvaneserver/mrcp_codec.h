/*
 * The MRCP text codec: parses and renders MRCPv2 (RFC 6787) and MRCPv1 (RFC 4463) messages of
 * the recognizer resource.
 *
 * Both directions are pure functions: no I/O, no threads, no global state; everything they make
 * is allocated from the pool given. A failure never crashes and never leaves a half-made message
 * to the caller: it returns FALSE and fills the error with a code and a line naming the fault.
 *
 * Parsing accepts CRLF or bare LF line ends, header names in any case, continuation lines and
 * spaces around values. Fields outside the generic and recognizer sets are kept as text.
 * Rendering writes CRLF, the canonical field names, Content-Length from the body, and for MRCPv2
 * the message-length (which counts itself).
 */
#ifndef ORVANESERVER_MRCP_CODEC_H
#define ORVANESERVER_MRCP_CODEC_H

#include "orvaneserver/mrcp_message.h"

APT_BEGIN_EXTERN_C

typedef enum {
  MRCP_CODEC_OK = 0,
  MRCP_CODEC_ERROR_EMPTY,                  /* no input at all */
  MRCP_CODEC_ERROR_INCOMPLETE,             /* the header block does not end with an empty line */
  MRCP_CODEC_ERROR_START_LINE,             /* malformed start line */
  MRCP_CODEC_ERROR_VERSION,                /* not MRCP/1.0 or MRCP/2.0 */
  MRCP_CODEC_ERROR_MESSAGE_LENGTH,         /* MRCPv2 message-length bad or inconsistent */
  MRCP_CODEC_ERROR_UNKNOWN_METHOD,         /* request method not of the recognizer */
  MRCP_CODEC_ERROR_UNKNOWN_EVENT,          /* event name not of the recognizer */
  MRCP_CODEC_ERROR_REQUEST_STATE,          /* request state not COMPLETE, IN-PROGRESS, PENDING */
  MRCP_CODEC_ERROR_STATUS_CODE,            /* status code not three digits */
  MRCP_CODEC_ERROR_REQUEST_ID,             /* request id not 1-10 digits */
  MRCP_CODEC_ERROR_HEADER_SYNTAX,          /* header line without a colon, or without a name */
  MRCP_CODEC_ERROR_HEADER_VALUE,           /* value not valid for its field */
  MRCP_CODEC_ERROR_CHANNEL_ID,             /* MRCPv2 Channel-Identifier malformed or not speechrecog */
  MRCP_CODEC_ERROR_CONTENT_LENGTH,         /* Content-Length not a number */
  MRCP_CODEC_ERROR_CONTENT_LENGTH_MISSING, /* a body without Content-Length */
  MRCP_CODEC_ERROR_BODY_TRUNCATED,         /* fewer body bytes than Content-Length announces */
  MRCP_CODEC_ERROR_RENDER                  /* the message cannot be rendered */
} mrcp_codec_status_e;

typedef struct mrcp_codec_error_t {
  mrcp_codec_status_e status;
  apr_size_t line; /* 1-based line of the fault, 0 when not tied to a line */
  char text[256];  /* e.g. "line 3: header field without a colon [Content-Id 1]" */
} mrcp_codec_error_t;

/** Short constant name of a status, e.g. "header-syntax". */
const char *mrcp_codec_status_name(mrcp_codec_status_e status);

/**
 * Parses one message from the start of data. The version comes from the start line. An MRCPv2
 * message ends where its message-length says (which must equal the header block plus the
 * Content-Length body); an MRCPv1 message ends after its Content-Length body. consumed (may be
 * NULL) receives the bytes used, so that data may hold further messages.
 */
apt_bool_t mrcp_message_parse(const char *data, apr_size_t size, apr_pool_t *pool, mrcp_message_t **message,
                              apr_size_t *consumed, mrcp_codec_error_t *error);

/**
 * Renders a message in its start line's version into a NUL-terminated text (text->length
 * excludes the NUL) and stores the MRCPv2 message-length in the start line. Fails for an unknown
 * version, type, method, event or request state. A present field that the version has no name
 * for (Input-Type in MRCPv1) is left out; a completion cause that MRCPv1 lacks is written with
 * its MRCPv2 name.
 */
apt_bool_t mrcp_message_render(mrcp_message_t *message, apr_pool_t *pool, apt_str_t *text,
                               mrcp_codec_error_t *error);

/**
 * For hand-written MRCPv2 text (tests, tools): when the start line's message-length is written as
 * "...", returns a copy (NUL-terminated, from the pool) with the real length in its place;
 * otherwise a plain copy. *out_size receives the new size. NULL when data is NULL.
 */
char *mrcp_message_length_fill(const char *data, apr_size_t size, apr_pool_t *pool, apr_size_t *out_size);

APT_END_EXTERN_C

#endif
