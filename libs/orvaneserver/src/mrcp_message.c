/*
 * Builds MRCP requests, responses and events, and tracks which headers each one carries and in
 * what order. Known headers live in a generic and a resource struct, where a presence bit tells
 * whether a field counts; other headers are kept as name and value pairs. header_order refers to
 * all three kinds by section and id. The property functions change bit and order entry together,
 * so code that touches only one of them breaks that agreement. Responses and events are derived
 * from a request and take over its version, request id and channel id.
 */
#include "orvaneserver/mrcp_message.h"

#include <apr_strings.h>
#include <string.h>
#include <strings.h>

/* Lookup indexes this table directly by header id, so the entries must stay in the order of the
   generic header ids. */
static const char *const generic_header_names[GENERIC_HEADER_COUNT] = {
    "Content-Type", "Content-Id", "Content-Length", "Vendor-Specific-Parameters", "Logging-Tag"};

static const char *const request_state_names[MRCP_REQUEST_STATE_COUNT] = {"COMPLETE", "IN-PROGRESS",
                                                                          "PENDING"};

const char *mrcp_request_state_name_get(mrcp_request_state_e state) {
  return (unsigned)state < MRCP_REQUEST_STATE_COUNT ? request_state_names[state] : NULL;
}

const char *mrcp_generic_header_name_get(apr_size_t id) {
  return id < GENERIC_HEADER_COUNT ? generic_header_names[id] : NULL;
}

const char *mrcp_generic_header_wire_name_get(apr_size_t id, mrcp_version_e version) {
  /* RFC 6787 spells it "Content-ID"; RFC 4463 (MRCPv1) "Content-Id". */
  if (id == GENERIC_HEADER_CONTENT_ID && version == MRCP_VERSION_2) return "Content-ID";
  return mrcp_generic_header_name_get(id);
}

mrcp_message_t *mrcp_message_create(mrcp_resource_type_e resource, mrcp_version_e version, apr_pool_t *pool) {
  if (!pool) return NULL;
  mrcp_message_t *message = (mrcp_message_t *)apr_pcalloc(pool, sizeof(*message));
  message->pool = pool;
  message->resource = resource;
  message->start_line.version = version;
  /* This is only a starting value; mrcp_event_create replaces it. The message type stays zero
     until one of the three specific create functions sets it. */
  message->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  message->other_headers = apt_pair_array_create(2, pool);
  /* Eight is the initial capacity, not a limit. An APR array moves its elements when it grows, so
     a pointer to an element must not be kept across a push. */
  message->header_order = apr_array_make(pool, 8, sizeof(mrcp_header_ref_t));
  return message;
}

mrcp_message_t *mrcp_request_create(mrcp_version_e version, mrcp_method_id method_id,
                                    mrcp_request_id request_id, apr_pool_t *pool) {
  /* The name lookup also validates the method for the version, before anything is allocated.
     INTERPRET, for example, has no version 1 name, so such a request yields NULL. */
  const char *name = mrcp_recog_method_name_get(method_id, version);
  if (!name) return NULL;
  mrcp_message_t *message = mrcp_message_create(MRCP_RECOGNIZER_RESOURCE, version, pool);
  if (!message) return NULL;
  message->start_line.message_type = MRCP_MESSAGE_TYPE_REQUEST;
  message->start_line.method_id = method_id;
  apt_string_assign(&message->start_line.method_name, name, pool);
  message->start_line.request_id = request_id;
  return message;
}

static void channel_id_copy(mrcp_message_t *dst, const mrcp_message_t *src, apr_pool_t *pool) {
  apt_string_copy(&dst->channel_id.session_id, &src->channel_id.session_id, pool);
  apt_string_copy(&dst->channel_id.resource_name, &src->channel_id.resource_name, pool);
}

mrcp_message_t *mrcp_response_create(const mrcp_message_t *request, apr_pool_t *pool) {
  if (!request || request->start_line.message_type != MRCP_MESSAGE_TYPE_REQUEST) return NULL;
  mrcp_message_t *response = mrcp_message_create(request->resource, request->start_line.version, pool);
  if (!response) return NULL;
  response->start_line.message_type = MRCP_MESSAGE_TYPE_RESPONSE;
  response->start_line.request_id = request->start_line.request_id;
  response->start_line.method_id = request->start_line.method_id;
  apt_string_copy(&response->start_line.method_name, &request->start_line.method_name, pool);
  /* The response starts out as a completed success; a caller reporting a failure or a request
     still running has to overwrite these two fields. */
  response->start_line.status_code = MRCP_STATUS_CODE_SUCCESS;
  response->start_line.request_state = MRCP_REQUEST_STATE_COMPLETE;
  channel_id_copy(response, request, pool);
  return response;
}

