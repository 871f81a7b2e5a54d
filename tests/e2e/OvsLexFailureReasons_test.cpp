// What traces a call, through the built module. Why a recognition failed, at the level operators run: each
// way a call to Lex fails (what Lex refuses, a stopped endpoint, certificates that cannot be trusted) ends
// the turn with one WARNING that names the reason, the Lex session and what traces the call on AWS's side,
// and the details record keeps the same. And the ids of the events the plug-in sends.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "ConversationFixture.h"
#include "support/Http2TestPki.h"
#include "support/Http2TestServer.h"

namespace {

using namespace ovslex_e2e;

// One row of the failure table. The test runs prepare, opens the engine against the endpoint it
// returns, sends the grammar, and compares the WARNING and the record with the last two fields.
struct ReasonCase {
  // Becomes the test's name suffix, the session id ("reason-wrongBot") and part of the record's
  // file name, so it must be unique and hold only letters, digits and underscores, as GoogleTest
  // requires.
  const char *name;
  std::string grammar;
  // Before the engine opens: changes the environment or the emulator; returns the endpoint and CA file to
  // use, or empty strings for the emulator's own.
  std::function<std::pair<std::string, std::string>(
      LexEmulator &emulator, orv_test::Http2TestPki &pki,
      std::vector<std::unique_ptr<orv_test::Http2TestServer>> &)>
      prepare;
  // The match is case-sensitive: "expired" is not found in "ExpiredTokenException", so it has to
  // come from the message text after it.
  std::vector<std::string> reason;  // what the WARNING and the record's failure reason hold, in this order
  // False for the cases that fail while connecting or in the TLS handshake, before any HTTP
  // response could carry an id.
  bool lex_answered;                // a Lex request id is known
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const ReasonCase &c, std::ostream *out) {
  *out << c.name;
}

using Prepared = std::pair<std::string, std::string>;
using Servers = std::vector<std::unique_ptr<orv_test::Http2TestServer>>;

// A TLS server presenting |cert|; the plug-in trusts the test CA only.
Prepared TlsPeer(orv_test::Http2TestPki &pki, Servers &servers, const std::string &cert,
                 const std::string &key, const std::string &host = "localhost") {
  orv_test::Http2TestServer::Options options;
  options.cert_file = cert;
  options.key_file = key;
  // The caller's vector owns the server, which therefore keeps listening after this function
  // returns, until the test body ends.
  servers.push_back(std::make_unique<orv_test::Http2TestServer>(options));
  // One empty and one non-empty string is the mark for a failed preparation. Two empty strings
  // would mean the emulator and let the case run against the wrong peer.
  if (!servers.back()->Start()) return {"", "-"};
  return {"https://" + host + ":" + std::to_string(servers.back()->port()), pki.ca_file};
}

// With the defaults this gives "builtin:speech/transcribe?bot-name=BOOKINGBOT;alias=TSTALIASID";
// the wrongBot and wrongAlias cases replace one part each.
std::string Grammar(const std::string &bot = "BOOKINGBOT", const std::string &alias = "TSTALIASID") {
  return "builtin:speech/transcribe?bot-name=" + bot + ";alias=" + alias;
}

Prepared TheEmulator() {
  return {"", ""};
}

class FailureReasonTest : public ConversationTest, public ::testing::WithParamInterface<ReasonCase> {
 protected:
  // The wrongRegion case changes a setting inside the emulator, which closing the engine does not
  // undo. Left in place, it would make the emulator refuse later calls signed for us-east-1. This
  // also runs when an ASSERT has ended the test early.
  void TearDown() override {
    ConversationTest::TearDown();
    if (emulator_) emulator_->Control("POST", "/_emulator/settings", R"({"region": null})");
  }
};

TEST_P(FailureReasonTest, OneWarningNamesTheReasonAndTheRecordKeepsIt) {
  const ReasonCase &c = GetParam();
  orv_test::Http2TestPki pki;
  ASSERT_TRUE(pki.ok());
  // Declared after pki, so the servers are destroyed before the certificates they were started
  // with.
  Servers servers;
  // Runs before the engine opens, because the cases change the AWS_* environment variables that
  // the default credentials provider reads.
  const Prepared target = c.prepare(*emulator_, pki, servers);
  // Both strings are set or both are empty; the pair {"", "-"} of a failed preparation stops the
  // test here.
  ASSERT_EQ(target.first.empty(), target.second.empty()) << "the case's endpoint could not be prepared";
  const std::string endpoint = target.first.empty() ? emulator_->endpoint() : target.first;
  const std::string ca_file = target.second.empty() ? emulator_->ca_file() : target.second;
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\"><streaming-recognition region=\"us-east-1\" "
      "endpoint-override=\"" +
      endpoint + "\" ca-file=\"" + ca_file + "\"/><rdr-manager save-records=\"true\"/></ovslex>");
  LoadAndOpenEngine();
  const std::string id = std::string("reason-") + c.name;
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  // Capturing starts once the channel is open, so lines logged while the engine loads are not
  // counted among the warnings.
  orv_test::CfgLogCapture log;
  ASSERT_TRUE(Send(channel, Recognize(1, c.grammar)));
  // The request is accepted in every case. The failure reaches the client later, as the completion
  // cause, and not as a refused RECOGNIZE.
  ASSERT_NE(Next(channel).find(" 1 200 IN-PROGRESS"), std::string::npos);
  PlaySpeech(channel, "I need a hotel room", 8000);
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 8000);
  ASSERT_FALSE(complete.empty()) << "the recognition never completed";
  // This cause is the same for all cases; what tells them apart is checked in the WARNING and the
  // record below.
  EXPECT_EQ(HeaderOf(complete, "Completion-Cause"), "006 recognizer-error") << complete;

  std::vector<std::string> warnings;
  for (const orv_test::CfgLogLine &line : log.Lines()) {
    // A lower number is a more severe priority, so this also collects errors and anything worse.
    if (line.priority <= APT_PRIO_WARNING) warnings.push_back(line.message);
  }
  // Must stop the test on failure, since the next line reads the first element.
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  const std::string &warning = warnings[0];
  size_t at = 0;
  for (const std::string &part : c.reason) {
    at = warning.find(part, at);
    ASSERT_NE(at, std::string::npos) << "no \"" << part << "\" in order in: " << warning;
  }
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(warning.rfind("Recognition Failed: ", 0), 0u) << warning;
  EXPECT_NE(warning.find("[session " + id + ", Lex request "), std::string::npos) << warning;
  // When Lex answered, "Lex request none" must be absent. Otherwise both searches must give the
  // same position, meaning that the first "Lex request" in the line is the one followed by "none";
  // the check above rules out that both are simply missing.
  EXPECT_EQ(warning.find("Lex request none"),
            c.lex_answered ? std::string::npos : warning.find("Lex request"))
      << warning;
  // OpenSSL renders the error code 0 with "lib(0)" in it, so this text would show a reason built
  // from an empty error queue.
  EXPECT_EQ(warning.find("lib(0)"), std::string::npos) << warning;

  // The engine is closed first, so the record is read only after the plug-in has finished with it.
  CloseChannelsAndEngine();
  std::ifstream in(tree_.Path("var/ovslex-" + id + "-1.json"));
  ASSERT_TRUE(in.is_open()) << "no details record";
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object check then
  // reports together with the text.
  const nlohmann::json record = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(record.is_object()) << text.str();
  const nlohmann::json &details = record["recog-details-record"];
  EXPECT_EQ(details.value("session-id", ""), id);
  // Without an answer from Lex the key must be absent altogether, not present and empty.
  EXPECT_EQ(details.contains("lex-request-id"), c.lex_answered) << text.str();
  EXPECT_NE(warning.find(details.value("failure-reason", "-")), std::string::npos) << text.str();
  if (c.lex_answered) {
    // The trailing comma makes the whole id match, not just the beginning of a longer one. A
    // missing id becomes "-", which fails here.
    EXPECT_NE(warning.find("Lex request " + details.value("lex-request-id", "-") + ","), std::string::npos)
        << text.str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, FailureReasonTest,
    ::testing::Values(
        ReasonCase{"wrongBot",
                   Grammar("NOSUCHBOT1"),
                   [](LexEmulator &, orv_test::Http2TestPki &, Servers &) { return TheEmulator(); },
                   {"ResourceNotFoundException: ", "NOSUCHBOT1"},
                   true},
        ReasonCase{"wrongAlias",
                   Grammar("BOOKINGBOT", "NOSUCHALIAS"),
                   [](LexEmulator &, orv_test::Http2TestPki &, Servers &) { return TheEmulator(); },
                   {"ResourceNotFoundException: ", "NOSUCHALIAS"},
                   true},
        ReasonCase{"badSecret",
                   Grammar(),
                   [](LexEmulator &, orv_test::Http2TestPki &, Servers &) {
                     // The access key id stays as it was, so the emulator knows the key but
                     // computes a different signature.
                     setenv("AWS_SECRET_ACCESS_KEY", "not-the-secret-key-of-this-access-key-id", 1);
                     return TheEmulator();
                   },
                   {"HTTP 403 InvalidSignatureException: ", "signature"},
                   true},
        ReasonCase{"unknownKey",
                   Grammar(),
                   [](LexEmulator &, orv_test::Http2TestPki &, Servers &) {
                     setenv("AWS_ACCESS_KEY_ID", "AKIANOSUCHKEY0000000", 1);
                     return TheEmulator();
                   },
                   {"HTTP 403 UnrecognizedClientException: ", "security token"},
                   true},
        ReasonCase{"expiredToken",
                   Grammar(),
                   [](LexEmulator &emulator, orv_test::Http2TestPki &, Servers &) {
                     // A negative lifetime yields credentials that expired a minute ago.
                     const nlohmann::json c = nlohmann::json::parse(
                         emulator.Control("POST", "/_emulator/credentials", R"({"expiresInSeconds": -60})"),
                         nullptr, false);
                     if (c.is_object()) {
                       // Key, secret and token belong together and are replaced together; mixing
                       // them with the old ones would produce a different refusal from the
                       // expected one.
                       setenv("AWS_ACCESS_KEY_ID", c.value("accessKeyId", "").c_str(), 1);
                       setenv("AWS_SECRET_ACCESS_KEY", c.value("secretAccessKey", "").c_str(), 1);
                       setenv("AWS_SESSION_TOKEN", c.value("sessionToken", "").c_str(), 1);
                     }
                     return TheEmulator();
                   },
                   {"HTTP 403 ExpiredTokenException: ", "expired"},
                   true},
        ReasonCase{"wrongRegion",
                   Grammar(),
                   [](LexEmulator &emulator, orv_test::Http2TestPki &, Servers &) {
                     // The plug-in still signs for the us-east-1 of its configuration, and the
                     // refusal must name that region.
                     emulator.Control("POST", "/_emulator/settings", R"({"region": "eu-west-2"})");
                     return TheEmulator();
                   },
                   {"HTTP 403 InvalidSignatureException: ", "us-east-1"},
                   true},
        ReasonCase{"endpointDown",
                   Grammar(),
                   [](LexEmulator &, orv_test::Http2TestPki &pki, Servers &) {
                     int port;
                     {
                       // The server only serves to obtain a port. It is destroyed at the end of
                       // this block, before the plug-in connects, so the connection is refused.
                       // The literal address avoids name resolution, which could try more than one
                       // address.
                       orv_test::Http2TestServer::Options options;
                       options.cert_file = pki.server_cert;
                       options.key_file = pki.server_key;
                       orv_test::Http2TestServer gone(options);
                       if (!gone.Start()) return Prepared{"", "-"};
                       port = gone.port();
                     }
                     return Prepared{"https://127.0.0.1:" + std::to_string(port), pki.ca_file};
                   },
                   {"NETWORK_ERROR: connect to [127.0.0.1] port [", "[127.0.0.1] Connection refused"},
                   false},
        ReasonCase{
            "hostNameMismatch",
            Grammar(),
            [](LexEmulator &, orv_test::Http2TestPki &pki, Servers &servers) {
              // The chain leads to the test CA; only the name differs from the "localhost" in the
              // URL.
              return TlsPeer(pki, servers, pki.wrong_host_cert, pki.wrong_host_key);
            },
            {"NETWORK_ERROR: TLS certificate of [localhost] port [", "not accepted: hostname mismatch"},
            false},
        ReasonCase{"expiredCertificate",
                   Grammar(),
                   [](LexEmulator &, orv_test::Http2TestPki &pki, Servers &servers) {
                     return TlsPeer(pki, servers, pki.expired_cert, pki.expired_key);
                   },
                   {"NETWORK_ERROR: TLS certificate of [localhost]", "not accepted: certificate has expired"},
                   false},
        ReasonCase{"selfSigned",
                   Grammar(),
                   [](LexEmulator &, orv_test::Http2TestPki &pki, Servers &servers) {
                     return TlsPeer(pki, servers, pki.self_signed_cert, pki.self_signed_key);
                   },
                   {"NETWORK_ERROR: TLS certificate of [localhost]", "not accepted: self-signed certificate"},
                   false},
        ReasonCase{"untrustedAuthority",
                   Grammar(),
                   [](LexEmulator &, orv_test::Http2TestPki &pki, Servers &servers) {
                     // Signed by an authority that is not in the CA file given to the plug-in, so
                     // verification finds no issuer.
                     return TlsPeer(pki, servers, pki.untrusted_cert, pki.untrusted_key);
                   },
                   {"NETWORK_ERROR: TLS certificate of [localhost]",
                    "not accepted: unable to get local issuer certificate"},
                   false}),
    [](const ::testing::TestParamInfo<ReasonCase> &param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace

namespace {

using namespace ovslex_e2e;

// Every event the plug-in sends names itself: an id unique in the conversation, whose letter says its kind,
// and the time it was sent. The records of two turns on one stream hold the ranges of their own events.
TEST_F(ConversationTest, EveryEventSentCarriesItsOwnIdAndTime) {
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\"><streaming-recognition region=\"us-east-1\" "
      "endpoint-override=\"" +
      emulator_->endpoint() + "\" ca-file=\"" + emulator_->ca_file() +
      "\" send-disconnect=\"true\" send-playback-complete=\"true\"/>"
      "<rdr-manager save-records=\"true\"/></ovslex>");
  LoadAndOpenEngine();
  const std::string id = "trace-ids";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"i need a hotel room", "paris"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  // APR time is in microseconds; the events carry milliseconds.
  const int64_t start_ms = apr_time_now() / 1000;
  for (int turn = 1; turn <= 2; ++turn) {
    ASSERT_TRUE(Send(channel, Recognize(turn, Grammar())));
    ASSERT_NE(Next(channel).find(" 200 IN-PROGRESS"), std::string::npos);
    PlaySpeech(channel, turn == 1 ? "I need a hotel room" : "Paris", 8000);
    const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE", 8000);
    ASSERT_EQ(HeaderOf(complete, "Completion-Cause"), "000 success") << complete;
    // Lets the rest of the first turn's audio play out before the next RECOGNIZE.
    orv_server_channel_media_wait(server_, channel, 5000);
  }
  // Closing comes before end_ms is taken, so that the disconnection event also falls inside the
  // time window.
  CloseChannelsAndEngine();
  const int64_t end_ms = apr_time_now() / 1000;

  const std::map<std::string, char> kinds = {{"ConfigurationEvent", 'c'},
                                             {"AudioInputEvent", 'a'},
                                             {"DTMFInputEvent", 'd'},
                                             {"PlaybackCompletionEvent", 'p'},
                                             {"DisconnectionEvent", 'x'}};
  // Matches ids such as "trace-ids-a17": group 1 is the kind letter, group 2 the number.
  const std::regex shape("^" + id + "-([cadpx])([0-9]+)$");
  std::set<std::string> seen;
  std::vector<uint64_t> numbers;
  std::map<char, size_t> per_kind;
  for (const auto &kind : kinds) {
    // Events are fetched kind by kind, so the numbers are collected out of order and sorted
    // afterwards.
    for (const nlohmann::json &event : EventsOf(id, kind.first)) {
      const std::string event_id = event.value("eventId", "");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(event_id, m, shape)) << kind.first << ": " << event.dump();
      EXPECT_EQ(m[1].str()[0], kind.second) << event_id;
      EXPECT_TRUE(seen.insert(event_id).second) << "sent twice: " << event_id;
      numbers.push_back(std::stoull(m[2].str()));
      ++per_kind[kind.second];
      // A missing timestamp reads as 0 and fails the lower bound.
      const int64_t sent_ms = event.value("clientTimestampMillis", int64_t{0});
      EXPECT_GE(sent_ms, start_ms) << event_id;
      EXPECT_LE(sent_ms, end_ms) << event_id;
    }
  }
  // One configuration for two turns shows that both ran on the same stream.
  EXPECT_EQ(per_kind['c'], 1u);
  EXPECT_GT(per_kind['a'], 100u);
  EXPECT_EQ(per_kind['x'], 1u);
  // One count for the whole conversation: the numbers are 1..N, each once.
  std::sort(numbers.begin(), numbers.end());
  // With 1, 2, 4 the check fails at index 2, where 3 is expected; a repeated number fails in the
  // same way.
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1);

  // Numbers start at 1, so 0 lets the first turn pass. If turn 1 ended at 240, turn 2 would have
  // to begin at 241 or later, which keeps the two ranges apart.
  uint64_t previous_last = 0;
  for (int turn = 1; turn <= 2; ++turn) {
    std::ifstream in(tree_.Path("var/ovslex-" + id + "-" + std::to_string(turn) + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json record = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(record.is_object()) << turn << ": " << text.str();
    const nlohmann::json &details = record["recog-details-record"];
    std::smatch first, last;
    // The match results point into these strings, so they have to be named variables that outlive
    // the checks below.
    const std::string first_id = details.value("first-event-id", ""),
                      last_id = details.value("last-event-id", "");
    ASSERT_TRUE(std::regex_match(first_id, first, shape)) << text.str();
    ASSERT_TRUE(std::regex_match(last_id, last, shape)) << text.str();
    EXPECT_TRUE(seen.count(first_id) && seen.count(last_id)) << text.str();
    EXPECT_GT(std::stoull(first[2].str()), previous_last) << text.str();
    EXPECT_GT(std::stoull(last[2].str()), std::stoull(first[2].str())) << text.str();
    previous_last = std::stoull(last[2].str());
    // The first turn opens with the configuration, the second with the end of its prompt.
    EXPECT_EQ(first[1].str(), turn == 1 ? "c" : "p") << text.str();
    EXPECT_FALSE(details.value("lex-request-id", "").empty()) << text.str();
    EXPECT_FALSE(details.contains("failure-reason")) << text.str();
  }
}

}  // namespace
