/*
 * Names, writes and closes the WAV files of recorded utterances and hands finished files to the
 * managed folder. A WaveFile carries the state of one recording between calls: its name is
 * composed first, then the file is opened, samples are appended and the file is closed. The header
 * starts with zero lengths because the amount of audio is known only at the end, so content_length
 * must match the bytes really written. Failed writes mark the wave and are passed to the folder's
 * failure tracking, which decides how loudly they are logged.
 */
#include "OvsUtteranceManager.h"

#include <apr_file_info.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "OvsLexSettings.h"
#include "OvsLexUtil.h"

namespace LEX {

namespace {

// 100 * 366 * 24 * 60 is 52,704,000 minutes. In microseconds that is about 3.2e15, far below the
// 9.2e18 a signed 64-bit integer holds.
constexpr int64_t kMaxFileAgeMinutes = 100LL * 366 * 24 * 60;
constexpr size_t kWaveHeaderSize = 44;
constexpr apr_off_t kRiffLengthOffset = 4;
constexpr apr_off_t kDataLengthOffset = 40;
// Bytes of the header that follow the RIFF length field.
constexpr uint64_t kRiffLengthBase = 36;

// WAV numbers are stored low byte first, whatever the byte order of the machine.
void PutLe16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Example: 16000 is 0x3E80 and is stored as 80 3E 00 00.
void PutLe32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Overwrites four bytes in place and leaves the file position right after them, not at the end of
// the file. Samples must therefore not be appended after this call.
bool WriteLe32At(apr_file_t *file, apr_off_t offset, uint32_t value) {
  if (apr_file_seek(file, APR_SET, &offset) != APR_SUCCESS) return false;
  unsigned char bytes[4];
  PutLe32(bytes, value);
  return apr_file_write_full(file, bytes, sizeof(bytes), nullptr) == APR_SUCCESS;
}

// Case-insensitive "true"/"false"; false leaves |value|.
bool ParseAnyCaseBoolean(const char *text, bool &value) {
  if (!text) return false;
  if (strcasecmp(text, "true") == 0) {
    value = true;
    return true;
  }
  if (strcasecmp(text, "false") == 0) {
    value = false;
    return true;
  }
  return false;
}

}  // namespace

std::string UtteranceManager::DefaultBaseUri() {
  // Plain POSIX: settings are constructed before the owner has initialised APR.
  char host[256] = {0};
  std::string name = "localhost";
  // The last byte of the buffer is kept out of the call, so a host name that was cut short still
  // ends in NUL. A failure or an empty name keeps "localhost".
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0]) name = host;
  return "http://" + name + "/utterances";
}

void UtteranceManager::Settings::Load(const apr_xml_elem *element) {
  for (const apr_xml_attr *attr : AttributesInDocumentOrder(element)) {
    const char *name = attr->name;
    const char *value = attr->value ? attr->value : "";
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Load Utterance Manager Attribute: %s = %s", name,
            LoggableAttributeValue(name, value).c_str());
    // The boolean branches just choose the target; the text is parsed once after the chain, so
    // they share one warning for a bad value, which leaves the setting unchanged.
    bool *flag = nullptr;
    if (strcasecmp(name, "save-waveforms") == 0) {
      flag = &save_waveforms;
    } else if (strcasecmp(name, "purge-existing") == 0) {
      flag = &purge_existing;
    } else if (strcasecmp(name, "use-logging-tag") == 0) {
      flag = &use_logging_tag;
    } else if (strcasecmp(name, "waveform-base-uri") == 0) {
      waveform_base_uri = value;
    } else if (strcasecmp(name, "waveform-folder") == 0) {
      waveform_folder = value;
    } else if (strcasecmp(name, "file-prefix") == 0) {
      file_prefix = value;
    } else if (strcasecmp(name, "file-ext") == 0) {
      file_ext = value;
    } else if (strcasecmp(name, "max-file-age") == 0) {
      // A century at most: the folder's timers count in microseconds and must not overflow.
      max_file_age = static_cast<uint64_t>(std::min<int64_t>(ParseLeadingDecimal(value), kMaxFileAgeMinutes));
    } else if (strcasecmp(name, "max-file-count") == 0) {
      max_file_count = static_cast<uint64_t>(ParseLeadingDecimal(value));
    } else if (strcasecmp(name, "log-level") == 0) {
      // An empty value keeps the current level without a warning.
      if (*value) OrvEdpf::TranslateLogLevel(value, log_level);
    } else {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unknown Utterance Manager Attribute <%s>", name);
    }
    if (flag && !ParseAnyCaseBoolean(value, *flag)) {
      apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Unexpected Value <%s> for Boolean Attribute <%s>",
              value, name);
    }
  }
}