mrcp_message_t *mrcp_event_create(const mrcp_message_t *request, mrcp_method_id event_id, apr_pool_t *pool) {
  if (!request || request->start_line.message_type != MRCP_MESSAGE_TYPE_REQUEST) return NULL;
  /* The request's version decides which events exist: INTERPRETATION-COMPLETE for a version 1
     request returns NULL. */
  const char *name = mrcp_recog_event_name_get(event_id, request->start_line.version);
  if (!name) return NULL;
  mrcp_message_t *event = mrcp_message_create(request->resource, request->start_line.version, pool);
  if (!event) return NULL;
  event->start_line.message_type = MRCP_MESSAGE_TYPE_EVENT;
  event->start_line.request_id = request->start_line.request_id;
  /* method_id holds an event id here, and the two id ranges overlap, so it must be read together
     with message_type. Id 0 names SET-PARAMS as a method but START-OF-INPUT as an event. */
  event->start_line.method_id = event_id;
  apt_string_assign(&event->start_line.method_name, name, pool);
  /* Events default to a request that is still running; for one that ends the request, the caller
     must change the state. */
  event->start_line.request_state = MRCP_REQUEST_STATE_INPROGRESS;
  channel_id_copy(event, request, pool);
  return event;
}

mrcp_generic_header_t *mrcp_generic_header_prepare(mrcp_message_t *message) {
  if (!message) return NULL;
  /* Allocation happens once, on first use. Later calls return the same struct, so values already
     written survive. */
  if (!message->generic_header) {
    message->generic_header =
        (mrcp_generic_header_t *)apr_pcalloc(message->pool, sizeof(mrcp_generic_header_t));
  }
  return message->generic_header;
}

mrcp_generic_header_t *mrcp_generic_header_get(const mrcp_message_t *message) {
  return message ? message->generic_header : NULL;
}

mrcp_recog_header_t *mrcp_resource_header_prepare(mrcp_message_t *message) {
  if (!message) return NULL;
  if (!message->resource_header) {
    message->resource_header = (mrcp_recog_header_t *)apr_palloc(message->pool, sizeof(mrcp_recog_header_t));
    /* apr_palloc returns uninitialized memory, so this must run before the struct is handed out.
       It also sets a completion cause that differs from plain zeroing. */
    mrcp_recog_header_init(message->resource_header);
  }
  return message->resource_header;
}

mrcp_recog_header_t *mrcp_resource_header_get(const mrcp_message_t *message) {
  return message ? message->resource_header : NULL;
}

static void order_append(mrcp_message_t *message, int section, apr_size_t id) {
  for (int i = 0; i < message->header_order->nelts; i++) {
    const mrcp_header_ref_t *ref = &APR_ARRAY_IDX(message->header_order, i, mrcp_header_ref_t);
    /* A header that is added again keeps its first position, and the list never holds the same
       section and id twice. */
    if (ref->section == section && ref->id == id) return;
  }
  mrcp_header_ref_t *ref = (mrcp_header_ref_t *)apr_array_push(message->header_order);
  ref->section = section;
  ref->id = id;
}

static void order_remove(mrcp_message_t *message, int section, apr_size_t id) {
  apr_array_header_t *order = message->header_order;
  for (int i = 0; i < order->nelts; i++) {
    mrcp_header_ref_t *ref = &APR_ARRAY_IDX(order, i, mrcp_header_ref_t);
    if (ref->section == section && ref->id == id) {
      /* The ranges overlap, hence memmove. With 5 entries and a match at index 1, the last 3 move
         down one place and 4 remain; a match on the last entry moves nothing. */
      memmove(ref, ref + 1, (size_t)(order->nelts - i - 1) * sizeof(*ref));
      order->nelts--;
      return;
    }
  }
}

apt_bool_t mrcp_generic_header_property_add(mrcp_message_t *message, apr_size_t id) {
  if (!message || id >= GENERIC_HEADER_COUNT) return FALSE;
  /* The struct is created before the bit is set, because the check function reports FALSE whenever
     the struct is missing. */
  mrcp_generic_header_prepare(message);
  message->generic_present |= (apr_uint32_t)1 << id;
  order_append(message, MRCP_HEADER_SECTION_GENERIC, id);
  return TRUE;
}

