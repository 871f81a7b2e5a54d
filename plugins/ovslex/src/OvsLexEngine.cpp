/*
 * Runs the engine's life on three threads. Open(), on the host's task thread, loads the
 * configuration, sets up logging and the AWS API, and starts the worker. The worker's OnStart()
 * then builds the profiles, the HTTP/2 client, the two archives, the refresh timer and the
 * metrics, and the client's own OnStart() tells the host that the open succeeded. Channels then
 * report their opening and closing on the worker, which keeps the list and counts without a lock.
 * Close() joins the worker, whose OnShutdown() undoes the start, and only then drops the profiles
 * and the AWS API beneath them.
 */
#include "OvsLexEngine.h"

#include <sys/prctl.h>

#include <algorithm>

#include "OvsLexChannel.h"
#include "OvsLexLiveCounts.h"
#include "OvsLexLogging.h"
#include "OvsLexUtil.h"
#include "orvedpf/OrvEdpfGlobal.h"

namespace LEX {

namespace {

constexpr char kConfigFileName[] = "ovslex.xml";
constexpr char kConfigRootName[] = "ovslex";
constexpr char kArchiveFilePrefix[] = "ovslex-";

}  // namespace

// The framework is initialised before its SSL part, and the destructor releases them in the
// reverse order. The detector parameters get defaults here so that they are readable before
// LoadConfig(), which resets them again.
Engine::Engine(const std::string &name) : name_(name) {
  mpf_sdi_params_init(&sdi_params_);
  OrvEdpf::GlobalInit();
  OrvEdpf::InitSsl();
  utt_settings_.file_prefix = kArchiveFilePrefix;
  rdr_settings_.file_prefix = kArchiveFilePrefix;
}

// After a Close() the first two calls find nothing to do; they matter for an engine destroyed
// without one. Both must precede GlobalDeinit(), since the processor and the logger belong to that
// framework.
Engine::~Engine() {
  DestroyEventProcessor();
  DestroyLogger();
  for (auto &entry : speech_contexts_) delete entry.second;
  speech_contexts_.clear();
  OrvEdpf::CleanupSsl();
  OrvEdpf::GlobalDeinit();
}

bool Engine::Open() {
  // SetHostEngine() must have been called by now: the pointer is used unchecked. A later failure
  // does not undo earlier steps; what they made stays until Close() or the destructor.
  if (!LoadConfig(kConfigFileName, kConfigRootName, host_engine_->dir_layout, host_engine_->pool)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Load OVS Lex Config");
    return false;
  }
  if (!CreateLogger()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Logger");
    return false;
  }
  if (init_sdk_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Init AWS API [%s]", OrvAws::Version());
    ConfigureSdkLogging(sdk_options_, sdk_log_level_);
    OrvAws::InitAPI(sdk_options_);
  }
  // The worker starts last because ProcessStart() reads the loaded settings without a lock and
  // makes profiles that need the AWS API.
  if (!CreateEventProcessor()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Event Processor");
    return false;
  }
  return true;
}

// The worker goes first, taking the HTTP/2 client and the archives with it. The profiles and
// failover clients must be gone before ShutdownAPI(), which AWS clients may not outlive. The host
// is answered last, when nothing is left to release.
bool Engine::Close() {
  DestroyEventProcessor();
  DestroyLogger();
  profile_manager_.Destroy();
  failover_.Destroy();
  if (shutdown_sdk_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Shut down AWS API");
    // The SDK expects the same options object that InitAPI() was given, which is why it is a
    // member.
    OrvAws::ShutdownAPI(sdk_options_);
  }
  ReportLiveCounts("engine-closed");
  mrcp_engine_close_respond(host_engine_);
  return true;
}

bool Engine::CreateLogger() {
  if (logger_created_) return true;
  OrvEdpf::Logger *logger = OrvEdpf::Logger::CreateInstance();
  if (!logger) return false;
  // Set before Start(), so that DestroyLogger() gives the reference back even when the start
  // fails.
  logger_created_ = true;
  auto *device = new LogRedirectDevice();
  // On false the logger already has a device of that name and the device stays ours.
  if (!logger->AddLogDevice(device)) delete device;
  return logger->Start();
}

void Engine::DestroyLogger() {
  if (!logger_created_) return;
  logger_created_ = false;
  OrvEdpf::Logger::DestroyInstance();
}

bool Engine::CreateEventProcessor() {
  if (event_processor_) return false;
  event_processor_ = new OrvEdpf::SoftEventProcessor();
  event_processor_->AddObserver(this);
  // The member is assigned before this call because ProcessStart(), on the new thread, hands
  // event_processor_ to the archives and the timer.
  if (!event_processor_->Start()) {
    delete event_processor_;
    event_processor_ = nullptr;
    return false;
  }
  return true;
}

void Engine::DestroyEventProcessor() {
  if (!event_processor_) return;
  // Joins the worker (ProcessShutdown runs on it last, unless it refused its start) and deletes the
  // timers still queued, the refresh timer among them.
  event_processor_->Shutdown(true);
  delete event_processor_;
  event_processor_ = nullptr;
}

bool Engine::OnStart(OrvEdpf::SoftEventProcessor *processor) {
  // Named, so that per-thread CPU (top -H, /proc/PID/task) shows the worker's share.
  prctl(PR_SET_NAME, "lex-worker", 0, 0, 0);
  // On false, ProcessStart() has already cleaned up after itself, so only the host remains to be
  // told.
  if (!ProcessStart()) {
    mrcp_engine_open_respond(host_engine_, FALSE);
    return false;
  }
  // The HTTP/2 client reports the completed open once its loop runs.
  return true;
}

void Engine::OnStart(OrvHttp2Client::Http2Client *client) {
  mrcp_engine_open_respond(host_engine_, TRUE);
}

void Engine::OnShutdown(OrvEdpf::SoftEventProcessor *processor) {
  ProcessShutdown();
}

// Each failure after the first step ends in Cleanup(), which skips whatever was not yet made, so
// one call fits every stage.
bool Engine::ProcessStart() {
  OnUsageChange();
  if (!ProcessOpen()) {
    Cleanup();
    return false;
  }
  if (!CreateUttManager(utt_settings_)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Create Utterance Manager");
    Cleanup();
    return false;
  }
  if (!CreateRdrManager(rdr_settings_)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Create RDR Manager");
    Cleanup();
    return false;
  }
  OnUsageChange();

  const MonitoringSettings &monitoring = monitoring_settings_;
  if (monitoring.NeedsRefreshTimer() && monitoring.refresh_period <= 0) {
    // A timer of no period would never fire: say so rather than refresh silently never.
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
            "No Usage Refresh: refresh-period [%lld] is not a positive number of seconds",
            static_cast<long long>(monitoring.refresh_period));
  } else if (monitoring.NeedsRefreshTimer()) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Set Usage Refresh Timer [%lld sec]",
            static_cast<long long>(monitoring.refresh_period));
    refresh_timer_ = new CountedTimer(this, monitoring.RefreshTimerPeriodMs(), OrvEdpf::Timer::Periodic,
                                      OrvEdpf::Timer::DeleteOnStop);
    // From here the processor's queue owns the timer; the member only serves to recognise it in
    // OnTimeoutElapsed().
    refresh_timer_->Start(event_processor_);
  }
  metrics_.Start(this);
  return true;
}

