/*
 * Hashing and encoding helpers of the AWS layer: SHA-256, HMAC-SHA-256, hex, Base64, CRC32.
 *
 * The digest objects keep their OpenSSL contexts between uses, because signing one event-stream
 * message takes several digests and allocating contexts each time costs more than the hashing.
 * None of these objects is thread-safe: one owner thread at a time. Functions never throw; a
 * failure of OpenSSL (out of memory) yields false.
 */
#ifndef ORVAWS_CRYPTO_H
#define ORVAWS_CRYPTO_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace OrvAws {

using Sha256Digest = std::array<uint8_t, 32>;

/** Incremental SHA-256 with a reused context. */
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  bool Reset();
  bool Update(const void *data, size_t size);
  bool Final(Sha256Digest &out);

  /** One digest of a whole buffer, reusing this object's context. */
  bool Digest(const void *data, size_t size, Sha256Digest &out);

 private:
  EVP_MD_CTX *ctx_;
};

/**
 * HMAC-SHA-256 under one key. The key's inner and outer pad states are hashed once when the key
 * is set, so each MAC afterwards costs only the message and two block finals.
 */
class HmacSha256 {
 public:
  HmacSha256();
  ~HmacSha256();
  HmacSha256(const HmacSha256 &) = delete;
  HmacSha256 &operator=(const HmacSha256 &) = delete;

  bool SetKey(const void *key, size_t size);
  bool HasKey() const { return keyed_; }
  /** MAC of the concatenation of the given pieces. */
  bool Mac(const void *data, size_t size, Sha256Digest &out);
  bool Mac(const std::string &data, Sha256Digest &out) { return Mac(data.data(), data.size(), out); }

 private:
  EVP_MD_CTX *inner_;
  EVP_MD_CTX *outer_;
  EVP_MD_CTX *work_;
  bool keyed_ = false;
};

/** One-shot helpers (they allocate their contexts). */
bool Sha256Of(const void *data, size_t size, Sha256Digest &out);
std::string Sha256HexOf(const void *data, size_t size);
inline std::string Sha256HexOf(const std::string &s) {
  return Sha256HexOf(s.data(), s.size());
}
bool HmacSha256Of(const void *key, size_t keySize, const void *data, size_t size, Sha256Digest &out);

/** Lower-case hex of the bytes. */
std::string HexEncode(const void *data, size_t size);
/** Appends the lower-case hex of the bytes to |out|. */
void HexAppend(std::string &out, const void *data, size_t size);
inline std::string HexEncode(const Sha256Digest &d) {
  return HexEncode(d.data(), d.size());
}
/** Decodes hex of either case; false on odd length or a non-hex character. */
bool HexDecode(const std::string &hex, std::vector<uint8_t> &out);

/** Standard Base64 with padding. */
std::string Base64Encode(const void *data, size_t size);
/** Length of the standard Base64 of |size| bytes, padding included. */
constexpr size_t Base64EncodedSize(size_t size) {
  return (size + 2) / 3 * 4;
}
/** Writes the Base64 of |size| bytes at |out| (Base64EncodedSize(size) characters, no terminator); returns
 * the end. */
char *Base64EncodeTo(const void *data, size_t size, char *out);
inline std::string Base64Encode(const std::vector<uint8_t> &v) {
  return Base64Encode(v.data(), v.size());
}
/** Strict standard Base64 (padding required, no whitespace); false on malformed input. */
bool Base64Decode(const char *text, size_t size, std::vector<uint8_t> &out);
inline bool Base64Decode(const std::string &text, std::vector<uint8_t> &out) {
  return Base64Decode(text.data(), text.size(), out);
}

/** CRC-32 (IEEE, zlib's), continuing from crc (0 to start). */
uint32_t Crc32(uint32_t crc, const void *data, size_t size);
/** CRC-32 of A followed by B, from the CRCs of both and the length of B. */
uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, size_t sizeB);

}  // namespace OrvAws

#endif
