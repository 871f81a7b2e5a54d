/*
 * Runs a plug-in module inside a small server and reports on stderr what went wrong. Opening goes
 * from the folder layout through the module and the server to the engine, and stops at the first
 * failure; closing and destruction undo this in reverse, with the module unloaded after everything
 * that may point into it. Steps that call the plug-in take a mark in the kept log lines first and
 * afterwards look for the best explanation logged since, so the log has to be started before the
 * host is opened. One mutex guards the kept lines and the progress line. The rest compares folder
 * snapshots and turns received messages into text.
 */
#include "host_session.h"

#include <apr_strings.h>
#include <apr_xml.h>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "orvaneserver/apt_dir_layout.h"

namespace ovslex_host {

namespace {

// The log handler runs on whichever thread logs, under the logger's lock; the main thread takes
// only this mutex (and never logs while holding it), so the two locks are always taken in one order.
std::mutex g_mutex;
// Start writes this and g_terminal before it installs the handler, and nothing else here changes
// them, so the handler can rely on a settled level.
apt_log_priority_e g_console_level = APT_PRIO_WARNING;
bool g_terminal = false;
// True while a line without a line end sits on the terminal; read and written under g_mutex.
bool g_progress_shown = false;
struct KeptLine {
  apt_log_priority_e priority;
  bool host;  // the host's own line, which only repeats what the plug-in said
  std::string text;
};
// Lines are appended and never removed, so an index taken by Mark stays valid for the whole run.
std::vector<KeptLine> g_kept;
// Bounds the memory of a long run. Once the list is full, later problems are still printed but no
// longer kept, and ProblemSince finds nothing for a mark taken after that.
constexpr size_t kKeptMax = 20000;

// The caller holds g_mutex. The sequence returns to the start of the row and erases to its end, so
// the next output begins on an empty row.
void ClearProgressLocked() {
  if (g_progress_shown) {
    std::fputs("\r\033[K", stderr);
    g_progress_shown = false;
  }
}

void LogHandler(const char *file, int line, const char *source_name, apt_log_priority_e priority,
                const char *message, void *obj) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Lower values are graver. Keeping comes before the console filter, so with the console at ERROR
  // a warning is not printed but can still explain a failure.
  if (priority <= APT_PRIO_WARNING && g_kept.size() < kKeptMax)
    g_kept.push_back({priority, std::strcmp(source_name, "HOST") == 0, message});
  if (priority > g_console_level) return;
  ClearProgressLocked();
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm tm_now;
  localtime_r(&now.tv_sec, &tm_now);
  char stamp[48];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm_now);
  // The date and time take 19 characters, and the colon with six digits of microseconds brings the
  // stamp to 26, well within the buffer.
  std::snprintf(stamp + n, sizeof(stamp) - n, ":%06ld", static_cast<long>(now.tv_usec));
  std::fprintf(stderr, "%s [%s] [%s] %s\n", stamp, apt_log_priority_name(priority), source_name, message);
  std::fflush(stderr);
}

