// The secrets audit: one recognition with every logging knob at its most verbose (host log at DEBUG, the AWS
// layer at trace, the HTTP/2 client's own debug lines), through a proxy with a password, with records and
// recordings saved. No secret key, proxy password or signature may appear in any log line, status file,
// record or MRCP message the plug-in writes. Then a front end that echoes the request's credentials (its
// Authorization and session token as header fields, the token again in an exception's message, plain and
// JSON-escaped): not a piece of the token reaches the log.
#include <dirent.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "ConversationFixture.h"
#include "orvaws/OrvAwsEventStream.h"
#include "support/CfgLogCapture.h"
#include "support/Http2TestPki.h"
#include "support/Http2TestProxy.h"
#include "support/Http2TestServer.h"

namespace {

using namespace ovslex_e2e;

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file under |dir|, recursively.
void ListFiles(const std::string &dir, std::vector<std::string> &out) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (entry->d_type == DT_DIR) {
      ListFiles(path, out);
    } else if (entry->d_type == DT_REG) {
      out.push_back(path);
    }
  }
  closedir(d);
}

// The proxy and its credentials as separate attributes, or as one URI in "proxy-host".
struct ProxyForm {
  const char *name;
  bool uri;
};
void PrintTo(const ProxyForm &form, std::ostream *out) {
  *out << form.name;
}

class SecretsTest : public ConversationTest, public ::testing::WithParamInterface<ProxyForm> {};

TEST_P(SecretsTest, NoSecretInAnyLogFileOrMessage) {
  const std::string proxy_password = "Pr0xyPassw0rd-x";
  orv_test::Http2TestProxy::Options options;
  options.required_authorization = "Basic dXNlcjpQcjB4eVBhc3N3MHJkLXg=";  // user:Pr0xyPassw0rd-x
  orv_test::Http2TestProxy proxy(options);
  ASSERT_TRUE(proxy.Start());
  orv_test::CfgLogCapture log;
  root_attributes_ = "sdk-log-level=\"6\"";
  const std::string port = std::to_string(proxy.port());
  const std::string proxy_attributes =
      GetParam().uri ? "proxy-host=\"http://user:" + proxy_password + "@127.0.0.1:" + port + "\""
                     : "proxy-host=\"127.0.0.1\" proxy-port=\"" + port +
                           "\" proxy-username=\"user\" proxy-password=\"" + proxy_password + "\"";
  OpenEngine("debug-logging=\"true\" " + proxy_attributes,
             "<utterance-manager save-waveforms=\"true\"/><rdr-manager save-records=\"true\"/>"
             "<monitoring-agent refresh-period=\"1\"><usage-change-handler>"
             "<update-usage enable=\"true\" status-file=\"usage.txt\"/>"
             "<dump-channels enable=\"true\" status-file=\"channels.txt\"/>"
             "</usage-change-handler></monitoring-agent>");
  const std::string id = "secrets";
  ASSERT_TRUE(emulator_->SetTranscripts(id, {"book a hotel"}));
  orv_channel_t *channel = OpenChannel(id);
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(Send(channel, Recognize(1, Transcribe(), "Save-Waveform: true\r\n")));
  std::vector<std::string> messages = {Next(channel)};
  PlaySpeech(channel, "Book a hotel", 8000);
  messages.push_back(NextContaining(channel, "RECOGNITION-COMPLETE"));
  ASSERT_NE(messages.back().find("000 success"), std::string::npos) << messages.back();
  messages.insert(messages.end(), seen_.begin(), seen_.end());

  // What must never be written anywhere: the secret key, the proxy password (plain and in its Basic form),
  // and any request or event signature (64 hexadecimal digits after "Signature=" or in a chunk signature).
  const std::vector<std::string> secrets = {emulator_->secret_access_key(), proxy_password,
                                            "dXNlcjpQcjB4eVBhc3N3MHJkLXg"};
  const std::regex signature("Signature=[0-9a-f]{16}|chunk-signature[^0-9a-f]{0,8}[0-9a-f]{16}");
  auto audit = [&](const std::string &where, const std::string &text) {
    for (const auto &secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds a secret";
    }
    EXPECT_FALSE(std::regex_search(text, signature)) << where << " holds a signature";
  };
  size_t lines = 0;
  bool aws_layer = false;
  for (const auto &line : log.Lines()) {
    ++lines;
    if (line.message.find("Default chain: credentials from") != std::string::npos) aws_layer = true;
    audit("log line [" + line.message.substr(0, 120) + "]", line.message);
  }
  EXPECT_GT(lines, 100u) << "the run logged too little for the audit to mean anything";
  EXPECT_TRUE(aws_layer) << "the AWS layer's own statements were not in the log";
  for (const auto &message : messages) audit("MRCP message", message);
  CloseChannelsAndEngine();
  std::vector<std::string> files;
  ListFiles(tree_.Path("var"), files);
  ListFiles(tree_.Path("log"), files);
  size_t records = 0;
  for (const auto &file : files) {
    if (file.size() > 5 && file.compare(file.size() - 5, 5, ".json") == 0) ++records;
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".wav") == 0) continue;  // audio only
    audit(file, ReadAll(file));
  }
  EXPECT_GE(records, 1u) << "no details record was written";
  // The conversation went through the proxy, with its credentials.
  ASSERT_GE(proxy.Requests().size(), 1u);
  EXPECT_NE(proxy.Requests()[0].find("Proxy-Authorization: Basic dXNlcjpQcjB4eVBhc3N3MHJkLXg="),
            std::string::npos);
  EXPECT_TRUE(log.Contains("Set HTTP Proxy URI [http://user:****@127.0.0.1:" + port + "]"));
}

