// The secrets audit: one recognition with every logging knob at its most verbose (host log at DEBUG, the AWS
// layer at trace, the HTTP/2 client's own debug lines), through a proxy with a password, with records and
// recordings saved. No secret key, proxy password or signature may appear in any log line, status file,
// record or MRCP message the plug-in writes.
#include <dirent.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "ConversationFixture.h"
#include "support/CfgLogCapture.h"
#include "support/Http2TestProxy.h"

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

TEST_F(ConversationTest, NoSecretInAnyLogFileOrMessage) {
  const std::string proxy_password = "Pr0xyPassw0rd-x";
  orv_test::Http2TestProxy::Options options;
  options.required_authorization = "Basic dXNlcjpQcjB4eVBhc3N3MHJkLXg=";  // user:Pr0xyPassw0rd-x
  orv_test::Http2TestProxy proxy(options);
  ASSERT_TRUE(proxy.Start());
  orv_test::CfgLogCapture log;
  root_attributes_ = "sdk-log-level=\"6\"";
  OpenEngine("debug-logging=\"true\" proxy-host=\"127.0.0.1\" proxy-port=\"" + std::to_string(proxy.port()) +
                 "\" proxy-username=\"user\" proxy-password=\"" + proxy_password + "\"",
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
}

}  // namespace
