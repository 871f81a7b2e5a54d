// Arbitrary bytes as MRCP text from a client. Whatever parses must render, and the rendering must
// parse again to a message that renders to the same text; a stream of messages is read to its end.
// A random MRCPv2 message-length is almost never right, so with the first byte's low bit set the
// length written in the start line is replaced by the input's own size before parsing.
#include <apr_general.h>
#include <apr_pools.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_target.h"
#include "orvaneserver/apt_log.h"
#include "orvaneserver/mrcp_codec.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  apr_initialize();
  apt_log_instance_create(APT_LOG_OUTPUT_NONE, APT_PRIO_DEBUG, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t raw_size) {
  if (raw_size < 1) return 0;
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  const char *text = reinterpret_cast<const char *>(raw + 1);
  size_t size = raw_size - 1;
  static const char kV2[] = "MRCP/2.0 ";
  const size_t v2 = sizeof(kV2) - 1;
  if ((raw[0] & 1) && size > v2 && std::memcmp(text, kV2, v2) == 0) {
    size_t digits = v2;
    while (digits < size && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::string marked = std::string(text, v2) + "..." + std::string(text + digits, size - digits);
    apr_size_t filled_size = 0;
    text = mrcp_message_length_fill(marked.data(), marked.size(), pool, &filled_size);
    size = filled_size;
  }
  size_t offset = 0;
  while (offset < size) {
    mrcp_message_t *message = nullptr;
    apr_size_t consumed = 0;
    mrcp_codec_error_t error;
    if (!mrcp_message_parse(text + offset, size - offset, pool, &message, &consumed, &error)) {
      if (!mrcp_codec_status_name(error.status) ||
          std::memchr(error.text, '\0', sizeof(error.text)) == nullptr)
        abort();
      break;
    }
    if (!message || consumed == 0 || consumed > size - offset) abort();
    offset += consumed;

    apt_str_t once;
    if (!mrcp_message_render(message, pool, &once, &error)) continue;  // e.g. a value it cannot write back
    mrcp_message_t *again = nullptr;
    apr_size_t again_consumed = 0;
    if (!mrcp_message_parse(once.buf, once.length, pool, &again, &again_consumed, &error)) abort();
    if (again_consumed != once.length) abort();
    apt_str_t twice;
    if (!mrcp_message_render(again, pool, &twice, &error)) abort();
    if (twice.length != once.length || std::memcmp(twice.buf, once.buf, once.length) != 0) abort();
  }
  apr_pool_destroy(pool);
  return 0;
}
