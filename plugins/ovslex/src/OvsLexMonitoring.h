/*
 * Usage monitoring: how many recognizer channels are in use, reported as a log line, a usage status file
 * and a file listing the open channels.
 *
 * Two handlers share one shape: the usage-change handler runs whenever the engine's channel count changes,
 * the usage-refresh handler on each expiry of the engine's refresh timer. The engine owns the counts and
 * the channel list; the functions here only render what they are given. Every run happens on the engine's
 * worker, so nothing here locks.
 *
 * Status files are written whole to a temporary file in the same folder and then renamed over the old
 * file, so a monitoring agent never reads a half-written file. A file that cannot be written is reported
 * at WARNING and skipped; the next run tries again and the engine goes on.
 */
#ifndef OVSLEX_MONITORING_H
#define OVSLEX_MONITORING_H

#include <apr_xml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "OvsLexMetrics.h"
#include "orvaneserver/apt_log.h"

namespace LEX {

/** Element `log-usage`: whether the usage line is logged, and at which host priority. */
struct LogStatementSettings {
  bool enable = false;
  apt_log_priority_e priority = APT_PRIO_NOTICE;

  /** Attributes "enable" (boolean) and "priority" (a host priority name; an unknown name gives DEBUG). */
  bool Load(const apr_xml_elem *element);
};

/** Elements `update-usage` and `dump-channels`: whether the file is written, and where. */
struct StatusFileSettings {
  bool enable = false;
  std::string status_file;  // a relative path is resolved against the host's status folder after loading

  /** Attributes "enable" (boolean) and "status-file" (path). */
  bool Load(const apr_xml_elem *element);
};

/** One handler: its three outputs, each enabled on its own. */
struct MonitoringHandler {
  LogStatementSettings log_usage;
  StatusFileSettings update_usage;
  StatusFileSettings dump_channels;

  /** True when at least one of the three outputs is enabled. */
  bool IsEnabled() const { return log_usage.enable || update_usage.enable || dump_channels.enable; }

  /** Children `log-usage`, `update-usage`, `dump-channels`; the element's own attributes are ignored. */
  bool Load(const apr_xml_elem *element);
};

/** Element `monitoring-agent`. */
struct MonitoringSettings {
  MonitoringHandler usage_change_handler;
  MonitoringHandler usage_refresh_handler;
  int64_t refresh_period = 60000;  // seconds
  MetricsFileSettings metrics;     // attributes "metrics-file", "metrics-period", "metrics-labels"

  /** True when the engine needs a refresh timer: the refresh handler has an output enabled. */
  bool NeedsRefreshTimer() const { return usage_refresh_handler.IsEnabled(); }
  /** The refresh timer's period in milliseconds; saturates instead of overflowing for absurd periods. */
  int64_t RefreshTimerPeriodMs() const;

  /** Attributes "refresh-period", "metrics-file", "metrics-period", "metrics-labels"; children
   * `usage-change-handler` and `usage-refresh-handler`. */
  bool Load(const apr_xml_elem *element);
};

/** The three numbers every output reports. */
struct UsageCounts {
  unsigned in_use = 0;  // channels open now
  unsigned peak = 0;    // most channels open at once since the engine started
  unsigned total = 0;   // the most the host allows
};

/**
 * Writes |content| to a new file beside |path| and renames it over |path|, so a reader never sees a
 * half-written file. False (after WARNING "Failed to Open Status File %s" or "Failed to Write Status File
 * %s") when the file could not be replaced; the old file, if any, is then left as it was.
 */
bool ReplaceStatusFile(const std::string &path, const std::string &content);

/**
 * Rewrites the usage status file: "in-use channels: N", "max used channels: N", "total channels: N", each
 * line ending in a line feed. Does not look at settings.enable; the caller decides. Returns false (after
 * WARNING "Failed to Open Status File %s" or "Failed to Write Status File %s") when the file could not be
 * replaced; the old file, if any, is then left as it was.
 */
bool WriteUsageStatusFile(const StatusFileSettings &settings, const UsageCounts &counts);

/**
 * Rewrites the channels status file: one line per identifier, in the order given (the order the channels
 * opened); an empty file for no channels. Same failure behaviour as WriteUsageStatusFile.
 */
bool WriteChannelsStatusFile(const StatusFileSettings &settings, const std::vector<std::string> &channel_ids);

/** Gives the identifiers of the open channels, in opening order; called only when they are needed. */
typedef std::function<std::vector<std::string>()> ChannelIdsSource;

/**
 * Runs one handler: the usage line "Lex Usage: %d/%d/%d" (in use, peak, total) at its priority, then the
 * usage file, then the channels file, each only when enabled. A file that cannot be written does not stop
 * the outputs after it.
 */
void RunMonitoringHandler(const MonitoringHandler &handler, const UsageCounts &counts,
                          const ChannelIdsSource &channel_ids);

}  // namespace LEX

#endif