INSTANTIATE_TEST_SUITE_P(ProxyForms, SecretsTest,
                         ::testing::Values(ProxyForm{"SeparateAttributes", false}, ProxyForm{"Uri", true}),
                         [](const ::testing::TestParamInfo<ProxyForm> &param_info) {
                           return std::string(param_info.param.name);
                         });

// A session token as STS writes them: 400 characters of Base64 with many '/'.
std::string SessionToken() {
  std::string token = "IQoJb3JpZ2luX2VjEJr//////////wEaCXVzLWVhc3QtMSJHMEUCIQ";
  for (int i = 0; token.size() < 400; ++i) token += "Qz8/W" + std::to_string(i * 7919) + "+tK/";
  return token.substr(0, 400);
}

std::string EscapeSlashes(const std::string &text, const std::string &slash) {
  std::string out;
  for (char c : text) out += c == '/' ? slash : std::string(1, c);
  return out;
}

// An exception event of the conversation stream, as Lex ends a stream with one.
std::string ExceptionEvent(const std::string &type, const std::string &payload) {
  OrvAws::Message message;
  message.AppendHeader(":message-type", OrvAws::HeaderValue::String("exception"));
  message.AppendHeader(":exception-type", OrvAws::HeaderValue::String(type));
  message.AppendHeader(":content-type", OrvAws::HeaderValue::String("application/json"));
  message.SetPayload(payload);
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(OrvAws::EncodeMessage(message, bytes));
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(ConversationTest, AFrontEndEchoingTheCredentialsGetsNoneOfThemIntoTheLog) {
  orv_test::Http2TestPki pki;
  ASSERT_TRUE(pki.ok());
  const std::string token = SessionToken();
  const std::string secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY";
  setenv("AWS_ACCESS_KEY_ID", "ASIAECHOEXAMPLE", 1);
  setenv("AWS_SECRET_ACCESS_KEY", secret_key.c_str(), 1);
  setenv("AWS_SESSION_TOKEN", token.c_str(), 1);
  orv_test::Http2TestServer::Options options;
  options.cert_file = pki.server_cert;
  options.key_file = pki.server_key;
  options.echo_fields = {"authorization", "x-amz-security-token"};
  // The message holds the token as JSON writes it ("\/" for "/") and, escaped once more, with "\/" left in
  // the text the plug-in decodes.
  options.answer_body = ExceptionEvent("UnrecognizedClientException",
                                       "{\"message\":\"The security token " + EscapeSlashes(token, "\\/") +
                                           " (echoed: " + EscapeSlashes(token, "\\\\/") + ") is invalid.\"}");
  orv_test::Http2TestServer front_end(options);
  ASSERT_TRUE(front_end.Start());
  orv_test::CfgLogCapture log;
  tree_.WriteConfig(
      "<ovslex credentials-provider=\"default\" sdk-log-level=\"6\"><streaming-recognition "
      "region=\"us-east-1\" debug-logging=\"true\" endpoint-override=\"https://localhost:" +
      std::to_string(front_end.port()) + "\" ca-file=\"" + pki.ca_file + "\"/></ovslex>");
  LoadAndOpenEngine();
  orv_channel_t *channel = OpenChannel("echo");
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(Send(channel, Recognize(1, Transcribe())));
  const std::string complete = NextContaining(channel, "RECOGNITION-COMPLETE");
  ASSERT_FALSE(complete.empty());
  EXPECT_NE(complete.find("006 recognizer-error"), std::string::npos) << complete;
  ASSERT_EQ(front_end.Snapshot().requests.size(), 1u);
  EXPECT_EQ(front_end.Snapshot().requests[0].Header("x-amz-security-token"), token);

  // What shows the echo was seen, masked.
  for (const char *seen :
       {"authorization : ***", "x-amz-security-token : ***",
        "Process Error [UnrecognizedClientException: The security token *** (echoed: ***)"}) {
    EXPECT_TRUE(log.Contains(seen)) << seen;
  }
  const std::regex signature("Signature=[0-9a-f]{16}");
  for (const auto &line : log.Lines()) {
    const std::string &text = line.message;
    EXPECT_EQ(text.find(secret_key), std::string::npos) << text.substr(0, 200);
    EXPECT_FALSE(std::regex_search(text, signature)) << text.substr(0, 200);
    // Masked in pieces, a token would leave some: no 8 characters of it in a row may stay.
    for (size_t i = 0; i + 8 <= token.size(); ++i) {
      const std::string piece = token.substr(i, 8);
      if (piece.find('/') != std::string::npos) continue;
      ASSERT_EQ(text.find(piece), std::string::npos) << "[" << piece << "] in " << text.substr(0, 300);
    }
  }
  unsetenv("AWS_SESSION_TOKEN");
}

}  // namespace
