// ovslex-host: runs a resource plug-in the way an MRCP server does, from the command line.
//
// Every step goes through the host layer (loader, engine task thread, media thread), so what works
// here works in a server. MRCP messages the plug-in sends go to stdout; the host log and the
// harness's own lines go to stderr.
#include <apr_general.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_cli.h"

namespace ovslex_host {

// Shared help for the options that CommonOptionParse accepts. Option names, level names and the
// --fast ratio are repeated here by hand, so a change in the parser needs the same change in this
// text.
const char kCommonHelp[] =
    "common options:\n"
    "  --module PATH          the plug-in (default: $OVSLEX_MODULE, else ovslex.so of this build tree)\n"
    "  --conf FILE            the ovslex.xml to use (default: ROOT/conf/ovslex.xml)\n"
    "  --root DIR             layout root: DIR/conf, log, plugin, data, var (default .); the log,\n"
    "                         data and var folders are made when missing\n"
    "  --conf-dir DIR, --log-dir DIR, --plugin-dir DIR, --data-dir DIR, --var-dir DIR\n"
    "                         override one folder of the layout\n"
    "  --param NAME=VALUE     engine parameter (repeatable)\n"
    "  --max-channels N       channels the engine may have (default 100)\n"
    "  --timeout MS           wait for each answer, and for a completion after the audio (default 15000)\n"
    "  --fast                 feed audio ten times faster than real time (the plug-in's timers count audio)\n"
    "  --log-level NAME       host log on stderr: EMERGENCY ALERT CRITICAL ERROR WARNING NOTICE INFO DEBUG\n"
    "                         (default ERROR; the failure of a turn is summed up on its own line)\n"
    "  --log-file PATH        also write the host log to PATH\n"
    "  --no-progress          no progress line on stderr (it is shown only on a terminal anyway)\n";

const char kExitHelp[] =
    "exit status:\n"
    "  0   success: Completion-Cause 000 success or 008 success-maxtime (run: every expectation met)\n"
    "  1   no match: 001 no-match, 003 hotword-maxtime, 013 partial-match, 014 partial-match-maxtime,\n"
    "      015 no-match-maxtime (run: an expectation was not met; check-config: problems found)\n"
    "  2   no input: 002 no-input-timeout\n"
    "  3   recognition failed: any other cause (006 recognizer-error, 004 gram-load-failure, ...), a "
    "request\n"
    "      refused with a 4xx status, or no RECOGNITION-COMPLETE in time\n"
    "  4   setup: the module, the configuration, the engine or a channel (check-config: a file\n"
    "      that cannot be read)\n"
    "  5   an audio file that cannot be read or converted\n"
    "  64  bad options or script syntax\n"
    "  With several turns the first turn that did not succeed decides.\n";

namespace {

// Also the whole output, on stderr, when the program is started without arguments. The commands
// named here must match the names main compares against.
const char kUsage[] =
    "usage: ovslex-host recognize [options] AUDIO...\n"
    "       ovslex-host run [options] SCRIPT\n"
    "       ovslex-host bench [options] --audio FILE\n"
    "       ovslex-host soak [options] --audio FILE\n"
    "       ovslex-host check-config [--data-dir DIR] FILE...\n"
    "       ovslex-host --demo [options]         open the engine, wait for the open, close it\n"
    "       ovslex-host --version [--module PATH]\n"
    "       ovslex-host --recognize --request FILE... [--wav FILE | --media STEPS] [options]\n"
    "\n"
    "  recognize   one channel: DEFINE-GRAMMAR and RECOGNIZE built from options, the audio streamed\n"
    "              as 10 ms frames, every MRCP message the plug-in sends printed on stdout\n"
    "  run         a session script of requests, audio, DTMF, waits and expectations over channels\n"
    "  bench       a load run: N channels recognizing back to back in real time, with a summary\n"
    "  soak        the load run against an emulator that injects faults: every turn must end in time\n"
    "              and nothing may be left at engine close\n"
    "  check-config  a strict check of configuration files, each problem as FILE:LINE:COLUMN: message\n"
    "\n"
    "'ovslex-host recognize --help', 'ovslex-host run --help' and 'ovslex-host check-config --help' list\n"
    "their options.\n";

// Used only to check the --log-level value. The error message in CommonOptionParse and the common
// help spell out the same names separately, so a new level has to be added in all three.
const char *const kLevels[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                               "WARNING",   "NOTICE", "INFO",     "DEBUG"};

// Opens the engine and closes it again without any recognition. Parsing stops at the first error,
// and the log is started only once the options are complete.
int DemoMain(const char *argv0, Args args) {
  CommonOptions o;
  // Set before the options are read, so the demo is verbose by default and --log-level can still
  // override it.
  o.log_level = "DEBUG";
  std::string error;
  while (!args.Done() && error.empty()) {
    std::string arg = args.Next();
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n%s", kUsage, kCommonHelp);
      return kExitSuccess;
    }
    // A false return means the option is not a common one. The extra error test keeps a more
    // precise message from being replaced by "unknown option".
    if (!CommonOptionParse(arg, &args, &o, &error) && error.empty()) error = "unknown option " + arg;
  }
  // The bool result is not needed here, because a failure also fills error, which the next line
  // tests.
  if (error.empty()) CommonOptionsFinish(argv0, &o, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "ovslex-host: %s\n", error.c_str());
    return kExitUsage;
  }
  if (!CommonLogStart(o)) return kExitUsage;
  int result;
  {
    // The inner block destroys the host before HostLog::Stop, so anything it does while being
    // destroyed still happens with the log running.
    Host host(o.host);
    result = host.Open();
    if (result == kExitSuccess) HostLog::Say("engine opened");
    // Close runs even after a failed Open. The open failure then stays the result; a close failure
    // counts only when the open succeeded.
    int closed = host.Close();
    if (result == kExitSuccess && closed == kExitSuccess) HostLog::Say("engine closed");
    if (result == kExitSuccess) result = closed;
  }
  HostLog::Stop();
  return result;
}

}  // namespace

