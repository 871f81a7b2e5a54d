// Reading "ovslex.xml": finding it through the host layout, parsing, dispatching its elements, and
// resolving the paths it names against the host's folders.
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "OvsLexConfigCheck.h"
#include "OvsLexConfigPaths.h"
#include "OvsLexConfigSchema.h"
#include "OvsLexEngine.h"
#include "OvsLexProxy.h"
#include "OvsLexUtil.h"

namespace LEX {

namespace {

// Host layout entries the configuration's relative paths are resolved against.
constexpr apr_size_t kDataDirEntry = APT_LAYOUT_DATA_DIR;
constexpr apr_size_t kVarDirEntry = APT_LAYOUT_VAR_DIR;

// A configuration is a few kilobytes (speech contexts may make it some hundreds); anything far larger is a
// mistake, refused before it is held in memory.
constexpr apr_off_t kMaxConfigFileBytes = apr_off_t{8} * 1024 * 1024;

bool NameIs(const char *name, const char *expected) {
  return strcasecmp(name, expected) == 0;
}

// The file a link at |path| points to, else |path| itself.
std::string OperatorPath(const char *path) {
  struct stat info;
  if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char *target = realpath(path, nullptr);
  if (!target) return path;
  std::string resolved = target;
  std::free(target);
  return resolved;
}

// The loaders take a value their type does not accept in their own way (an integer without digits reads
// as 0); this says so for the values they would otherwise take in silence.
void WarnUnacceptedValues(const apr_xml_elem *element, const ConfigSchema::Element &schema,
                          bool with_children) {
  if (schema.content_ignored) return;
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    const ConfigSchema::Attribute *attribute = ConfigSchema::FindAttribute(schema, attr->name);
    if (!attribute) continue;
    const char *value = attr->value ? attr->value : "";
    const ConfigSchema::Problem problem = ConfigSchema::ValueProblem(*attribute, value);
    if (problem && !problem.loader_warns) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Attribute [%s] value [%s] %s; %s", attr->name,
              LoggableAttributeValue(attr->name, value).c_str(), problem.what.c_str(),
              problem.effect.c_str());
    }
  }
  if (!with_children) return;
  for (const apr_xml_elem *child = element->first_child; child; child = child->next) {
    if (const ConfigSchema::Element *child_schema = ConfigSchema::FindChild(schema, child->name)) {
      WarnUnacceptedValues(child, *child_schema, true);
    }
  }
}

}  // namespace

// Returns false when the file can't be located, read or parsed, has the wrong root, or names a
// path that can't be resolved. Settings already loaded are not rolled back on failure. Validation
// comes last because it rewrites paths that the elements have filled in.
bool Engine::LoadConfig(const char *file_name, const char *root_name, const apt_dir_layout_t *layout,
                        apr_pool_t *pool) {
  const char *path = apt_confdir_filepath_get(layout, file_name, pool);
  if (!path) return false;
  // Must run before the document is loaded: LoadElement loads the detector element into these
  // parameters, and a later init would overwrite them. Without that element they stay as set here.
  mpf_sdi_params_init(&sdi_params_);

  apr_xml_doc *doc = ParseFile(path, pool);
  if (!doc) return false;
  if (!LoadDocument(root_name, doc, pool)) return false;
  return ValidateConfig(layout, pool);
}

apr_xml_doc *Engine::ParseFile(const char *path, apr_pool_t *pool) {
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Open Config File [%s]", path);
  apr_file_t *fd = nullptr;
  if (apr_file_open(&fd, path, APR_READ | APR_BINARY, 0, pool) != APR_SUCCESS) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Open Config File [%s]", path);
    return nullptr;
  }
  apr_finfo_t info;
  if (apr_file_info_get(&info, APR_FINFO_SIZE, fd) == APR_SUCCESS && info.size > kMaxConfigFileBytes) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
            "Config File [%s] Too Large: %" APR_OFF_T_FMT " bytes, at most %" APR_OFF_T_FMT " accepted", path,
            info.size, kMaxConfigFileBytes);
    apr_file_close(fd);
    return nullptr;
  }
  // Read whole and fed to the parser at once: fed in small blocks, a long token is scanned again on every
  // block, so opening took quadratic time in the length of one attribute.
  std::string text;
  char block[64 * 1024];
  apr_status_t rv = APR_SUCCESS;
  while (rv == APR_SUCCESS && static_cast<apr_off_t>(text.size()) <= kMaxConfigFileBytes) {
    apr_size_t got = sizeof(block);
    rv = apr_file_read(fd, block, &got);
    text.append(block, got);
  }
  apr_file_close(fd);
  if (static_cast<apr_off_t>(text.size()) > kMaxConfigFileBytes) {  // grew while being read
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING,
            "Config File [%s] Too Large: more than %" APR_OFF_T_FMT " bytes", path, kMaxConfigFileBytes);
    return nullptr;
  }
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  apr_xml_doc *doc = nullptr;
  if (rv != APR_EOF || apr_xml_parser_feed(parser, text.data(), text.size()) != APR_SUCCESS ||
      apr_xml_parser_done(parser, &doc) != APR_SUCCESS) {
    // Named as the operator knows it: a harness may hand the engine a link to the file.
    const std::string shown = OperatorPath(path);
    ConfigFinding error;
    if (rv == APR_EOF && FindXmlSyntaxError(text, &error)) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "%s", FormatConfigFinding(shown, error).c_str());
    }
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Parse Config File [%s]", shown.c_str());
    doc = nullptr;
  }
  return doc;
}

