/*
 * Loads an engine plug-in from a shared library, checks its interface version and uses its entry
 * point to make engines. Loading resolves all symbols up front and closes the library again if a
 * required one is missing or the version does not fit. Engines are made between load and unload,
 * because unload clears the function pointers. The plug-in record itself lives in the caller's
 * pool.
 */
#include "orvaneserver/orv_plugin_loader.h"

#include <apr_strings.h>
#include <dlfcn.h>

/* A NULL handle marks a plug-in that has been unloaded. version points into the library's own data
   and is not a copy. */
struct orv_plugin_t {
  void *handle;
  const char *path;
  const mrcp_plugin_version_t *version;
  mrcp_plugin_creator_f create;
  /* Both setters are optional: they stay NULL when the library does not export them. */
  mrcp_plugin_logger_set_f logger_set;
  mrcp_plugin_log_source_set_f log_source_set;
};

/* The major number must be equal and the minor no higher than the host's, so a plug-in built for
   an older minor is accepted and one built for a newer minor is not. patch is not compared. */
apt_bool_t orv_plugin_version_is_compatible(const mrcp_plugin_version_t *version) {
  return version && version->major == MRCP_PLUGIN_VERSION_MAJOR && version->minor >= 0 &&
         version->minor <= MRCP_PLUGIN_VERSION_MINOR;
}

orv_plugin_t *orv_plugin_load(const char *path, apr_pool_t *pool) {
  if (!path || !pool) return NULL;
  apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_INFO, "Load Plugin [%s]", path);
  /* The code stays mapped after unload: pool cleanups, exit handlers and thread-local destructors
   * that a plug-in registers point into it, and its static data may still be referenced. */
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char *reason = dlerror();
    apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_ERROR, "Failed to Load Plugin [%s]: %s", path,
            reason ? reason : "unknown error");
    return NULL;
  }
  const mrcp_plugin_version_t *version =
      (const mrcp_plugin_version_t *)dlsym(handle, MRCP_PLUGIN_VERSION_SYM_NAME);
  if (!version) {
    apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_ERROR, "Plugin Has No Version Record [%s]", path);
    dlclose(handle);
    return NULL;
  }
  if (!orv_plugin_version_is_compatible(version)) {
    apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_ERROR,
            "Incompatible Plugin Version [%d.%d.%d] in [%s], host interface [%d.%d.%d]", version->major,
            version->minor, version->patch, path, MRCP_PLUGIN_VERSION_MAJOR, MRCP_PLUGIN_VERSION_MINOR,
            MRCP_PLUGIN_VERSION_PATCH);
    dlclose(handle);
    return NULL;
  }
  /* dlsym returns a data pointer, and ISO C defines no cast from that to a function pointer, hence
     the store through void **. */
  mrcp_plugin_creator_f create = NULL;
  *(void **)&create = dlsym(handle, MRCP_PLUGIN_ENGINE_SYM_NAME);
  if (!create) {
    apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_ERROR, "Plugin Has No Entry Point [%s] in [%s]",
            MRCP_PLUGIN_ENGINE_SYM_NAME, path);
    dlclose(handle);
    return NULL;
  }
  orv_plugin_t *plugin = (orv_plugin_t *)apr_pcalloc(pool, sizeof(*plugin));
  plugin->handle = handle;
  plugin->path = apr_pstrdup(pool, path);
  plugin->version = version;
  plugin->create = create;
  *(void **)&plugin->logger_set = dlsym(handle, MRCP_PLUGIN_LOGGER_SYM_NAME);
  *(void **)&plugin->log_source_set = dlsym(handle, MRCP_PLUGIN_LOG_SOURCE_SYM_NAME);
  apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_INFO, "Loaded Plugin [%s] Version [%d.%d.%d]", path,
          version->major, version->minor, version->patch);
  return plugin;
}

const mrcp_plugin_version_t *orv_plugin_version_get(const orv_plugin_t *plugin) {
  return plugin ? plugin->version : NULL;
}

const char *orv_plugin_path_get(const orv_plugin_t *plugin) {
  return plugin ? plugin->path : NULL;
}

/* The host's logger and log source are handed over before the creator runs, so that it can already
   log through them. */
mrcp_engine_t *orv_plugin_engine_create(orv_plugin_t *plugin, apr_pool_t *pool) {
  if (!plugin || !pool) return NULL;
  if (plugin->logger_set) plugin->logger_set(apt_log_instance_get());
  if (plugin->log_source_set) plugin->log_source_set(def_log_source);
  mrcp_engine_t *engine = plugin->create(pool);
  if (!engine) {
    apt_log(def_log_source, __FILE__, __LINE__, APT_PRIO_WARNING, "Plugin Made No Engine [%s]", plugin->path);
  }
  return engine;
}

/* A second call finds the NULL handle and does nothing. */
void orv_plugin_unload(orv_plugin_t *plugin) {
  if (!plugin || !plugin->handle) return;
  dlclose(plugin->handle);
  plugin->handle = NULL;
  plugin->create = NULL;
  plugin->logger_set = NULL;
  plugin->log_source_set = NULL;
  plugin->version = NULL;
}
