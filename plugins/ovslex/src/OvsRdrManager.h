/*
 * Recognition details records: one small JSON document per recognition (time, language and bot of the
 * request, how the input started and ended, the completion cause, the transcript and its confidence),
 * kept in a managed folder within a file count and age.
 *
 * The engine makes one manager from its "rdr-manager" settings, gives it its soft event processor and
 * loads the folder. Each channel keeps a RecognitionDetails, which is also its working state for one
 * RECOGNIZE (settings copies, profile, timestamps, input statistics and flags, completion cause): it is
 * reset at the start of a request, filled while the recognition runs, and at the end the channel composes
 * the record's path, calls Save() and, when that succeeds, registers the file with AddFileEntry().
 *
 * Threads: records are filled and saved on the engine's soft event processor, where the folder's timers
 * run too; nothing is locked. The only exception is the input statistics, which the media thread writes
 * just before posting the event that reads them.
 *
 * Safety: record names are only joined to the folder when they are a plain file name, and every string
 * in a record is escaped (invalid UTF-8 replaced by U+FFFD), so a record is valid JSON whatever the
 * transcript or bot name holds.
 */
#ifndef OVSLEX_RDR_MANAGER_H
#define OVSLEX_RDR_MANAGER_H

#include <apr_pools.h>
#include <apr_time.h>
#include <apr_xml.h>

#include <cstdint>
#include <string>

#include "OvsLexSettings.h"
#include "mpf_sdi_util.h"
#include "orvaneserver/mrcp_recog.h"
#include "orvaneserver/mrcp_types.h"
#include "orvedpf/OrvEdpfFileManager.h"
#include "orvedpf/OrvEdpfLogger.h"

namespace LEX {

/** |text| as the body of a JSON string: quotes, backslashes and control characters escaped, invalid UTF-8
 * replaced by \ufffd. */
std::string JsonEscape(const std::string &text);
/** Whether |text| is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF). */
bool IsValidUtf8(const std::string &text);

class RdrManager : public OrvEdpf::FileManager {
 public:
  struct Settings {
    bool save_records = false;
    bool purge_existing = false;
    uint64_t max_file_age = 60;  // minutes
    uint64_t max_file_count = 100;
    std::string record_folder;  // filled in by the configuration's validation
    std::string file_prefix = "ovslex-";
    std::string file_ext = ".json";
    OrvEdpf::LogLevel log_level = OrvEdpf::LOG_LEVEL_NOTICE;
    bool use_logging_tag = false;

    /**
     * Applies the attributes of an "rdr-manager" element in document order, each logged at DEBUG.
     * Booleans are exactly "true" or "false".
     */
    void Load(const apr_xml_elem *element);
  };

  /** Everything about the current request of a channel, and its details record. */
  struct RecognitionDetails {
    // Written to the record (in this order).
    bool enabled;           // a record is to be saved for the current request
    std::string file_name;  // from ComposeName
    mrcp_version_e mrcp_version;
    uint64_t sampling_rate;           // Hz
    StreamingRecogSettings settings;  // the request's copy; not reset
    apr_time_t start_time;            // the request time; base of the relative times
    apr_time_t start_of_input_time;
    apr_time_t end_of_input_time;
    apr_time_t completion_time;
    mpf_sdi_stats_t input_stats;  // written by the media thread just before it posts
    mpf_sdi_mode_e input_type;    // MPF_SDI_MODE_SPEECH, MPF_SDI_MODE_DTMF, or 0 before any input
    mrcp_recog_completion_cause_e completion_cause;  // RECOGNIZER_COMPLETION_CAUSE_UNKNOWN (17): not decided
    std::string transcript;
    float confidence;
    // What a support case with AWS asks for (session_id, below, is the Lex session): Lex's request id of
    // the conversation stream, the first and last event ids the recognition sent, and why it failed.
    std::string lex_request_id;
    std::string first_event_id;
    std::string last_event_id;
    std::string failure_reason;

    // The request's other state, for the channel and the methods.
    ResultsSettings results_settings;  // the request's copy; not reset
    ProfileDescriptor profile;         // the request's copy; not reset
    std::string session_id;
    std::string session_attributes;
    std::string logging_tag;
    float confidence_threshold;
    bool speech_input_started;
    bool dtmf_input_started;
    bool start_of_input_sent;
    bool input_complete;
    bool end_of_input_sent;
    bool input_stop_requested;
    bool start_input_timers;
    bool credentials_file_refused;      // a request parameter named a file outside the data folder
    uint64_t audio_bytes_sent;          // audio sent to Lex
    apr_time_t end_of_input_sent_time;  // when the end of input was sent to Lex

    /** Every field at its reset value. */
    RecognitionDetails();
    /** Every field but the settings, results settings and profile copies back to its reset value. */
    void Reset();
    /** Only the times back to 0, so the record's timing restarts without losing the input results. */
    void PartialReset();

    /** For a time other than 0, the local time as "YYYY-MM-DD hh:mm:ss"; for 0 |text| is left alone. */
    bool GetTimestampStr(apr_time_t time, std::string &text) const;
    /** "speech" or "dtmf"; false (|text| unchanged) for anything else. */
    bool GetInputTypeStr(mpf_sdi_mode_e mode, std::string &text) const;
    /**
     * Writes the record to |path| (truncating it); false, with a warning, when it cannot be opened or
     * written (a file left half written is removed). With |folder|, a failure is logged at WARNING only
     * when it is the folder's first since a success (FileManager::NoteWriteFailure), at DEBUG otherwise.
     */
    bool Save(const std::string &path, OrvEdpf::FileManager *folder = nullptr) const;
  };

  explicit RdrManager(const Settings &settings);
  ~RdrManager() override;

  /** prefix + id + "-" + number [+ "-" + tag when the tag is not empty and logging tags are on] +
   * extension. The pool is not used. */
  bool ComposeName(std::string &name, const std::string &id, uint64_t number, const std::string &tag,
                   apr_pool_t *pool) const;
  /** The folder joined with |name|; false (with a warning) unless the result is a file right inside it. */
  bool ComposePath(std::string &path, const std::string &name, apr_pool_t *pool) const;

  bool GetSaveRecords() const { return save_records_; }
  bool GetUseLoggingTag() const { return use_logging_tag_; }

 private:
  OrvEdpf::LogFacility log_facility_;
  bool save_records_;
  bool use_logging_tag_;
};

}  // namespace LEX

#endif