bool Engine::LoadDocument(const char *root_name, const apr_xml_doc *doc, apr_pool_t *pool) {
  const apr_xml_elem *root = doc ? doc->root : nullptr;
  // The root element alone is matched case-sensitively.
  if (!root || !root->name || std::strcmp(root->name, root_name) != 0) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Document");
    return false;
  }
  WarnUnacceptedValues(root, ConfigSchema::Document(), false);
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(root)) {
    const char *value = attr->value ? attr->value : "";
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Document Attribute: %s = %s", attr->name,
            LoggableAttributeValue(attr->name, value).c_str());
    if (!LoadDocumentAttribute(attr->name, value)) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Document Attribute <%s>", attr->name);
    }
  }
  for (const apr_xml_elem *elem = root->first_child; elem; elem = elem->next) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Loading Element %s", elem->name);
    LoadElement(elem, pool);
  }
  return true;
}

// False only for an unknown name; a bad value is warned about here and the old setting kept.
bool Engine::LoadDocumentAttribute(const char *name, const char *value) {
  // Only the boolean attributes set this and go on to the shared parsing at the end; every other
  // branch returns by itself, so the pointer is never null when it is dereferenced.
  bool *flag = nullptr;
  if (NameIs(name, "credentials-file")) {
    default_profile_.credentials_file = value;
    return true;
  } else if (NameIs(name, "credentials-provider")) {
    default_profile_.ParseCredentialsProviderType(value);
    return true;
  } else if (NameIs(name, "credentials-profile")) {
    default_profile_.profile_name = value;
    return true;
  } else if (NameIs(name, "credentials-duration")) {
    default_profile_.credentials_duration = ParseLeadingDecimal(value);
    return true;
  } else if (NameIs(name, "init-sdk")) {
    flag = &init_sdk_;
  } else if (NameIs(name, "shutdown-sdk")) {
    flag = &shutdown_sdk_;
  } else if (NameIs(name, "sdk-log-level")) {
    sdk_log_level_ = static_cast<int>(ParseLeadingDecimal(value));
    return true;
  } else {
    return false;
  }
  if (!ParseBooleanString(value, *flag)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>",
            value, name);
  }
  return true;
}

bool Engine::LoadElement(const apr_xml_elem *elem, apr_pool_t *pool) {
  const char *name = elem->name;
  if (const ConfigSchema::Element *schema = ConfigSchema::FindChild(ConfigSchema::Document(), name)) {
    WarnUnacceptedValues(elem, *schema, true);
  }
  if (NameIs(name, "credentials-profiles")) return true;
  if (NameIs(name, "streaming-recognition")) {
    streaming_recog_settings_.Load(elem, default_profile_);
    return true;
  }
  if (NameIs(name, "results")) {
    results_settings_.Load(elem);
    return true;
  }
  if (NameIs(name, "speech-contexts")) {
    LoadSpeechContexts(elem, pool);
    return true;
  }
  if (NameIs(name, "utterance-manager")) {
    utt_settings_.Load(elem);
    return true;
  }
  if (NameIs(name, "rdr-manager")) {
    rdr_settings_.Load(elem);
    return true;
  }
  if (NameIs(name, "monitoring-agent")) return monitoring_settings_.Load(elem);
  if (NameIs(name, "speech-dtmf-input-detector")) return mpf_sdi_params_load(&sdi_params_, elem, pool);
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s>", name);
  return false;
}

void Engine::LoadSpeechContexts(const apr_xml_elem *elem, apr_pool_t *pool) {
  for (const apr_xml_elem *child = elem->first_child; child; child = child->next) {
    if (!NameIs(child->name, "speech-context")) {
      apt_log(def_log_source, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Element <%s> in Speech Contexts",
              child->name);
      continue;
    }
    // The map stores the raw pointer, so a context stays allocated only if it was inserted. Load
    // must come first because the id is read from the loaded object; when it fails, the short
    // circuit skips the insertion. With two contexts of id "a", the second emplace reports false
    // and that object is deleted below.
    auto *context = new SpeechContext();
    // The first context of an id wins; a disabled or broken one is dropped.
    if (!context->Load(child, pool) || !speech_contexts_.emplace(context->GetId(), context).second) {
      delete context;
    }
  }
}

