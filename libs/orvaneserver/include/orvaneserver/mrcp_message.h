/*
 * MRCP messages: requests, responses and events of the recognizer resource.
 *
 * A message and everything it points to live in message->pool; it is not thread-safe, and the
 * thread that holds a message owns it until it hands it on (the host hands a request to the
 * engine with process_request; the engine hands responses and events back with the channel's
 * message callback and must not touch them afterwards).
 *
 * Header fields are of three kinds: the generic fields of mrcp_generic_header_t, the recognizer
 * fields of mrcp_recog_header_t, and any other field, kept as text. A typed field is sent only
 * when it is marked present; the order in which fields are marked (or were parsed) is the order
 * in which they are rendered.
 */
#ifndef ORVANESERVER_MRCP_MESSAGE_H
#define ORVANESERVER_MRCP_MESSAGE_H

#include <apr_pools.h>
#include <apr_tables.h>

#include "orvaneserver/apt_string.h"
#include "orvaneserver/mrcp_recog.h"
#include "orvaneserver/mrcp_types.h"

APT_BEGIN_EXTERN_C

typedef enum {
  MRCP_MESSAGE_TYPE_UNKNOWN = 0,
  MRCP_MESSAGE_TYPE_REQUEST = 1,
  MRCP_MESSAGE_TYPE_RESPONSE = 2,
  MRCP_MESSAGE_TYPE_EVENT = 3
} mrcp_message_type_e;

typedef enum {
  MRCP_REQUEST_STATE_COMPLETE = 0,
  MRCP_REQUEST_STATE_INPROGRESS = 1,
  MRCP_REQUEST_STATE_PENDING = 2,
  MRCP_REQUEST_STATE_COUNT = 3,
  MRCP_REQUEST_STATE_UNKNOWN = MRCP_REQUEST_STATE_COUNT
} mrcp_request_state_e;

/** Status codes of RFC 6787 (RFC 4463 uses the same numbers). */
typedef enum {
  MRCP_STATUS_CODE_UNKNOWN = 0,
  MRCP_STATUS_CODE_SUCCESS = 200,
  MRCP_STATUS_CODE_SUCCESS_WITH_IGNORE = 201,
  MRCP_STATUS_CODE_METHOD_NOT_ALLOWED = 401,
  MRCP_STATUS_CODE_METHOD_NOT_VALID = 402,
  MRCP_STATUS_CODE_UNSUPPORTED_PARAM = 403,
  MRCP_STATUS_CODE_ILLEGAL_PARAM_VALUE = 404,
  MRCP_STATUS_CODE_NOT_FOUND = 405,
  MRCP_STATUS_CODE_MISSING_PARAM = 406,
  MRCP_STATUS_CODE_METHOD_FAILED = 407,
  MRCP_STATUS_CODE_UNRECOGNIZED_MESSAGE = 408,
  MRCP_STATUS_CODE_UNSUPPORTED_PARAM_VALUE = 409,
  MRCP_STATUS_CODE_OUT_OF_ORDER = 410,
  MRCP_STATUS_CODE_RESOURCE_SPECIFIC_FAILURE = 421
} mrcp_status_code_e;

/** Generic header fields that the host parses. */
typedef enum {
  GENERIC_HEADER_CONTENT_TYPE = 0,
  GENERIC_HEADER_CONTENT_ID = 1,
  GENERIC_HEADER_CONTENT_LENGTH = 2,
  GENERIC_HEADER_VENDOR_SPECIFIC_PARAMS = 3,
  GENERIC_HEADER_LOGGING_TAG = 4,
  GENERIC_HEADER_COUNT = 5
} mrcp_generic_header_id;

typedef struct mrcp_generic_header_t {
  apt_str_t content_type;
  apt_str_t content_id;
  apr_size_t content_length; /* as received; the renderer writes the body's length */
  /* of apt_pair_t, values as received (quotes kept); a name sent without "=" has a value with a NULL
     buf (rendered as the name alone), "name=" an empty one */
  apr_array_header_t *vendor_specific_params;
  apt_str_t logging_tag;
} mrcp_generic_header_t;

/** The start line. */
typedef struct mrcp_start_line_t {
  mrcp_message_type_e message_type;
  mrcp_version_e version;
  apr_size_t length; /* MRCPv2 message-length: set by the parser and by the renderer */
  mrcp_request_id request_id;
  apt_str_t method_name;    /* request method or event name, as on the wire */
  mrcp_method_id method_id; /* request: method id; event: event id; response: the request's method */
  mrcp_request_state_e request_state; /* responses and events */
  apr_size_t status_code;             /* responses */
} mrcp_start_line_t;

/** MRCPv2 Channel-Identifier: "session@resource". */
typedef struct mrcp_channel_id_t {
  apt_str_t session_id;
  apt_str_t resource_name; /* "speechrecog" */
} mrcp_channel_id_t;

