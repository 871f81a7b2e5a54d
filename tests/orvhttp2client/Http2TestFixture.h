/* Common set-up of the HTTP/2 client's tests: APR, a log capture, test certificates trusted through
 * SSL_CERT_FILE, and a started client whose loop is known to run. */
#ifndef ORV_TESTS_ORVHTTP2CLIENT_HTTP2TESTFIXTURE_H
#define ORV_TESTS_ORVHTTP2CLIENT_HTTP2TESTFIXTURE_H

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Http2TestHandler.h"
#include "orvhttp2client/OrvHttp2Client.h"
#include "orvhttp2client/OrvHttp2ClientRequest.h"
#include "support/Http2TestPki.h"
#include "support/Http2TestProxy.h"
#include "support/Http2TestServer.h"

namespace orv_test {

class Http2Fixture : public ::testing::Test {
 protected:
  class StartObserver : public OrvHttp2Client::Http2Client::Observer {
   public:
    void OnStart(OrvHttp2Client::Http2Client *) override {
      std::lock_guard<std::mutex> lock(mu);
      started = true;
      cv.notify_all();
    }
    void OnShutdown(OrvHttp2Client::Http2Client *) override {
      std::lock_guard<std::mutex> lock(mu);
      shut_down = true;
    }
    bool WaitStarted() {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(20), [this] { return started; });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool shut_down = false;
  };

  static void SetUpTestSuite() { pki_ = new Http2TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pki_->ok());
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }

  void TearDown() override {
    StopClient();
    if (HasFailure()) {
      // The client's own account of what happened, for the failure report.
      for (const auto &line : log_.Lines()) fprintf(stderr, "  log: %s\n", line.c_str());
    }
    requests_.clear();
    apr_pool_destroy(pool_);
    apr_terminate();
  }

  void StartClient() {
    client_ = std::make_unique<OrvHttp2Client::Http2Client>("H2C-T", log_.source(), false);
    client_->SetObserver(&observer_);
    client_->SetSettings(settings_);
    ASSERT_TRUE(client_->Start(pool_));
    ASSERT_TRUE(observer_.WaitStarted());
  }

  void StopClient() {
    if (client_) {
      client_->Shutdown(true);
      client_.reset();
      std::lock_guard<std::mutex> lock(observer_.mu);
      observer_.started = false;
    }
  }

  OrvHttp2Client::Http2Request *NewRequest(const std::string &uri, const std::string &proxy = std::string(),
                                           const std::string &name = "req") {
    requests_.emplace_back(new OrvHttp2Client::Http2Request(name, &handler_, client_.get()));
    requests_.back()->SetUri(uri);
    requests_.back()->SetProxyUri(proxy);
    return requests_.back().get();
  }

  /** Holds the loop thread inside one event until Release, so that what the test posts meanwhile is
   * processed back to back. */
  class Gate : public OrvHttp2Client::Http2Client::Event {
   public:
    explicit Gate(std::shared_ptr<std::promise<void>> open) : open_(std::move(open)) {}
    void Process() override { open_->get_future().wait(); }

   private:
    std::shared_ptr<std::promise<void>> open_;
  };
  /** Posts a Gate; the returned promise opens it. */
  std::shared_ptr<std::promise<void>> HoldLoop() {
    auto open = std::make_shared<std::promise<void>>();
    EXPECT_TRUE(client_->PostEvent(std::make_unique<Gate>(open)));
    return open;
  }
  /** Returns once the loop has processed everything posted before. */
  void SyncLoop() {
    auto done = std::make_shared<std::promise<void>>();
    struct Mark : OrvHttp2Client::Http2Client::Event {
      explicit Mark(std::shared_ptr<std::promise<void>> promise) : done(std::move(promise)) {}
      void Process() override { done->set_value(); }
      std::shared_ptr<std::promise<void>> done;
    };
    ASSERT_TRUE(client_->PostEvent(std::make_unique<Mark>(done)));
    done->get_future().wait();
  }

  std::unique_ptr<Http2TestServer> NewServer(Http2TestServer::Options options) {
    auto server = std::make_unique<Http2TestServer>(std::move(options));
    EXPECT_TRUE(server->Start());
    return server;
  }
  Http2TestServer::Options TlsOptions() const {
    Http2TestServer::Options options;
    options.cert_file = pki_->server_cert;
    options.key_file = pki_->server_key;
    return options;
  }
  static std::string Url(const char *scheme, int port, const std::string &path,
                         const char *host = "localhost") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
  }
  static std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

  static inline Http2TestPki *pki_ = nullptr;
  Http2LogCapture log_;
  apr_pool_t *pool_ = nullptr;
  StartObserver observer_;
  OrvHttp2Client::Http2Client::Settings settings_;  // for the next StartClient
  Http2TestHandler handler_;
  // Destroyed after the client has stopped: the loop thread may use them until then.
  std::vector<std::unique_ptr<OrvHttp2Client::Http2Request>> requests_;
  std::unique_ptr<OrvHttp2Client::Http2Client> client_;
};

}  // namespace orv_test

#endif
