// Command-line pieces shared by the harness's commands.
#ifndef OVSLEX_HOST_HOST_CLI_H
#define OVSLEX_HOST_HOST_CLI_H

#include <cstddef>
#include <string>
#include <vector>

#include "host_session.h"

namespace ovslex_host {

// Options every command takes, besides the host's own.
struct CommonOptions {
  HostConfig host;
  std::string log_level = "ERROR";
  std::string log_file;
  bool progress = true;
  bool fast = false;
};

// The arguments after the command name, with a cursor.
class Args {
 public:
  Args(int argc, char **argv, int first) : argv_(argv + first, argv + argc) {}
  bool Done() const { return pos_ >= argv_.size(); }
  const std::string &Peek() const { return argv_[pos_]; }
  std::string Next() { return argv_[pos_++]; }
  // The value of the option just taken; false when it is missing.
  bool Value(std::string *out) {
    if (Done()) return false;
    *out = Next();
    return true;
  }

 private:
  std::vector<std::string> argv_;
  size_t pos_ = 0;
};

// Takes one common option at the cursor (the option name already taken as arg). Returns false
// when arg is not a common option; *error set when it is one with a bad value.
bool CommonOptionParse(const std::string &arg, Args *args, CommonOptions *o, std::string *error);
// $OVSLEX_MODULE, else the module of this program's build tree or installation; empty when none is found.
std::string DefaultModulePath(const char *argv0);
// Checks the options taken and fills the defaults; false with *error.
bool CommonOptionsFinish(const char *argv0, CommonOptions *o, std::string *error);
// Starts the host log from the options; false after a line on stderr.
bool CommonLogStart(const CommonOptions &o);

struct AudioClip;
// The start every real-time multi-channel run shares (bench, soak): finishes the common options, refuses
// --fast, makes room for |channels|, starts the log and loads |audio| at |rate|. Returns -1 to go on,
// else the exit status to end with (the reason already said).
int RealTimeRunStart(const char *argv0, const char *command, size_t channels, const std::string &audio,
                     int rate, CommonOptions *common, AudioClip *clip);

bool NumberParse(const std::string &text, unsigned long max, unsigned long *out);
bool PairParse(const std::string &text, char separator, std::pair<std::string, std::string> *out);

extern const char kCommonHelp[];
extern const char kExitHelp[];

int RecognizeMain(const char *argv0, Args args, bool legacy);
int RunMain(const char *argv0, Args args);
int BenchMain(const char *argv0, Args args);
int SoakMain(const char *argv0, Args args);
int CheckConfigMain(Args args);
int VersionMain(const char *argv0, Args args);
// The plug-in's probe hook hands the soak run the plug-in's counts.
void DeliverSoakProbe(int point, const char *id);

}  // namespace ovslex_host

#endif