/** Where a header field of the render order comes from. */
typedef enum {
  MRCP_HEADER_SECTION_GENERIC = 0,
  MRCP_HEADER_SECTION_RESOURCE = 1,
  MRCP_HEADER_SECTION_OTHER = 2 /* id indexes other_headers */
} mrcp_header_section_e;

typedef struct mrcp_header_ref_t {
  int section; /* mrcp_header_section_e */
  apr_size_t id;
} mrcp_header_ref_t;

typedef struct mrcp_message_t {
  mrcp_start_line_t start_line;
  mrcp_channel_id_t channel_id;
  mrcp_resource_type_e resource;
  mrcp_generic_header_t *generic_header; /* NULL until prepared */
  mrcp_recog_header_t *resource_header;  /* NULL until prepared */
  apr_uint32_t generic_present;          /* bit per mrcp_generic_header_id */
  apr_uint32_t resource_present;         /* bit per mrcp_recognizer_header_id */
  apr_array_header_t *other_headers;     /* of apt_pair_t: fields not parsed into a section */
  apr_array_header_t *header_order;      /* of mrcp_header_ref_t */
  apt_str_t body;
  apr_pool_t *pool;
} mrcp_message_t;

/** An empty message of a resource (no sections, no body). */
mrcp_message_t *mrcp_message_create(mrcp_resource_type_e resource, mrcp_version_e version, apr_pool_t *pool);
/** A request of a recognizer method; the channel id is left empty. */
mrcp_message_t *mrcp_request_create(mrcp_version_e version, mrcp_method_id method_id,
                                    mrcp_request_id request_id, apr_pool_t *pool);
/**
 * The response to a request: same version, request id, method and channel id; status 200,
 * state COMPLETE, no header sections, no body. NULL when request is not a request.
 */
mrcp_message_t *mrcp_response_create(const mrcp_message_t *request, apr_pool_t *pool);
/**
 * An event of a request: same version, request id and channel id; event id, state IN-PROGRESS,
 * no header sections, no body. NULL when request is not a request or the event id is unknown.
 */
mrcp_message_t *mrcp_event_create(const mrcp_message_t *request, mrcp_method_id event_id, apr_pool_t *pool);

/** The generic section, made empty first when absent. */
mrcp_generic_header_t *mrcp_generic_header_prepare(mrcp_message_t *message);
/** The generic section, or NULL. */
mrcp_generic_header_t *mrcp_generic_header_get(const mrcp_message_t *message);
/** Marks a generic field present (rendered after those already present). FALSE for an unknown id. */
apt_bool_t mrcp_generic_header_property_add(mrcp_message_t *message, apr_size_t id);
/** Unmarks a generic field. */
apt_bool_t mrcp_generic_header_property_remove(mrcp_message_t *message, apr_size_t id);
/** TRUE when the generic field is present. */
apt_bool_t mrcp_generic_header_property_check(const mrcp_message_t *message, apr_size_t id);

/** The recognizer section, made empty first when absent. */
mrcp_recog_header_t *mrcp_resource_header_prepare(mrcp_message_t *message);
/** The recognizer section, or NULL. */
mrcp_recog_header_t *mrcp_resource_header_get(const mrcp_message_t *message);
/** Marks a recognizer field present. FALSE for an unknown id. */
apt_bool_t mrcp_resource_header_property_add(mrcp_message_t *message, apr_size_t id);
apt_bool_t mrcp_resource_header_property_remove(mrcp_message_t *message, apr_size_t id);
apt_bool_t mrcp_resource_header_property_check(const mrcp_message_t *message, apr_size_t id);

/** Adds (or, with the same name, case-insensitive, replaces) a field that has no section. */
apt_bool_t mrcp_message_other_header_set(mrcp_message_t *message, const char *name, const char *value);
/** Value of a field that has no section, or NULL. */
const apt_str_t *mrcp_message_other_header_get(const mrcp_message_t *message, const char *name);

/** Sets the body to a copy of the text (and nothing else: Content-Type is the caller's). */
void mrcp_message_body_set(mrcp_message_t *message, const char *text, apr_size_t length);

/** Wire name of a request state, or NULL. */
const char *mrcp_request_state_name_get(mrcp_request_state_e state);
/** Name of a generic field (the MRCPv1 spelling), or NULL. Parsing matches names in any case. */
const char *mrcp_generic_header_name_get(apr_size_t id);
/** Name of a generic field as rendered in a version: "Content-ID" in MRCPv2, "Content-Id" in MRCPv1. */
const char *mrcp_generic_header_wire_name_get(apr_size_t id, mrcp_version_e version);

APT_END_EXTERN_C

#endif