bool Engine::ValidateConfig(const apt_dir_layout_t *layout, apr_pool_t *pool) {
  const char *var_dir = apt_dir_layout_path_get(layout, kVarDirEntry);
  const char *status_dir = apt_vardir_filepath_get(layout, "status", pool);
  const char *data_dir = apt_dir_layout_path_get(layout, kDataDirEntry);
  if (!var_dir || !status_dir || !data_dir) return false;
  if (!CheckDirPath(utt_settings_.waveform_folder, var_dir, pool)) return false;
  if (!CheckDirPath(rdr_settings_.record_folder, var_dir, pool)) return false;
  if (!ApplyProxyHostUri(default_profile_)) return false;

  if (default_profile_.provider_type == ProfileDescriptor::CREDENTIALS_PROVIDER_CUSTOM) {
    std::string &file = default_profile_.credentials_file;
    if (!CheckFilePath(file, data_dir, pool)) return false;
    apr_finfo_t info;
    const bool regular =
        apr_stat(&info, file.c_str(), APR_FINFO_TYPE, pool) == APR_SUCCESS && info.filetype == APR_REG;
    if (!regular) {
      // The configured path may end in a wildcard pattern.
      std::string found = FindNewestFile(file, pool);
      if (found.empty()) {
        apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Find Credentials File %s",
                file.c_str());
        return false;
      }
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_NOTICE, "Determined Credentials File %s", found.c_str());
      file = found;
    }
  }

  StatusFileSettings *status_files[] = {
      &monitoring_settings_.usage_change_handler.update_usage,
      &monitoring_settings_.usage_change_handler.dump_channels,
      &monitoring_settings_.usage_refresh_handler.update_usage,
      &monitoring_settings_.usage_refresh_handler.dump_channels,
  };
  for (StatusFileSettings *status_file : status_files) {
    if (status_file->enable && !CheckFilePath(status_file->status_file, status_dir, pool)) return false;
  }
  MetricsFileSettings &metrics = monitoring_settings_.metrics;
  if (metrics.Enabled() && !CheckFilePath(metrics.file, status_dir, pool)) return false;
  return true;
}

// An absolute path is kept as given, and whether the file exists is not tested. On failure the
// name is cleared, so the descriptor no longer points to a file.
bool Engine::ResolveHostCredentialsFilePath(ProfileDescriptor &descriptor, apr_pool_t *pool) const {
  const char *data_dir =
      host_engine_ ? apt_dir_layout_path_get(host_engine_->dir_layout, kDataDirEntry) : nullptr;
  if (!data_dir || !CheckFilePath(descriptor.credentials_file, data_dir, pool)) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Resolve Credentials File [%s]",
            descriptor.credentials_file.c_str());
    descriptor.credentials_file.clear();
    return false;
  }
  return true;
}

bool Engine::ValidateCredentialsFilePath(ProfileDescriptor &descriptor, apr_pool_t *pool) const {
  const char *data_dir =
      host_engine_ ? apt_dir_layout_path_get(host_engine_->dir_layout, kDataDirEntry) : nullptr;
  // The name comes from a request's parameters: it may neither be absolute nor climb out of the data
  // folder.
  char *merged = nullptr;
  // APR_FILEPATH_SECUREROOT makes the merge itself fail for such names: with data folder
  // "/opt/data", "keys/a.json" gives "/opt/data/keys/a.json", while "../a.json" is refused.
  // Without a host engine there is no base to check against, so the name is refused too.
  if (!data_dir || apr_filepath_merge(&merged, data_dir, descriptor.credentials_file.c_str(),
                                      APR_FILEPATH_NATIVE | APR_FILEPATH_SECUREROOT, pool) != APR_SUCCESS) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Rejected Credentials File Outside Data Folder [%s]",
            descriptor.credentials_file.c_str());
    // Fail closed: a caller that goes on regardless gets no file rather than the one it named.
    descriptor.credentials_file.clear();
    return false;
  }
  descriptor.credentials_file = merged;
  return true;
}

bool Engine::IsRelativePath(const std::string &path, apr_pool_t *pool) {
  return IsRelativeConfigPath(path, pool);
}

bool Engine::CheckDirPath(std::string &path, const char *base, apr_pool_t *pool) {
  return ResolveConfigPath(path, base, pool);
}

bool Engine::CheckFilePath(std::string &path, const char *base, apr_pool_t *pool) {
  return ResolveConfigPath(path, base, pool);
}

std::string Engine::FindNewestFile(const std::string &pattern_path, apr_pool_t *pool) {
  return FindNewestMatchingFile(pattern_path, pool);
}

}  // namespace LEX
