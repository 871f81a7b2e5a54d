/*
 * Signs HTTP requests with AWS Signature Version 4. A request is reduced to a canonical text of
 * method, path, query, headers and payload hash; the hash of that text goes into a string to sign,
 * which is then signed with an HMAC key derived from secret, date, region and service. Sigv4Signer
 * runs these steps in order, writes the result into the request's headers, and keeps the derived
 * key in a cache between calls. The URI, header and date helpers can also be used alone. Headers
 * that take part in the signature must not change after signing.
 */
#include "orvaws/OrvAwsSigv4.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "orvaws/OrvAwsLog.h"

namespace OrvAws {

// These two stand in the canonical request where the body's hash would otherwise be.
const char *const kStreamingEventsPayload = "STREAMING-AWS4-HMAC-SHA256-EVENTS";
const char *const kUnsignedPayload = "UNSIGNED-PAYLOAD";

namespace {

const char *const kAlgorithm = "AWS4-HMAC-SHA256";
const char *const kTag = "Sigv4Signer";

bool EqualsNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Lower(const std::string &s) {
  std::string out(s);
  for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Written as explicit ranges, so the result does not depend on the locale and bytes from 0x80 up
// are escaped.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Headers that proxies and clients add or rewrite on their own; signing them breaks requests.
bool IsUnsignedHeader(const std::string &lowerName) {
  // The authorization header also has to stay out because it holds the signature itself.
  return lowerName == "authorization" || lowerName == "user-agent" || lowerName == "expect" ||
         lowerName == "x-amzn-trace-id";
}

// Trim and collapse runs of blanks, as the canonical form asks.
std::string CanonicalHeaderValue(const std::string &value) {
  std::string out;
  out.reserve(value.size());
  bool pendingSpace = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // are dropped because the output is still empty, trailing ones because nothing follows: "  a
      // b " becomes "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Returns the first match, whatever its case, or null. The pointer leads into the header list and
// goes stale when that list changes.
const std::string *HttpRequest::GetHeader(const std::string &name) const {
  for (const auto &h : headers) {
    if (EqualsNoCase(h.first, name)) return &h.second;
  }
  return nullptr;
}

// The first match keeps its place and its spelling and gets the new value; further matches are
// erased, so one header of that name remains. Without a match the header is appended.
void HttpRequest::SetHeader(const std::string &name, const std::string &value) {
  bool set = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualsNoCase(it->first, name)) {
      if (!set) {
        it->second = value;
        set = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!set) headers.emplace_back(name, value);
}

void HttpRequest::RemoveHeader(const std::string &name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const std::pair<std::string, std::string> &h) {
                                 return EqualsNoCase(h.first, name);
                               }),
                headers.end());
}

std::string HttpRequest::FullUri() const {
  std::string uri = scheme + "://" + host;
  uri += path.empty() ? "/" : path;
  if (!query.empty()) uri += "?" + query;
  return uri;
}

// Splits an http or https URI into scheme, host, path and query. The fields are assigned after the
// last check, so a refused URI changes nothing. The host keeps its port, and the fragment is
// dropped: "/a?x=1#top" after the host gives path "/a" and query "x=1".
bool HttpRequest::SetUri(const std::string &uri) {
  const size_t sep = uri.find("://");
  if (sep == std::string::npos) return false;
  std::string newScheme = Lower(uri.substr(0, sep));
  if (newScheme != "http" && newScheme != "https") return false;
  const size_t hostStart = sep + 3;
  const size_t hostEnd = uri.find_first_of("/?#", hostStart);
  std::string newHost =
      uri.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  // User info before an "@" is refused rather than carried into the host header.
  if (newHost.empty() || newHost.find_first_of(" @") != std::string::npos) return false;
  std::string rest = hostEnd == std::string::npos ? std::string() : uri.substr(hostEnd);
  // When there is no "#", find returns npos and substr keeps the whole rest; the path below relies
  // on the same behaviour.
  rest = rest.substr(0, rest.find('#'));
  const size_t q = rest.find('?');
  scheme = std::move(newScheme);
  host = std::move(newHost);
  path = rest.substr(0, q);
  query = q == std::string::npos ? std::string() : rest.substr(q + 1);
  return true;
}

// Escapes with uppercase hex digits, as the signature's canonical form requires: a space becomes
// %20, and a slash becomes %2F unless keepSlash is set.
std::string UriEncode(const std::string &text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Made unsigned first, because a negative char would give a wrong index into the hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Copies malformed escapes through unchanged, so "%4" and "%zz" stay as they are. A plus sign is
// not turned into a space.
std::string UriDecode(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Resolves dot segments and drops empty ones; the result starts with a slash. "/a/./b//../c/"
// collects a and b, removes b at "..", adds c and gives "/a/c/". A ".." with nothing left to
// remove is ignored.
std::string NormalizePath(const std::string &path) {
  std::vector<std::string> segments;
  size_t pos = 0;
  bool trailingSlash = false;
  // The bound is inclusive so that the empty piece after a final slash is seen too; it is what
  // sets trailingSlash.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string seg = path.substr(pos, next - pos);
    const bool last = next == path.size();
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      // A path ending in ".." names a directory, so "/a/b/.." becomes "/a/".
      if (last) trailingSlash = true;
    } else if (seg == "." || seg.empty()) {
      if (last) trailingSlash = true;
    } else {
      segments.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('/');
    out += segments[i];
  }
  // With no segments the output is already "/", and another slash would double it.
  if (trailingSlash && !segments.empty()) out.push_back('/');
  return out;
}

std::string CanonicalUri(const std::string &path, const Sigv4Options &options) {
  std::string p = path.empty() ? std::string("/") : path;
  // Normalizing comes before encoding. With encodePath set, a path that is already escaped is
  // escaped again, so "%20" turns into "%2520".
  if (options.normalizePath) p = NormalizePath(p);
  return options.encodePath ? UriEncode(p, true) : p;
}

// Gives equal queries one spelling: "b=2&a&c=%2f" becomes "a=&b=2&c=%2F". A parameter without "="
// gets an empty value, and empty items between ampersands vanish.
std::string CanonicalQuery(const std::string &query) {
  if (query.empty()) return std::string();
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string item = query.substr(pos, amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string key = eq == std::string::npos ? item : item.substr(0, eq);
      std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
      // Decoding first keeps existing escapes from being escaped twice and brings both "%7e" and
      // "~" to "~".
      params.emplace_back(UriEncode(UriDecode(key), false), UriEncode(UriDecode(value), false));
    }
    pos = amp + 1;
  }
  // Sorts the encoded forms, by name and then by value, so repeated names also have a fixed order.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto &p : params) {
    if (!out.empty()) out.push_back('&');
    out += p.first;
    out.push_back('=');
    out += p.second;
  }
  return out;
}

