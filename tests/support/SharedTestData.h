// Published test vectors (SigV4 suites, event-stream vectors, RFC examples) live beside the repository in
// ORV_SHARED_DIR, not in it. A clone without that folder still runs every test binary: a test that needs
// the vectors skips with one line naming the missing path, and a suite made from a folder listing gets
// one placeholder case (which skips) so that test discovery never comes up empty or aborts.
#ifndef ORV_TEST_SUPPORT_SHARED_TEST_DATA_H
#define ORV_TEST_SUPPORT_SHARED_TEST_DATA_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace orv_test {

inline std::string SharedDataPath(const std::string &rel) {
  return std::string(ORV_SHARED_DIR) + "/" + rel;
}

inline bool SharedDataPresent(const std::string &rel) {
  std::error_code ec;
  return std::filesystem::exists(SharedDataPath(rel), ec);
}

inline std::string SharedDataMissing(const std::string &rel) {
  return SharedDataPath(rel) + " is absent (published test vectors, present beside the repository in CI)";
}

// The one case of a listed suite whose folder is absent.
inline const char *SharedDataPlaceholder() {
  return "SharedDataAbsent";
}

inline std::vector<std::string> CasesOrPlaceholder(std::vector<std::string> cases) {
  if (cases.empty()) cases.emplace_back(SharedDataPlaceholder());
  return cases;
}

}  // namespace orv_test

// In a test body: skips the test when ORV_SHARED_DIR/rel does not exist.
#define ORV_SKIP_WITHOUT_SHARED_DATA(rel)                                                    \
  do {                                                                                       \
    if (!orv_test::SharedDataPresent(rel)) GTEST_SKIP() << orv_test::SharedDataMissing(rel); \
  } while (0)

#endif