bool Engine::ProcessOpen() {
  if (!profile_manager_.Init(default_profile_)) return false;
  // From here on profiles are made for requests, on the worker that every channel shares: no waiting.
  profile_manager_.SetCredentialsWaitMs(0);
  failover_.GetBreaker().Configure(streaming_recog_settings_.failover_threshold,
                                   streaming_recog_settings_.failover_cooldown);
  return CreateHttpClient();
}

OrvLexClient *Engine::CreateLexClient(const ProfileDescriptor &descriptor) {
  if (OrvLexClient *client = profile_manager_.GetLexClient(descriptor)) return client;
  LexProfile *profile = profile_manager_.CreateProfile(descriptor);
  return profile ? profile->GetClient() : nullptr;
}

namespace {

// Clamps to the range of uint32_t, where a bare cast would wrap: 3000 stays 3000, -1 becomes 0
// rather than 4294967295, and 5000000000 becomes 4294967295 rather than 705032704.
uint32_t Millis(int64_t value) {
  return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(value, 0), UINT32_MAX));
}

}  // namespace

OrvHttp2Client::Http2Client::Settings Engine::TransportSettings(const StreamingRecogSettings &settings,
                                                                const ProfileDescriptor &profile) {
  OrvHttp2Client::Http2Client::Settings out;
  out.connect_timeout_ms = Millis(settings.connect_timeout);
  out.tls_timeout_ms = Millis(settings.tls_timeout);
  out.proxy_answer_timeout_ms = Millis(settings.proxy_answer_timeout);
  out.ping_after_ms = Millis(settings.keepalive_interval);
  out.ping_timeout_ms = Millis(settings.keepalive_timeout);
  out.reuse_ping_after_ms = Millis(settings.reuse_ping_after);
  out.reuse_ping_timeout_ms = Millis(settings.reuse_ping_timeout);
  // One trust store for every HTTPS the plug-in makes: the same CA file as the AWS layer's.
  out.ca_file = profile.ca_file;
  // A configured file wins over the environment. The pointer is tested because getenv() returns
  // null for an unset variable, which a std::string cannot be assigned from.
  if (out.ca_file.empty()) {
    if (const char *bundle = std::getenv("AWS_CA_BUNDLE")) out.ca_file = bundle;
  }
  return out;
}

bool Engine::CreateHttpClient() {
  if (http_client_) return false;
  http_client_ = new OrvHttp2Client::Http2Client("H2C", LEX_PLUGIN, streaming_recog_settings_.debug_logging);
  // Observer and settings are in place before Start(), since the client's thread may call
  // OnStart() as soon as its loop runs.
  http_client_->SetObserver(this);
  http_client_->SetSettings(TransportSettings(streaming_recog_settings_, default_profile_));
  if (!http_client_->Start(host_engine_->pool)) {
    delete http_client_;
    http_client_ = nullptr;
    return false;
  }
  return true;
}