apt_bool_t mrcp_generic_header_property_remove(mrcp_message_t *message, apr_size_t id) {
  if (!message || id >= GENERIC_HEADER_COUNT) return FALSE;
  /* Only the bit and the order entry go; the value stays in the struct. Adding the header again
     brings the old value back, now at the end of the order. Removing an absent header still
     returns TRUE. */
  message->generic_present &= ~((apr_uint32_t)1 << id);
  order_remove(message, MRCP_HEADER_SECTION_GENERIC, id);
  return TRUE;
}

apt_bool_t mrcp_generic_header_property_check(const mrcp_message_t *message, apr_size_t id) {
  if (!message || id >= GENERIC_HEADER_COUNT || !message->generic_header) return FALSE;
  return (message->generic_present >> id) & 1 ? TRUE : FALSE;
}

apt_bool_t mrcp_resource_header_property_add(mrcp_message_t *message, apr_size_t id) {
  if (!message || id >= RECOGNIZER_HEADER_COUNT) return FALSE;
  mrcp_resource_header_prepare(message);
  /* Each id is a bit number in a 32-bit mask, so the ids must stay below 32. Id 6 sets 0x40. */
  message->resource_present |= (apr_uint32_t)1 << id;
  order_append(message, MRCP_HEADER_SECTION_RESOURCE, id);
  return TRUE;
}

apt_bool_t mrcp_resource_header_property_remove(mrcp_message_t *message, apr_size_t id) {
  if (!message || id >= RECOGNIZER_HEADER_COUNT) return FALSE;
  message->resource_present &= ~((apr_uint32_t)1 << id);
  order_remove(message, MRCP_HEADER_SECTION_RESOURCE, id);
  return TRUE;
}

apt_bool_t mrcp_resource_header_property_check(const mrcp_message_t *message, apr_size_t id) {
  if (!message || id >= RECOGNIZER_HEADER_COUNT || !message->resource_header) return FALSE;
  /* With a mask of 0x41, id 6 shifts to 1 and gives TRUE, while id 5 shifts to 2, whose low bit is
     0, and gives FALSE. */
  return (message->resource_present >> id) & 1 ? TRUE : FALSE;
}

apt_bool_t mrcp_message_other_header_set(mrcp_message_t *message, const char *name, const char *value) {
  if (!message || !name || !*name) return FALSE;
  apr_array_header_t *arr = message->other_headers;
  for (int i = 0; i < arr->nelts; i++) {
    apt_pair_t *pair = &APR_ARRAY_IDX(arr, i, apt_pair_t);
    /* Names match without regard to case, so setting "x-tag" after "X-Tag" replaces the value but
       keeps the first spelling and position. */
    if (apt_string_equals_nocase(&pair->name, name)) {
      apt_string_assign(&pair->value, value, message->pool);
      return TRUE;
    }
  }
  apt_str_t n, v;
  apt_string_set(&n, name);
  apt_string_set(&v, value ? value : "");
  apt_pair_array_append(arr, &n, &v, message->pool);
  /* For this section the id is the pair's index, so the pair must be appended first: the first one
     gets id 0. Removing or reordering pairs would make these references point to the wrong header. */
  order_append(message, MRCP_HEADER_SECTION_OTHER, (apr_size_t)(arr->nelts - 1));
  return TRUE;
}

const apt_str_t *mrcp_message_other_header_get(const mrcp_message_t *message, const char *name) {
  if (!message || !name) return NULL;
  const apr_array_header_t *arr = message->other_headers;
  for (int i = 0; i < arr->nelts; i++) {
    const apt_pair_t *pair = &APR_ARRAY_IDX(arr, i, apt_pair_t);
    /* The pointer leads into the array's storage, so it should not be held while further headers
       are added. */
    if (apt_string_equals_nocase(&pair->name, name)) return &pair->value;
  }
  return NULL;
}

void mrcp_message_body_set(mrcp_message_t *message, const char *text, apr_size_t length) {
  if (!message) return;
  /* A NULL text or a zero length clears the body instead of leaving the previous one in place. */
  if (!text || !length) {
    apt_string_reset(&message->body);
    return;
  }
  apt_string_assign_n(&message->body, text, length, message->pool);
}
