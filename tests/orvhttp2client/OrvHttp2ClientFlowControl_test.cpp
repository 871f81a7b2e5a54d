// Receive flow control against a real TLS HTTP/2 server that sends without end (/flood): a request that
// holds its receive window lets the server send one window ahead of what its owner has used, and no more;
// a request that does not hold it reads everything; windows held by a stream that ends come back to the
// connection.
#include <chrono>
#include <thread>

#include "Http2TestFixture.h"

namespace orv_test {
namespace {

using OrvHttp2Client::Http2Request;

class Http2FlowControlTest : public Http2Fixture {
 protected:
  static constexpr uint32_t kWindow = 64 * 1024;

  void SetUp() override {
    Http2Fixture::SetUp();
    settings_.stream_window_size = kWindow;
    settings_.connection_window_size = 2 * kWindow + kWindow / 2;
  }

  uint64_t SentOn(Http2TestServer &server, size_t nth) {
    const Http2TestServer::State state = server.Snapshot();
    const Http2TestServer::Request *r = state.FindByPath("/flood", nth);
    return r ? r->bytes_sent : 0;
  }

  // Waits until the server's count stops moving (or |limit| is passed) and returns it.
  uint64_t SettledSent(Http2TestServer &server, size_t nth, uint64_t limit) {
    uint64_t last = SentOn(server, nth);
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint64_t now = SentOn(server, nth);
      if ((now == last && now > 0) || now > limit) return now;
      last = now;
    }
    return last;
  }
};

TEST_F(Http2FlowControlTest, AHeldWindowLetsTheServerSendOnlyAWindowAheadOfWhatWasUsed) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *request = NewRequest(Url("https", server->port(), "/flood"));
  request->SetHoldReceiveWindow(true);
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(handler_.WaitFor(request, Http2TestHandler::RESPONSE));

  const uint64_t first = SettledSent(*server, 0, 16 * kWindow);
  EXPECT_EQ(first, kWindow) << "the server sent past the stream's window";
  ASSERT_TRUE(handler_.WaitUntil([&](const std::vector<Http2TestHandler::Call> &calls) {
    uint64_t received = 0;
    for (const auto &call : calls) received += call.request == request ? call.data.size() : 0;
    return received == first;
  }));

  // Reporting half of it as used lets exactly that much more through.
  request->Consumed(kWindow / 2);
  const uint64_t second = SettledSent(*server, 0, 16 * kWindow);
  EXPECT_EQ(second, kWindow + kWindow / 2);

  request->Complete(0);
  ASSERT_TRUE(handler_.WaitFor(request, Http2TestHandler::COMPLETE));
}

TEST_F(Http2FlowControlTest, WithoutTheHoldTheWindowReopensAsTheHandlerReads) {
  auto server = NewServer(TlsOptions());
  StartClient();
  Http2Request *request = NewRequest(Url("https", server->port(), "/flood"));
  ASSERT_TRUE(request->Submit());
  ASSERT_TRUE(handler_.WaitFor(request, Http2TestHandler::RESPONSE));
  EXPECT_GT(SettledSent(*server, 0, 16 * kWindow), 16 * kWindow);
  request->Complete(0);
  ASSERT_TRUE(handler_.WaitFor(request, Http2TestHandler::COMPLETE));
}

// The connection's window fits two and a half stream windows. Streams that end holding a full window each
// give it back: three in turn each still get a whole window.
TEST_F(Http2FlowControlTest, WindowsHeldByEndedStreamsComeBackToTheConnection) {
  auto server = NewServer(TlsOptions());
  StartClient();
  for (size_t nth = 0; nth < 3; ++nth) {
    SCOPED_TRACE(nth);
    Http2Request *request = NewRequest(Url("https", server->port(), "/flood"));
    request->SetHoldReceiveWindow(true);
    ASSERT_TRUE(request->Submit());
    ASSERT_TRUE(handler_.WaitFor(request, Http2TestHandler::RESPONSE));
    EXPECT_EQ(SettledSent(*server, nth, 16 * kWindow), kWindow);
    request->Complete(0);
    ASSERT_TRUE(handler_.WaitFor(request, Http2TestHandler::COMPLETE));
  }
  const Http2TestServer::State state = server->Snapshot();
  EXPECT_EQ(state.connections_accepted, 1);
}

}  // namespace
}  // namespace orv_test
