/*
 * Monitoring settings are read from XML elements here, and usage figures and channel lists go out
 * to the log and to status files. The Load methods descend from MonitoringSettings through the two
 * handlers to their individual actions; they log what they don't know and carry on, returning true
 * throughout. RunMonitoringHandler later performs the enabled actions of one handler with the
 * counts it is given. Every status file goes through ReplaceStatusFile, which fills a temporary
 * file and renames it over the target. The one piece of shared state is the mutex-guarded set of
 * folders already written into, which decides whether a missing folder may be made again.
 */
#include "OvsLexMonitoring.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_pools.h>
#include <strings.h>

#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "OvsLexSettings.h"
#include "OvsLexUtil.h"
#include "orvedpf/OrvEdpfScopedPool.h"

namespace LEX {

namespace {

// Status files are read by agents that may run as another user.
constexpr apr_fileperms_t kStatusFilePerms =
    APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_WREAD;

// Element and attribute names of the configuration match without regard to case.
bool NameIs(const char *name, const char *expected) {
  return strcasecmp(name, expected) == 0;
}

// A missing value is printed as empty text, because a null pointer must not reach %s.
void WarnBoolean(const apr_xml_attr *attr) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>",
          attr->value ? attr->value : "", attr->name);
}

// Goes to the log's default source, unlike the attribute warnings, which go to LEX_PLUGIN.
void WarnUnknownChild(const apr_xml_elem *child, const apr_xml_elem *parent) {
  apt_log(def_log_source, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s> in <%s>", child->name,
          parent->name);
}

// Folders a status file has been written into. One that disappears later (removed while the server runs) is
// made again; one that never existed is the configuration's mistake and only reported.
std::mutex status_folders_mutex;
// Shared by all writers in the process and touched only under the mutex above.
std::set<std::string> status_folders;

// "/var/run/usage.txt" gives "/var/run", "/usage.txt" gives "/", and a bare "usage.txt" gives ".".
// The root case is separate because cutting at position 0 would leave an empty name.
std::string FolderOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WasWrittenInto(const std::string &folder) {
  std::lock_guard<std::mutex> lock(status_folders_mutex);
  return status_folders.count(folder) != 0;
}

// The set stops growing at 64 folders. Writing into further folders still works, but they are not
// made again if they disappear.
void NoteWrittenInto(const std::string &folder) {
  std::lock_guard<std::mutex> lock(status_folders_mutex);
  if (status_folders.size() < 64) status_folders.insert(folder);
}

}  // namespace

// The temporary name is unique, so a stale leftover never blocks a write and no other file is truncated on
// the way.
bool ReplaceStatusFile(const std::string &path, const std::string &content) {
  OrvEdpf::ScopedPool pool;
  // The temporary file sits in the target's own folder, which keeps the rename within one file
  // system. The call that creates it overwrites the six X characters in place, so it needs a
  // writable string.
  std::string tmpl = path + ".XXXXXX";
  apr_file_t *file = nullptr;
  // Passing flags explicitly replaces APR's defaults for temporary files, which include
  // delete-on-close. With those the file would be gone before the rename.
  const apr_int32_t flags = APR_FOPEN_CREATE | APR_FOPEN_WRITE | APR_FOPEN_EXCL;
  bool opened = pool.get() && apr_file_mktemp(&file, &tmpl[0], flags, pool.get()) == APR_SUCCESS;
  if (!opened && pool.get()) {
    const std::string folder = FolderOf(path);
    apr_finfo_t info;
    // The order matters: a folder is made only if an earlier write succeeded there and it can no
    // longer be found. A failure for another reason, such as missing permission in an existing
    // folder, goes straight to the warning.
    if (WasWrittenInto(folder) &&
        apr_stat(&info, folder.c_str(), APR_FINFO_TYPE, pool.get()) != APR_SUCCESS &&
        apr_dir_make_recursive(folder.c_str(), APR_OS_DEFAULT, pool.get()) == APR_SUCCESS) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Status Folder %s Was Removed: Made Again",
              folder.c_str());
      // The failed attempt may have replaced the X characters already, and a second one needs them
      // back.
      tmpl = path + ".XXXXXX";
      opened = apr_file_mktemp(&file, &tmpl[0], flags, pool.get()) == APR_SUCCESS;
    }
  }
  if (!opened) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Open Status File %s", path.c_str());
    return false;
  }
  const char *tmp_path = tmpl.c_str();  // apr_file_mktemp filled in the unique name
  apr_size_t written_len = 0;
  bool written = apr_file_write_full(file, content.data(), content.size(), &written_len) == APR_SUCCESS;
  // Closed before the rename, and a close error counts as a failed write, since some file systems
  // report lost data only then.
  if (apr_file_close(file) != APR_SUCCESS) written = false;
  // A temporary file is owner-only; failing to widen that is not worth losing the update.
  if (written) (void)apr_file_perms_set(tmp_path, kStatusFilePerms);
  // The target is touched only by the rename, so a reader finds either the old content or the new,
  // not half a file. After a failure the old file stays and the temporary one is removed, so
  // leftovers don't collect.
  if (!written || apr_file_rename(tmp_path, path.c_str(), pool.get()) != APR_SUCCESS) {
    apr_file_remove(tmp_path, pool.get());
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Write Status File %s", path.c_str());
    return false;
  }
  // Noted only after a complete write. A folder that was missing from the start never gets here,
  // so it is reported each time and not created.
  NoteWrittenInto(FolderOf(path));
  return true;
}

