/*
 * A host-style folder tree for engine tests: conf, data, var and var/status under a fresh temporary
 * root, with the host directory layout over it. The tree is removed when the object goes.
 *
 * It also gives the AWS default credentials chain fixed example keys through the environment and turns
 * off the instance-metadata lookup, so an engine opened with provider "default" neither depends on the
 * machine's AWS set-up nor goes to the network.
 */
#ifndef ORV_TEST_SUPPORT_ENGINE_TEST_TREE_H
#define ORV_TEST_SUPPORT_ENGINE_TEST_TREE_H

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "orvaneserver/apt_dir_layout.h"
#include "support/TestUtil.h"

namespace orv_test {

class EngineTestTree {
 public:
  EngineTestTree() {
    setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
    if (!tmp_.ok()) ADD_FAILURE() << "cannot make a temporary folder";
    root_ = tmp_.ok() ? tmp_.path() : "/nonexistent";
    for (const char *dir : {"conf", "data", "var", "var/status", "plugin"}) MakeDir(dir);
    layout_ = apt_default_dir_layout_create(root_.c_str(), pool_);
  }
  ~EngineTestTree() {
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  EngineTestTree(const EngineTestTree &) = delete;
  EngineTestTree &operator=(const EngineTestTree &) = delete;

  void WriteConfig(const std::string &text) const { Write("conf/ovslex.xml", text); }
  void Write(const std::string &relative, const std::string &text) const {
    std::ofstream(Path(relative), std::ios::binary) << text;
  }
  // The whole file, or "<missing>" when it cannot be read.
  std::string Read(const std::string &relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void MakeDir(const std::string &relative) const { mkdir(Path(relative).c_str(), 0755); }
  std::string Path(const std::string &relative) const { return root_ + "/" + relative; }

  const apt_dir_layout_t *layout() const { return layout_; }
  apr_pool_t *pool() const { return pool_; }

 private:
  apr_pool_t *pool_ = nullptr;
  TempDir tmp_{"ovslex-engine"};
  std::string root_;
  apt_dir_layout_t *layout_ = nullptr;
};

}  // namespace orv_test

#endif