UtteranceManager::UtteranceManager(const Settings &settings)
    : FileManager(&log_facility_),
      log_facility_("UTTM", settings.log_level),
      save_waveforms_(settings.save_waveforms),
      waveform_base_uri_(settings.waveform_base_uri),
      use_logging_tag_(settings.use_logging_tag) {
  SetDirectory(settings.waveform_folder);
  file_prefix_ = settings.file_prefix;
  file_suffix_ = settings.file_ext;
  max_file_age_ = settings.max_file_age;
  max_file_count_ = settings.max_file_count;
  purge_existing_ = settings.purge_existing;
}

// Members are destroyed before the base class destructor runs, so leaving this to the base would
// be too late for log_facility_.
UtteranceManager::~UtteranceManager() {
  // While the facility still exists.
  DestroyFileEntries();
}

// Example with the default prefix and extension: id "abc", number 3, second number 0 and tag "t"
// give "ovslex-abc-3-t.wav" when logging tags are on, and "ovslex-abc-3.wav" when they are off.
// Characters are not checked here; ComposePath does that before a file is touched.
bool UtteranceManager::ComposeName(std::string &name, const std::string &id, uint64_t number,
                                   uint64_t second_number, const std::string &tag, apr_pool_t *pool) const {
  name = file_prefix_ + id + "-" + std::to_string(number);
  if (second_number) name += "-" + std::to_string(second_number);
  if (!tag.empty() && use_logging_tag_) name += "-" + tag;
  name += file_suffix_;
  return true;
}

// IsPlainName tests the name itself, and APR_FILEPATH_SECUREROOT makes the merge fail if the
// result would leave the folder. On failure the caller's path is left as it was.
bool UtteranceManager::ComposePath(std::string &path, const std::string &name, apr_pool_t *pool) const {
  char *merged = nullptr;
  // The name comes partly from outside (identifiers, logging tags): one file right inside the folder.
  if (directory_.empty() || !IsPlainName(name) ||
      apr_filepath_merge(&merged, directory_.c_str(), name.c_str(),
                         APR_FILEPATH_NATIVE | APR_FILEPATH_SECUREROOT, pool) != APR_SUCCESS) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Compose Waveform File Path for [%s]",
            name.c_str());
    return false;
  }
  path = merged;
  return true;
}

// A NUL inside the name would end it early when passed as a C string and give the URI of a
// different file, so such a name is refused. On failure uri is unchanged.
bool UtteranceManager::ComposeUri(std::string &uri, const std::string &name, apr_pool_t *pool) const {
  char *merged = nullptr;
  if (name.find('\0') != std::string::npos ||
      apr_filepath_merge(&merged, waveform_base_uri_.c_str(), name.c_str(), 0, pool) != APR_SUCCESS) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_WARNING, "Failed to Compose Waveform URI for [%s]",
            name.c_str());
    return false;
  }
  uri = merged;
  return true;
}

// The name must be set beforehand. The content length is not cleared here, so a wave that was used
// before needs Reset() first, or the header written at close would count the old bytes too.
bool UtteranceManager::OpenWavefile(WaveFile &wave, uint32_t sampling_rate, apr_pool_t *pool) {
  std::string path;
  if (!ComposePath(path, wave.name, pool)) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_INFO, "Open Waveform File for Writing %s, sampling-rate [%d]",
          path.c_str(), static_cast<int>(sampling_rate));
  apr_file_t *file = nullptr;
  if (apr_file_open(&file, path.c_str(), APR_WRITE | APR_CREATE | APR_TRUNCATE | APR_BINARY, APR_OS_DEFAULT,
                    pool) != APR_SUCCESS) {
    apt_log(LEX_PLUGIN, LEX_LOG_MARK, NoteWriteFailure() ? APT_PRIO_WARNING : APT_PRIO_DEBUG,
            "Cannot Open Waveform File for Writing %s", path.c_str());
    return false;
  }
  wave.file = file;
  wave.write_failed = false;
  // A header that cannot be written does not fail the call: the file stays open for samples, and
  // the wave is marked so that its close does not count as a success.
  if (!PrepareWaveHeader(file, sampling_rate)) ReportWriteFailure(wave, errno);
  return true;
}

