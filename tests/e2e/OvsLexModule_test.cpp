// The built module, driven the way a server drives it: loaded through the host's loader, its engine
// and channels run by the host's engine task and media threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvaneserver/orv_plugin_loader.h"
#include "orvaneserver/orv_server.h"
#include "support/CfgLogCapture.h"
#include "support/EngineTestTree.h"
#include "support/TestUtil.h"

namespace {

using orv_test::CfgLogCapture;
using orv_test::EngineTestTree;

constexpr apr_size_t kWaitMs = 10000;
constexpr char kVersionLine[] = "Lex Plugin Version [2.6.2] Date [2022-07-17]";

TEST(ModuleSymbolsTest, ExportsExactlyTheFourEntryPointsAndItsVersionReport) {
  const std::string cmd = std::string("nm -D --defined-only '") + ORV_OVSLEX_MODULE + "'";
  const orv_test::CommandResult result = orv_test::RunCommand(cmd);
  ASSERT_TRUE(result.ok()) << cmd;
  std::vector<std::string> names;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"mrcp_plugin_create", "mrcp_plugin_log_source_set",
                                             "mrcp_plugin_logger_set", "mrcp_plugin_version",
                                             "ovslex_version"};
  EXPECT_EQ(names, expected);
}

// Each test loads its own copy of the module: the plug-in allows one engine per loaded image, so a
// fresh copy gives every test a fresh process-wide state.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = LoadCopy();
    ASSERT_NE(plugin_, nullptr);
    orv_server_config_t config{};
    config.dir_layout = tree_.layout();
    config.max_channel_count = 8;
    server_ = orv_server_create(&config, tree_.pool());
    ASSERT_NE(server_, nullptr);
  }

  void TearDown() override {
    orv_server_destroy(server_);
    for (orv_plugin_t *plugin : plugins_) orv_plugin_unload(plugin);
  }

  // A fresh copy of the module, loaded; unloaded at the end of the test.
  orv_plugin_t *LoadCopy() {
    static int copies = 0;
    const std::string path = tree_.Path("plugin/ovslex-" + std::to_string(++copies) + ".so");
    {
      std::ifstream in(ORV_OVSLEX_MODULE, std::ios::binary);
      std::ofstream out(path, std::ios::binary);
      out << in.rdbuf();
      if (!out.good()) return nullptr;
    }
    orv_plugin_t *plugin = orv_plugin_load(path.c_str(), tree_.pool());
    if (plugin) plugins_.push_back(plugin);
    return plugin;
  }

  // A configuration that needs no credentials file, with both usage files of the change handler on.
  void WriteConfig(const std::string &extra_root_attrs = "") {
    tree_.WriteConfig("<ovslex credentials-provider=\"default\" " + extra_root_attrs +
                      "><monitoring-agent><usage-change-handler>"
                      "<update-usage enable=\"true\" status-file=\"usage.txt\"/>"
                      "<dump-channels enable=\"true\" status-file=\"channels.txt\"/>"
                      "</usage-change-handler></monitoring-agent></ovslex>");
  }

  mrcp_engine_t *CreateAndAddEngine() {
    mrcp_engine_t *engine = orv_plugin_engine_create(plugin_, tree_.pool());
    if (engine) {
      EXPECT_TRUE(orv_server_engine_add(server_, engine));
    }
    return engine;
  }

  orv_channel_t *OpenChannel(mrcp_engine_t *engine, const char *id) {
    orv_channel_config_t config{};
    config.id = id;
    orv_channel_t *channel = orv_server_channel_create(server_, engine, &config);
    EXPECT_NE(channel, nullptr);
    if (!channel) return nullptr;
    apt_bool_t status = FALSE;
    EXPECT_TRUE(orv_server_channel_open(server_, channel, kWaitMs, &status));
    EXPECT_TRUE(status);
    return channel;
  }

  void CloseChannel(orv_channel_t *channel) {
    EXPECT_TRUE(orv_server_channel_close(server_, channel, kWaitMs));
    EXPECT_TRUE(orv_server_channel_destroy(server_, channel));
  }

  orv_server_counters_t Counters() {
    orv_server_counters_t counters{};
    orv_server_counters_get(server_, &counters);
    return counters;
  }

  CfgLogCapture log_;
  EngineTestTree tree_;
  std::vector<orv_plugin_t *> plugins_;
  orv_plugin_t *plugin_ = nullptr;
  orv_server_t *server_ = nullptr;
};

