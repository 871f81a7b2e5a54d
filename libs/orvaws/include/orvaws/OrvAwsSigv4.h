/*
 * AWS Signature Version 4 for HTTP requests.
 *
 * The pure functions build each stage (canonical request, scope, string to sign, signing key)
 * so they can be checked stage by stage; Sigv4Signer puts them together, adds X-Amz-Date,
 * X-Amz-Security-Token, X-Amz-Content-Sha256 and Authorization to the request and keeps the
 * derived signing key for as long as the date, region, service and secret stay the same.
 *
 * A signer is used by one thread at a time (the engine worker); it has no lock. Credentials and
 * time come in through the CredentialsSource and Clock callbacks so tests need no network or
 * clock. Nothing here logs a secret, a session token or a signature.
 */
#ifndef ORVAWS_SIGV4_H
#define ORVAWS_SIGV4_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvaws/OrvAwsCrypto.h"

namespace OrvAws {

/** Literal payload hash of an event-stream request, also sent as X-Amz-Content-Sha256. */
extern const char *const kStreamingEventsPayload;
extern const char *const kUnsignedPayload;

struct SigningCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
  bool IsEmpty() const { return accessKeyId.empty() || secretAccessKey.empty(); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/** The parts of an HTTP request that signing reads and writes. */
struct HttpRequest {
  std::string method = "POST";
  std::string scheme = "https";
  std::string host;   // authority as it goes in the Host header (host[:port])
  std::string path;   // as sent on the wire ("/" when empty)
  std::string query;  // as sent on the wire, without '?'
  HeaderList headers;
  std::string body;  // hashed when the payload is signed

  /** First value of the header (case-insensitive name), or nullptr. */
  const std::string *GetHeader(const std::string &name) const;
  /** Replaces every header of that name by one with this value (first position kept). */
  void SetHeader(const std::string &name, const std::string &value);
  void RemoveHeader(const std::string &name);
  /** scheme://host/path[?query] */
  std::string FullUri() const;
  /**
   * Sets scheme, host, path and query from an absolute http(s) URI (path and query kept as
   * written). False, leaving the request as it was, when the URI is not of that form.
   */
  bool SetUri(const std::string &uri);
};

enum class PayloadMode {
  SignBody,         // SHA-256 of the body
  Unsigned,         // UNSIGNED-PAYLOAD
  StreamingEvents,  // STREAMING-AWS4-HMAC-SHA256-EVENTS, always with X-Amz-Content-Sha256
};

struct Sigv4Options {
  bool normalizePath = true;            // remove dot segments and empty segments (every service but S3)
  bool encodePath = true;               // URI-encode the wire path once more (every service but S3)
  bool addContentSha256Header = false;  // X-Amz-Content-Sha256 for SignBody/Unsigned
  bool signSessionToken = true;         // false: the token header is added after signing
};

/** What a signing produced, for checks against reference suites; never logged. */
struct Sigv4Trace {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
};

/** AWS URI encoding: unreserved characters kept, every other byte %XX upper-case. */
std::string UriEncode(const std::string &text, bool keepSlash);
/** Decodes %XX sequences; a malformed one is kept as it is. */
std::string UriDecode(const std::string &text);
/** Removes ".", ".." and empty segments; keeps a trailing slash. */
std::string NormalizePath(const std::string &path);
std::string CanonicalUri(const std::string &path, const Sigv4Options &options);
std::string CanonicalQuery(const std::string &query);
/** Canonical header block (each "name:value\n") and the signed header list, sorted. */
void CanonicalHeaders(const HeaderList &headers, std::string &block, std::string &signedHeaders);
std::string CanonicalRequest(const HttpRequest &request, const Sigv4Options &options,
                             const std::string &payloadHash, std::string *signedHeaders);

/** "YYYYMMDDTHHMMSSZ" of a time in milliseconds since the epoch (UTC). */
std::string AmzDate(int64_t epochMs);
std::string CredentialScope(const std::string &date8, const std::string &region, const std::string &service);
std::string StringToSign(const std::string &amzDate, const std::string &scope,
                         const std::string &canonicalRequest);
bool DeriveSigningKey(const std::string &secret, const std::string &date8, const std::string &region,
                      const std::string &service, Sha256Digest &key);
/** The Signature= value of an Authorization header, or empty. */
std::string SignatureFromAuthorization(const std::string &authorization);

/**
 * The signing key of one scope, kept as a keyed HMAC so each signature costs one MAC.
 * Recomputed when the date, region, service or secret changes.
 */
class SigningKeyCache {
 public:
  SigningKeyCache() = default;
  ~SigningKeyCache();
  SigningKeyCache(const SigningKeyCache &) = delete;
  SigningKeyCache &operator=(const SigningKeyCache &) = delete;

  /** HMAC keyed with the scope's signing key, or nullptr on failure. Valid until the next Get. */
  HmacSha256 *Get(const std::string &secret, const std::string &date8, const std::string &region,
                  const std::string &service);
  /** Number of key derivations done (to see the cache working). */
  uint64_t Derivations() const { return derivations_; }

 private:
  HmacSha256 mac_;
  std::string secret_;  // compared on each Get; wiped when replaced
  std::string date_;
  std::string region_;
  std::string service_;
  bool valid_ = false;
  uint64_t derivations_ = 0;
};

using CredentialsSource = std::function<bool(SigningCredentials &out)>;
using Clock = std::function<int64_t()>;  // milliseconds since the epoch
int64_t SystemClockMs();

class Sigv4Signer {
 public:
  Sigv4Signer(CredentialsSource credentials, std::string region, std::string service,
              Sigv4Options options = Sigv4Options(), Clock clock = SystemClockMs);
  ~Sigv4Signer() = default;
  Sigv4Signer(const Sigv4Signer &) = delete;
  Sigv4Signer &operator=(const Sigv4Signer &) = delete;

  /** Signs with the current credentials and time; false (logged) without credentials. */
  bool SignRequest(HttpRequest &request, PayloadMode mode);
  /** Signs with the given credentials and time. */
  bool SignRequest(HttpRequest &request, PayloadMode mode, const SigningCredentials &credentials,
                   int64_t epochMs, Sigv4Trace *trace = nullptr);

  const std::string &Region() const { return region_; }
  const std::string &Service() const { return service_; }
  const Sigv4Options &Options() const { return options_; }
  bool GetCredentials(SigningCredentials &out) const;
  int64_t Now() const { return clock_ ? clock_() : SystemClockMs(); }
  SigningKeyCache &KeyCache() { return keys_; }

 private:
  CredentialsSource credentials_;
  std::string region_;
  std::string service_;
  Sigv4Options options_;
  Clock clock_;
  SigningKeyCache keys_;
  Sha256 sha_;
};

}  // namespace OrvAws

#endif