// Makes each missing parent in turn: /srv/run//log tries /srv/, /srv/run/ and /srv/run/log/,
// skipping the empty part. An existing folder is no error, and an empty path succeeds with nothing
// made.
bool MakeDirs(const std::string &path) {
  if (path.empty()) return true;
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An absolute name replaces the folder: with /srv/var, "calls" gives /srv/var/calls while
// /data/calls stays as it is.
std::string JoinPath(const std::string &dir, const std::string &name) {
  if (name.empty()) return dir;
  if (name[0] == '/') return name;
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The name is matched without regard to case. The value returned belongs to the parsed document
// and must be copied before its pool is destroyed.
const char *AttrGet(const apr_xml_elem *elem, const char *name) {
  for (const apr_xml_attr *a = elem->attr; a; a = a->next) {
    if (strcasecmp(a->name, name) == 0) return a->value;
  }
  return nullptr;
}

// Any value other than the two words, such as "1" or "yes", counts as not given and leaves the
// fallback.
bool FlagOf(const char *value, bool fallback) {
  if (!value) return fallback;
  if (strcasecmp(value, "true") == 0) return true;
  if (strcasecmp(value, "false") == 0) return false;
  return fallback;
}

std::string Trimmed(const std::string &text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

}  // namespace

bool HostLog::Start(apt_log_priority_e console_level, const std::string &file) {
  g_console_level = console_level;
  g_terminal = isatty(STDERR_FILENO) == 1;
  // Warnings are always let through, so that a failure can be named even at a quiet level.
  apt_log_priority_e threshold = std::max(console_level, APT_PRIO_WARNING);
  // Without a file the library gets no output of its own: LogHandler does the printing to stderr,
  // because it has to clear the progress line first.
  apt_log_output_e mode = file.empty() ? APT_LOG_OUTPUT_NONE : APT_LOG_OUTPUT_FILE;
  if (!apt_log_instance_create(mode, threshold, file.empty() ? nullptr : file.c_str())) return false;
  apt_log_ext_handler_set(LogHandler, nullptr);
  return true;
}

void HostLog::Stop() {
  // The handler is taken out before the logger goes.
  apt_log_ext_handler_set(nullptr, nullptr);
  apt_log_instance_destroy();
  ClearProgress();
}

size_t HostLog::Mark() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_kept.size();
}

std::string HostLog::ProblemSince(size_t mark) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A failed turn's own line carries its reason and ids; before it the connection's lines name only the
  // connection. Otherwise the plug-in names the cause first and sums up after it; the host's lines come last.
  const KeptLine *best = nullptr;
  // Lower is better: a failed recognition is 0, the plug-in's errors 1 and its warnings 2, the
  // host's errors 3 and its warnings 4.
  auto rank = [](const KeptLine &l) {
    if (!l.host && l.text.rfind("Recognition Failed: ", 0) == 0) return 0;
    return 1 + (l.host ? 2 : 0) + (l.priority <= APT_PRIO_ERROR ? 0 : 1);
  };
  for (size_t i = mark; i < g_kept.size(); i++) {
    // The strict comparison keeps the earliest line of equal rank. A plug-in warning, a host error
    // and two plug-in errors rank 2, 3, 1, 1, so the third line is chosen.
    if (!best || rank(g_kept[i]) < rank(*best)) best = &g_kept[i];
  }
  return best ? best->text : "";
}

void HostLog::Progress(const std::string &text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Output sent to a file or pipe gets no progress text and no control codes.
  if (!g_terminal) return;
  // The new text overwrites the old row, and the erase at the end removes what a longer earlier
  // text left behind.
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  std::fflush(stderr);
  g_progress_shown = true;
}

void HostLog::ClearProgress() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ClearProgressLocked();
  std::fflush(stderr);
}

void HostLog::Out(const std::string &text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ClearProgressLocked();
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so that stdout keeps its order with the log lines on stderr when both reach
  // the same terminal.
  std::fflush(stdout);
}

void HostLog::Say(const std::string &text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ClearProgressLocked();
  std::fprintf(stderr, "ovslex-host: %s\n", text.c_str());
  std::fflush(stderr);
}

Host::Host(const HostConfig &config) : config_(config) {
  apr_pool_create(&pool_, nullptr);
}

Host::~Host() {
  // Comes first because closing the engine still needs the server and the loaded module. After an
  // explicit Close it does nothing.
  Close();
  orv_server_destroy(server_);
  server_ = nullptr;
  // The engine's pool goes before the module is unloaded: cleanups the plug-in registered on it
  // point into the module.
  if (engine_pool_) apr_pool_destroy(engine_pool_);
  orv_plugin_unload(plugin_);
  // Set only when PrepareLayout made a folder holding one link. Unlinking removes the link and not
  // the configuration it points to, and leaves the folder empty for rmdir.
  if (!temp_conf_dir_.empty()) {
    unlink((temp_conf_dir_ + "/ovslex.xml").c_str());
    rmdir(temp_conf_dir_.c_str());
  }
  // Goes last: the layout, the parameters and the engine's pool were all allocated from it.
  apr_pool_destroy(pool_);
}

