/*
 * Small types shared by the MRCP message, codec and engine headers.
 */
#ifndef ORVANESERVER_MRCP_TYPES_H
#define ORVANESERVER_MRCP_TYPES_H

#include "orvaneserver/apt.h"

APT_BEGIN_EXTERN_C

/** MRCP protocol version of a message or a channel. */
typedef enum {
  MRCP_VERSION_UNKNOWN = 0,
  MRCP_VERSION_1 = 1, /* RFC 4463, carried over RTSP */
  MRCP_VERSION_2 = 2  /* RFC 6787 */
} mrcp_version_e;

/** Resources an engine can serve. */
typedef enum {
  MRCP_SYNTHESIZER_RESOURCE = 0,
  MRCP_RECOGNIZER_RESOURCE = 1,
  MRCP_RECORDER_RESOURCE = 2,
  MRCP_VERIFIER_RESOURCE = 3,
  MRCP_RESOURCE_TYPE_COUNT = 4
} mrcp_resource_type_e;

/** A method id (requests) or event id (events) of one resource. */
typedef apr_size_t mrcp_method_id;

/** A request id as it appears on the wire (1*10DIGIT). */
typedef apr_uint32_t mrcp_request_id;

APT_END_EXTERN_C

#endif
