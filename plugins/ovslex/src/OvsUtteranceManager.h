/*
 * The utterance archive: the caller's input (and Lex's synthesized output) of a recognition saved as a
 * 16-bit linear PCM WAV file in a managed folder, each with a URI under a configurable base that the
 * channel reports as the Waveform-URI.
 *
 * The engine makes one manager from its "utterance-manager" settings, gives it its soft event processor
 * and loads the folder. The channel then names a file per recognition (ComposeName), opens it
 * (OpenWavefile writes a provisional 44-byte header), appends the samples itself with apr_file_write,
 * counting them in the wave's content length, and closes it (CloseWavefile completes the header and
 * registers the file with the folder's count and age limits).
 *
 * Threads: everything runs on the engine's soft event processor, where the folder's timers run too;
 * nothing is locked. Settings::Load runs on the host's engine task thread before the worker starts.
 *
 * Safety: a name is only ever joined to the folder when it is a plain file name (no "/", no NUL, not
 * absolute, no parent segment), so a logging tag or identifier from outside cannot create a file
 * elsewhere; composing fails with a warning and the recognition goes on without the file.
 */
#ifndef OVSLEX_UTTERANCE_MANAGER_H
#define OVSLEX_UTTERANCE_MANAGER_H

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include <cstdint>
#include <string>

#include "orvedpf/OrvEdpfFileManager.h"
#include "orvedpf/OrvEdpfLogger.h"

namespace LEX {

class UtteranceManager : public OrvEdpf::FileManager {
 public:
  struct Settings {
    bool save_waveforms = false;
    bool purge_existing = false;
    uint64_t max_file_age = 60;  // minutes
    uint64_t max_file_count = 100;
    std::string waveform_folder;  // filled in by the configuration's validation
    std::string waveform_base_uri = DefaultBaseUri();
    std::string file_prefix = "ovslex-";
    std::string file_ext = ".wav";
    OrvEdpf::LogLevel log_level = OrvEdpf::LOG_LEVEL_NOTICE;
    bool use_logging_tag = false;

    /**
     * Applies the attributes of an "utterance-manager" element in document order, each logged at DEBUG.
     * Booleans are "true" or "false" in any case. Always returns true.
     */
    bool Load(const apr_xml_elem *element);
  };

  /** One saved waveform. The channel sets `active` and counts `content_length` as it writes. */
  struct WaveFile {
    bool active = false;
    std::string name;
    std::string uri;
    apr_file_t *file = nullptr;  // none when closed; lives in the pool given to OpenWavefile
    uint64_t content_length = 0;
    bool write_failed = false;  // some of it could not be written

    /** Back to the closed, unnamed state (an open file is forgotten, not closed). */
    void Reset() { *this = WaveFile(); }
  };

  explicit UtteranceManager(const Settings &settings);
  ~UtteranceManager() override;

  /** "http://" + this machine's host name + "/utterances". */
  static std::string DefaultBaseUri();

  /**
   * prefix + id + "-" + number [+ "-" + second_number when not 0] [+ "-" + tag when the tag is not empty
   * and logging tags are on] + extension. The pool is not used.
   */
  bool ComposeName(std::string &name, const std::string &id, uint64_t number, uint64_t second_number,
                   const std::string &tag, apr_pool_t *pool) const;
  /** The folder joined with |name|; false (with a warning) unless the result is a file right inside it. */
  bool ComposePath(std::string &path, const std::string &name, apr_pool_t *pool) const;
  /** The base URI joined with |name|; false with a warning when they cannot be merged. */
  bool ComposeUri(std::string &uri, const std::string &name, apr_pool_t *pool) const;

  /** Creates (or truncates) the file of |wave|'s name in |pool| and writes the provisional header. */
  bool OpenWavefile(WaveFile &wave, uint32_t sampling_rate, apr_pool_t *pool);
  /**
   * Completes the header, closes the file and registers it with the folder. Does nothing (false) for a
   * wave without an open file.
   */
  bool CloseWavefile(WaveFile &wave);
  /**
   * Appends samples to the open file of |wave| and counts what was written in its content length. A write
   * that fails (a full disk, a file size limit) loses those samples only: the recognition goes on, and the
   * failure is logged at WARNING once until a file of the folder is saved whole again (NoteWriteFailure).
   */
  bool WriteWaveData(WaveFile &wave, const uint8_t *data, size_t size);

  /** The 44-byte header with both lengths 0; false when it cannot be written. */
  static bool PrepareWaveHeader(apr_file_t *file, uint32_t sampling_rate);
  /** Both lengths; false when a seek or a write fails. */
  static bool FinalizeWaveHeader(apr_file_t *file, uint64_t content_length);

  bool GetSaveWaveforms() const { return save_waveforms_; }
  const std::string &GetWaveformBaseUri() const { return waveform_base_uri_; }
  bool GetUseLoggingTag() const { return use_logging_tag_; }

 private:
  /** Logs a failed write of |wave|: WARNING the first time since a success, DEBUG after. */
  void ReportWriteFailure(WaveFile &wave, apr_status_t status);
  OrvEdpf::LogFacility log_facility_;
  bool save_waveforms_;
  std::string waveform_base_uri_;
  bool use_logging_tag_;
};

}  // namespace LEX

#endif
