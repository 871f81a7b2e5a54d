/*
 * SigV4 signing of event streams.
 *
 * The request that opens the stream is signed with the payload literal
 * STREAMING-AWS4-HMAC-SHA256-EVENTS (also sent as X-Amz-Content-Sha256); its signature is the
 * seed of a chain. Every event then travels as the payload of an envelope message with two
 * headers, ":date" (timestamp) and ":chunk-signature" (32 bytes), whose signature covers the
 * prior signature, the encoded ":date" header and the envelope's payload:
 *
 *   AWS4-HMAC-SHA256-PAYLOAD \n <amz date> \n <scope> \n <prior signature hex> \n
 *   <hex sha256(":date" header bytes)> \n <hex sha256(payload)>
 *
 * The scope and signing key follow each event's own date, so a stream that runs past midnight
 * UTC signs its later events with the next day's key while the chain continues.
 *
 * EventStreamSigner and EventStreamEncoder are used by one thread at a time (the engine worker);
 * neither has a lock. Signatures are never logged.
 */
#ifndef ORVAWS_EVENT_STREAM_SIGNER_H
#define ORVAWS_EVENT_STREAM_SIGNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "orvaws/OrvAwsCrypto.h"
#include "orvaws/OrvAwsEventStream.h"
#include "orvaws/OrvAwsSigv4.h"

namespace OrvAws {

/** The 15 bytes of an encoded ":date" header. */
std::vector<uint8_t> EncodeDateHeader(int64_t epochMs);

/**
 * Writes the event string to sign into |out| (its buffer reused: this runs for every event). The scope is
 * the date of |amzDate|, |region| and |service|; the prior signature is hex and may be empty.
 */
void EventStringToSign(const std::string &amzDate, const std::string &region, const std::string &service,
                       const std::string &priorSignature, const Sha256Digest &headersHash,
                       const Sha256Digest &payloadHash, std::string &out);

class EventStreamSigner {
 public:
  EventStreamSigner(CredentialsSource credentials, std::string region, std::string service,
                    Clock clock = SystemClockMs);
  EventStreamSigner(const EventStreamSigner &) = delete;
  EventStreamSigner &operator=(const EventStreamSigner &) = delete;

  /** Signs the opening request (streaming payload); the seed is in its Authorization header. */
  bool SignRequest(HttpRequest &request);
  bool SignRequest(HttpRequest &request, const SigningCredentials &credentials, int64_t epochMs,
                   Sigv4Trace *trace = nullptr);

  /**
   * Builds the signed envelope around payload. priorSignature (hex) is read and replaced by
   * the new signature. False (logged) without credentials.
   */
  bool SignEvent(const uint8_t *payload, size_t size, std::string &priorSignature, Message &envelope);
  bool SignEvent(const uint8_t *payload, size_t size, std::string &priorSignature, Message &envelope,
                 const SigningCredentials &credentials, int64_t epochMs, std::string *stringToSign = nullptr);

  /**
   * The signature arithmetic alone, over arbitrary header and payload bytes; the new hex
   * signature goes to signature and its raw bytes to raw.
   */
  bool SignChunk(const uint8_t *headers, size_t headersSize, const uint8_t *payload, size_t size,
                 const std::string &priorSignature, const SigningCredentials &credentials, int64_t epochMs,
                 std::string &signature, Sha256Digest &raw, std::string *stringToSign = nullptr);

  /**
   * The whole signed envelope around payload, encoded into out: what SignEvent and EncodeMessage
   * give together, without copying the payload twice. payloadCrc is the CRC-32 of the payload.
   */
  bool EncodeSignedEnvelope(const uint8_t *payload, size_t size, uint32_t payloadCrc,
                            std::string &priorSignature, std::vector<uint8_t> &out);

  const std::string &Region() const { return request_.Region(); }
  const std::string &Service() const { return request_.Service(); }
  Sigv4Signer &RequestSigner() { return request_; }

 private:
  Sigv4Signer request_;
  Sha256 sha_;
  std::string sts_;
  std::string signature_;  // the buffer the next event's signature is written into
  std::vector<uint8_t> dateHeader_;
};

/**
 * Encodes outgoing messages and, with a signer, wraps each in its signed envelope chained from
 * the seed. Without a signer messages are encoded unsigned. The signer is not owned.
 */
class EventStreamEncoder {
 public:
  explicit EventStreamEncoder(EventStreamSigner *signer = nullptr) : signer_(signer) {}

  void SetSigner(EventStreamSigner *signer) { signer_ = signer; }
  EventStreamSigner *GetSigner() const { return signer_; }
  /** The request's signature, from which the first event chains. */
  void SetSignatureSeed(const std::string &seed) { prior_ = seed; }
  /** The last signature of the chain (the seed until an event is signed). */
  const std::string &GetPriorSignature() const { return prior_; }

  /** Encodes message and signs it; out receives the bytes to send. False leaves the chain as it was. */
  bool EncodeAndSign(const Message &message, std::vector<uint8_t> &out);
  /** The empty envelope that ends a signed stream. */
  bool EncodeAndSignFinal(std::vector<uint8_t> &out);

 private:
  EventStreamSigner *signer_;
  std::string prior_;
  std::vector<uint8_t> inner_;
};

}  // namespace OrvAws

#endif
