// Small helpers for the host layer's tests: an APR pool per test and MRCP text as the RFCs print it.
#ifndef ORV_TESTS_ORVANESERVER_HOST_TEST_UTIL_H
#define ORV_TESTS_ORVANESERVER_HOST_TEST_UTIL_H

#include <apr_general.h>
#include <apr_pools.h>

#include <string>

#include "orvaneserver/mrcp_codec.h"

namespace orv_test {

class AprPool {
 public:
  AprPool() {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
  }
  ~AprPool() {
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  AprPool(const AprPool &) = delete;
  AprPool &operator=(const AprPool &) = delete;
  apr_pool_t *get() const { return pool_; }

 private:
  apr_pool_t *pool_ = nullptr;
};

// Turns a message written with LF line ends and "..." for lengths (as in the RFC examples) into
// wire form: CRLF line ends, the body's real Content-Length, the real MRCPv2 message-length.
inline std::string WireForm(const std::string &text, apr_pool_t *pool) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  size_t blank = crlf.find("\r\n\r\n");
  const std::string marker = "Content-Length:...";
  size_t at = crlf.find(marker);
  if (blank != std::string::npos && at != std::string::npos && at < blank) {
    size_t body = crlf.size() - (blank + 4);
    // The marker is replaced by the same field with the number, so the body start does not matter.
    crlf.replace(at, marker.size(), "Content-Length:" + std::to_string(body));
  }
  apr_size_t size = 0;
  char *filled = mrcp_message_length_fill(crlf.data(), crlf.size(), pool, &size);
  return std::string(filled, size);
}

inline std::string Str(const apt_str_t &s) {
  return s.buf ? std::string(s.buf, s.length) : std::string();
}

}  // namespace orv_test

#endif