TEST_F(ModuleTest, SecondCreateReturnsNullButLogsTheVersion) {
  mrcp_engine_t *engine = orv_plugin_engine_create(plugin_, tree_.pool());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->resource_id, MRCP_RECOGNIZER_RESOURCE);
  EXPECT_EQ(log_.Count(kVersionLine), 1u);
  EXPECT_EQ(orv_plugin_engine_create(plugin_, tree_.pool()), nullptr);
  EXPECT_EQ(log_.Count(kVersionLine), 2u);
  // Destroying an engine that never opened is allowed.
  ASSERT_TRUE(orv_server_engine_add(server_, engine));
  EXPECT_TRUE(orv_server_engine_destroy(server_, engine));
}

TEST_F(ModuleTest, OpenWithABadConfigurationFailsAndNeverCompletes) {
  struct Case {
    const char *name;
    const char *config;  // NULL: no file
    const char *cause;
  };
  const Case cases[] = {
      {"missing file", nullptr, "Failed to Open Config File ["},
      {"not well-formed", "<ovslex credentials-provider=\"default\">", "Failed to Parse Config File ["},
      {"wrong root", "<lex credentials-provider=\"default\"/>", "Unknown Document"},
      {"custom credentials not found", "<ovslex credentials-file=\"none/*.json\"/>",
       "Failed to Find Credentials File "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config) {
      tree_.WriteConfig(c.config);
    } else {
      std::remove(tree_.Path("conf/ovslex.xml").c_str());
    }
    orv_plugin_t *plugin = LoadCopy();
    ASSERT_NE(plugin, nullptr);
    log_.Clear();
    mrcp_engine_t *engine = orv_plugin_engine_create(plugin, tree_.pool());
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(orv_server_engine_add(server_, engine));
    apt_bool_t status = TRUE;
    EXPECT_FALSE(orv_server_engine_open(server_, engine, kWaitMs, &status));
    EXPECT_TRUE(log_.Contains(c.cause));
    EXPECT_EQ(log_.Count("Failed to Load OVS Lex Config"), 1u);
    EXPECT_TRUE(orv_server_engine_destroy(server_, engine));
  }
  const orv_server_counters_t counters = Counters();
  EXPECT_EQ(counters.engine_open_completes, 0u);
  EXPECT_EQ(counters.unexpected, 0u);
}