// Fills both outputs from one walk over a sorted map, so the names list matches the block's order.
// "X-B: 2", "Host: h" and "x-b: 3" give the lines "host:h" and "x-b:2,3" and the list "host;x-b".
void CanonicalHeaders(const HeaderList &headers, std::string &block, std::string &signedHeaders) {
  // Values of repeated names are joined in the order they appear.
  std::map<std::string, std::string> merged;
  for (const auto &h : headers) {
    std::string name = Lower(h.first);
    if (IsUnsignedHeader(name)) continue;
    std::string value = CanonicalHeaderValue(h.second);
    auto it = merged.find(name);
    if (it == merged.end()) {
      merged.emplace(std::move(name), std::move(value));
    } else {
      it->second.push_back(',');
      it->second += value;
    }
  }
  block.clear();
  signedHeaders.clear();
  for (const auto &h : merged) {
    block += h.first;
    block.push_back(':');
    block += h.second;
    block.push_back('\n');
    if (!signedHeaders.empty()) signedHeaders.push_back(';');
    signedHeaders += h.first;
  }
}

std::string CanonicalRequest(const HttpRequest &request, const Sigv4Options &options,
                             const std::string &payloadHash, std::string *signedHeaders) {
  std::string block;
  std::string names;
  CanonicalHeaders(request.headers, block, names);
  std::string out;
  out.reserve(256 + block.size() + request.path.size() + request.query.size());
  out += request.method;
  out.push_back('\n');
  out += CanonicalUri(request.path, options);
  out.push_back('\n');
  out += CanonicalQuery(request.query);
  out.push_back('\n');
  out += block;
  // The header block already ends in a newline, so this one makes the blank line that the format
  // requires.
  out.push_back('\n');
  out += names;
  out.push_back('\n');
  out += payloadHash;
  // Returned so that the Authorization header lists the same names that were signed.
  if (signedHeaders) *signedHeaders = std::move(names);
  return out;
}

