/*
 * Counted strings and name/value pairs.
 *
 * An apt_str_t never owns its bytes: they live in a pool (or in a buffer the caller keeps alive).
 * The buffer is NUL-terminated when it was made by one of the copying functions below; a string
 * that points into a larger text (a header value inside a message, a field read from a stream)
 * is not, so always use the length.
 */
#ifndef ORVANESERVER_APT_STRING_H
#define ORVANESERVER_APT_STRING_H

#include <apr_pools.h>
#include <apr_tables.h>

#include "orvaneserver/apt.h"

APT_BEGIN_EXTERN_C

typedef struct apt_str_t {
  char *buf;
  apr_size_t length;
} apt_str_t;

/** A name/value pair, e.g. one Vendor-Specific-Parameters entry. */
typedef struct apt_pair_t {
  apt_str_t name;
  apt_str_t value;
} apt_pair_t;

static inline void apt_string_reset(apt_str_t *str) {
  str->buf = NULL;
  str->length = 0;
}

static inline apt_bool_t apt_string_is_empty(const apt_str_t *str) {
  return !str->buf || !str->length;
}

static inline const char *apt_string_buffer_get(const apt_str_t *str) {
  return str->buf;
}

static inline apr_size_t apt_string_length_get(const apt_str_t *str) {
  return str->length;
}

/** Points str at a NUL-terminated C string without copying it. */
void apt_string_set(apt_str_t *str, const char *src);
/** Copies a NUL-terminated C string (NULL gives the empty string) into the pool. */
void apt_string_assign(apt_str_t *str, const char *src, apr_pool_t *pool);
/** Copies length bytes into the pool and terminates them. */
void apt_string_assign_n(apt_str_t *str, const char *src, apr_size_t length, apr_pool_t *pool);
/** Copies src (which need not be terminated) into the pool. */
void apt_string_copy(apt_str_t *dst, const apt_str_t *src, apr_pool_t *pool);
/** Byte-wise equality of two counted strings. */
apt_bool_t apt_string_compare(const apt_str_t *a, const apt_str_t *b);
/** Equality with a C string, without regard to ASCII case. */
apt_bool_t apt_string_equals_nocase(const apt_str_t *str, const char *cstr);

/** An array of apt_pair_t allocated from the pool. */
apr_array_header_t *apt_pair_array_create(apr_size_t initial_count, apr_pool_t *pool);
/**
 * Appends a copy of name and value. A NULL name gives the empty string; a NULL value, or one whose
 * buf is NULL, stays "no value" (buf NULL), which is not the same as an empty value.
 */
apt_bool_t apt_pair_array_append(apr_array_header_t *arr, const apt_str_t *name, const apt_str_t *value,
                                 apr_pool_t *pool);
/** Deep copy of a pair array (NULL gives NULL). */
apr_array_header_t *apt_pair_array_copy(const apr_array_header_t *src, apr_pool_t *pool);
/** The value of the first pair with that name, or NULL. */
const apt_str_t *apt_pair_array_value_get(const apr_array_header_t *arr, const char *name);

APT_END_EXTERN_C

#endif
