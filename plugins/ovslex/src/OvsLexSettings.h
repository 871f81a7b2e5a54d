/*
 * Engine-wide recognition settings: what is sent to Lex, which AWS credentials and transport to use, and how
 * results are rendered.
 *
 * The engine holds one instance of each record, filled once from the configuration document on the host's
 * engine task thread; every RECOGNIZE then copies them and lets request parameters override some fields.
 * The records are plain values with no locks: after loading they are only read, or copied and changed by
 * the thread that owns the copy.
 *
 * Loading never fails: a rejected value is logged at WARNING and the field keeps its previous value, so a
 * repeated element is applied again over what an earlier one set. Element and attribute names are matched
 * without regard to case, values case-sensitively (except "start-of-input").
 */
#ifndef OVSLEX_SETTINGS_H
#define OVSLEX_SETTINGS_H

#include <apr_xml.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace LEX {

/**
 * The attributes of an element in document order. The APR parser links them newest first, and the order
 * matters: a later attribute that maps to the same field or Lex parameter wins, and log lines follow the
 * file.
 */
std::vector<const apr_xml_attr *> AttributesInDocumentOrder(const apr_xml_elem *element);

/**
 * The leading decimal digits as an integer, and nothing else: no sign and no white space are taken, so "-1",
 * "+5" and " 5" give 0, which the limits and timeouts read as "none" (a signed read once turned a "-1" file
 * age into a huge unsigned one). Text without leading digits, and NULL, give 0; too many digits saturate.
 */
int64_t ParseLeadingDecimal(const char *text);

/**
 * Which AWS credentials and client options a request uses. Every field takes part in choosing or building
 * an AWS profile, so two descriptors that differ in any of them may need different Lex clients.
 */
struct ProfileDescriptor {
  enum CredentialsProviderType : int32_t {
    CREDENTIALS_PROVIDER_CUSTOM = 0,   // access keys read from a JSON credentials file
    CREDENTIALS_PROVIDER_DEFAULT = 1,  // the SDK's default provider chain
    CREDENTIALS_PROVIDER_STS = 2,      // STS profile or assume-role
  };

  CredentialsProviderType provider_type = CREDENTIALS_PROVIDER_CUSTOM;
  std::string credentials_file;
  std::string profile_name = "default";
  int64_t credentials_duration = 60;  // minutes, used by STS profiles
  std::string role_arn;
  std::string region;  // empty: the SDK's default region
  // Lex runtime endpoint: a full http(s) URI used as is, or host[:port] with the client's scheme;
  // empty: AWS_ENDPOINT_URL_LEX_RUNTIME_V2, AWS_ENDPOINT_URL, else the region's endpoint. Set only
  // from the configuration file, never from a request: it decides where signed requests go.
  std::string endpoint_override;
  // A region holding a replica of the bot (Lex Global Resiliency), with its own optional endpoint override:
  // a conversation that cannot be opened in |region| is opened there. Empty: no failover. The region may
  // come from a request ("secondary-region"), its endpoint override only from the configuration file.
  std::string secondary_region;
  std::string secondary_endpoint_override;
  // Trust anchors (PEM file) for every TLS peer: STS and the other credential endpoints (libcurl) and the
  // Lex endpoint (the HTTP/2 client). Empty: AWS_CA_BUNDLE, else the system's. Configuration only.
  std::string ca_file;
  int64_t thread_pool_size = 1;
  std::string proxy_host;  // empty: no proxy, whatever the other proxy fields say
  uint16_t proxy_port = 0;
  std::string proxy_username;
  std::string proxy_password;  // never logged
  std::string proxy_scheme = "http";

  /**
   * "custom", "default" or "sts" (case-sensitive). Any other text (or NULL) leaves the type, logs WARNING
   * "Unexpected Credentials Provider [%s]" and returns false.
   */
  bool ParseCredentialsProviderType(const char *text);
};

/** Lex session and request attributes, keyed by the name as stored (see SetLexParam). */
typedef std::map<std::string, std::string> LexParams;

/** What is sent to Lex and how the conversation and the channel's grammar handling behave. */
struct StreamingRecogSettings {
  enum StartOfInput : int32_t {
    START_OF_INPUT_SERVICE_ORIGINATED = 0,  // Lex's transcript events signal the start of speech
    START_OF_INPUT_INTERNAL = 1,            // the channel's own voice-activity detector does
  };

