#include "orvaws/OrvAwsEventStreamSigner.h"

#include <cstring>

#include "orvaws/OrvAwsLog.h"

namespace OrvAws {

namespace {
const char *const kTag = "EventStreamSigner";
const char *const kPayloadAlgorithm = "AWS4-HMAC-SHA256-PAYLOAD";
const char *const kDateHeader = ":date";
const char *const kSignatureHeader = ":chunk-signature";
}  // namespace

std::vector<uint8_t> EncodeDateHeader(int64_t epochMs) {
  std::vector<uint8_t> out;
  out.reserve(15);
  Message::Headers headers;
  headers.emplace_back(kDateHeader, HeaderValue::Timestamp(epochMs));
  EncodeHeaders(headers, out);
  return out;
}

void EventStringToSign(const std::string &amzDate, const std::string &region, const std::string &service,
                       const std::string &priorSignature, const Sha256Digest &headersHash,
                       const Sha256Digest &payloadHash, std::string &out) {
  out.clear();
  out += kPayloadAlgorithm;
  out += '\n';
  out += amzDate;
  out += '\n';
  out.append(amzDate, 0, 8);
  out += '/';
  out += region;
  out += '/';
  out += service;
  out += "/aws4_request\n";
  out += priorSignature;
  out += '\n';
  HexAppend(out, headersHash.data(), headersHash.size());
  out += '\n';
  HexAppend(out, payloadHash.data(), payloadHash.size());
}

EventStreamSigner::EventStreamSigner(CredentialsSource credentials, std::string region, std::string service,
                                     Clock clock)
    : request_(std::move(credentials), std::move(region), std::move(service), Sigv4Options(),
               std::move(clock)) {}

bool EventStreamSigner::SignRequest(HttpRequest &request) {
  return request_.SignRequest(request, PayloadMode::StreamingEvents);
}

bool EventStreamSigner::SignRequest(HttpRequest &request, const SigningCredentials &credentials,
                                    int64_t epochMs, Sigv4Trace *trace) {
  return request_.SignRequest(request, PayloadMode::StreamingEvents, credentials, epochMs, trace);
}

bool EventStreamSigner::SignChunk(const uint8_t *headers, size_t headersSize, const uint8_t *payload,
                                  size_t size, const std::string &priorSignature,
                                  const SigningCredentials &credentials, int64_t epochMs,
                                  std::string &signature, Sha256Digest &raw, std::string *stringToSign) {
  if (credentials.IsEmpty()) return false;
  const std::string amzDate = AmzDate(epochMs);
  const std::string date8 = amzDate.substr(0, 8);
  Sha256Digest headersHash;
  Sha256Digest payloadHash;
  if (!sha_.Digest(headers, headersSize, headersHash) || !sha_.Digest(payload, size, payloadHash))
    return false;
  EventStringToSign(amzDate, Region(), Service(), priorSignature, headersHash, payloadHash, sts_);
  HmacSha256 *mac = request_.KeyCache().Get(credentials.secretAccessKey, date8, Region(), Service());
  if (!mac || !mac->Mac(sts_, raw)) return false;
  signature.clear();
  HexAppend(signature, raw.data(), raw.size());
  if (stringToSign) *stringToSign = sts_;
  return true;
}

bool EventStreamSigner::SignEvent(const uint8_t *payload, size_t size, std::string &priorSignature,
                                  Message &envelope) {
  SigningCredentials credentials;
  if (!request_.GetCredentials(credentials)) return false;
  return SignEvent(payload, size, priorSignature, envelope, credentials, request_.Now());
}

// On failure the envelope and priorSignature stay as they were, so an event that was never sent
// does not break the chain.
bool EventStreamSigner::SignEvent(const uint8_t *payload, size_t size, std::string &priorSignature,
                                  Message &envelope, const SigningCredentials &credentials, int64_t epochMs,
                                  std::string *stringToSign) {
  dateHeader_.clear();
  Message::Headers date;
  date.emplace_back(kDateHeader, HeaderValue::Timestamp(epochMs));
  EncodeHeaders(date, dateHeader_);
  std::string signature;
  Sha256Digest raw;
  if (!SignChunk(dateHeader_.data(), dateHeader_.size(), payload, size, priorSignature, credentials, epochMs,
                 signature, raw, stringToSign)) {
    Log(LogLevel::Error, kTag, "Failed to sign event (region %s, service %s)", Region().c_str(),
        Service().c_str());
    return false;
  }
  // This must be the same epochMs that went into dateHeader_, since the signature covers those
  // exact header bytes.
  envelope.InsertHeader(kDateHeader, HeaderValue::Timestamp(epochMs));
  envelope.InsertHeader(kSignatureHeader, HeaderValue::Bytes(std::vector<uint8_t>(raw.begin(), raw.end())));
  envelope.GetPayload().assign(payload, payload + size);
  priorSignature.swap(signature);
  return true;
}

bool EventStreamSigner::EncodeSignedEnvelope(const uint8_t *payload, size_t size, uint32_t payloadCrc,
                                             std::string &priorSignature, std::vector<uint8_t> &out) {
  SigningCredentials credentials;
  if (!request_.GetCredentials(credentials)) return false;
  const int64_t now = request_.Now();

  // ":date" (timestamp) then ":chunk-signature" (32-byte buffer).
  constexpr size_t kDateHeaderSize = 1 + 5 + 1 + 8;
  constexpr size_t kSignatureHeaderSize = 1 + 16 + 1 + 2 + 32;
  constexpr size_t kHeadersSize = kDateHeaderSize + kSignatureHeaderSize;
  const size_t total = kEventStreamPreludeSize + kHeadersSize + size + 4;
  if (total > kEventStreamMaxMessageSize) {
    Log(LogLevel::Error, kTag, "Event of %zu bytes too large to sign", size);
    return false;
  }
  out.resize(total);
  uint8_t *p = out.data();
  auto put32 = [](uint8_t *at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
  };
  put32(p, static_cast<uint32_t>(total));
  put32(p + 4, static_cast<uint32_t>(kHeadersSize));
  put32(p + 8, Crc32(0, p, 8));
  uint8_t *date = p + kEventStreamPreludeSize;
  date[0] = 5;
  std::memcpy(date + 1, kDateHeader, 5);  // NOLINT(bugprone-not-null-terminated-result): header name bytes
  date[6] = static_cast<uint8_t>(HeaderValueType::Timestamp);
  put32(date + 7, static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
  put32(date + 11, static_cast<uint32_t>(now));

  // The next signature's buffer is the one the prior signature had: swapped back and forth, no allocation.
  std::string &signature = signature_;
  Sha256Digest raw;
  if (!SignChunk(date, kDateHeaderSize, payload, size, priorSignature, credentials, now, signature, raw)) {
    Log(LogLevel::Error, kTag, "Failed to sign event (region %s, service %s)", Region().c_str(),
        Service().c_str());
    out.clear();
    return false;
  }
  uint8_t *sig = date + kDateHeaderSize;
  sig[0] = 16;
  std::memcpy(sig + 1, kSignatureHeader, 16);
  sig[17] = static_cast<uint8_t>(HeaderValueType::ByteBuf);
  sig[18] = 0;
  sig[19] = 32;
  std::memcpy(sig + 20, raw.data(), raw.size());
  if (size > 0) std::memcpy(sig + kSignatureHeaderSize, payload, size);
  const size_t head = kEventStreamPreludeSize + kHeadersSize;
  uint32_t crc = Crc32(0, p, head);
  if (size > 0) crc = Crc32Combine(crc, payloadCrc, size);
  put32(p + total - 4, crc);
  priorSignature.swap(signature);
  return true;
}

bool EventStreamEncoder::EncodeAndSign(const Message &message, std::vector<uint8_t> &out) {
  if (!signer_) return EncodeMessage(message, out);
  uint32_t crc = 0;
  // The whole encoded message, with its own prelude and checksum, becomes the envelope's payload,
  // and crc receives the checksum that EncodeSignedEnvelope needs.
  if (!EncodeMessage(message, inner_, &crc)) return false;
  return signer_->EncodeSignedEnvelope(inner_.data(), inner_.size(), crc, prior_, out);
}

// A signed event with an empty payload ends the stream and is chained like the others. Without a
// signer there is nothing to send, which counts as success with an empty out.
bool EventStreamEncoder::EncodeAndSignFinal(std::vector<uint8_t> &out) {
  if (!signer_) {
    out.clear();
    return true;
  }
  return signer_->EncodeSignedEnvelope(nullptr, 0, 0, prior_, out);
}

}  // namespace OrvAws
