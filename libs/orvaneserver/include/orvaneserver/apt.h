/*
 * Basic types shared by every host-layer header.
 */
#ifndef ORVANESERVER_APT_H
#define ORVANESERVER_APT_H

#include <apr.h>

#ifdef __cplusplus
#define APT_BEGIN_EXTERN_C extern "C" {
#define APT_END_EXTERN_C }
#else
#define APT_BEGIN_EXTERN_C
#define APT_END_EXTERN_C
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/** The host's boolean: TRUE or FALSE. */
typedef int apt_bool_t;

#endif