std::string AmzDate(int64_t epochMs) {
  // Civil date from days since the epoch (proleptic Gregorian); cheaper than gmtime + snprintf,
  // and this runs once per signed event.
  int64_t secs = epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000;
  // Both divisions round down for times before 1970 as well: -1 ms is second -1, thus day -1 with
  // 86399 seconds left, or 23:59:59 on 31 December 1969.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Moves day 0 to 1 March of year 0. With years starting in March the leap day falls at the end,
  // and 146097 days make one 400-year era.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Year within the era, with leap days taken out. For day 0 of the epoch, days is 719468, era 4,
  // doe 135080 and yoe 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0. In the same example doy is 306, so mp is 10, the day is 1 and
  // the month is 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, hence the added 1: 369 + 1600 +
  // 1 is 1970.
  const int64_t year = yoe + era * 400 + (month <= 2);
  char buf[17];
  // Writes digits from the right, which pads with zeros; digits beyond the width are lost, so the
  // year has to fit in four.
  auto put = [&buf](int at, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      buf[at + i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, year, 4);
  put(4, month, 2);
  put(6, day, 2);
  buf[8] = 'T';
  put(9, rem / 3600, 2);
  put(11, rem / 60 % 60, 2);
  put(13, rem % 60, 2);
  buf[15] = 'Z';
  buf[16] = '\0';
  return std::string(buf, 16);
}

std::string CredentialScope(const std::string &date8, const std::string &region, const std::string &service) {
  return date8 + "/" + region + "/" + service + "/aws4_request";
}

// Carries the canonical request as a hash, so its length does not grow with the request.
std::string StringToSign(const std::string &amzDate, const std::string &scope,
                         const std::string &canonicalRequest) {
  std::string out;
  out.reserve(160);
  out += kAlgorithm;
  out.push_back('\n');
  out += amzDate;
  out.push_back('\n');
  out += scope;
  out.push_back('\n');
  out += Sha256HexOf(canonicalRequest);
  return out;
}

bool DeriveSigningKey(const std::string &secret, const std::string &date8, const std::string &region,
                      const std::string &service, Sha256Digest &key) {
  std::string seed = "AWS4" + secret;
  HmacSha256 mac;
  Sha256Digest k;
  // Four chained HMACs over date, region, service and a fixed ending, with each result keying the
  // next step. The chain stops at the first failure, and the key output receives the last step's
  // result.
  bool ok = mac.SetKey(seed.data(), seed.size()) && mac.Mac(date8, k) && mac.SetKey(k.data(), k.size()) &&
            mac.Mac(region, k) && mac.SetKey(k.data(), k.size()) && mac.Mac(service, k) &&
            mac.SetKey(k.data(), k.size()) && mac.Mac(std::string("aws4_request"), key);
  std::fill(seed.begin(), seed.end(), '\0');
  k.fill(0);
  return ok;
}

// Takes the hex text after "Signature=" up to a comma, a space or the end; returns an empty string
// when the marker is absent.
std::string SignatureFromAuthorization(const std::string &authorization) {
  static const char kKey[] = "Signature=";
  size_t pos = authorization.find(kKey);
  if (pos == std::string::npos) return std::string();
  // The array's size counts its terminating null, which is not part of the marker.
  pos += sizeof kKey - 1;
  size_t end = authorization.find_first_of(", ", pos);
  return authorization.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

SigningKeyCache::~SigningKeyCache() {
  // OPENSSL_cleanse is used because a plain fill of memory about to be freed may be optimized
  // away.
  OPENSSL_cleanse(&secret_[0], secret_.size());
}

// Holds one keyed HMAC and derives again when secret, date, region or service differs, so normally
// once per UTC day. The returned pointer belongs to the cache, and a later call may rekey what it
// points to; null means that the derivation failed.
HmacSha256 *SigningKeyCache::Get(const std::string &secret, const std::string &date8,
                                 const std::string &region, const std::string &service) {
  if (valid_ && date_ == date8 && region_ == region && service_ == service && secret_ == secret) {
    return &mac_;
  }
  // Cleared before mac_ is touched, so a failure part way cannot leave the old fields vouching for
  // a different key.
  valid_ = false;
  Sha256Digest key;
  if (!DeriveSigningKey(secret, date8, region, service, key)) return nullptr;
  bool ok = mac_.SetKey(key.data(), key.size());
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return nullptr;
  ++derivations_;
  OPENSSL_cleanse(&secret_[0], secret_.size());
  secret_ = secret;
  date_ = date8;
  region_ = region;
  service_ = service;
  valid_ = true;
  return &mac_;
}

int64_t SystemClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Sigv4Signer::Sigv4Signer(CredentialsSource credentials, std::string region, std::string service,
                         Sigv4Options options, Clock clock)
    : credentials_(std::move(credentials)),
      region_(std::move(region)),
      service_(std::move(service)),
      options_(options),
      clock_(std::move(clock)) {}

// A missing source, a source that reports failure and empty credentials all end the same way: a
// log line with region and service, and false.
bool Sigv4Signer::GetCredentials(SigningCredentials &out) const {
  if (!credentials_ || !credentials_(out) || out.IsEmpty()) {
    Log(LogLevel::Error, kTag, "No credentials to sign with (region %s, service %s)", region_.c_str(),
        service_.c_str());
    return false;
  }
  return true;
}

// Fetches the credentials once and reads the clock once, so the whole signature rests on a single
// set of both.
bool Sigv4Signer::SignRequest(HttpRequest &request, PayloadMode mode) {
  SigningCredentials credentials;
  if (!GetCredentials(credentials)) return false;
  return SignRequest(request, mode, credentials, Now());
}

// Does the actual signing. Calls on one signer must not overlap, because the key cache is changed
// without a lock. The trace is filled on success alone.
bool Sigv4Signer::SignRequest(HttpRequest &request, PayloadMode mode, const SigningCredentials &credentials,
                              int64_t epochMs, Sigv4Trace *trace) {
  if (credentials.IsEmpty()) {
    Log(LogLevel::Error, kTag, "Empty credentials (region %s, service %s)", region_.c_str(),
        service_.c_str());
    return false;
  }
  const std::string amzDate = AmzDate(epochMs);
  // Cut from the same timestamp, so the scope's date and X-Amz-Date agree even around midnight.
  const std::string date8 = amzDate.substr(0, 8);

  std::string payloadHash;
  switch (mode) {
    case PayloadMode::SignBody: {
      Sha256Digest d;
      if (!sha_.Digest(request.body.data(), request.body.size(), d)) return false;
      payloadHash = HexEncode(d);
      break;
    }
    case PayloadMode::Unsigned:
      payloadHash = kUnsignedPayload;
      break;
    case PayloadMode::StreamingEvents:
      payloadHash = kStreamingEventsPayload;
      break;
  }

  // A re-sign replaces what an earlier signing added.
  request.RemoveHeader("authorization");
  // The signature has to cover the host header; one set by the caller is kept.
  if (!request.host.empty() && !request.GetHeader("host")) request.SetHeader("host", request.host);
  request.SetHeader("X-Amz-Date", amzDate);
  if (mode == PayloadMode::StreamingEvents || options_.addContentSha256Header) {
    request.SetHeader("X-Amz-Content-Sha256", payloadHash);
  }
  const bool hasToken = !credentials.sessionToken.empty();
  if (hasToken && options_.signSessionToken) {
    request.SetHeader("X-Amz-Security-Token", credentials.sessionToken);
  } else if (hasToken) {
    // A token left by an earlier signing would otherwise be taken into the signature.
    request.RemoveHeader("X-Amz-Security-Token");  // added back after signing
  }

  std::string signedHeaders;
  // All headers to be signed must be in place by this point.
  std::string canonical = CanonicalRequest(request, options_, payloadHash, &signedHeaders);
  const std::string scope = CredentialScope(date8, region_, service_);
  std::string sts = StringToSign(amzDate, scope, canonical);

  HmacSha256 *mac = keys_.Get(credentials.secretAccessKey, date8, region_, service_);
  Sha256Digest sig;
  if (!mac || !mac->Mac(sts, sig)) {
    Log(LogLevel::Error, kTag, "Signing failed (region %s, service %s)", region_.c_str(), service_.c_str());
    return false;
  }
  std::string signature = HexEncode(sig);
  std::string authorization;
  authorization.reserve(200);
  authorization += kAlgorithm;
  authorization += " Credential=" + credentials.accessKeyId + "/" + scope;
  authorization += ", SignedHeaders=" + signedHeaders;
  authorization += ", Signature=" + signature;
  request.SetHeader("Authorization", authorization);
  // Added after the canonical request was built, so the token is sent but not listed among the
  // signed headers.
  if (hasToken && !options_.signSessionToken) {
    request.SetHeader("X-Amz-Security-Token", credentials.sessionToken);
  }
  Log(LogLevel::Debug, kTag, "Signed %s %s with scope %s, signed headers %s", request.method.c_str(),
      request.path.c_str(), scope.c_str(), signedHeaders.c_str());
  // Moves the strings out, which is possible here because nothing below reads them.
  if (trace) {
    trace->canonicalRequest = std::move(canonical);
    trace->stringToSign = std::move(sts);
    trace->signature = std::move(signature);
  }
  return true;
}

}  // namespace OrvAws