  bool single_utterance = true;
  bool interim_results = false;
  int64_t max_alternatives = 1;               // only recorded in the recognition details record
  bool alternatives_below_threshold = false;  // stored and copied; nothing acts on it
  int64_t inter_result_timeout = 0;           // milliseconds; 0: no inter-result timer
  int64_t result_timeout = 10000;             // ms from the end of input to Lex's results; 0: none
  int64_t idle_timeout = 100;                 // stored and copied; nothing acts on it
  std::string language = "en-US";
  std::string method;
  std::string intent_name;
  std::string slot_name;
  std::string dialog_action;
  std::string message;
  std::string configuration;  // stored and copied; nothing acts on it
  StartOfInput start_of_input = START_OF_INPUT_INTERNAL;
  std::string transcription_grammar = "transcribe";
  char grammar_param_separator = ';';
  bool accept_srgs = true;
  bool skip_unsupported_grammars = true;
  bool skip_empty_results = true;
  bool generate_output_audio = false;
  bool send_disconnect = true;
  bool send_playback_complete = true;
  std::string bot_name;
  std::string alias;
  std::string timezone;  // stored and copied; nothing acts on it
  std::string output_audio_format;
  std::string input_audio_format;
  bool debug_logging = false;  // engine-wide: read only when the engine makes its HTTP/2 client
  // Engine-wide transport limits of the HTTP/2 client, in ms (0: no limit); read when the client is made.
  int64_t connect_timeout = 3000;
  int64_t tls_timeout = 5000;
  int64_t proxy_answer_timeout = 5000;
  int64_t keepalive_interval = 20000;  // PING after this long without a frame from Lex
  int64_t keepalive_timeout = 10000;   // no PING ACK within this: the connection is dead
  int64_t reuse_ping_after = 5000;     // an idle connection quiet this long is PINGed before reuse
  int64_t reuse_ping_timeout = 1500;   // no ACK within this: the turn goes to a fresh connection
  // Engine-wide, read when the engine opens: consecutive failures that make a region's new conversations
  // go to the secondary region first (0: never), and the ms before the region is probed again.
  int64_t failover_threshold = 3;
  int64_t failover_cooldown = 30000;
  std::string platform_tag = "Orvane";
  LexParams lex_params;

  /**
   * Applies every attribute of a `streaming-recognition` element. The credential and transport attributes
   * ("thread-pool-size", "region", "proxy-*") go to |profile|, the engine's default descriptor. Attributes
   * named "x-amz-lex..." or "lex...." become Lex parameters. Each attribute is logged at DEBUG (secrets
   * masked).
   */
  void Load(const apr_xml_elem *element, ProfileDescriptor &profile);

  /** True when |name| starts with "x-amz-lex" (case-sensitive). NULL is never valid. */
  static bool IsValidLexParam(const char *name);
  /** True when |name| starts with "lex." (case-sensitive). NULL is never valid. */
  static bool IsValidLexCustomParam(const char *name);

  /**
   * Stores |value| under |name| with every "." replaced by ":" (x-amz-lex.audio.end-timeout-ms becomes
   * x-amz-lex:audio:end-timeout-ms), replacing an earlier value. Returns false, storing nothing, when
   * |name| fails IsValidLexParam or |value| is NULL.
   */
  bool SetLexParam(const char *name, const char *value);
  /**
   * Stores |value| under |name| without its "lex." prefix ("lex." alone gives the empty key), replacing an
   * earlier value. Returns false, storing nothing, when |name| fails IsValidLexCustomParam or |value| is
   * NULL.
   */
  bool SetLexCustomParam(const char *name, const char *value);
};

/** How a recognition result is rendered. */
struct ResultsSettings {
  enum Format : int32_t {
    FORMAT_STANDARD = 0,  // NLSML
    FORMAT_JSON = 1,      // bare JSON
  };
  enum ConfidenceFormat : int32_t {
    CONFIDENCE_FORMAT_AUTO = 0,  // follows the MRCP version of the request
    CONFIDENCE_FORMAT_MRCPV1 = 1,
    CONFIDENCE_FORMAT_MRCPV2 = 2,
  };

  Format format = FORMAT_STANDARD;
  int32_t indent = 0;                // spaces per nesting level
  bool replace_dots = true;          // stored; nothing acts on it
  bool replace_dashes = true;        // stored; nothing acts on it
  bool replace_new_lines = true;     // stored; nothing acts on it
  bool skip_empty_elements = false;  // attribute "skip-empty-elemnets"; stored, nothing acts on it
  ConfidenceFormat confidence_format = CONFIDENCE_FORMAT_AUTO;
  bool tag_format_swi = false;   // "swi-semantics/...": SWI-style semantic tags
  bool tag_format_json = false;  // ".../json": stored; nothing acts on it

  /** Applies every attribute of a `results` element, logging each at DEBUG. */
  void Load(const apr_xml_elem *element);

  /**
   * Each parser compares |text| case-sensitively with its accepted values; on a match it stores the value
   * and returns true, otherwise (including NULL) it leaves the field, logs nothing and returns false.
   * Also used for request parameters.
   */
  bool ParseFormat(const char *text);            // "standard", "json"
  bool ParseTagFormat(const char *text);         // "[swi-]semantics/xml", "[swi-]semantics/json"
  bool ParseConfidenceFormat(const char *text);  // "auto", "mrcpv1", "mrcpv2"
};

}  // namespace LEX

#endif