// Accepts plain decimal digits only. Signs, spaces and hex, which strtoul would partly take, are
// refused first: "-5", " 5" and "0x5" all fail. *out is written only on success.
bool NumberParse(const std::string &text, unsigned long max, unsigned long *out) {
  // The length limit counts leading zeros too, so a 1 written with twelve zeros before it is
  // refused.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12)
    return false;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

// Splits at the first separator only: with '=', "a=b=c" gives "a" and "b=c", and "a=" gives an
// empty value. "=b" and text without a separator fail and leave *out alone.
bool PairParse(const std::string &text, char separator, std::pair<std::string, std::string> *out) {
  size_t at = text.find(separator);
  if (at == std::string::npos || at == 0) return false;
  *out = {text.substr(0, at), text.substr(at + 1)};
  return true;
}

// Returns true when the option is a common one, even if its value was missing or bad; that is
// reported through *error. Callers must check both: false with an empty error means the option is
// not known here, so a command can try its own.
bool CommonOptionParse(const std::string &arg, Args *args, CommonOptions *o, std::string *error) {
  std::string v;
  unsigned long n = 0;
  // Takes the option's value into v, or sets an error that names the option. Each branch returns
  // true after a failure, since the option itself was recognized.
  auto need = [&](const char *what) {
    if (args->Value(&v)) return true;
    *error = arg + " needs " + what;
    return false;
  };
  if (arg == "--module" || arg == "--root" || arg == "--conf" || arg == "--log-file") {
    if (!need("a path")) return true;
    if (arg == "--module") o->host.module = v;
    if (arg == "--root") o->host.root = v;
    if (arg == "--conf") o->host.conf_file = v;
    if (arg == "--log-file") o->log_file = v;
  } else if (arg == "--conf-dir" || arg == "--log-dir" || arg == "--plugin-dir" || arg == "--data-dir" ||
             arg == "--var-dir") {
    if (!need("a folder")) return true;
    // The outer condition admits just these five names, so the last alternative can only be
    // --var-dir. A sixth folder option needs a change in both places.
    int entry = arg == "--conf-dir"     ? APT_LAYOUT_CONF_DIR
                : arg == "--log-dir"    ? APT_LAYOUT_LOG_DIR
                : arg == "--plugin-dir" ? APT_LAYOUT_PLUGIN_DIR
                : arg == "--data-dir"   ? APT_LAYOUT_DATA_DIR
                                        : APT_LAYOUT_VAR_DIR;
    // Overrides are appended in command-line order and a repeated option is not merged here.
    o->host.dirs.emplace_back(entry, v);
  } else if (arg == "--param") {
    std::pair<std::string, std::string> pair;
    if (!need("NAME=VALUE")) return true;
    // On a malformed pair an empty one is still appended; the error set here is what tells the
    // caller not to go on.
    if (!PairParse(v, '=', &pair)) *error = "--param needs NAME=VALUE, not " + v;
    o->host.params.push_back(pair);
  } else if (arg == "--max-channels" || arg == "--timeout") {
    if (!need("a number")) return true;
    // The timeout may be at most 86400000 ms, which is 24 hours, and the channel count at most
    // 100000. Zero passes NumberParse and is refused by the separate test.
    if (!NumberParse(v, arg == "--timeout" ? 86400000UL : 100000UL, &n) || n == 0) {
      *error = arg + " needs a positive number, not " + v;
      return true;
    }
    if (arg == "--max-channels") o->host.max_channels = n;
    if (arg == "--timeout") o->host.timeout_ms = n;
  } else if (arg == "--log-level") {
    if (!need("a level name")) return true;
    bool known = false;
    // Letter case is ignored, so "debug" is accepted. The text is stored as typed and translated
    // later, in CommonLogStart.
    for (const char *level : kLevels) known = known || strcasecmp(level, v.c_str()) == 0;
    if (!known)
      *error = "--log-level is one of EMERGENCY ALERT CRITICAL ERROR WARNING NOTICE INFO DEBUG, not " + v;
    o->log_level = v;
  } else if (arg == "--fast") {
    o->fast = true;
  } else if (arg == "--no-progress") {
    o->progress = false;
  } else {
    return false;
  }
  return true;
}

// Looks in order at OVSLEX_MODULE, then at places relative to the program's own folder. Returns an
// empty string when nothing is found, which callers turn into their own error.
std::string DefaultModulePath(const char *argv0) {
  if (const char *env = std::getenv("OVSLEX_MODULE")) {
    // An empty variable counts as unset. A non-empty one is returned without checking that the
    // file exists, so a wrong path shows up only when the module is loaded.
    if (*env) return env;
  }
  char self[PATH_MAX];
  // readlink does not end the text with a zero byte, so one byte is held back for the terminator
  // written below. The link gives the real program path even when it was started through PATH,
  // where argv0 may have no folder.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir;
  if (n > 0) {
    self[n] = '\0';
    dir = self;
  } else {
    dir = argv0 ? argv0 : "";
  }
  size_t slash = dir.rfind('/');
  // "/opt/x/bin/ovslex-host" becomes "/opt/x/bin". A bare name with no slash becomes ".", the
  // current folder.
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  // In a build tree the module is at plugins/ovslex/ovslex.so beside tools/ovslex-host/; installed, in
  // the server's plug-in folder, found from the program's own folder.
  const std::string candidates[] = {dir + "/../../plugins/ovslex/ovslex.so", dir + "/ovslex.so",
                                    dir + "/../lib/ovslex.so", dir + "/" ORV_INSTALLED_MODULE_FROM_BIN};
  // The first readable file wins, so a build tree's module is preferred to one found at the later
  // places.
  for (const auto &c : candidates) {
    if (access(c.c_str(), R_OK) == 0) return c;
  }
  return "";
}

// Fills in what depends on all options having been read; call it after the parse loop. Doing so
// earlier would run the default search before a later --module is seen.
bool CommonOptionsFinish(const char *argv0, CommonOptions *o, std::string *error) {
  if (o->host.module.empty()) o->host.module = DefaultModulePath(argv0);
  if (o->host.module.empty()) {
    *error = "no module found: give --module PATH (or set OVSLEX_MODULE)";
    return false;
  }
  // Ten times real time: fast enough for a quick run, slow enough for the plug-in's worker.
  if (o->fast) o->host.tick_usec = 1000;
  return true;
}

// Turns the level name into a priority and starts the host log. A failure is written straight to
// stderr, since the log is not running then.
bool CommonLogStart(const CommonOptions &o) {
  if (!HostLog::Start(apt_log_priority_translate(o.log_level.c_str()), o.log_file)) {
    std::fprintf(stderr, "ovslex-host: cannot open log file %s\n", o.log_file.c_str());
    return false;
  }
  return true;
}

}  // namespace ovslex_host

