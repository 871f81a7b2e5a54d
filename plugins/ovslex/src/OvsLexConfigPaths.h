// Paths named by the configuration: relative ones are taken from a base folder, and a credentials path may
// end in a wildcard pattern. Shared by the engine's loader and the offline checker, so both find the same
// file.
#ifndef OVSLEX_CONFIG_PATHS_H
#define OVSLEX_CONFIG_PATHS_H

#include <apr_pools.h>

#include <string>

namespace LEX {

/** True exactly when APR's root split reports |path| relative (the empty path included). */
bool IsRelativeConfigPath(const std::string &path, apr_pool_t *pool);

/**
 * A relative |path| becomes |base| joined with it (APR path merge, native form; empty gives |base|);
 * an absolute one is left alone. False only when the merge fails.
 */
bool ResolveConfigPath(std::string &path, const char *base, apr_pool_t *pool);

/**
 * The regular file, in the folder before the last "/" (or "\"; none: "."), whose name matches the wildcard
 * pattern after it and whose change time is greatest (the first read among equals); empty when the folder
 * cannot be read or nothing matches.
 */
std::string FindNewestMatchingFile(const std::string &pattern_path, apr_pool_t *pool);

}  // namespace LEX

#endif