TEST_F(ModuleTest, EngineAndChannelsRunThroughTheHostThreads) {
  WriteConfig();
  mrcp_engine_t *engine = CreateAndAddEngine();
  ASSERT_NE(engine, nullptr);
  apt_bool_t status = FALSE;
  ASSERT_TRUE(orv_server_engine_open(server_, engine, kWaitMs, &status));
  ASSERT_TRUE(status);
  // Before any channel: the usage files exist and say nothing is in use.
  EXPECT_EQ(tree_.Read("var/status/usage.txt"),
            "in-use channels: 0\nmax used channels: 0\ntotal channels: 8\n");
  EXPECT_EQ(tree_.Read("var/status/channels.txt"), "");

  orv_channel_t *a = OpenChannel(engine, "chan-a");
  orv_channel_t *b = OpenChannel(engine, "chan-b");
  orv_channel_t *c = OpenChannel(engine, "chan-c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(log_.Count("Open <chan-b@lex>"), 1u);

  // Requests the channel does not handle are answered at once with the host's default response.
  for (const char *method : {"SET-PARAMS", "GET-PARAMS", "INTERPRET", "GET-RESULT"}) {
    SCOPED_TRACE(method);
    const std::string text = std::string("MRCP/2.0 ... ") + method + " 7\r\n\r\n";
    mrcp_codec_error_t error{};
    ASSERT_TRUE(orv_server_channel_request_send(server_, b, text.c_str(), &error));
    orv_inbox_message_t reply{};
    ASSERT_TRUE(orv_server_channel_message_wait(server_, b, kWaitMs, &reply));
    EXPECT_EQ(reply.message->start_line.message_type, MRCP_MESSAGE_TYPE_RESPONSE);
    EXPECT_EQ(reply.message->start_line.request_id, 7u);
    EXPECT_EQ(reply.message->start_line.status_code, 200u);
    EXPECT_EQ(reply.message->start_line.request_state, MRCP_REQUEST_STATE_COMPLETE);
  }

  CloseChannel(b);
  EXPECT_EQ(log_.Count("Close <chan-b@lex>"), 1u);
  EXPECT_EQ(tree_.Read("var/status/usage.txt"),
            "in-use channels: 2\nmax used channels: 3\ntotal channels: 8\n");
  EXPECT_EQ(tree_.Read("var/status/channels.txt"), "chan-a\nchan-c\n");

  CloseChannel(a);
  CloseChannel(c);
  EXPECT_EQ(tree_.Read("var/status/usage.txt"),
            "in-use channels: 0\nmax used channels: 3\ntotal channels: 8\n");

  EXPECT_TRUE(orv_server_engine_close(server_, engine, kWaitMs));
  EXPECT_TRUE(orv_server_engine_destroy(server_, engine));
  const orv_server_counters_t counters = Counters();
  EXPECT_EQ(counters.engine_open_completes, 1u);
  EXPECT_EQ(counters.engine_close_completes, 1u);
  EXPECT_EQ(counters.channel_open_completes, 3u);
  EXPECT_EQ(counters.channel_close_completes, 3u);
  EXPECT_EQ(counters.messages, 4u);
  EXPECT_EQ(counters.unexpected, 0u);
}

TEST_F(ModuleTest, SampleConfigurationOpensWithoutWarnings) {
  std::ifstream sample(std::string(ORV_SOURCE_DIR) + "/conf/ovslex.xml", std::ios::binary);
  ASSERT_TRUE(sample.good());
  std::ostringstream text;
  text << sample.rdbuf();
  tree_.WriteConfig(text.str());
  mrcp_engine_t *engine = CreateAndAddEngine();
  ASSERT_NE(engine, nullptr);
  apt_bool_t status = FALSE;
  ASSERT_TRUE(orv_server_engine_open(server_, engine, kWaitMs, &status));
  EXPECT_TRUE(status);
  EXPECT_TRUE(orv_server_engine_close(server_, engine, kWaitMs));
  EXPECT_TRUE(orv_server_engine_destroy(server_, engine));
  for (const orv_test::CfgLogLine &line : log_.Lines()) {
    EXPECT_GT(line.priority, APT_PRIO_WARNING) << line.message;
  }
}

TEST_F(ModuleTest, SdkFlagsDecideWhetherTheAwsLayerIsStartedAndStopped) {
  struct Case {
    const char *attrs;
    size_t init_lines;
    size_t shutdown_lines;
  };
  const Case cases[] = {
      {"", 1, 1},
      {"init-sdk=\"false\"", 0, 1},
      {"shutdown-sdk=\"false\"", 1, 0},
  };
  // Each case needs an engine of its own, so each loads a fresh copy of the module.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attrs);
    orv_plugin_t *plugin = LoadCopy();
    ASSERT_NE(plugin, nullptr);
    WriteConfig(c.attrs);
    log_.Clear();
    mrcp_engine_t *engine = orv_plugin_engine_create(plugin, tree_.pool());
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(orv_server_engine_add(server_, engine));
    apt_bool_t status = FALSE;
    ASSERT_TRUE(orv_server_engine_open(server_, engine, kWaitMs, &status));
    EXPECT_TRUE(status);
    EXPECT_TRUE(orv_server_engine_close(server_, engine, kWaitMs));
    EXPECT_TRUE(orv_server_engine_destroy(server_, engine));
    size_t init_lines = 0;
    for (const orv_test::CfgLogLine &line : log_.Lines()) {
      if (line.message.rfind("Init AWS API [", 0) == 0) ++init_lines;
    }
    EXPECT_EQ(init_lines, c.init_lines);
    EXPECT_EQ(log_.Count("Shut down AWS API"), c.shutdown_lines);
  }
}

}  // namespace
