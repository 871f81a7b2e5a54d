// ovslex-host: runs a resource plug-in the way an MRCP server does, from the command line.
//
// The work is a list of steps over one engine: open it, optionally run one channel with its
// requests and audio, close it. Every step goes through the host layer (loader, engine task
// thread, media thread), so what works here works in a server. The host log goes to stderr;
// MRCP messages the plug-in sends go to stdout.
#include <apr_general.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvaneserver/apt_log.h"
#include "orvaneserver/orv_plugin_loader.h"
#include "orvaneserver/orv_server.h"

namespace {

const char kUsage[] =
    "usage: ovslex-host --demo --module PATH [options]\n"
    "       ovslex-host --recognize --module PATH --request FILE... [--wav FILE | --media SCRIPT] [options]\n"
    "\n"
    "  --demo                 open the engine, wait for its open to complete, close it\n"
    "  --recognize            also open one channel, send each --request in order and feed audio\n"
    "                         once a request is IN-PROGRESS, waiting for its completion\n"
    "  --module PATH          the plug-in to load\n"
    "  --root DIR             directory layout root: DIR/conf, log, plugin, data, var (default .)\n"
    "  --conf-dir DIR, --log-dir DIR, --plugin-dir DIR, --data-dir DIR, --var-dir DIR\n"
    "                         override one entry of the layout\n"
    "  --param NAME=VALUE     engine parameter (repeatable)\n"
    "  --max-channels N       channels the engine may have (default 100)\n"
    "  --timeout MS           how long to wait for each answer (default 10000)\n"
    "  --log-level NAME       EMERGENCY .. DEBUG (default DEBUG)\n"
    "  --log-file PATH        also write the host log to PATH\n"
    "  channel (with --recognize):\n"
    "  --channel-id ID        channel identifier (default made up)\n"
    "  --mrcp-version 1|2     (default 2)\n"
    "  --rate 8000|16000      sampling rate of the session's LPCM codec (default 8000)\n"
    "  --attrib NAME=VALUE    per-channel attribute (repeatable)\n"
    "  --request FILE         MRCP request text; a message-length of \"...\" is filled in (repeatable)\n"
    "  --wav FILE             16-bit mono WAV to play once a request is IN-PROGRESS\n"
    "  --media SCRIPT         scripted audio instead, e.g. \"silence:500 dtmf:12#:100\"\n";

struct Options {
  bool demo = false;
  bool recognize = false;
  std::string module;
  std::string root = ".";
  std::vector<std::pair<int, std::string>> dirs;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> attribs;
  std::vector<std::string> requests;
  std::string wav;
  std::string media;
  std::string channel_id;
  int mrcp_version = 2;
  int rate = 8000;
  apr_size_t max_channels = 100;
  apr_size_t timeout_ms = 10000;
  std::string log_level = "DEBUG";
  std::string log_file;
};

bool SplitPair(const std::string &text, std::pair<std::string, std::string> *out) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

bool ParseNumber(const std::string &text, unsigned long max, unsigned long *out) {
  if (text.empty() || text[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// Returns an empty string on success, else what is wrong.
std::string ParseArgs(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto value = [&](std::string *out) -> bool {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    unsigned long n = 0;
    if (arg == "--demo") {
      o->demo = true;
    } else if (arg == "--recognize") {
      o->recognize = true;
    } else if (arg == "--help" || arg == "-h") {
      return "help";
    } else if (arg == "--module" || arg == "--root" || arg == "--wav" || arg == "--media" ||
               arg == "--channel-id" || arg == "--log-level" || arg == "--log-file") {
      if (!value(&v)) return arg + " needs a value";
      if (arg == "--module") o->module = v;
      if (arg == "--root") o->root = v;
      if (arg == "--wav") o->wav = v;
      if (arg == "--media") o->media = v;
      if (arg == "--channel-id") o->channel_id = v;
      if (arg == "--log-level") o->log_level = v;
      if (arg == "--log-file") o->log_file = v;
    } else if (arg == "--conf-dir" || arg == "--log-dir" || arg == "--plugin-dir" || arg == "--data-dir" ||
               arg == "--var-dir") {
      if (!value(&v)) return arg + " needs a value";
      int entry = arg == "--conf-dir"     ? APT_LAYOUT_CONF_DIR
                  : arg == "--log-dir"    ? APT_LAYOUT_LOG_DIR
                  : arg == "--plugin-dir" ? APT_LAYOUT_PLUGIN_DIR
                  : arg == "--data-dir"   ? APT_LAYOUT_DATA_DIR
                                          : APT_LAYOUT_VAR_DIR;
      o->dirs.emplace_back(entry, v);
    } else if (arg == "--param" || arg == "--attrib") {
      std::pair<std::string, std::string> pair;
      if (!value(&v) || !SplitPair(v, &pair)) return arg + " needs NAME=VALUE";
      (arg == "--param" ? o->params : o->attribs).push_back(pair);
    } else if (arg == "--request") {
      if (!value(&v)) return arg + " needs a file";
      o->requests.push_back(v);
    } else if (arg == "--max-channels" || arg == "--timeout" || arg == "--mrcp-version" || arg == "--rate") {
      if (!value(&v) || !ParseNumber(v, 100000000, &n)) return arg + " needs a number";
      if (arg == "--max-channels") o->max_channels = n;
      if (arg == "--timeout") o->timeout_ms = n;
      if (arg == "--mrcp-version") o->mrcp_version = static_cast<int>(n);
      if (arg == "--rate") o->rate = static_cast<int>(n);
    } else {
      return "unknown option " + arg;
    }
  }
  if (!o->demo && !o->recognize) return "say what to do: --demo or --recognize";
  if (o->module.empty()) return "--module is required";
  if (o->mrcp_version != 1 && o->mrcp_version != 2) return "--mrcp-version is 1 or 2";
  if (o->rate != 8000 && o->rate != 16000) return "--rate is 8000 or 16000";
  if (o->recognize && o->requests.empty()) return "--recognize needs at least one --request";
  if (!o->wav.empty() && !o->media.empty()) return "--wav and --media exclude each other";
  return "";
}

bool ReadFile(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

void PrintMessage(const orv_inbox_message_t &m) {
  std::fwrite(m.text.buf ? m.text.buf : "", 1, m.text.length, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

class Host {
 public:
  Host(const Options &o, apr_pool_t *pool) : o_(o), pool_(pool) {}

  int Run() {
    apt_dir_layout_t *layout = apt_default_dir_layout_create(o_.root.c_str(), pool_);
    for (const auto &d : o_.dirs) apt_dir_layout_path_set(layout, d.first, d.second.c_str(), pool_);
    apr_table_t *params = apr_table_make(pool_, 4);
    for (const auto &p : o_.params) apr_table_set(params, p.first.c_str(), p.second.c_str());

    plugin_ = orv_plugin_load(o_.module.c_str(), pool_);
    if (!plugin_) return Fail("cannot load " + o_.module);
    orv_server_config_t config = {};
    config.dir_layout = layout;
    config.max_channel_count = o_.max_channels;
    config.engine_params = params;
    config.engine_name = "ovslex-host";
    server_ = orv_server_create(&config, pool_);
    if (!server_) return Fail("cannot start the server threads");
    // The engine's pool goes before the module is unloaded: cleanups the plug-in registered on it
    // point into the module.
    apr_pool_create(&engine_pool_, pool_);
    engine_ = orv_plugin_engine_create(plugin_, engine_pool_);
    if (!engine_ || !orv_server_engine_add(server_, engine_)) return Fail("the plug-in made no engine");

    apt_bool_t status = FALSE;
    bool opened = orv_server_engine_open(server_, engine_, o_.timeout_ms, &status);
    int result = 0;
    if (!opened) {
      result = Fail("the engine did not open (open refused or no answer)");
    } else if (!status) {
      result = Fail("the engine reported a failed open");
    } else {
      Note("engine opened");
      if (o_.recognize) result = RunChannel();
    }
    // Close whatever the outcome: it releases what open made.
    if (!orv_server_engine_close(server_, engine_, o_.timeout_ms)) {
      result = result ? result : Fail("the engine did not close");
    } else {
      Note("engine closed");
    }
    orv_server_engine_destroy(server_, engine_);
    return result;
  }

  ~Host() {
    orv_server_destroy(server_);
    if (engine_pool_) apr_pool_destroy(engine_pool_);
    orv_plugin_unload(plugin_);
  }

 private:
  int Fail(const std::string &what) {
    std::fprintf(stderr, "ovslex-host: %s\n", what.c_str());
    return 1;
  }
  void Note(const std::string &what) { std::fprintf(stderr, "ovslex-host: %s\n", what.c_str()); }

  int RunChannel() {
    apr_table_t *attribs = apr_table_make(pool_, 4);
    for (const auto &a : o_.attribs) apr_table_set(attribs, a.first.c_str(), a.second.c_str());
    orv_channel_config_t config = {};
    config.id = o_.channel_id.empty() ? nullptr : o_.channel_id.c_str();
    config.mrcp_version = o_.mrcp_version == 1 ? MRCP_VERSION_1 : MRCP_VERSION_2;
    config.sampling_rate = static_cast<apr_uint16_t>(o_.rate);
    config.attribs = attribs;
    orv_channel_t *channel = orv_server_channel_create(server_, engine_, &config);
    if (!channel) return Fail("no channel");
    apt_bool_t status = FALSE;
    int result = 0;
    if (!orv_server_channel_open(server_, channel, o_.timeout_ms, &status) || !status) {
      result = Fail("the channel did not open");
    } else {
      for (const auto &path : o_.requests) {
        result = RunRequest(channel, path);
        if (result) break;
      }
      if (!orv_server_channel_close(server_, channel, o_.timeout_ms))
        result = result ? result : Fail("no close");
    }
    orv_server_channel_destroy(server_, channel);
    return result;
  }

  int RunRequest(orv_channel_t *channel, const std::string &path) {
    std::string text;
    if (!ReadFile(path, &text)) return Fail("cannot read " + path);
    mrcp_codec_error_t error;
    if (!orv_server_channel_request_send(server_, channel, text.c_str(), &error)) {
      return Fail(path + ": " + error.text);
    }
    // The request id is the text's; the host log shows it, and so do the answers.
    orv_inbox_message_t m;
    if (!orv_server_channel_message_wait(server_, channel, o_.timeout_ms, &m))
      return Fail(path + ": no response");
    PrintMessage(m);
    mrcp_request_id id = m.message->start_line.request_id;
    if (m.message->start_line.message_type != MRCP_MESSAGE_TYPE_RESPONSE ||
        m.message->start_line.request_state != MRCP_REQUEST_STATE_INPROGRESS) {
      return 0;  // answered at once
    }
    if (!media_started_) {
      orv_frame_source_t *source = nullptr;
      apr_pool_t *source_pool = orv_server_channel_request_pool_create(server_, channel);
      if (!o_.wav.empty()) source = orv_wav_source_create(o_.wav.c_str(), source_pool);
      if (!o_.media.empty())
        source = orv_script_source_create(o_.media.c_str(), (apr_uint16_t)o_.rate, source_pool);
      if ((!o_.wav.empty() || !o_.media.empty()) && !source) return Fail("bad audio source");
      if (source && !orv_server_channel_source_set(server_, channel, source))
        return Fail("audio rate mismatch");
      media_started_ = true;
    }
    // Wait for the request to complete: an event (or a late response) with state COMPLETE.
    for (;;) {
      if (!orv_server_channel_message_wait(server_, channel, o_.timeout_ms, &m)) {
        return Fail(path + ": no completion");
      }
      PrintMessage(m);
      if (m.message->start_line.request_id == id &&
          m.message->start_line.request_state == MRCP_REQUEST_STATE_COMPLETE) {
        return 0;
      }
    }
  }

  const Options &o_;
  apr_pool_t *pool_;
  orv_plugin_t *plugin_ = nullptr;
  orv_server_t *server_ = nullptr;
  mrcp_engine_t *engine_ = nullptr;
  apr_pool_t *engine_pool_ = nullptr;
  bool media_started_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  Options options;
  std::string problem = ParseArgs(argc, argv, &options);
  if (problem == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "ovslex-host: %s\n\n%s", problem.c_str(), kUsage);
    return 2;
  }
  apr_initialize();
  apt_log_output_e output = options.log_file.empty()
                                ? APT_LOG_OUTPUT_CONSOLE
                                : static_cast<apt_log_output_e>(APT_LOG_OUTPUT_CONSOLE | APT_LOG_OUTPUT_FILE);
  if (!apt_log_instance_create(output, apt_log_priority_translate(options.log_level.c_str()),
                               options.log_file.empty() ? nullptr : options.log_file.c_str())) {
    std::fprintf(stderr, "ovslex-host: cannot open log file %s\n", options.log_file.c_str());
    return 2;
  }
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  int result = 0;
  {
    Host host(options, pool);
    result = host.Run();
  }
  apr_pool_destroy(pool);
  apt_log_instance_destroy();
  apr_terminate();
  return result;
}
