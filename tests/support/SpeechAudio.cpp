/*
 * Turns text into mono 16-bit samples by running espeak-ng and then sox, and keeps the results in
 * a cache folder. SpeechAudio hashes its parameters into a file name and returns that file's
 * samples if it can be read; otherwise it synthesizes into temporaries, renames the result into
 * place and reads it back. Failures give an empty vector, with the reason in the optional error
 * string. SpeechAudioWriteWav is independent of the cache and wraps given samples in a WAV header.
 */
#include "SpeechAudio.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace orv_test {
namespace {

void SetError(std::string *error, const std::string &message) {
  if (error) *error = message;
}

// Runs a program with its arguments, no shell in between; its output goes to /dev/null.
bool RunProgram(const std::vector<std::string> &argv, std::string *error) {
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from |argv|, which outlives the spawn; the cast only satisfies the char *
  // signature.
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    SetError(error, argv[0] + ": cannot start: " + std::strerror(rc));
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      SetError(error, argv[0] + ": waitpid failed");
      return false;
    }
  }
  // Death by a signal counts as failure too. The message shows the raw wait status, so on Linux
  // exit code 1 appears as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    SetError(error, argv[0] + ": failed with status " + std::to_string(status));
    return false;
  }
  return true;
}

// FNV-1a: a cache key that stays the same across compilers and runs.
uint64_t Fnv1a(const std::string &text) {
  uint64_t hash = 1469598103934665603ULL;
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would sign-extend where char is signed and change the
    // hash between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Creates each level in turn: "/a//b" makes "/a/" and then "/a/b/". EEXIST is accepted, so
// existing folders and parallel processes creating the same one are fine.
bool MakeDirs(const std::string &path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool ReadRaw(const std::string &path, std::vector<int16_t> *samples) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // Rejects a failed tellg (-1), an empty file and half a sample. A file of 3200 bytes becomes
  // 1600 samples.
  if (size <= 0 || size % 2 != 0) return false;
  in.seekg(0, std::ios::beg);
  samples->resize(static_cast<size_t>(size) / 2);
  in.read(reinterpret_cast<char *>(samples->data()), size);
  return static_cast<bool>(in);
}

}  // namespace

// A non-empty ORV_SPEECH_AUDIO_CACHE wins, then the build folder if compiled in, then TMPDIR, then
// /tmp.
std::string SpeechAudioCacheDir() {
  if (const char *env = std::getenv("ORV_SPEECH_AUDIO_CACHE"); env && *env) return env;
#ifdef ORV_BINARY_DIR
  return std::string(ORV_BINARY_DIR) + "/speech-audio";
#else
  const char *tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/orv-speech-audio";
#endif
}

std::vector<int16_t> SpeechAudio(const std::string &text, int rate, const SpeechAudioOptions &options,
                                 std::string *error) {
  std::vector<int16_t> samples;
  if (rate <= 0 || options.leading_silence_ms < 0 || options.trailing_silence_ms < 0) {
    SetError(error, "bad rate or silence");
    return samples;
  }
  const std::string dir = SpeechAudioCacheDir();
  if (!MakeDirs(dir)) {
    SetError(error, "cannot create " + dir);
    return samples;
  }
  std::ostringstream key;
  // Every setting that alters the sound must be in the key, or a stale file would be returned. The
  // newlines keep silences of 1 and 23 distinct from 12 and 3.
  key << text << '\n'
      << rate << '\n'
      << options.leading_silence_ms << '\n'
      << options.trailing_silence_ms << '\n'
      << options.voice << '\n'
      << options.words_per_minute;
  std::ostringstream name;
  // std::dec restores the base, so a rate of 8000 isn't written as 1f40.
  name << dir << "/" << std::hex << Fnv1a(key.str()) << std::dec << "-" << rate << ".raw";
  const std::string cached = name.str();
  if (ReadRaw(cached, &samples)) return samples;

  // Unique temporaries, then an atomic rename: parallel test processes may ask for the same text.
  const std::string stem = cached + "." + std::to_string(getpid());
  const std::string wav = stem + ".wav";
  const std::string raw = stem + ".tmp";
  // "--" ends the options, so text starting with a dash is still spoken.
  bool ok = RunProgram({"espeak-ng", "-v", options.voice, "-s", std::to_string(options.words_per_minute),
                        "-w", wav, "--", text},
                       error);
  if (ok) {
    // sox's pad takes seconds: 250 ms is passed as 0.250000.
    const double lead = options.leading_silence_ms / 1000.0;
    const double trail = options.trailing_silence_ms / 1000.0;
    ok = RunProgram({"sox", "-q", wav, "-t", "raw", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
                     "signed-integer", "-L", raw, "pad", std::to_string(lead), std::to_string(trail)},
                    error);
  }
  std::remove(wav.c_str());
  if (ok && std::rename(raw.c_str(), cached.c_str()) != 0) {
    SetError(error, "cannot rename into " + cached);
    ok = false;
  }
  // After a successful rename there is nothing left to remove; otherwise this clears a partial
  // file.
  std::remove(raw.c_str());
  if (!ok || !ReadRaw(cached, &samples)) {
    // Earlier failures have already set their own message, so only a failed read is reported here.
    if (ok) SetError(error, "cannot read " + cached);
    samples.clear();
  }
  return samples;
}

bool SpeechAudioWriteWav(const std::string &path, const std::vector<int16_t> &samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return false;
  // Writes the low byte first whatever the host's byte order: 8000 (0x1f40) becomes 40 1f 00 00.
  auto put32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; i++) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&out](uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
  };
  const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8-byte chunk header: 4 for "WAVE", 24 for the format chunk
  // and 8 for the data header make 36. With 1600 samples it is 3236.
  put32(36 + data_size);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);  // linear PCM
  put16(1);  // mono
  put32(static_cast<uint32_t>(rate));
  // Bytes per second: one channel of two bytes, so 8000 Hz gives 16000. The next two fields are
  // bytes per frame and bits per sample.
  put32(static_cast<uint32_t>(rate) * 2);
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(data_size);
  out.write(reinterpret_cast<const char *>(samples.data()), static_cast<std::streamsize>(data_size));
  return static_cast<bool>(out);
}

}  // namespace orv_test
