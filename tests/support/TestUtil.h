/*
 * Helpers every test binary uses: a temporary folder that removes itself, reading a file whole, and
 * running a shell command for its output. Test thread only; nothing here is thread-safe.
 *
 * Failures are values, never aborts: a TempDir that could not be made has an empty path (ok() false), a
 * file that cannot be read reads as empty, and a command that cannot run has status -1.
 */
#ifndef ORV_TEST_SUPPORT_TEST_UTIL_H
#define ORV_TEST_SUPPORT_TEST_UTIL_H

#include <string>

namespace orv_test {

/** A fresh folder in the system's temporary folder; it goes, with everything in it, with this object. */
class TempDir {
 public:
  /** The folder is named |prefix| and six random characters. */
  explicit TempDir(const std::string &prefix = "orv-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  /** path()/|name|. */
  std::string Path(const std::string &name) const;
  /** Writes |text| to path()/|name| (created or replaced, bytes as given, its folders made); the file's path.
   */
  std::string Write(const std::string &name, const std::string &text) const;

 private:
  std::string path_;
};

/** The bytes of the file at |path|; empty when it cannot be read. */
std::string ReadFile(const std::string &path);

/** What a command printed on its standard output, and how it ended. */
struct CommandResult {
  int status = -1;  // the exit status; -1 when it could not run or did not exit on its own
  std::string output;
  bool ok() const { return status == 0; }
};

/** Runs |command| with /bin/sh; its standard error goes where the test's goes. */
CommandResult RunCommand(const std::string &command);

/** |text| without the new lines and spaces at its end. */
std::string TrimTrailing(std::string text);

}  // namespace orv_test

#endif
