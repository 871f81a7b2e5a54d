/*
 * Reading a text buffer line by line and field by field.
 *
 * The stream only points into the caller's buffer: the strings it hands out point into that
 * buffer too and are not NUL-terminated. The caller may narrow the stream (move pos forward,
 * move end back) between reads, e.g. to drop a closing bracket; text.length is kept for
 * callers that want the original size, the readers only look at pos and end.
 */
#ifndef ORVANESERVER_APT_TEXT_STREAM_H
#define ORVANESERVER_APT_TEXT_STREAM_H

#include "orvaneserver/apt_string.h"

APT_BEGIN_EXTERN_C

typedef struct apt_text_stream_t {
  apt_str_t text; /* the whole buffer */
  char *pos;      /* next byte to read */
  char *end;      /* one past the last readable byte */
  apt_bool_t is_eos;
} apt_text_stream_t;

/** Points the stream at size bytes of buffer, positioned at the first byte. */
void apt_text_stream_init(apt_text_stream_t *stream, char *buffer, apr_size_t size);

/** TRUE when nothing is left to read. */
static inline apt_bool_t apt_text_is_eos(const apt_text_stream_t *stream) {
  return stream->pos >= stream->end;
}

/**
 * Reads the next line into line, without its terminator. A line ends at CR, LF or CRLF (one line
 * end each), or at the end of the stream; an empty line gives TRUE with length 0. FALSE (line
 * empty, stream at end, is_eos set) when nothing is left to read.
 */
apt_bool_t apt_text_line_read(apt_text_stream_t *stream, apt_str_t *line);

/**
 * Reads the next field, up to the separator or the end of the stream, and moves past the
 * separator. With skip_spaces, spaces and tabs before the field are skipped first. The field may
 * be empty (two separators in a row). FALSE (field empty, is_eos set) when nothing is left to read
 * after the skipped spaces.
 */
apt_bool_t apt_text_field_read(apt_text_stream_t *stream, char separator, apt_bool_t skip_spaces,
                               apt_str_t *field);

/** Moves past spaces and tabs. */
void apt_text_spaces_skip(apt_text_stream_t *stream);

APT_END_EXTERN_C

#endif
