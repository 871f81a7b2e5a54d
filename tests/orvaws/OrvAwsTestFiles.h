// File helpers shared by the orvaws tests (reference data lives in ORV_SHARED_DIR).
#ifndef ORVAWS_TEST_FILES_H
#define ORVAWS_TEST_FILES_H

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/SharedTestData.h"

namespace orv_test {

inline std::string SharedPath(const std::string &rel) {
  return orv_test::SharedDataPath(rel);
}

inline std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::string s = ReadText(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

/** Sorted names of the entries of a folder (files or folders); none when it is absent. */
inline std::vector<std::string> ListDir(const std::string &path, bool dirs) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(path, ec)) {
    if (e.is_directory() == dirs) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

/** A gtest-safe name for a case folder. */
inline std::string TestName(std::string s) {
  for (auto &c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

}  // namespace orv_test

#endif