// Unknown attributes and bad booleans are logged and skipped, so a mistake here does not stop the
// rest of the configuration from loading.
bool LogStatementSettings::Load(const apr_xml_elem *element) {
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Log Statement Attribute: %s = %s", attr->name,
            LoggableAttributeValue(attr->name, attr->value).c_str());
    if (NameIs(attr->name, "enable")) {
      if (!ParseBooleanString(attr->value, enable)) WarnBoolean(attr);
    } else if (NameIs(attr->name, "priority")) {
      priority = apt_log_priority_translate(attr->value);
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Log Statement Attribute <%s>", attr->name);
    }
  }
  return true;
}

bool StatusFileSettings::Load(const apr_xml_elem *element) {
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Status File Attribute: %s = %s", attr->name,
            LoggableAttributeValue(attr->name, attr->value).c_str());
    if (NameIs(attr->name, "enable")) {
      if (!ParseBooleanString(attr->value, enable)) WarnBoolean(attr);
    } else if (NameIs(attr->name, "status-file")) {
      // A missing value counts as an empty path.
      status_file = attr->value ? attr->value : "";
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Status File Attribute <%s>", attr->name);
    }
  }
  return true;
}

// An element that appears twice is loaded into the same settings, so the later one overrides just
// the attributes it names.
bool MonitoringHandler::Load(const apr_xml_elem *element) {
  for (const apr_xml_elem *child = element->first_child; child; child = child->next) {
    if (NameIs(child->name, "log-usage")) {
      log_usage.Load(child);
    } else if (NameIs(child->name, "update-usage")) {
      update_usage.Load(child);
    } else if (NameIs(child->name, "dump-channels")) {
      dump_channels.Load(child);
    } else {
      WarnUnknownChild(child, element);
    }
  }
  return true;
}

// An attribute other than refresh-period is first offered to the metrics settings; the warning
// follows only when they don't know it either.
bool MonitoringSettings::Load(const apr_xml_elem *element) {
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Monitoring Attribute: %s = %s", attr->name,
            LoggableAttributeValue(attr->name, attr->value).c_str());
    if (NameIs(attr->name, "refresh-period")) {
      refresh_period = ParseLeadingDecimal(attr->value);
    } else if (!metrics.LoadAttribute(attr)) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Monitoring Attribute <%s>", attr->name);
    }
  }
  for (const apr_xml_elem *child = element->first_child; child; child = child->next) {
    if (NameIs(child->name, "usage-change-handler")) {
      usage_change_handler.Load(child);
    } else if (NameIs(child->name, "usage-refresh-handler")) {
      usage_refresh_handler.Load(child);
    } else {
      WarnUnknownChild(child, element);
    }
  }
  return true;
}

// Compares before multiplying, because signed overflow is undefined. A period of 5 gives 5000;
// periods too large in either direction give the limit of the same sign, so a negative period
// stays negative.
int64_t MonitoringSettings::RefreshTimerPeriodMs() const {
  constexpr int64_t kMsPerSecond = 1000;
  if (refresh_period > std::numeric_limits<int64_t>::max() / kMsPerSecond)
    return std::numeric_limits<int64_t>::max();
  if (refresh_period < std::numeric_limits<int64_t>::min() / kMsPerSecond)
    return std::numeric_limits<int64_t>::min();
  return refresh_period * kMsPerSecond;
}

// The whole text is built first and handed over in one piece, so the three figures in the file
// come from the same UsageCounts.
bool WriteUsageStatusFile(const StatusFileSettings &settings, const UsageCounts &counts) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Update usage %s", settings.status_file.c_str());
  std::string content;
  content += "in-use channels: " + std::to_string(counts.in_use) + "\n";
  content += "max used channels: " + std::to_string(counts.peak) + "\n";
  content += "total channels: " + std::to_string(counts.total) + "\n";
  return ReplaceStatusFile(settings.status_file, content);
}

// Writes one id per line. With no channels the file is replaced by an empty one, which clears the
// ids of the previous dump.
bool WriteChannelsStatusFile(const StatusFileSettings &settings,
                             const std::vector<std::string> &channel_ids) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Dump channels %s", settings.status_file.c_str());
  std::string content;
  for (const std::string &id : channel_ids) content += id + "\n";
  return ReplaceStatusFile(settings.status_file, content);
}

// The three actions are independent, and the results of the file writes are not used: a status
// file that can't be written does not keep the channels from being dumped.
void RunMonitoringHandler(const MonitoringHandler &handler, const UsageCounts &counts,
                          const ChannelIdsSource &channel_ids) {
  if (handler.log_usage.enable) {
    // The casts match the %d conversions. With 3 channels in use, a peak of 7 and 50 in total the
    // line reads "Lex Usage: 3/7/50".
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, handler.log_usage.priority, "Lex Usage: %d/%d/%d",
            static_cast<int>(counts.in_use), static_cast<int>(counts.peak), static_cast<int>(counts.total));
  }
  if (handler.update_usage.enable) WriteUsageStatusFile(handler.update_usage, counts);
  if (handler.dump_channels.enable) {
    // The source is called only when the dump is enabled, so the list is not gathered for nothing.
    // An empty source is not called and gives an empty list.
    WriteChannelsStatusFile(handler.dump_channels, channel_ids ? channel_ids() : std::vector<std::string>());
  }
}

}  // namespace LEX
