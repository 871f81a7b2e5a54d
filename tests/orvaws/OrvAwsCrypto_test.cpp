#include "orvaws/OrvAwsCrypto.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using namespace OrvAws;

namespace {

std::string Hex(const std::string &s) {
  return HexEncode(s.data(), s.size());
}

// RFC 4231 HMAC-SHA-256 cases and FIPS 180-2 SHA-256 examples.
TEST(Crypto, PublishedDigestVectors) {
  struct Hash {
    std::string in;
    std::string out;
  } hashes[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  Sha256 reused;
  for (const auto &h : hashes) {
    EXPECT_EQ(Sha256HexOf(h.in), h.out);
    Sha256Digest d;
    ASSERT_TRUE(reused.Digest(h.in.data(), h.in.size(), d));  // one context, many digests
    EXPECT_EQ(HexEncode(d), h.out);
  }
  struct Mac {
    std::string key;
    std::string data;
    std::string out;
  } macs[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // One object is rekeyed for every row. "Jefe" (4 bytes) follows a 20-byte key, so key bytes left
  // over from the earlier row would change the digest. The 131-byte key exceeds SHA-256's 64-byte
  // block, so HMAC hashes it first.
  HmacSha256 mac;
  for (const auto &m : macs) {
    ASSERT_TRUE(mac.SetKey(m.key.data(), m.key.size()));
    Sha256Digest d;
    ASSERT_TRUE(mac.Mac(m.data, d));
    EXPECT_EQ(HexEncode(d), m.out);
    ASSERT_TRUE(mac.Mac(m.data, d));  // the keyed state is reusable
    EXPECT_EQ(HexEncode(d), m.out);
    ASSERT_TRUE(HmacSha256Of(m.key.data(), m.key.size(), m.data.data(), m.data.size(), d));
    EXPECT_EQ(HexEncode(d), m.out);
  }
  // Without SetKey, Mac must report failure rather than produce a digest.
  HmacSha256 unkeyed;
  Sha256Digest d;
  EXPECT_FALSE(unkeyed.Mac(std::string("x"), d));
}

TEST(Crypto, Base64AndHex) {
  // Lengths 0, 1, 2, 3 and 4 cover each padding form. The binary row passes its length 4
  // explicitly, because the string would otherwise end at the embedded zero byte.
  struct Case {
    std::string raw;
    std::string b64;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="}};
  for (const auto &c : cases) {
    EXPECT_EQ(Base64Encode(c.raw.data(), c.raw.size()), c.b64);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Base64Decode(c.b64, back)) << c.b64;
    EXPECT_EQ(std::string(back.begin(), back.end()), c.raw);
  }
  for (const char *bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm=v", "Zm9*", "=Zm9"}) {
    // The marker byte shows that a rejected input leaves the caller's vector untouched, neither
    // cleared nor partly filled.
    std::vector<uint8_t> out{1};
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    EXPECT_EQ(out, std::vector<uint8_t>{1}) << bad;
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(HexDecode("00fFa1", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xff, 0xa1}));
  EXPECT_EQ(Hex(std::string(bytes.begin(), bytes.end())), "00ffa1");
  // An odd number of digits is refused, as are characters outside the hex range.
  EXPECT_FALSE(HexDecode("abc", bytes));
  EXPECT_FALSE(HexDecode("zz", bytes));
  // zlib's CRC-32 of the usual check string, whole and in pieces.
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(0, check.data(), check.size()), 0xcbf43926u);
  // The CRC of "1234" seeds the call over "56789", and must give the same value as one pass.
  EXPECT_EQ(Crc32(Crc32(0, check.data(), 4), check.data() + 4, 5), 0xcbf43926u);
}

// Long inputs take the folding path on processors with carry-less multiplication: its CRCs are zlib's
// for every length around the block sizes, any alignment, any CRC carried in, and in pieces.
TEST(CryptoTest, Crc32IsZlibsForAnyLengthAlignmentAndStart) {
  std::mt19937 rng(32);
  std::vector<uint8_t> bytes(5000);
  for (auto &b : bytes) b = static_cast<uint8_t>(rng());
  auto zlib = [](uint32_t crc, const uint8_t *p, size_t n) {
    return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
  };
  for (size_t n = 0; n <= 300; ++n) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{7}, size_t{13}}) {
      const uint32_t start = n % 3 == 0 ? 0u : static_cast<uint32_t>(rng());
      ASSERT_EQ(Crc32(start, bytes.data() + offset, n), zlib(start, bytes.data() + offset, n))
          << n << " bytes at " << offset << " from " << start;
    }
  }
  for (size_t n : {size_t{1000}, size_t{1023}, size_t{1024}, size_t{1041}, size_t{4999}}) {
    EXPECT_EQ(Crc32(0, bytes.data(), n), zlib(0, bytes.data(), n)) << n;
    const size_t cut = n / 3;
    EXPECT_EQ(Crc32(Crc32(0, bytes.data(), cut), bytes.data() + cut, n - cut), zlib(0, bytes.data(), n)) << n;
  }
  // All ones and all zeros, where a wrong constant or a lost carry tends to show.
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xff}}) {
    const std::vector<uint8_t> same(777, fill);
    EXPECT_EQ(Crc32(0, same.data(), same.size()), zlib(0, same.data(), same.size())) << int{fill};
  }
}

}  // namespace
