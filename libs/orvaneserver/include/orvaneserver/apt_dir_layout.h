/*
 * The host's directory layout: where configuration, logs, plug-ins and data live.
 *
 * A layout is made once at start-up and then only read, from any thread. Paths are absolute or
 * relative to the process's working directory, as the host was given them; nothing here creates
 * or checks directories.
 */
#ifndef ORVANESERVER_APT_DIR_LAYOUT_H
#define ORVANESERVER_APT_DIR_LAYOUT_H

#include <apr_pools.h>

#include "orvaneserver/apt.h"

APT_BEGIN_EXTERN_C

/** Entries of the layout; the numbers are part of the plug-in interface. */
typedef enum {
  APT_LAYOUT_CONF_DIR = 0,   /* configuration files */
  APT_LAYOUT_LOG_DIR = 1,    /* log files */
  APT_LAYOUT_PLUGIN_DIR = 2, /* loadable plug-ins */
  APT_LAYOUT_DATA_DIR = 3,   /* data the host and plug-ins read (credentials, grammars) */
  APT_LAYOUT_VAR_DIR = 4,    /* variable data the host and plug-ins write; holds "status" */
  APT_LAYOUT_DIR_COUNT = 5
} apt_dir_entry_id_e;

typedef struct apt_dir_layout_t {
  const char *paths[APT_LAYOUT_DIR_COUNT]; /* NULL when an entry is not set */
} apt_dir_layout_t;

/** A layout with no entry set. */
apt_dir_layout_t *apt_dir_layout_create(apr_pool_t *pool);
/**
 * The usual layout under one root: root/conf, root/log, root/plugin, root/data, root/var.
 * NULL when root_dir is NULL.
 */
apt_dir_layout_t *apt_default_dir_layout_create(const char *root_dir, apr_pool_t *pool);
/** Sets one entry (a copy of path, or NULL to clear it). FALSE for an unknown entry. */
apt_bool_t apt_dir_layout_path_set(apt_dir_layout_t *layout, apr_size_t entry_id, const char *path,
                                   apr_pool_t *pool);
/** The directory of one entry, or NULL when the layout, the entry or its path is missing. */
const char *apt_dir_layout_path_get(const apt_dir_layout_t *layout, apr_size_t entry_id);
/**
 * file_name joined to the directory of one entry, allocated from the pool; an absolute file_name
 * is returned as it is. NULL when the directory is not set, file_name is NULL or the two cannot be
 * merged.
 */
char *apt_dir_layout_filepath_get(const apt_dir_layout_t *layout, apr_size_t entry_id, const char *file_name,
                                  apr_pool_t *pool);
/** file_name in the configuration directory, or NULL. */
char *apt_confdir_filepath_get(const apt_dir_layout_t *layout, const char *file_name, apr_pool_t *pool);
/** file_name in the variable-data directory, or NULL ("status" gives the status directory). */
char *apt_vardir_filepath_get(const apt_dir_layout_t *layout, const char *file_name, apr_pool_t *pool);
/** file_name in the data directory, or NULL. */
char *apt_datadir_filepath_get(const apt_dir_layout_t *layout, const char *file_name, apr_pool_t *pool);

APT_END_EXTERN_C

#endif
