// ovslex-host check-config: the strict offline check of an ovslex.xml, run before a server reads it.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OvsLexConfigCheck.h"
#include "host_cli.h"

namespace ovslex_host {

namespace {

const char kCheckHelp[] =
    "usage: ovslex-host check-config [--data-dir DIR | --root DIR] FILE...\n"
    "\n"
    "Checks each ovslex.xml strictly: unknown elements and attributes (with the nearest known name),\n"
    "values their type does not accept (booleans, integers, ranges, enumerations) and files that cannot\n"
    "be read (ca-file; credentials-file with the custom provider). Each problem is printed on stdout as\n"
    "FILE:LINE:COLUMN: message; an attribute is placed where its name begins.\n"
    "\n"
    "  --data-dir DIR   the server's data folder, where a relative credentials-file is looked for\n"
    "                   (default: the data folder beside the file's folder, as in a server layout;\n"
    "                   give it where the server's folders are apart, as with /etc/orvane)\n"
    "  --root DIR       layout root: the data folder is DIR/data\n"
    "\n"
    "exit status: 0 no problem, 1 problems found, 4 a file cannot be read, 64 bad options\n";

// Problems were found in a file that could be read.
constexpr int kExitProblems = 1;

// The engine refuses larger files; so does the check.
constexpr std::streamsize kMaxConfigBytes = std::streamsize{8} * 1024 * 1024;

// Follows links first, then cuts two path parts, so the folder is found beside the real file:
// /srv/orvane/conf/ovslex.xml becomes /srv/orvane/conf, then /srv/orvane, and the result is
// /srv/orvane/data. When the path cannot be resolved, the text as given is cut instead.
std::string DefaultDataDir(const std::string &file) {
  char *real = realpath(file.c_str(), nullptr);
  std::string path = real ? real : file;
  std::free(real);
  for (int i = 0; i < 2; ++i) {
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  // The root has its own case because appending to it would give //data; /conf/ovslex.xml ends
  // here with /data.
  return path == "/" ? "/data" : path + "/data";
}

bool ReadWhole(const std::string &file, std::string *text, std::string *error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot read " + file;
    return false;
  }
  std::ostringstream out;
  // An empty file makes this insertion set failbit on out, whose state is not looked at, so it is
  // returned as empty text and goes on to the check.
  out << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read " + file;
    return false;
  }
  *text = out.str();
  if (static_cast<std::streamsize>(text->size()) > kMaxConfigBytes) {
    *error = file + " is larger than 8 MiB, which the engine refuses";
    return false;
  }
  return true;
}

}  // namespace

// The whole command line is read before the first file, so a bad option placed last still ends the
// run with nothing checked. Findings go to stdout and the per-file summaries to stderr, which
// keeps stdout fit for another program to read.
int CheckConfigMain(Args args) {
  std::string data_dir;
  std::vector<std::string> files;
  while (!args.Done()) {
    std::string arg = args.Next();
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", kCheckHelp);
      return kExitSuccess;
    }
    if (arg == "--data-dir" || arg == "--root") {
      std::string value;
      if (!args.Value(&value)) {
        std::fprintf(stderr, "ovslex-host: %s needs a folder\n", arg.c_str());
        return kExitUsage;
      }
      // Both options write the same variable, so the last one given wins, and it then holds for
      // every file of the run.
      data_dir = arg == "--root" ? value + "/data" : value;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "ovslex-host: unknown option %s (see ovslex-host check-config --help)\n",
                   arg.c_str());
      return kExitUsage;
    } else {
      // A lone "-" also lands here and is opened as a file of that name, because the option test
      // asks for more than one character.
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s", kCheckHelp);
    return kExitUsage;
  }
  int result = kExitSuccess;
  for (const std::string &file : files) {
    std::string text, error;
    if (!ReadWhole(file, &text, &error)) {
      std::fprintf(stderr, "ovslex-host: %s\n", error.c_str());
      // Status 4 outranks 1 in either order: it overwrites an earlier 1 here, and a later file
      // with findings replaces only a success.
      result = kExitSetup;
      continue;
    }
    LEX::ConfigCheckOptions options;
    // The default is worked out per file, so files from two server layouts can be checked in one
    // run.
    options.data_dir = data_dir.empty() ? DefaultDataDir(file) : data_dir;
    const std::vector<LEX::ConfigFinding> findings = LEX::CheckConfigText(text, options);
    for (const LEX::ConfigFinding &finding : findings) {
      std::printf("%s\n", LEX::FormatConfigFinding(file, finding).c_str());
    }
    if (findings.empty()) {
      std::fprintf(stderr, "ovslex-host: %s: no problems\n", file.c_str());
    } else {
      std::fprintf(stderr, "ovslex-host: %s: %zu problem%s\n", file.c_str(), findings.size(),
                   findings.size() == 1 ? "" : "s");
      if (result == kExitSuccess) result = kExitProblems;
    }
  }
  std::fflush(stdout);
  return result;
}

}  // namespace ovslex_host
