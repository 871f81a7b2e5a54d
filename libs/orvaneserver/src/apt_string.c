/*
 * Handles counted strings and arrays of name/value pairs allocated from APR pools. apt_string_set
 * only points at the caller's text, while the assign and copy functions duplicate it into a pool;
 * the pair functions store such duplicates and use a view just for the lookup key.
 */
#include "orvaneserver/apt_string.h"

#include <apr_strings.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

/* The text must outlive str and must not be written through buf. */
void apt_string_set(apt_str_t *str, const char *src) {
  /* A view of text the caller keeps: the host's string type has no const form. */
  str->buf = (char *)(uintptr_t)src; /* NOLINT(performance-no-int-to-ptr) */
  str->length = src ? strlen(src) : 0;
}

void apt_string_assign(apt_str_t *str, const char *src, apr_pool_t *pool) {
  apt_string_assign_n(str, src ? src : "", src ? strlen(src) : 0, pool);
}

void apt_string_assign_n(apt_str_t *str, const char *src, apr_size_t length, apr_pool_t *pool) {
  /* apr_pstrmemdup adds a terminator, so buf also works as a C string. A NULL src gives an empty
     string with a non-NULL buffer. */
  str->buf = apr_pstrmemdup(pool, src ? src : "", src ? length : 0);
  str->length = src ? length : 0;
}

void apt_string_copy(apt_str_t *dst, const apt_str_t *src, apr_pool_t *pool) {
  apt_string_assign_n(dst, src->buf ? src->buf : "", src->buf ? src->length : 0, pool);
}

apt_bool_t apt_string_compare(const apt_str_t *a, const apt_str_t *b) {
  if (a->length != b->length) return FALSE;
  /* Two empty strings are equal even if a buf is NULL, which must not reach memcmp. */
  if (!a->length) return TRUE;
  return memcmp(a->buf, b->buf, a->length) == 0;
}

/* A NULL cstr counts as empty. */
apt_bool_t apt_string_equals_nocase(const apt_str_t *str, const char *cstr) {
  apr_size_t n = cstr ? strlen(cstr) : 0;
  if (str->length != n) return FALSE;
  if (!n) return TRUE;
  return strncasecmp(str->buf, cstr, n) == 0;
}

apr_array_header_t *apt_pair_array_create(apr_size_t initial_count, apr_pool_t *pool) {
  return apr_array_make(pool, (int)(initial_count ? initial_count : 1), sizeof(apt_pair_t));
}

apt_bool_t apt_pair_array_append(apr_array_header_t *arr, const apt_str_t *name, const apt_str_t *value,
                                 apr_pool_t *pool) {
  if (!arr) return FALSE;
  apt_pair_t *pair = (apt_pair_t *)apr_array_push(arr);
  apt_str_t empty = {NULL, 0};
  apt_string_copy(&pair->name, name ? name : &empty, pool);
  /* A value without a buffer is reset, not copied, because a copy would give it one. */
  if (value && value->buf) {
    apt_string_copy(&pair->value, value, pool);
  } else {
    apt_string_reset(&pair->value);
  }
  return TRUE;
}

/* Duplicates the strings too, so the result does not depend on the source's pool. */
apr_array_header_t *apt_pair_array_copy(const apr_array_header_t *src, apr_pool_t *pool) {
  if (!src) return NULL;
  apr_array_header_t *dst = apt_pair_array_create((apr_size_t)src->nelts, pool);
  for (int i = 0; i < src->nelts; i++) {
    const apt_pair_t *pair = &APR_ARRAY_IDX(src, i, apt_pair_t);
    apt_pair_array_append(dst, &pair->name, &pair->value, pool);
  }
  return dst;
}

/* Case-sensitive, and the first of several equal names wins. The result points into the array, so
   an append that makes the array grow leaves it on the old storage. */
const apt_str_t *apt_pair_array_value_get(const apr_array_header_t *arr, const char *name) {
  if (!arr || !name) return NULL;
  apt_str_t key;
  apt_string_set(&key, name);
  for (int i = 0; i < arr->nelts; i++) {
    const apt_pair_t *pair = &APR_ARRAY_IDX(arr, i, apt_pair_t);
    if (apt_string_compare(&pair->name, &key)) return &pair->value;
  }
  return NULL;
}
