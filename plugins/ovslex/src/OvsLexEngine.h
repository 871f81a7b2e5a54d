/*
 * LEX::Engine: the plug-in's single speech recognizer engine.
 *
 * The engine owns everything that outlives one MRCP session: the configuration and the settings read
 * from it, the worker thread (a soft event processor) on which every channel, timer and archive
 * operation runs, and the list of open channels with the usage counts.
 *
 * Threads:
 * - host engine task thread: the constructor, Open(), Close(), the destructor, channel creation;
 * - engine worker: OnStart/OnShutdown(SoftEventProcessor*), OnOpenChannel, OnCloseChannel,
 *   OnTimeoutElapsed and everything the channels do;
 * - HTTP/2 client thread: OnStart(Http2Client*) only.
 * Everything the channels read (settings, detector parameters, processor, HTTP/2 client) is set
 * before the worker runs channel events and never changed afterwards, so it needs no lock. The channel list,
 * the counts and the refresh timer are touched only on the worker.
 *
 * Failures are reported as false with a log line where they are found; nothing throws.
 */
#ifndef OVSLEX_ENGINE_H
#define OVSLEX_ENGINE_H

#include <apr_pools.h>
#include <apr_xml.h>

#include <list>
#include <string>

#include "OvsGrammar.h"
#include "OvsLexFailover.h"
#include "OvsLexMonitoring.h"
#include "OvsLexProfile.h"
#include "OvsLexSettings.h"
#include "OvsRdrManager.h"
#include "OvsUtteranceManager.h"
#include "mpf_sdi_util.h"
#include "orvaneserver/apt_dir_layout.h"
#include "orvaneserver/mrcp_engine.h"
#include "orvaws/OrvAwsApi.h"
#include "orvedpf/OrvEdpfSoftEventProcessor.h"
#include "orvedpf/OrvEdpfTimer.h"
#include "orvhttp2client/OrvHttp2Client.h"

