/*
 * Maps layout entry ids to directory paths and builds file paths under them. A layout starts
 * zeroed, or filled from a root directory; the conf, var and data helpers go through
 * apt_dir_layout_filepath_get, which reads the directory with the bounds-checked
 * apt_dir_layout_path_get. Paths are allocated in the pool passed to each call, so that pool must
 * live as long as the layout that holds them.
 */
#include "orvaneserver/apt_dir_layout.h"

#include <apr_file_info.h>
#include <apr_strings.h>

apt_dir_layout_t *apt_dir_layout_create(apr_pool_t *pool) {
  return (apt_dir_layout_t *)apr_pcalloc(pool, sizeof(apt_dir_layout_t));
}

/* Indexed by entry id, so the order must follow the layout enum. */
static const char *const default_subdirs[APT_LAYOUT_DIR_COUNT] = {"conf", "log", "plugin", "data", "var"};

apt_dir_layout_t *apt_default_dir_layout_create(const char *root_dir, apr_pool_t *pool) {
  if (!root_dir) return NULL;
  apt_dir_layout_t *layout = apt_dir_layout_create(pool);
  for (int i = 0; i < APT_LAYOUT_DIR_COUNT; i++) {
    char *path = NULL;
    if (apr_filepath_merge(&path, root_dir, default_subdirs[i], APR_FILEPATH_NATIVE, pool) != APR_SUCCESS) {
      return NULL;
    }
    layout->paths[i] = path;
  }
  return layout;
}

apt_bool_t apt_dir_layout_path_set(apt_dir_layout_t *layout, apr_size_t entry_id, const char *path,
                                   apr_pool_t *pool) {
  if (!layout || entry_id >= APT_LAYOUT_DIR_COUNT) return FALSE;
  /* NULL clears the entry, after which file paths under it come back as NULL. */
  layout->paths[entry_id] = path ? apr_pstrdup(pool, path) : NULL;
  return TRUE;
}

const char *apt_dir_layout_path_get(const apt_dir_layout_t *layout, apr_size_t entry_id) {
  if (!layout || entry_id >= APT_LAYOUT_DIR_COUNT) return NULL;
  return layout->paths[entry_id];
}

char *apt_dir_layout_filepath_get(const apt_dir_layout_t *layout, apr_size_t entry_id, const char *file_name,
                                  apr_pool_t *pool) {
  const char *dir = apt_dir_layout_path_get(layout, entry_id);
  if (!dir || !file_name) return NULL;
  char *path = NULL;
  /* The merge works on text and does not need the file to exist. An absolute file_name replaces
     dir instead of being appended to it. */
  if (apr_filepath_merge(&path, dir, file_name, APR_FILEPATH_NATIVE, pool) != APR_SUCCESS) return NULL;
  return path;
}

char *apt_confdir_filepath_get(const apt_dir_layout_t *layout, const char *file_name, apr_pool_t *pool) {
  return apt_dir_layout_filepath_get(layout, APT_LAYOUT_CONF_DIR, file_name, pool);
}

char *apt_vardir_filepath_get(const apt_dir_layout_t *layout, const char *file_name, apr_pool_t *pool) {
  return apt_dir_layout_filepath_get(layout, APT_LAYOUT_VAR_DIR, file_name, pool);
}

char *apt_datadir_filepath_get(const apt_dir_layout_t *layout, const char *file_name, apr_pool_t *pool) {
  return apt_dir_layout_filepath_get(layout, APT_LAYOUT_DATA_DIR, file_name, pool);
}
