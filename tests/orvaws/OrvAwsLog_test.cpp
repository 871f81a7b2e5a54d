#include "orvaws/OrvAwsLog.h"

#include <gtest/gtest.h>

#include <mutex>

#include "orvaws/OrvAwsApi.h"
#include "orvaws/OrvAwsEventStreamSigner.h"
#include "orvaws/OrvAwsLexStream.h"

using namespace OrvAws;

namespace {

class CaptureLog : public FormattedLogSystem {
 public:
  explicit CaptureLog(LogLevel level) : FormattedLogSystem(level) {}
  std::vector<std::string> lines;

 protected:
  void ProcessFormattedStatement(std::string &&s) override { lines.push_back(std::move(s)); }
};

// Removes the log system at the end of each test, whatever happens.
struct LogGuard {
  ~LogGuard() { SetLogSystem(nullptr); }
};

TEST(FormattedLogSystem, FiltersByLevelAndFormats) {
  struct Case {
    LogLevel system;
    LogLevel statement;
    bool passes;
  } cases[] = {
      {LogLevel::Warn, LogLevel::Fatal, true},   {LogLevel::Warn, LogLevel::Warn, true},
      {LogLevel::Warn, LogLevel::Info, false},   {LogLevel::Trace, LogLevel::Trace, true},
      {LogLevel::Off, LogLevel::Fatal, false},   {LogLevel::Fatal, LogLevel::Off, false},
      {LogLevel::Debug, LogLevel::Trace, false},
  };
  for (const auto &c : cases) {
    CaptureLog log(c.system);
    log.Log(c.statement, "Tag", "value %d", 42);
    EXPECT_EQ(log.lines.size(), c.passes ? 1u : 0u)
        << LogLevelName(c.system) << " / " << LogLevelName(c.statement);
    if (c.passes && !log.lines.empty()) {
      const std::string &l = log.lines[0];
      EXPECT_EQ(l.rfind(std::string("[") + LogLevelName(c.statement) + "] ", 0), 0u) << l;
      EXPECT_NE(l.find(" Tag ["), std::string::npos) << l;
      EXPECT_EQ(l.substr(l.size() - 8), "value 42") << l;
    }
  }
  EXPECT_EQ(LogLevelFromInt(-3), LogLevel::Off);
  EXPECT_EQ(LogLevelFromInt(5), LogLevel::Debug);
  EXPECT_EQ(LogLevelFromInt(60), LogLevel::Trace);
}

TEST(FormattedLogSystem, LongStatementsAreNotCut) {
  CaptureLog log(LogLevel::Info);
  std::string big(5000, 'x');
  log.Log(LogLevel::Info, "T", "%s|", big.c_str());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find(big + "|"), std::string::npos);
}

TEST(InitAPI, InstallsTheLogSystemOnlyWhenLoggingIsOn) {
  LogGuard guard;
  for (LogLevel level : {LogLevel::Off, LogLevel::Debug}) {
    int made = 0;
    std::shared_ptr<CaptureLog> log;
    SDKOptions options;
    options.loggingOptions.logLevel = level;
    options.loggingOptions.logger_create_fn = [&]() -> std::shared_ptr<LogSystem> {
      ++made;
      log = std::make_shared<CaptureLog>(level);
      return log;
    };
    InitAPI(options);
    Log(LogLevel::Debug, "T", "hello");
    Log(LogLevel::Trace, "T", "too verbose");
    if (level == LogLevel::Off) {
      EXPECT_EQ(made, 0);
      EXPECT_EQ(GetLogSystem(), nullptr);
      EXPECT_FALSE(LogEnabled(LogLevel::Fatal));
    } else {
      EXPECT_EQ(made, 1);
      ASSERT_EQ(GetLogSystem(), log);
      ASSERT_EQ(log->lines.size(), 1u);
      EXPECT_NE(log->lines[0].find("hello"), std::string::npos);
    }
    ShutdownAPI(options);
    EXPECT_EQ(GetLogSystem(), nullptr);
    Log(LogLevel::Fatal, "T", "after shutdown");
    if (log) {
      EXPECT_EQ(log->lines.size(), 1u);
    }
  }
  EXPECT_NE(std::string(Version()), "");
}

TEST(LayerLog, NeverCarriesSecretsTokensOrSignatures) {
  LogGuard guard;
  auto log = std::make_shared<CaptureLog>(LogLevel::Trace);
  SetLogSystem(log);

  const SigningCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                 "SESSIONTOKENVALUE123"};
  bool give = true;
  EventStreamSigner signer(
      [&](SigningCredentials &out) {
        out = creds;
        return give;
      },
      "us-east-1", "lex", [] { return int64_t(1766052000000); });
  HttpRequest req;
  req.host = "runtime-v2-lex.us-east-1.amazonaws.com";
  req.path = "/bots/B/botAliases/A/botLocales/en_US/sessions/S/conversation";
  ASSERT_TRUE(signer.SignRequest(req));
  std::vector<std::string> signatures{SignatureFromAuthorization(*req.GetHeader("authorization"))};

  EventStreamEncoder encoder(&signer);
  encoder.SetSignatureSeed(signatures[0]);
  std::vector<uint8_t> out;
  Lex::DTMFInputEvent dtmf;
  dtmf.inputCharacter = "1";
  ASSERT_TRUE(encoder.EncodeAndSign(Lex::ComposeEventMessage(dtmf), out));
  signatures.push_back(encoder.GetPriorSignature());
  give = false;
  EXPECT_FALSE(encoder.EncodeAndSign(Lex::ComposeEventMessage(dtmf), out));
  EXPECT_FALSE(signer.SignRequest(req));

  Lex::StartConversationHandler handler;
  EventStreamDecoder decoder(&handler);
  std::vector<uint8_t> junk(20, 0xab);
  decoder.Pump(junk);

  ASSERT_GE(log->lines.size(), 4u);  // signing, failures and the decode error were all logged
  for (const auto &line : log->lines) {
    EXPECT_EQ(line.find(creds.secretAccessKey), std::string::npos) << line;
    EXPECT_EQ(line.find(creds.sessionToken), std::string::npos) << line;
    for (const auto &sig : signatures) EXPECT_EQ(line.find(sig), std::string::npos) << line;
  }
}

}  // namespace