bool Engine::CreateUttManager(const UtteranceManager::Settings &settings) {
  if (utt_manager_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Utterance Manager Already Exists");
    return false;
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Create Utterance Manager");
  utt_manager_ = new UtteranceManager(settings);
  // The processor is only lent: Cleanup() deletes the manager on the worker, before
  // DestroyEventProcessor() deletes the processor.
  utt_manager_->SetTimerProcessor(event_processor_);
  // A folder that cannot be read leaves the archive empty but usable; the start goes on.
  utt_manager_->LoadFileEntries();
  return true;
}

void Engine::DestroyUttManager() {
  if (!utt_manager_) return;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Destroy Utterance Manager");
  delete utt_manager_;
  utt_manager_ = nullptr;
}

bool Engine::CreateRdrManager(const RdrManager::Settings &settings) {
  if (rdr_manager_) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "RDR Manager Already Exists");
    return false;
  }
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Create RDR Manager");
  rdr_manager_ = new RdrManager(settings);
  rdr_manager_->SetTimerProcessor(event_processor_);
  // As with the utterances, no result is looked at, so the loading of old records cannot fail the
  // start.
  rdr_manager_->LoadFileEntries();
  return true;
}

void Engine::DestroyRdrManager() {
  if (!rdr_manager_) return;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Destroy RDR Manager");
  delete rdr_manager_;
  rdr_manager_ = nullptr;
}

void Engine::DestroyHttpClient() {
  if (!http_client_) return;
  http_client_->Shutdown(true);
  delete http_client_;
  http_client_ = nullptr;
}

void Engine::ProcessShutdown() {
  // Channels the host left open still get frames; their detectors would post into a processor that is about
  // to go. Once each detector is gone no frame reaches the engine again.
  for (Channel *channel : channels_) channel->StopMedia();
  // The channels left open are still in the list, so this last report counts them as in use.
  OnUsageChange();
  metrics_.Stop();
  // The processor's timer queue owns the refresh timer and deletes it with the processor.
  refresh_timer_ = nullptr;
  Cleanup();
}

// Shared by a failed start and the normal shut-down. Each call returns at once when its object is
// absent, so repeating it is harmless.
void Engine::Cleanup() {
  DestroyHttpClient();
  DestroyUttManager();
  DestroyRdrManager();
}

void Engine::OnTimeoutElapsed(OrvEdpf::Timer *timer) {
  // Once ProcessShutdown() has cleared the member, a timer that still fires no longer matches and
  // is ignored.
  if (timer != refresh_timer_) return;
  RunHandler(monitoring_settings_.usage_refresh_handler);
}

void Engine::OnOpenChannel(Channel *channel) {
  channels_.push_back(channel);
  // The counter must move with the list, because the usage report reads the counter and the
  // channel report reads the list. The peak never falls: with 3 open and a peak of 5, one more
  // gives 4 and 5.
  ++current_channels_;
  peak_channels_ = std::max(peak_channels_, current_channels_);
  OnUsageChange();
}

void Engine::OnCloseChannel(Channel *channel) {
  // The metrics see the channel before it leaves the list.
  metrics_.OnChannelClosed(channel);
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (*it == channel) {
      it = channels_.erase(it);
      // Lowered once per entry removed, so it stays equal to the list's length and, being
      // unsigned, cannot wrap below zero for a channel that was never listed.
      --current_channels_;
    } else {
      ++it;
    }
  }
  OnUsageChange();
  ReportLiveCounts("channel-closed");
}

void Engine::OnUsageChange() {
  RunHandler(monitoring_settings_.usage_change_handler);
}

UsageCounts Engine::GetUsageCounts() const {
  UsageCounts counts;
  counts.in_use = current_channels_;
  counts.peak = peak_channels_;
  const mrcp_engine_config_t *config = host_engine_ ? host_engine_->config : nullptr;
  // A total of 0 means that the host engine or its configuration is not available.
  counts.total = config ? static_cast<unsigned>(config->max_channel_count) : 0;
  return counts;
}

void Engine::RunHandler(const MonitoringHandler &handler) const {
  // The ids are collected only when the callback is called. It walks the unlocked channel list, so
  // it must run on the worker.
  RunMonitoringHandler(handler, GetUsageCounts(), [this]() {
    std::vector<std::string> ids;
    for (const Channel *channel : channels_) ids.emplace_back(channel->GetId());
    return ids;
  });
}

void Engine::DumpUsage(const StatusFileSettings &settings) const {
  WriteUsageStatusFile(settings, GetUsageCounts());
}

// Writes the ids in opening order straight to the given file, without going through a monitoring
// handler.
void Engine::DumpChannels(const StatusFileSettings &settings) const {
  std::vector<std::string> ids;
  for (const Channel *channel : channels_) ids.emplace_back(channel->GetId());
  WriteChannelsStatusFile(settings, ids);
}

}  // namespace LEX
