/*
 * Gives tests a scratch folder, whole-file reads and shell commands with captured output, on top
 * of std::filesystem, streams and popen. TempDir keeps the folder's path as its one piece of
 * state, and an empty path stands for a folder that could not be made.
 */
#include "support/TestUtil.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace orv_test {

TempDir::TempDir(const std::string &prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the X characters in place, hence the writable string; path_ is set on
  // success alone, so the destructor has nothing to remove otherwise.
  if (mkdtemp(&tmpl[0])) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string &name) const {
  return path_ + "/" + name;
}

std::string TempDir::Write(const std::string &name, const std::string &text) const {
  std::string file = Path(name);
  std::error_code ignored;  // a folder that cannot be made shows as the file that cannot be written
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return file;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CommandResult RunCommand(const std::string &command) {
  CommandResult result;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = pclose(pipe);
  // pclose returns a wait status, not an exit code: "exit 3" comes out as 3, a shell ended by a
  // signal as -1.
  result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string TrimTrailing(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace orv_test