// A missing file, missing data or a size of 0 gives false without being reported as a write
// failure.
bool UtteranceManager::WriteWaveData(WaveFile &wave, const uint8_t *data, size_t size) {
  if (!wave.file || !data || size == 0) return false;
  apr_size_t written = static_cast<apr_size_t>(size);
  const apr_status_t status = apr_file_write(wave.file, data, &written);
  // Counted even after a short write, since those bytes are in the file. If 200 of 320 bytes were
  // written, the length grows by 200 and the call returns false.
  wave.content_length += written;
  if (status == APR_SUCCESS && written == size) return true;
  ReportWriteFailure(wave, status);
  return false;
}

void UtteranceManager::ReportWriteFailure(WaveFile &wave, apr_status_t status) {
  // Stays set for the rest of the recording, so later good writes do not hide that samples were
  // lost.
  wave.write_failed = true;
  const bool first = NoteWriteFailure();
  char reason[128];
  apr_strerror(status, reason, sizeof(reason));
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, first ? APT_PRIO_WARNING : APT_PRIO_DEBUG,
          "Cannot Write Waveform File %s%s (%s)%s", GetDirectory().c_str(), wave.name.c_str(), reason,
          first ? ": recordings go on without what is lost; further failures are logged at DEBUG until a "
                  "file of the folder is saved whole"
                : "");
}

// The result tells that a file was closed and registered, not that it was saved whole;
// write_failed tells that.
bool UtteranceManager::CloseWavefile(WaveFile &wave) {
  if (!wave.file) return false;
  apt_log(LEX_PLUGIN, LEX_LOG_MARK, APT_PRIO_DEBUG, "Close Waveform File %s, content-length [%d]",
          wave.name.c_str(), static_cast<int>(wave.content_length));
  bool written = FinalizeWaveHeader(wave.file, wave.content_length);
  const int header_error = written ? 0 : errno;
  // The file is closed even when the header could not be completed, so the handle is not left
  // open.
  if (apr_file_close(wave.file) != APR_SUCCESS && written) written = false;
  if (!written) ReportWriteFailure(wave, header_error ? header_error : errno);
  // Only a recording saved whole shows that the folder takes writes again.
  if (!wave.write_failed) NoteWriteSuccess();
  // Makes a second close return false instead of registering the file twice.
  wave.file = nullptr;
  // Damaged recordings are registered as well, so that they come under the folder's limits too.
  AddFileEntry(wave.name, Now());
  return true;
}

bool UtteranceManager::PrepareWaveHeader(apr_file_t *file, uint32_t sampling_rate) {
  unsigned char header[kWaveHeaderSize] = {0};
  // The chunk tags are bytes of the header, not strings.
  // NOLINTBEGIN(bugprone-not-null-terminated-result)
  memcpy(header, "RIFF", 4);
  // 4: RIFF length, completed at close
  memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);  // format chunk size
  PutLe16(header + 20, 1);   // linear PCM
  PutLe16(header + 22, 1);   // one channel
  // Example: 16000 samples per second of two bytes each give 32000 in the next field.
  PutLe32(header + 24, sampling_rate);
  PutLe32(header + 28, sampling_rate * 2);  // bytes per second
  PutLe16(header + 32, 2);                  // bytes per sample frame
  PutLe16(header + 34, 16);                 // bits per sample
  memcpy(header + 36, "data", 4);
  // NOLINTEND(bugprone-not-null-terminated-result)
  // 40: data length, completed at close
  return apr_file_write_full(file, header, sizeof(header), nullptr) == APR_SUCCESS;
}

// Example: 32000 bytes of samples give a data length of 32000 and a RIFF length of 32036, as the
// RIFF length also covers the 36 header bytes after it.
bool UtteranceManager::FinalizeWaveHeader(apr_file_t *file, uint64_t content_length) {
  if (!WriteLe32At(file, kDataLengthOffset, static_cast<uint32_t>(content_length))) return false;
  return WriteLe32At(file, kRiffLengthOffset, static_cast<uint32_t>(content_length + kRiffLengthBase));
}

}  // namespace LEX
