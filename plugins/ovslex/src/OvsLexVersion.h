/*
 * The plug-in's version and the versions of the libraries it runs with, as one report: what
 * `ovslex-host --version` shows and what a support question needs.
 */
#ifndef OVSLEX_VERSION_H
#define OVSLEX_VERSION_H

#include <string>
#include <vector>

namespace LEX {

struct ComponentVersion {
  std::string name;
  std::string version;
};

/**
 * The plug-in first (the project's version), then each library as loaded in this process; the VAD,
 * which has no run-time query, as the version built against, marked "(build)".
 */
std::vector<ComponentVersion> RuntimeVersions();

/** RuntimeVersions as text: one "name version" line each. */
std::string VersionReport();

}  // namespace LEX

#endif
