/*
 * Uses APR to tell relative paths from absolute ones, join the relative ones to a base folder, and
 * pick the newest file in a folder that matches a pattern. The pool serves only as working memory:
 * results leave as std::string copies, so they outlive it.
 */
#include "OvsLexConfigPaths.h"

#include <apr_file_info.h>
#include <apr_fnmatch.h>

namespace LEX {

bool IsRelativeConfigPath(const std::string &path, apr_pool_t *pool) {
  const char *root = nullptr;
  const char *rest = path.c_str();
  // Any status other than APR_ERELATIVE, an error included, counts as not relative, so
  // ResolveConfigPath then leaves the path as written.
  return apr_filepath_root(&root, &rest, 0, pool) == APR_ERELATIVE;
}

bool ResolveConfigPath(std::string &path, const char *base, apr_pool_t *pool) {
  if (!IsRelativeConfigPath(path, pool)) return true;
  char *merged = nullptr;
  if (apr_filepath_merge(&merged, base, path.c_str(), APR_FILEPATH_NATIVE, pool) != APR_SUCCESS) return false;
  path = merged;
  return true;
}

std::string FindNewestMatchingFile(const std::string &pattern_path, apr_pool_t *pool) {
  std::string dir = ".";
  std::string pattern = pattern_path;
  size_t sep = pattern_path.rfind('/');
  if (sep == std::string::npos) sep = pattern_path.rfind('\\');
  if (sep != std::string::npos) {
    dir = pattern_path.substr(0, sep);
    pattern = pattern_path.substr(sep + 1);
  }

  apr_dir_t *handle = nullptr;
  if (apr_dir_open(&handle, dir.c_str(), pool) != APR_SUCCESS) return std::string();
  std::string newest;
  apr_time_t newest_ctime = 0;
  bool found = false;
  apr_finfo_t info;
  const apr_int32_t wanted = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_CTIME;
  for (;;) {
    apr_status_t rv = apr_dir_read(&info, wanted, handle);
    // APR_INCOMPLETE: some fields are missing; an entry whose type is unknown is skipped.
    if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) break;
    if (!(info.valid & APR_FINFO_TYPE) || info.filetype != APR_REG || !info.name) continue;
    if (apr_fnmatch(pattern.c_str(), info.name, 0) != APR_SUCCESS) continue;
    // Strictly greater: among equal change times the first entry read wins.
    if (!found || info.ctime > newest_ctime) {
      found = true;
      newest_ctime = info.ctime;
      // This must be a copy, because the next read refills |info|.
      newest = info.name;
    }
  }
  apr_dir_close(handle);
  if (!found) return std::string();

  char *merged = nullptr;
  if (apr_filepath_merge(&merged, dir.c_str(), newest.c_str(), APR_FILEPATH_NATIVE, pool) != APR_SUCCESS) {
    return std::string();
  }
  return merged;
}

}  // namespace LEX
