#include "OrvAwsEventStreamSigner.h"

#include "OrvAwsLog.h"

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

std::string EventStringToSign(const std::string &amzDate, const std::string &scope,
                              const std::string &priorSignature, const std::string &headersHashHex,
                              const std::string &payloadHashHex) {
  std::string out;
  out.reserve(64 + amzDate.size() + scope.size() + priorSignature.size() + 128);
  out += kPayloadAlgorithm;
  out.push_back('\n');
  out += amzDate;
  out.push_back('\n');
  out += scope;
  out.push_back('\n');
  out += priorSignature;
  out.push_back('\n');
  out += headersHashHex;
  out.push_back('\n');
  out += payloadHashHex;
  return out;
}

EventStreamSigner::EventStreamSigner(CredentialsSource credentials, std::string region, std::string service,
                                     Clock clock)
    : m_request(std::move(credentials), std::move(region), std::move(service), Sigv4Options(),
                std::move(clock)) {}

bool EventStreamSigner::SignRequest(HttpRequest &request) {
  return m_request.SignRequest(request, PayloadMode::StreamingEvents);
}

bool EventStreamSigner::SignRequest(HttpRequest &request, const SigningCredentials &credentials,
                                    int64_t epochMs, Sigv4Trace *trace) {
  return m_request.SignRequest(request, PayloadMode::StreamingEvents, credentials, epochMs, trace);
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
  if (!m_sha.Digest(headers, headersSize, headersHash) || !m_sha.Digest(payload, size, payloadHash))
    return false;
  m_sts = EventStringToSign(amzDate, CredentialScope(date8, Region(), Service()), priorSignature,
                            HexEncode(headersHash), HexEncode(payloadHash));
  HmacSha256 *mac = m_request.KeyCache().Get(credentials.secretAccessKey, date8, Region(), Service());
  if (!mac || !mac->Mac(m_sts, raw)) return false;
  signature = HexEncode(raw);
  if (stringToSign) *stringToSign = m_sts;
  return true;
}

bool EventStreamSigner::SignEvent(const uint8_t *payload, size_t size, std::string &priorSignature,
                                  Message &envelope) {
  SigningCredentials credentials;
  if (!m_request.GetCredentials(credentials)) return false;
  return SignEvent(payload, size, priorSignature, envelope, credentials, m_request.Now());
}

bool EventStreamSigner::SignEvent(const uint8_t *payload, size_t size, std::string &priorSignature,
                                  Message &envelope, const SigningCredentials &credentials, int64_t epochMs,
                                  std::string *stringToSign) {
  m_dateHeader.clear();
  Message::Headers date;
  date.emplace_back(kDateHeader, HeaderValue::Timestamp(epochMs));
  EncodeHeaders(date, m_dateHeader);
  std::string signature;
  Sha256Digest raw;
  if (!SignChunk(m_dateHeader.data(), m_dateHeader.size(), payload, size, priorSignature, credentials,
                 epochMs, signature, raw, stringToSign)) {
    Log(LogLevel::Error, kTag, "Failed to sign event (region %s, service %s)", Region().c_str(),
        Service().c_str());
    return false;
  }
  envelope.InsertHeader(kDateHeader, HeaderValue::Timestamp(epochMs));
  envelope.InsertHeader(kSignatureHeader, HeaderValue::Bytes(std::vector<uint8_t>(raw.begin(), raw.end())));
  envelope.GetPayload().assign(payload, payload + size);
  priorSignature.swap(signature);
  return true;
}

bool EventStreamEncoder::SignAndEncode(const uint8_t *payload, size_t size, std::vector<uint8_t> &out) {
  std::string prior = m_prior;
  if (!m_signer->SignEvent(payload, size, prior, m_envelope)) return false;
  if (!EncodeMessage(m_envelope, out)) return false;
  m_prior.swap(prior);
  return true;
}

bool EventStreamEncoder::EncodeAndSign(const Message &message, std::vector<uint8_t> &out) {
  if (!m_signer) return EncodeMessage(message, out);
  if (!EncodeMessage(message, m_inner)) return false;
  return SignAndEncode(m_inner.data(), m_inner.size(), out);
}

bool EventStreamEncoder::EncodeAndSignFinal(std::vector<uint8_t> &out) {
  if (!m_signer) {
    out.clear();
    return true;
  }
  return SignAndEncode(nullptr, 0, out);
}

}  // namespace OrvAws
