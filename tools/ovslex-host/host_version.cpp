// ovslex-host --version: the harness's version, and the module's with the libraries it runs with.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "host_cli.h"
#include "orv_version.h"
#include "orvaneserver/mrcp_engine.h"

namespace ovslex_host {

namespace {

// The module's own report: one "name version" line each (the plug-in first, then its libraries).
const char kModuleVersionSymbol[] = "ovslex_version";

// VersionMain prints this on stdout when help is asked for and on stderr after a bad option, so
// the wording has to read well in both places.
const char kVersionHelp[] =
    "usage: ovslex-host --version [--module PATH]\n"
    "  prints this program's version, then the module's (default: $OVSLEX_MODULE, else the module of\n"
    "  this build tree or installation) and the versions of the libraries it runs with\n";

}  // namespace

// Prints its own line first, then loads the module and asks it for its report. The program's
// version therefore appears even when no module is found or the load fails.
int VersionMain(const char *argv0, Args args) {
  std::string module;
  while (!args.Done()) {
    std::string arg = args.Next();
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", kVersionHelp);
      return kExitSuccess;
    }
    // Value is called only when the option is --module, because || stops at the first true side.
    // An unknown option therefore never consumes the argument after it.
    if (arg != "--module" || !args.Value(&module)) {
      std::fprintf(stderr, "ovslex-host: %s\n%s",
                   arg == "--module" ? "--module needs a path" : ("unknown option " + arg).c_str(),
                   kVersionHelp);
      return kExitUsage;
    }
  }
  std::printf("ovslex-host %s (host interface %d.%d.%d)\n", ORV_VERSION, MRCP_PLUGIN_VERSION_MAJOR,
              MRCP_PLUGIN_VERSION_MINOR, MRCP_PLUGIN_VERSION_PATCH);
  // An explicit --module wins over the default search. An empty path after both is a setup error,
  // not a usage error.
  if (module.empty()) module = DefaultModulePath(argv0);
  if (module.empty()) {
    std::fprintf(stderr, "ovslex-host: no module found: give --module PATH (or set OVSLEX_MODULE)\n");
    return kExitSetup;
  }
  // Loaded as the server loads it: every host function it calls must resolve against this program.
  void *handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    // dlerror clears the pending error when read and may return null, so it is called once and its
    // result kept.
    const char *why = dlerror();
    std::fprintf(stderr, "ovslex-host: cannot load module %s: %s\n", module.c_str(), why ? why : "unknown");
    return kExitSetup;
  }
  // This symbol is data, a version struct read in place, whereas the next lookup yields a
  // function. A module without it still loads and gets the shorter line below, with no effect on
  // the exit status.
  const auto *interface =
      static_cast<const mrcp_plugin_version_t *>(dlsym(handle, MRCP_PLUGIN_VERSION_SYM_NAME));
  // The address is stored through a void ** because dlsym returns an object pointer, which
  // standard C++ does not promise to convert to a function pointer. It stays null when the symbol
  // is absent.
  const char *(*report)() = nullptr;
  *reinterpret_cast<void **>(&report) = dlsym(handle, kModuleVersionSymbol);
  if (interface) {
    std::printf("module %s (host interface %d.%d.%d)\n", module.c_str(), interface->major, interface->minor,
                interface->patch);
  } else {
    std::printf("module %s (no host interface version)\n", module.c_str());
  }
  int result = kExitSuccess;
  if (report) {
    // The report is copied into a string before it is split. For "a 1\nb 2\n", start goes 0, 4, 8
    // and the loop ends at size 8, so a final newline adds no blank line; text without one ends at
    // size() instead.
    std::string lines = report();
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      std::printf("  %s\n", lines.substr(start, end - start).c_str());
      start = end + 1;
    }
  } else {
    std::fprintf(stderr, "ovslex-host: the module %s reports no version (%s)\n", module.c_str(),
                 kModuleVersionSymbol);
    result = kExitSetup;
  }
  // The handle is released, but RTLD_NODELETE keeps the module mapped until the process exits.
  dlclose(handle);
  return result;
}

}  // namespace ovslex_host
