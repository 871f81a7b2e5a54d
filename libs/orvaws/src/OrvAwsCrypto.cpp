#include "orvaws/OrvAwsCrypto.h"

#include <openssl/evp.h>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cstring>
#include <limits>

namespace OrvAws {

namespace {
constexpr size_t kSha256Block = 64;

// Fetched once: with OpenSSL 3 every init through EVP_sha256() looks the algorithm up again,
// which costs more than hashing a short message.
const EVP_MD *Sha256Md() {
  static EVP_MD *md = [] {
    EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
  }();
  // A failed fetch is remembered as well, so from then on each call falls back to EVP_sha256().
  return md ? md : EVP_sha256();
}
}  // namespace

// The allocation may fail and leave ctx_ null; the other methods test for that and return false.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

// Starts a fresh hash, so the same object can be used again after Final.
bool Sha256::Reset() {
  return ctx_ && EVP_DigestInit_ex(ctx_, Sha256Md(), nullptr) == 1;
}

// Zero bytes succeed without a call into OpenSSL, so data may be null when size is 0.
bool Sha256::Update(const void *data, size_t size) {
  return ctx_ && (size == 0 || EVP_DigestUpdate(ctx_, data, size) == 1);
}

bool Sha256::Final(Sha256Digest &out) {
  unsigned int len = 0;
  return ctx_ && EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size();
}

bool Sha256::Digest(const void *data, size_t size, Sha256Digest &out) {
  return Reset() && Update(data, size) && Final(out);
}

HmacSha256::HmacSha256() : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()), work_(EVP_MD_CTX_new()) {}

HmacSha256::~HmacSha256() {
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_);
  EVP_MD_CTX_free(work_);
}