// Later settings override earlier ones: the root gives the default folders, the single folders
// replace some of them, and a configuration file replaces the configuration folder again.
bool Host::PrepareLayout(std::string *error) {
  layout_ = apt_default_dir_layout_create(config_.root.c_str(), pool_);
  for (const auto &d : config_.dirs)
    apt_dir_layout_path_set(layout_, static_cast<apr_size_t>(d.first), d.second.c_str(), pool_);
  if (!config_.conf_file.empty()) {
    if (!IsFile(config_.conf_file)) {
      *error = "cannot read configuration file " + config_.conf_file;
      return false;
    }
    // The absolute path matters for the link made below, since a relative target would be looked
    // up from the temporary folder. A link with another name that leads to a real ovslex.xml also
    // takes the simple branch.
    char *real = realpath(config_.conf_file.c_str(), nullptr);
    std::string target = real ? real : config_.conf_file;
    std::free(real);
    size_t slash = target.rfind('/');
    if (target.compare(slash + 1, std::string::npos, "ovslex.xml") == 0) {
      apt_dir_layout_path_set(layout_, APT_LAYOUT_CONF_DIR, target.substr(0, slash).c_str(), pool_);
    } else {
      // The plug-in reads ovslex.xml from the configuration folder: give it one that holds a link.
      char tmpl[] = "/tmp/ovslex-host-conf-XXXXXX";
      if (!mkdtemp(tmpl) || symlink(target.c_str(), (std::string(tmpl) + "/ovslex.xml").c_str()) != 0) {
        *error = std::string("cannot make a configuration folder: ") + std::strerror(errno);
        return false;
      }
      // mkdtemp has replaced the X characters in tmpl, so this is the real name, kept for the
      // destructor to remove.
      temp_conf_dir_ = tmpl;
      apt_dir_layout_path_set(layout_, APT_LAYOUT_CONF_DIR, tmpl, pool_);
    }
  }
  // A missing ovslex.xml is the plug-in's to report: the harness also runs plug-ins without one.
  const char *conf = apt_confdir_filepath_get(layout_, "ovslex.xml", pool_);
  // The engine writes under these; a fresh root has none of them yet.
  const apr_size_t made[] = {APT_LAYOUT_LOG_DIR, APT_LAYOUT_DATA_DIR, APT_LAYOUT_VAR_DIR};
  for (apr_size_t entry : made) {
    const char *dir = apt_dir_layout_path_get(layout_, entry);
    if (dir && !MakeDirs(dir)) {
      *error = std::string("cannot make folder ") + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  const char *status = apt_vardir_filepath_get(layout_, "status", pool_);
  // The result is not looked at: unlike the folders above, a status folder that cannot be made
  // does not stop the run.
  if (status) MakeDirs(status);
  // Runs after the folders are settled, because relative archive folders are placed under the var
  // folder of the layout.
  ReadArchiveFolders(conf ? conf : "");
  return true;
}

// Sets the defaults first and lets the file override them, so a missing or malformed file leaves
// both archives in the var folder and switched off.
void Host::ReadArchiveFolders(const std::string &conf_path) {
  const char *var = apt_dir_layout_path_get(layout_, APT_LAYOUT_VAR_DIR);
  std::string var_dir = var ? var : ".";
  utterances_ = {var_dir, "ovslex-", ".wav", false};
  records_ = {var_dir, "ovslex-", ".json", false};
  std::ifstream in(conf_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string data = text.str();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, pool_);
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  apr_xml_doc *doc = nullptr;
  if (apr_xml_parser_feed(parser, data.data(), data.size()) == APR_SUCCESS &&
      apr_xml_parser_done(parser, &doc) == APR_SUCCESS && doc && doc->root) {
    // Looks at the root's direct children only. If an element is repeated, the later one overrides
    // the attributes it gives and the others keep their earlier values.
    for (const apr_xml_elem *e = doc->root->first_child; e; e = e->next) {
      ArchiveFolder *folder = nullptr;
      const char *dir_attr = nullptr, *flag_attr = nullptr;
      if (strcasecmp(e->name, "utterance-manager") == 0) {
        folder = &utterances_;
        dir_attr = "waveform-folder";
        flag_attr = "save-waveforms";
      } else if (strcasecmp(e->name, "rdr-manager") == 0) {
        folder = &records_;
        dir_attr = "record-folder";
        flag_attr = "save-records";
      } else {
        continue;
      }
      if (const char *v = AttrGet(e, dir_attr)) folder->dir = JoinPath(var_dir, v);
      if (const char *v = AttrGet(e, "file-prefix")) folder->prefix = v;
      if (const char *v = AttrGet(e, "file-ext")) folder->ext = v;
      folder->enabled = FlagOf(AttrGet(e, flag_attr), folder->enabled);
    }
  }
  // The folder settings are string copies by now, so the document can go.
  apr_pool_destroy(pool);
}

// On failure whatever was already made stays in the members, and Close and the destructor release
// it.
int Host::Open() {
  std::string error;
  if (!PrepareLayout(&error)) {
    HostLog::Say(error);
    return kExitSetup;
  }
  // Asked before loading because errno gives a plain reason, such as a missing file, that the
  // loader might not.
  if (access(config_.module.c_str(), R_OK) != 0) {
    HostLog::Say("cannot load module " + config_.module + ": " + std::strerror(errno));
    return kExitSetup;
  }
  size_t mark = HostLog::Mark();
  plugin_ = orv_plugin_load(config_.module.c_str(), pool_);
  if (!plugin_) {
    std::string why = HostLog::ProblemSince(mark);
    HostLog::Say("cannot load module " + config_.module + (why.empty() ? "" : ": " + why));
    return kExitSetup;
  }
  apr_table_t *params = apr_table_make(pool_, 4);
  // The table copies both strings and replaces an entry of the same name, so the last value given
  // for a parameter wins.
  for (const auto &p : config_.params) apr_table_set(params, p.first.c_str(), p.second.c_str());
  orv_server_config_t server_config = {};
  server_config.dir_layout = layout_;
  server_config.max_channel_count = config_.max_channels;
  server_config.engine_params = params;
  server_config.engine_name = "ovslex-host";
  server_config.tick_usec = config_.tick_usec;
  server_ = orv_server_create(&server_config, pool_);
  if (!server_) {
    HostLog::Say("cannot start the server threads");
    return kExitSetup;
  }
  // A child pool of its own lets the destructor release the engine's memory before the module is
  // unloaded, while pool_ lives on.
  apr_pool_create(&engine_pool_, pool_);
  engine_ = orv_plugin_engine_create(plugin_, engine_pool_);
  if (!engine_ || !orv_server_engine_add(server_, engine_)) {
    HostLog::Say("the module " + config_.module + " made no engine");
    // Cleared so that Close has nothing to close or destroy.
    engine_ = nullptr;
    return kExitSetup;
  }
  mark = HostLog::Mark();
  apt_bool_t status = FALSE;
  // Two separate results: answered says whether a reply came within the timeout, status what the
  // reply was. Both must be true.
  bool answered = orv_server_engine_open(server_, engine_, config_.timeout_ms, &status);
  opened_ = true;  // a failed open is followed by close and destroy all the same
  if (!answered || !status) {
    std::string why = HostLog::ProblemSince(mark);
    if (why.empty()) why = answered ? "the plug-in reported a failure" : "no answer in time";
    HostLog::Say("the engine did not open: " + why);
    return kExitSetup;
  }
  return kExitSuccess;
}

// Can be called again: the engine pointer is cleared, so a second call returns success at once. A
// close that times out is reported, and the engine is destroyed all the same.
int Host::Close() {
  if (!engine_) return kExitSuccess;
  int result = kExitSuccess;
  if (opened_ && !orv_server_engine_close(server_, engine_, config_.timeout_ms)) {
    HostLog::Say("the engine did not close in time");
    result = kExitSetup;
  }
  orv_server_engine_destroy(server_, engine_);
  engine_ = nullptr;
  opened_ = false;
  return result;
}

orv_channel_t *Host::ChannelOpen(const std::string &id, int mrcp_version, int rate,
                                 const std::vector<std::pair<std::string, std::string>> &attribs) {
  apr_table_t *table = apr_table_make(pool_, 4);
  for (const auto &a : attribs) apr_table_set(table, a.first.c_str(), a.second.c_str());
  orv_channel_config_t config = {};
  config.id = id.empty() ? nullptr : id.c_str();
  // Any value other than 1 selects version 2.
  config.mrcp_version = mrcp_version == 1 ? MRCP_VERSION_1 : MRCP_VERSION_2;
  // The field has 16 bits, so the rate must lie between 0 and 65535.
  config.sampling_rate = static_cast<apr_uint16_t>(rate);
  config.attribs = table;
  size_t mark = HostLog::Mark();
  orv_channel_t *channel = orv_server_channel_create(server_, engine_, &config);
  std::string what = id.empty() ? "the channel" : "channel " + id;
  if (!channel) {
    std::string why = HostLog::ProblemSince(mark);
    HostLog::Say("the engine made no channel" + (why.empty() ? "" : ": " + why));
    return nullptr;
  }
  apt_bool_t status = FALSE;
  if (!orv_server_channel_open(server_, channel, config_.timeout_ms, &status) || !status) {
    std::string why = HostLog::ProblemSince(mark);
    HostLog::Say(what + " did not open" + (why.empty() ? "" : ": " + why));
    // A channel that did not open is closed and destroyed here, so the caller has nothing to
    // release after a null result.
    orv_server_channel_close(server_, channel, config_.timeout_ms);
    orv_server_channel_destroy(server_, channel);
    return nullptr;
  }
  return channel;
}

// The channel is destroyed even when closing timed out, so the pointer must not be used after
// either result. The identifier is read for the message before that.
bool Host::ChannelClose(orv_channel_t *channel) {
  bool closed = orv_server_channel_close(server_, channel, config_.timeout_ms);
  if (!closed) HostLog::Say(std::string("channel ") + orv_channel_id_get(channel) + " did not close in time");
  orv_server_channel_destroy(server_, channel);
  return closed;
}

// A folder that cannot be opened gives an empty snapshot, so files in a folder created later all
// count as new.
FolderSnapshot Host::Snapshot(const ArchiveFolder &folder) {
  FolderSnapshot files;
  DIR *dir = opendir(folder.dir.c_str());
  if (!dir) return files;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Keeps prefix and extension from overlapping and the subtraction below from wrapping around:
    // with "ovslex-" and ".wav" a name needs at least 11 characters.
    if (name.size() < folder.prefix.size() + folder.ext.size()) continue;
    if (name.compare(0, folder.prefix.size(), folder.prefix) != 0) continue;
    if (name.compare(name.size() - folder.ext.size(), std::string::npos, folder.ext) != 0) continue;
    struct stat st;
    std::string path = JoinPath(folder.dir, name);
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Nanoseconds, so that a file rewritten within the same second can still be told apart.
    files[path] = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  }
  closedir(dir);
  return files;
}

// A file that was rewritten counts as new too. From a and b at time 100 to a at 100, b at 300 and
// c at 200, the result is c, b; equal times are ordered by path, and deleted files are not
// reported.
std::vector<std::string> Host::NewFiles(const ArchiveFolder &folder, const FolderSnapshot &before) {
  std::vector<std::pair<long long, std::string>> found;
  for (const auto &f : Snapshot(folder)) {
    auto it = before.find(f.first);
    if (it == before.end() || it->second != f.second) found.emplace_back(f.second, f.first);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (const auto &f : found) paths.push_back(f.second);
  return paths;
}

std::string ChannelIdMake(const std::string &prefix) {
  static unsigned counter = 0;
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Mixes the process number into the microsecond clock, so that two runs started together differ.
  // After the cut to 48 bits below, the lowest 8 bits of the process number remain, in the top two
  // hex digits.
  unsigned long long stamp = (static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                              static_cast<unsigned long long>(now.tv_usec)) ^
                             (static_cast<unsigned long long>(getpid()) << 40);
  char id[40];
  // Gives 14 hex digits: 12 from the stamp and 2 from the counter, which separates identifiers
  // made within the same microsecond and returns to 00 after 255.
  std::snprintf(id, sizeof(id), "%012llx%02x", stamp & 0xffffffffffffULL, ++counter & 0xff);
  return prefix.empty() ? id : prefix + "-" + id;
}

std::string MessageText(const orv_inbox_message_t &m) {
  std::string text(m.text.buf ? m.text.buf : "", m.text.length);
  // A body may end without a line end; adding one first means the final CRLF always shows as an
  // empty line between messages.
  if (text.empty() || text.back() != '\n') text += "\r\n";
  return text + "\r\n";
}

std::string MessageSummary(const orv_inbox_message_t &m) {
  const mrcp_start_line_t &s = m.message->start_line;
  const char *state = mrcp_request_state_name_get(s.request_state);
  std::string text;
  if (s.message_type == MRCP_MESSAGE_TYPE_RESPONSE) {
    text = "response " + std::to_string(s.status_code);
  } else if (s.message_type == MRCP_MESSAGE_TYPE_EVENT) {
    // Built from pointer and length, so the name need not end in a null byte.
    text = "event " + std::string(s.method_name.buf ? s.method_name.buf : "?", s.method_name.length);
  } else {
    text = "message";
  }
  return text + " " + (state ? state : "?");
}

bool MessageHeader(const orv_inbox_message_t &m, const std::string &name, std::string *value) {
  std::string text(m.text.buf ? m.text.buf : "", m.text.length);
  size_t end = text.find("\r\n\r\n");
  // Cuts the body off so that a line in it cannot pass for a header. Without an empty line, end is
  // npos and the whole text is searched.
  std::string head = text.substr(0, end);
  std::stringstream lines(head);
  std::string line;
  std::getline(lines, line);  // the start line
  while (std::getline(lines, line)) {
    // The first colon splits the line, so a value may hold colons itself. Trimming also removes
    // the carriage return that getline leaves; the first matching field wins.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(Trimmed(line.substr(0, colon)).c_str(), name.c_str()) == 0) {
      *value = Trimmed(line.substr(colon + 1));
      return true;
    }
  }
  return false;
}

int MessageCause(const orv_inbox_message_t &m) {
  const mrcp_recog_header_t *header = mrcp_resource_header_get(m.message);
  // The field must be present before its value is read: cause 0 means success, so a message
  // without one is reported as -1 instead.
  if (header && mrcp_resource_header_property_check(m.message, RECOGNIZER_HEADER_COMPLETION_CAUSE))
    return static_cast<int>(header->completion_cause);
  return -1;
}

}  // namespace ovslex_host
