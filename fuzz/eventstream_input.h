// How the event-stream fuzz target turns its input into decoder bytes (shared with the tests that replay
// its corpus): framed messages with valid headers, or the raw bytes.
#ifndef ORV_FUZZ_EVENTSTREAM_INPUT_H
#define ORV_FUZZ_EVENTSTREAM_INPUT_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvaws/OrvAwsCrypto.h"

namespace OrvFuzz {

inline const char *const kNames[] = {":message-type", ":event-type",    ":content-type", ":exception-type",
                                     ":error-code",   ":error-message", ":date",         "x-amzn-requestid"};
inline const char *const kValues[] = {"event",
                                      "exception",
                                      "error",
                                      "application/json",
                                      "IntentResultEvent",
                                      "TranscriptEvent",
                                      "TextResponseEvent",
                                      "AudioResponseEvent",
                                      "HeartbeatEvent",
                                      "PlaybackInterruptionEvent",
                                      "ThrottlingException",
                                      "ValidationException",
                                      "BadGatewayException",
                                      "InternalServerException",
                                      "AccessDeniedException",
                                      "ConflictException"};

// Encodes header specs into a valid header section: per header a name byte (top bit clear: one of
// kNames; set: that many raw name bytes follow), a type byte, then the value. A string or byte
// buffer's length byte with its top bit set picks one of kValues instead of raw bytes.
inline std::vector<uint8_t> Headers(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  auto take = [&](size_t n) {
    n = std::min(n, size - pos);
    out.insert(out.end(), data + pos, data + pos + n);
    pos += n;
  };
  while (pos + 2 <= size) {
    const uint8_t name = data[pos++];
    if (name & 0x80) {
      const size_t len = std::max<size_t>(1, std::min<size_t>(name & 0x7f, size - pos));
      out.push_back(static_cast<uint8_t>(len));
      const size_t before = out.size();
      take(len);
      out.resize(before + len);
    } else {
      const char *n = kNames[name % (sizeof(kNames) / sizeof(kNames[0]))];
      out.push_back(static_cast<uint8_t>(std::strlen(n)));
      out.insert(out.end(), n, n + std::strlen(n));
    }
    if (pos >= size) break;
    const uint8_t type = data[pos++] % 10;
    out.push_back(type);
    static const size_t kFixed[] = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};
    if (type == 6 || type == 7) {
      const uint8_t len = pos < size ? data[pos++] : 0;
      if (len & 0x80) {
        const char *v = kValues[len % (sizeof(kValues) / sizeof(kValues[0]))];
        const size_t n = std::strlen(v);
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), v, v + n);
      } else {
        const size_t n = std::min<size_t>(len, size - pos);
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(n));
        take(n);
      }
    } else {
      const size_t before = out.size();
      take(kFixed[type]);
      out.resize(before + kFixed[type]);  // short values padded with zeros
    }
  }
  return out;
}

// Random bytes almost never carry valid preludes and checksums. With the control byte's top bit set
// the input describes messages instead, and gets them framed correctly: each is a flags byte, the
// headers' and the payload's lengths (16 bits each, cut to what is left) and their bytes. With flag
// 0x10 the header bytes are header specs (see Headers) encoded as valid headers. Flags may still spoil
// one field (0x01 and 0x02 the checksums, 0x04 the total and 0x08 the headers length, by the top three
// bits less 4), so the checks behind a valid prelude are reached with headers and payloads that the
// mutations shape.
inline std::vector<uint8_t> Framed(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  auto put = [&out](size_t at, uint32_t x) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
  };
  size_t pos = 0;
  while (pos + 5 <= size) {
    const uint8_t flags = data[pos];
    size_t headers = size_t(data[pos + 1]) << 8 | data[pos + 2];
    size_t payload = size_t(data[pos + 3]) << 8 | data[pos + 4];
    pos += 5;
    headers = std::min(headers, size - pos);
    payload = std::min(payload, size - pos - headers);
    std::vector<uint8_t> header_bytes =
        flags & 0x10 ? Headers(data + pos, headers) : std::vector<uint8_t>(data + pos, data + pos + headers);
    const size_t start = out.size();
    const size_t total = 16 + header_bytes.size() + payload;
    // Modulo 2^32, as the prelude's fields are.
    const auto delta = static_cast<uint32_t>((flags >> 5) - 4);
    out.resize(start + 12);
    put(start, static_cast<uint32_t>(total) + (flags & 0x04 ? delta : 0));
    put(start + 4, static_cast<uint32_t>(header_bytes.size()) + (flags & 0x08 ? delta : 0));
    put(start + 8, OrvAws::Crc32(0, out.data() + start, 8) ^ (flags & 0x01));
    out.insert(out.end(), header_bytes.begin(), header_bytes.end());
    out.insert(out.end(), data + pos + headers, data + pos + headers + payload);
    pos += headers + payload;
    out.resize(out.size() + 4);
    put(out.size() - 4, OrvAws::Crc32(0, out.data() + start, out.size() - 4 - start) ^ ((flags >> 1) & 1));
  }
  out.insert(out.end(), data + pos, data + size);  // a trailing piece of a message
  return out;
}

/** The decoder bytes of a fuzz input; false when it has none. */
inline bool EventStreamInput(const uint8_t *raw, size_t rawSize, std::vector<uint8_t> &out, size_t &step) {
  if (rawSize < 1) return false;
  step = 1 + (raw[0] & 0x7f) % 61;
  out = raw[0] & 0x80 ? Framed(raw + 1, rawSize - 1) : std::vector<uint8_t>(raw + 1, raw + rawSize);
  return true;
}

}  // namespace OrvFuzz

#endif