// Help and version are answered before APR is started. Every other command runs between
// apr_initialize and apr_terminate, and its result becomes the exit status.
int main(int argc, char **argv) {
  using namespace ovslex_host;
  if (argc < 2) {
    std::fprintf(stderr, "%s", kUsage);
    return kExitUsage;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::printf("%s\n%s\n%s", kUsage, kCommonHelp, kExitHelp);
    return kExitSuccess;
  }
  if (command == "--version" || command == "version") return VersionMain(argv[0], Args(argc, argv, 2));
  // The first forms: a flag anywhere on the line says what to do.
  int legacy = 0;
  // The whole line is scanned because the flag need not come first. If both flags are given, the
  // last one decides.
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--demo") == 0) legacy = 1;
    if (std::strcmp(argv[i], "--recognize") == 0) legacy = 2;
  }
  // A named command takes precedence: with "run --demo" the flag is left in the arguments handed
  // to RunMain. The flag forms are reached only when the first argument is none of the five names.
  if (command != "recognize" && command != "run" && command != "bench" && command != "soak" &&
      command != "check-config" && !legacy) {
    std::fprintf(stderr, "ovslex-host: unknown command %s (see ovslex-host --help)\n", command.c_str());
    return kExitUsage;
  }
  apr_initialize();
  int result;
  // The third argument of RecognizeMain is false here and true for the --recognize form below,
  // which is how it can tell the two apart.
  if (command == "recognize") {
    result = RecognizeMain(argv[0], Args(argc, argv, 2), false);
  } else if (command == "run") {
    result = RunMain(argv[0], Args(argc, argv, 2));
  } else if (command == "bench") {
    result = BenchMain(argv[0], Args(argc, argv, 2));
  } else if (command == "soak") {
    result = SoakMain(argv[0], Args(argc, argv, 2));
  } else if (command == "check-config") {
    result = CheckConfigMain(Args(argc, argv, 2));
  } else {
    // Drop the form's flag, keep the rest in order.
    std::vector<char *> rest = {argv[0]};
    // Every occurrence of either flag is dropped. "ovslex-host --recognize --request a.txt" leaves
    // the program name, "--request" and "a.txt".
    for (int i = 1; i < argc; i++) {
      if (std::strcmp(argv[i], "--demo") != 0 && std::strcmp(argv[i], "--recognize") != 0)
        rest.push_back(argv[i]);
    }
    // Reading starts at index 1, not 2, because there is no command word to skip after the program
    // name. The vector is declared in the same block and outlives the call that uses args.
    Args args(static_cast<int>(rest.size()), rest.data(), 1);
    result = legacy == 1 ? DemoMain(argv[0], args) : RecognizeMain(argv[0], args, true);
  }
  apr_terminate();
  return result;
}