// Brings the key to exactly one 64-byte block: a 100-byte key is replaced by its 32-byte digest
// and 32 zero bytes, while a 20-byte key is followed by 44 zeros.
bool HmacSha256::SetKey(const void *key, size_t size) {
  // Cleared first, so that after a failed key change Mac refuses to run instead of using
  // half-built states.
  keyed_ = false;
  if (!inner_ || !outer_ || !work_) return false;
  uint8_t block[kSha256Block] = {0};
  if (size > kSha256Block) {
    Sha256Digest d;
    if (!Sha256Of(key, size, d)) return false;
    std::memcpy(block, d.data(), d.size());
  } else if (size > 0) {
    std::memcpy(block, key, size);
  }
  uint8_t ipad[kSha256Block];
  uint8_t opad[kSha256Block];
  for (size_t i = 0; i < kSha256Block; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  // Each context takes in its padded key block here, which spares Mac from hashing the key again
  // for each message.
  bool ok = EVP_DigestInit_ex(inner_, Sha256Md(), nullptr) == 1 &&
            EVP_DigestUpdate(inner_, ipad, sizeof ipad) == 1 &&
            EVP_DigestInit_ex(outer_, Sha256Md(), nullptr) == 1 &&
            EVP_DigestUpdate(outer_, opad, sizeof opad) == 1;
  // A plain memset on arrays about to go out of scope could be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  keyed_ = ok;
  return ok;
}

// Works on copies of inner_ and outer_, which stay as SetKey left them, so it can be called
// repeatedly. The shared work_ context means one object must not serve two threads at once.
bool HmacSha256::Mac(const void *data, size_t size, Sha256Digest &out) {
  if (!keyed_) return false;
  Sha256Digest inner;
  unsigned int len = 0;
  if (EVP_MD_CTX_copy_ex(work_, inner_) != 1) return false;
  if (size > 0 && EVP_DigestUpdate(work_, data, size) != 1) return false;
  if (EVP_DigestFinal_ex(work_, inner.data(), &len) != 1) return false;
  if (EVP_MD_CTX_copy_ex(work_, outer_) != 1) return false;
  if (EVP_DigestUpdate(work_, inner.data(), inner.size()) != 1) return false;
  return EVP_DigestFinal_ex(work_, out.data(), &len) == 1;
}

bool Sha256Of(const void *data, size_t size, Sha256Digest &out) {
  unsigned int len = 0;
  return EVP_Digest(data, size, out.data(), &len, Sha256Md(), nullptr) == 1;
}

// Gives 64 lowercase digits, or an empty string if hashing failed.
std::string Sha256HexOf(const void *data, size_t size) {
  Sha256Digest d;
  if (!Sha256Of(data, size, d)) return std::string();
  return HexEncode(d);
}

bool HmacSha256Of(const void *key, size_t keySize, const void *data, size_t size, Sha256Digest &out) {
  HmacSha256 mac;
  return mac.SetKey(key, keySize) && mac.Mac(data, size, out);
}

void HexAppend(std::string &out, const void *data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto *p = static_cast<const uint8_t *>(data);
  const size_t at = out.size();
  out.resize(at + 2 * size);
  for (size_t i = 0; i < size; ++i) {
    out[at + 2 * i] = kDigits[p[i] >> 4];
    out[at + 2 * i + 1] = kDigits[p[i] & 0x0f];
  }
}

std::string HexEncode(const void *data, size_t size) {
  std::string out;
  HexAppend(out, data, size);
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Accepts both letter cases, and "4a" becomes 4 << 4 | 10 = 74. Replaces out only on success;
// empty input succeeds and leaves out empty.
bool HexDecode(const std::string &hex, std::vector<uint8_t> &out) {
  if (hex.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out.swap(bytes);
  return true;
}

char *Base64EncodeTo(const void *data, size_t size, char *out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto *p = static_cast<const uint8_t *>(data);
  char *o = out;
  size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (size - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
    o += 4;
  } else if (size - i == 2) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
    o += 4;
  }
  return o;
}

std::string Base64Encode(const void *data, size_t size) {
  std::string out(Base64EncodedSize(size), '=');
  Base64EncodeTo(data, size, &out[0]);
  return out;
}

bool Base64Decode(const char *text, size_t size, std::vector<uint8_t> &out) {
  if (size % 4 != 0) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(size / 4 * 3);
  for (size_t i = 0; i < size; i += 4) {
    const bool last = i + 4 == size;
    int v[4];
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    bytes.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) bytes.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) bytes.push_back(static_cast<uint8_t>(n));
  }
  out.swap(bytes);
  return true;
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// Compiled for carry-less multiplication whatever the build targets; used only once the processor is checked.
#define ORV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

ORV_CLMUL_TARGET inline __m128i Load16(const uint8_t *at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// x times k folded onto the next block: the low half times k's low, the high half times k's high.
ORV_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

// CRC-32 of a whole number of 16-byte blocks, at least four, by folding with carry-less multiplication
// (Gopal et al., "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ", Intel, 2009), in the
// bit-reflected form zlib's polynomial uses. |state| and the result are the register, that is the CRC
// inverted. The constants are x^k mod P for the fold distances (512 +/- 32, 128 +/- 32 and 64 bits), then
// P and floor(x^64 / P) for the Barrett reduction, all reflected.
ORV_CLMUL_TARGET uint32_t Crc32Folded(uint32_t state, const uint8_t *p, size_t n) {
  const __m128i fold4 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i fold1 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i fold64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x0 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = Load16(p + 16), x2 = Load16(p + 32), x3 = Load16(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = Fold(x0, fold4, Load16(p));
    x1 = Fold(x1, fold4, Load16(p + 16));
    x2 = Fold(x2, fold4, Load16(p + 32));
    x3 = Fold(x3, fold4, Load16(p + 48));
  }
  __m128i x = Fold(Fold(Fold(x0, fold1, x1), fold1, x2), fold1, x3);
  for (; n >= 16; p += 16, n -= 16) x = Fold(x, fold1, Load16(p));
  // 128 bits to 64, then 64 to 32 by Barrett reduction.
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, fold1, 0x10));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), fold64, 0x00));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

#undef ORV_CLMUL_TARGET

const bool kHasCarrylessMultiply = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

}  // namespace
#endif

uint32_t Crc32(uint32_t crc, const void *data, size_t size) {
  const auto *p = static_cast<const Bytef *>(data);
#if defined(__x86_64__) || defined(__i386__)
  if (size >= 64 && kHasCarrylessMultiply) {
    const size_t blocks = size & ~size_t{15};
    crc = ~Crc32Folded(~crc, p, blocks);
    p += blocks;
    size -= blocks;
  }
#endif
  uLong c = crc;
  while (size > 0) {
    uInt chunk = size > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max() : uInt(size);
    c = crc32(c, p, chunk);
    p += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(c);
}

// Yields the checksum of A followed by B from their separate checksums, without rereading the
// bytes.
uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, size_t sizeB) {
  return static_cast<uint32_t>(crc32_combine(crcA, crcB, static_cast<z_off_t>(sizeB)));
}

}  // namespace OrvAws
