// The harness's side of one server run: the host log on stderr, the module, the engine, channels,
// and where the engine saves utterances and records. Everything here is called from the main
// thread; the host's task and media threads do the plug-in calls.
#ifndef OVSLEX_HOST_HOST_SESSION_H
#define OVSLEX_HOST_HOST_SESSION_H

#include <apr_pools.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvaneserver/apt_log.h"
#include "orvaneserver/orv_plugin_loader.h"
#include "orvaneserver/orv_server.h"

namespace ovslex_host {

// Exit statuses, shared by every command (documented in --help).
enum ExitStatus {
  kExitSuccess = 0,
  kExitNoMatch = 1,     // recognize: no-match causes; run: an unmet expectation
  kExitNoInput = 2,     // recognize: no-input-timeout
  kExitRecogError = 3,  // recognize: any other cause, a refused request, no completion in time
  kExitSetup = 4,       // module, configuration, engine or channel
  kExitAudio = 5,       // an audio file that cannot be read or converted
  kExitUsage = 64,      // bad options or script syntax
};

// The host log: lines at or above the chosen level go to stderr (and a file); warnings and errors
// are also kept, so that a failure can be summed up in one line. A progress line may sit at the
// bottom of a terminal; log lines and printed messages clear it first.
class HostLog {
 public:
  // Installs the process-wide logger. False when the log file cannot be opened.
  static bool Start(apt_log_priority_e console_level, const std::string &file);
  static void Stop();
  // A position in the kept lines, for ProblemSince.
  static size_t Mark();
  // The most telling warning or error logged since the mark: the plug-in's first ERROR or worse,
  // else its first WARNING, else the host's; empty when there is none.
  static std::string ProblemSince(size_t mark);
  // The progress line (stderr on a terminal only); Clear removes it.
  static void Progress(const std::string &text);
  static void ClearProgress();
  // Writes to stdout (clearing the progress line first).
  static void Out(const std::string &text);
  // "ovslex-host: <text>" on stderr.
  static void Say(const std::string &text);
};

struct HostConfig {
  std::string module;
  std::string root = ".";
  std::vector<std::pair<int, std::string>> dirs;  // layout entry, path
  std::string conf_file;                          // an ovslex.xml elsewhere
  std::vector<std::pair<std::string, std::string>> params;
  size_t max_channels = 100;
  size_t timeout_ms = 15000;
  size_t tick_usec = 0;  // 0: real time
};

// Where saved utterances and records go, as the configuration file says.
struct ArchiveFolder {
  std::string dir;
  std::string prefix;
  std::string ext;
  bool enabled = false;
};

// Files of one folder at one time, to tell which a recognition added.
using FolderSnapshot = std::map<std::string, long long>;

class Host {
 public:
  explicit Host(const HostConfig &config);
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // Loads the module and opens its engine. kExitSuccess, or kExitSetup after one line on stderr.
  int Open();
  // Closes and destroys what Open made (also after a failed Open). kExitSetup when the engine did
  // not close in time.
  int Close();

  orv_server_t *server() const { return server_; }
  mrcp_engine_t *engine() const { return engine_; }
  apr_pool_t *pool() const { return pool_; }
  size_t timeout_ms() const { return config_.timeout_ms; }
  const ArchiveFolder &utterances() const { return utterances_; }
  const ArchiveFolder &records() const { return records_; }

  // Opens a channel; NULL after one line on stderr.
  orv_channel_t *ChannelOpen(const std::string &id, int mrcp_version, int rate,
                             const std::vector<std::pair<std::string, std::string>> &attribs);
  // Closes and destroys a channel; false after one line on stderr.
  bool ChannelClose(orv_channel_t *channel);

  static FolderSnapshot Snapshot(const ArchiveFolder &folder);
  // Paths in folder that are not in before (newest last).
  static std::vector<std::string> NewFiles(const ArchiveFolder &folder, const FolderSnapshot &before);

 private:
  bool PrepareLayout(std::string *error);
  void ReadArchiveFolders(const std::string &conf_path);

  HostConfig config_;
  apr_pool_t *pool_ = nullptr;
  apr_pool_t *engine_pool_ = nullptr;
  apt_dir_layout_t *layout_ = nullptr;
  orv_plugin_t *plugin_ = nullptr;
  orv_server_t *server_ = nullptr;
  mrcp_engine_t *engine_ = nullptr;
  bool opened_ = false;
  std::string temp_conf_dir_;
  ArchiveFolder utterances_;
  ArchiveFolder records_;
};

// A channel identifier of this run: Lex keeps a dialog per session, and the plug-in names the
// session after the channel, so each run starts a fresh dialog. prefix may be empty.
std::string ChannelIdMake(const std::string &prefix);

// One message as MRCP text, for stdout.
std::string MessageText(const orv_inbox_message_t &m);
// "response 200 IN-PROGRESS", "event RECOGNITION-COMPLETE COMPLETE", ...
std::string MessageSummary(const orv_inbox_message_t &m);
// Value of a header field of the message, by name (case-insensitive), from its text.
bool MessageHeader(const orv_inbox_message_t &m, const std::string &name, std::string *value);
// The Completion-Cause code of a message, or -1.
int MessageCause(const orv_inbox_message_t &m);

}  // namespace ovslex_host

#endif