namespace LEX {

class Channel;

class Engine : public OrvEdpf::SoftEventProcessor::Observer,
               public OrvEdpf::TimerHandler,
               public OrvHttp2Client::Http2Client::Observer {
 public:
  explicit Engine(const std::string &name);
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;
  ~Engine() override;

  // Host engine task thread. Open() returning true only means the worker has been started; the host
  // learns the outcome through its open-complete callback, sent from the worker.
  virtual bool Open();
  // Joins the worker (so never call it on the worker), releases what the engine made, then tells the
  // host that the close has completed. Always true.
  virtual bool Close();

  // SoftEventProcessor::Observer, on the worker.
  bool OnStart(OrvEdpf::SoftEventProcessor *processor) override;
  void OnShutdown(OrvEdpf::SoftEventProcessor *processor) override;
  // Http2Client::Observer, on the client's thread once its loop runs: the open has completed.
  void OnStart(OrvHttp2Client::Http2Client *client) override;
  using OrvHttp2Client::Http2Client::Observer::OnShutdown;
  // TimerHandler, on the worker: the refresh timer runs the usage-refresh handler.
  void OnTimeoutElapsed(OrvEdpf::Timer *timer) override;

  // Channel bookkeeping, on the worker: after a successful channel open, and when a close completes.
  // A channel that was never opened removes nothing on close, but the usage is still reported.
  void OnOpenChannel(Channel *channel);
  void OnCloseChannel(Channel *channel);

  // Configuration, on the host engine task thread before the worker starts. Settings loaded before a
  // failure stay in the engine.
  bool LoadConfig(const char *file_name, const char *root_name, const apt_dir_layout_t *layout,
                  apr_pool_t *pool);
  // The parsed document lives in |pool|; NULL when the file cannot be opened or is not well-formed.
  static apr_xml_doc *ParseFile(const char *path, apr_pool_t *pool);
  bool LoadDocument(const char *root_name, const apr_xml_doc *doc, apr_pool_t *pool);
  // False for an unknown element (warned about); a known element is always loaded.
  bool LoadElement(const apr_xml_elem *elem, apr_pool_t *pool);
  bool ValidateConfig(const apt_dir_layout_t *layout, apr_pool_t *pool);

  // Worker: the Lex client of the descriptor's profile, made on first use; NULL when no profile can be
  // made for it.
  OrvLexClient *CreateLexClient(const ProfileDescriptor &descriptor);
  // The HTTP/2 client's transport settings from the configuration.
  static OrvHttp2Client::Http2Client::Settings TransportSettings(const StreamingRecogSettings &settings,
                                                                 const ProfileDescriptor &profile);
  // Worker: the profiles made so far.
  const LexProfileManager &GetProfileManager() const { return profile_manager_; }

  // For credentials files named by an MRCP request, which come from outside the server: the path
  // must be relative and stay inside the data folder; it is replaced by the full path there. For an
  // absolute path, one that climbs out of the folder, or when the host engine has no data folder:
  // WARNING, the credentials file is cleared (so no file is read for it) and false.
  bool ValidateCredentialsFilePath(ProfileDescriptor &descriptor, apr_pool_t *pool) const;
  // For a credentials file named by a host channel attribute (the server's own configuration, as
  // trusted as the configuration file): a relative path is joined to the data folder, an absolute
  // one kept. False (WARNING, file cleared) only when there is no data folder to join to.
  bool ResolveHostCredentialsFilePath(ProfileDescriptor &descriptor, apr_pool_t *pool) const;

  static bool IsRelativePath(const std::string &path, apr_pool_t *pool);
  // A relative |path| is replaced by |base| joined with it (empty: |base| itself); an absolute one is
  // left alone. False only when the two cannot be merged.
  static bool CheckDirPath(std::string &path, const char *base, apr_pool_t *pool);
  static bool CheckFilePath(std::string &path, const char *base, apr_pool_t *pool);
  // The regular file with the greatest change time whose name matches the wildcard pattern after the
  // last separator of |pattern_path|, joined to the folder before it ("." without a separator). Among
  // equal change times the first one read wins. Empty when the folder cannot be read or nothing matches.
  static std::string FindNewestFile(const std::string &pattern_path, apr_pool_t *pool);

  // Status files of the usage monitor (worker).
  void DumpUsage(const StatusFileSettings &settings) const;
  void DumpChannels(const StatusFileSettings &settings) const;

  // Host objects.
  void SetHostEngine(mrcp_engine_t *engine) { host_engine_ = engine; }
  mrcp_engine_t *GetHostEngine() const { return host_engine_; }
  const std::string &GetName() const { return name_; }

  // Read by the channels; fixed once the worker runs.
  OrvEdpf::SoftEventProcessor *GetEventProcessor() const { return event_processor_; }
  OrvHttp2Client::Http2Client *GetHttpClient() const { return http_client_; }
  const ProfileDescriptor &GetDefaultProfile() const { return default_profile_; }
  const StreamingRecogSettings &GetStreamingRecogSettings() const { return streaming_recog_settings_; }
  const ResultsSettings &GetResultsSettings() const { return results_settings_; }
  const MonitoringSettings &GetMonitoringSettings() const { return monitoring_settings_; }
  // Speech contexts of the configuration, owned by the engine; grammar references borrow them.
  const SpeechContextMap &GetSpeechContexts() const { return speech_contexts_; }
  // The utterance archive; exists from the start sequence to the shut-down.
  UtteranceManager *GetUttManager() const { return utt_manager_; }
  const UtteranceManager::Settings &GetUttSettings() const { return utt_settings_; }
  // The recognition details records; same lifetime as the utterance archive.
  RdrManager *GetRdrManager() const { return rdr_manager_; }
  const RdrManager::Settings &GetRdrSettings() const { return rdr_settings_; }
  // Defaults of every channel's detector.
  const mpf_sdi_params_t &GetSdiParams() const { return sdi_params_; }
  bool GetInitSdk() const { return init_sdk_; }
  bool GetShutdownSdk() const { return shutdown_sdk_; }
  int GetSdkLogLevel() const { return sdk_log_level_; }

  // Worker only.
  const std::list<Channel *> &GetChannels() const { return channels_; }
  unsigned GetCurrentChannels() const { return current_channels_; }
  unsigned GetPeakChannels() const { return peak_channels_; }
  OrvEdpf::Timer *GetRefreshTimer() const { return refresh_timer_; }
  EngineMetrics &GetMetrics() { return metrics_; }
  // The regions' circuit breaker and the secondary regions' Lex clients, shared by every channel.
  RegionFailover &GetFailover() { return failover_; }

 private:
  bool CreateLogger();
  void DestroyLogger();
  bool CreateEventProcessor();
  void DestroyEventProcessor();
  bool ProcessStart();
  bool ProcessOpen();
  bool CreateHttpClient();
  void DestroyHttpClient();
  bool CreateUttManager(const UtteranceManager::Settings &settings);
  void DestroyUttManager();
  bool CreateRdrManager(const RdrManager::Settings &settings);
  void DestroyRdrManager();
  void ProcessShutdown();
  void Cleanup();
  void OnUsageChange();
  void RunHandler(const MonitoringHandler &handler) const;
  UsageCounts GetUsageCounts() const;

  // False only for an unknown name; a rejected value is warned about and the old setting kept.
  bool LoadDocumentAttribute(const char *name, const char *value);
  void LoadSpeechContexts(const apr_xml_elem *elem, apr_pool_t *pool);

  std::string name_;
  mrcp_engine_t *host_engine_ = nullptr;  // not owned
  OrvEdpf::SoftEventProcessor *event_processor_ = nullptr;
  OrvHttp2Client::Http2Client *http_client_ = nullptr;
  OrvAws::SDKOptions sdk_options_;
  LexProfileManager profile_manager_;
  UtteranceManager *utt_manager_ = nullptr;
  RdrManager *rdr_manager_ = nullptr;
  SpeechContextMap speech_contexts_;
  bool logger_created_ = false;  // the framework logger is counted; release our reference once
  bool init_sdk_ = true;
  bool shutdown_sdk_ = true;
  int sdk_log_level_ = 0;  // 0: no SDK logging
  ProfileDescriptor default_profile_;
  StreamingRecogSettings streaming_recog_settings_;
  ResultsSettings results_settings_;
  UtteranceManager::Settings utt_settings_;
  RdrManager::Settings rdr_settings_;
  MonitoringSettings monitoring_settings_;
  mpf_sdi_params_t sdi_params_;    // reset at each configuration load
  std::list<Channel *> channels_;  // in opening order; not owned
  unsigned current_channels_ = 0;
  unsigned peak_channels_ = 0;
  OrvEdpf::Timer *refresh_timer_ = nullptr;  // owned by the processor's timer queue once started
  EngineMetrics metrics_;
  RegionFailover failover_;
};

}  // namespace LEX

#endif
