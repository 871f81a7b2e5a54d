/*
 * Cuts a text buffer into lines or separated fields without copying. Reads share one cursor, pos:
 * a result is an unterminated view into the caller's buffer, which must stay alive and unchanged
 * while the views are in use. Initialise the stream first; a NULL buffer then reads as already
 * ended.
 */
#include "orvaneserver/apt_text_stream.h"

void apt_text_stream_init(apt_text_stream_t *stream, char *buffer, apr_size_t size) {
  stream->text.buf = buffer;
  stream->text.length = buffer ? size : 0;
  stream->pos = buffer;
  stream->end = buffer ? buffer + size : buffer;
  stream->is_eos = stream->pos >= stream->end;
}

apt_bool_t apt_text_line_read(apt_text_stream_t *stream, apt_str_t *line) {
  line->buf = stream->pos;
  line->length = 0;
  if (!stream->pos || stream->pos >= stream->end) {
    stream->is_eos = TRUE;
    return FALSE;
  }
  char *p = stream->pos;
  while (p < stream->end && *p != '\r' && *p != '\n') p++;
  line->length = (apr_size_t)(p - stream->pos);
  if (p < stream->end) {
    /* CRLF is one line end; a lone CR or LF is one too. */
    if (*p == '\r' && p + 1 < stream->end && p[1] == '\n') p++;
    p++;
  }
  stream->pos = p;
  /* TRUE once the last byte is taken, though this read still succeeds; the next one returns FALSE. */
  stream->is_eos = stream->pos >= stream->end;
  return TRUE;
}

void apt_text_spaces_skip(apt_text_stream_t *stream) {
  while (stream->pos && stream->pos < stream->end && (*stream->pos == ' ' || *stream->pos == '\t')) {
    stream->pos++;
  }
}

apt_bool_t apt_text_field_read(apt_text_stream_t *stream, char separator, apt_bool_t skip_spaces,
                               apt_str_t *field) {
  if (skip_spaces) apt_text_spaces_skip(stream);
  field->buf = stream->pos;
  field->length = 0;
  if (!stream->pos || stream->pos >= stream->end) {
    stream->is_eos = TRUE;
    return FALSE;
  }
  /* With ',' as separator, "a,,b" gives "a", "" and "b", while "a," gives only "a". */
  char *p = stream->pos;
  while (p < stream->end && *p != separator) p++;
  field->length = (apr_size_t)(p - stream->pos);
  if (p < stream->end) p++; /* past the separator */
  stream->pos = p;
  stream->is_eos = stream->pos >= stream->end;
  return TRUE;
}
