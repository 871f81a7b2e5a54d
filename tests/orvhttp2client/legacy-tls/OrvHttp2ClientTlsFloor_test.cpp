// The client's TLS floor is its own: run in a process whose OpenSSL policy (OPENSSL_CONF, set before OpenSSL
// reads its configuration) allows TLS 1.0 and security level 0, a server that speaks TLS 1.1 at most is
// refused, while an OpenSSL client left at that policy does agree on TLS 1.1 with it. A TLS 1.2 server is
// still served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Http2TestFixture.h"

namespace orv_test {
namespace {

using OrvHttp2Client::Http2Request;
using Kind = Http2TestHandler::Kind;

// Before main: OpenSSL reads its configuration on first use, and only then.
const bool kPolicyLowered =
    setenv("OPENSSL_CONF", ORV_SOURCE_DIR "/tests/orvhttp2client/legacy-tls/openssl-legacy.cnf", 1) == 0;

// The version a plain OpenSSL client under the process's policy agrees on with 127.0.0.1:port, or 0.
int VersionUnderThePolicy(int port) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int version = 0;
  SSL *ssl = nullptr;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
      (ssl = SSL_new(ctx)) != nullptr) {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) version = SSL_version(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  close(fd);
  SSL_CTX_free(ctx);
  return version;
}

class Http2TlsFloorTest : public Http2Fixture {};

TEST_F(Http2TlsFloorTest, ServersBelowTls12AreRefusedWhateverThePolicyAllows) {
  struct Case {
    const char *name;
    int max_version;
    bool served;
  } cases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
  };
  ASSERT_TRUE(kPolicyLowered);
  StartClient();
  for (const auto &c : cases) {
    Http2TestServer::Options options = TlsOptions();
    options.max_tls_version = c.max_version;
    auto server = NewServer(options);
    // The policy really is lowered: without a floor of its own, a client would speak the old version.
    ASSERT_EQ(VersionUnderThePolicy(server->port()), c.max_version) << c.name;

    Http2Request *request = NewRequest(Url("https", server->port(), "/hold"), "", c.name);
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(handler_.WaitUntil([&](const std::vector<Http2TestHandler::Call> &calls) {
      for (const auto &call : calls) {
        if (call.request == request && (call.kind == Kind::RESPONSE || call.kind == Kind::ERROR)) return true;
      }
      return false;
    })) << c.name;
    request->Complete(0);
    ASSERT_TRUE(handler_.WaitFor(request, Kind::COMPLETE)) << c.name;
    EXPECT_EQ(Http2TestHandler::Summary(handler_.CallsOf(request)), c.served ? "R E2 C1" : "E4 C3") << c.name;
    // No HTTP/2 request reached a refused server.
    EXPECT_EQ(server->Snapshot().requests.size(), c.served ? 1u : 0u) << c.name;
    if (!c.served) {
      // The request hears why: the TLS layer's alert.
      const std::string reason = handler_.CallsOf(request)[0].reason;
      EXPECT_EQ(
          reason.rfind("TLS with [localhost] port [" + std::to_string(server->port()) + "] failed: ", 0), 0u)
          << c.name << ": " << reason;
      EXPECT_NE(reason.find("protocol version"), std::string::npos) << c.name << ": " << reason;
    }
  }
}

}  // namespace
}  // namespace orv_test
