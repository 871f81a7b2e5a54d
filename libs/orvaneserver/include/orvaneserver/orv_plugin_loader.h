/*
 * Loading a resource plug-in.
 *
 * orv_plugin_load opens the shared object, checks its mrcp_plugin_version against this host's
 * interface version and looks up its entry points; orv_plugin_engine_create hands the plug-in the
 * host's logger and default log source and calls its mrcp_plugin_create. Failures are logged on
 * the host's default source and reported as NULL/FALSE. Call from one thread at a time.
 */
#ifndef ORVANESERVER_ORV_PLUGIN_LOADER_H
#define ORVANESERVER_ORV_PLUGIN_LOADER_H

#include "orvaneserver/mrcp_engine.h"

APT_BEGIN_EXTERN_C

typedef struct orv_plugin_t orv_plugin_t;

/**
 * Loads the plug-in at path. NULL when the file cannot be loaded, has no version record, a
 * version this host does not accept, or lacks mrcp_plugin_create.
 */
orv_plugin_t *orv_plugin_load(const char *path, apr_pool_t *pool);
/** The version record the plug-in exports. */
const mrcp_plugin_version_t *orv_plugin_version_get(const orv_plugin_t *plugin);
/** The path it was loaded from. */
const char *orv_plugin_path_get(const orv_plugin_t *plugin);
/**
 * Hands the plug-in the logger and the default log source (when it exports the setters) and asks
 * it for its engine. NULL when the plug-in makes none (also the answer of a plug-in that allows
 * one engine per process, asked twice).
 */
mrcp_engine_t *orv_plugin_engine_create(orv_plugin_t *plugin, apr_pool_t *pool);
/**
 * Releases the plug-in: its entry points are forgotten, but its code stays mapped until the
 * process ends (as in a server, which never unmaps plug-in code: cleanups it registered may still
 * run). Every engine it made must have been destroyed. Loading the same path again gives the same
 * image, with its process-wide state; load a copy under another path for a fresh one. Safe with
 * NULL.
 */
void orv_plugin_unload(orv_plugin_t *plugin);

/** TRUE when a plug-in of that version may be loaded by this host. */
apt_bool_t orv_plugin_version_is_compatible(const mrcp_plugin_version_t *version);

APT_END_EXTERN_C

#endif
