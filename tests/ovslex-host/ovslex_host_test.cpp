// ovslex-host run as a user runs it: a process with options, files and a configuration, its exit
// status, its stdout (MRCP messages) and its stderr (one line per failure).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "support/Http2TestPki.h"
#include "support/SpeechAudio.h"

namespace {

using orv_test::Emulator;
using orv_test::ProcessResult;
using orv_test::ProcessRun;
using orv_test::TempDir;

// Both paths are compiled in as macros, so the tests start the binaries the build names and not
// whatever a PATH search would find.
const std::string kHost = ORV_OVSLEX_HOST;
const std::string kModule = ORV_OVSLEX_MODULE;

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A zero-length file counts as absent, so a saved recording that was created but not written to
// fails the check. stat follows symbolic links, so a link to a regular file passes.
bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The last line of stderr, without its line end.
std::string LastLine(const std::string &text) {
  // Trailing line ends go first, because otherwise rfind would stop at the final newline and the
  // result would be empty. For "a\nb\n" the text becomes "a\nb", the newline is at 1 and "b" is
  // returned. A single line comes back whole, and empty text stays empty.
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Until the plug-in has its Lex conversation, a RECOGNIZE that reaches it is refused this way.
bool NoConversationYet(const ProcessResult &r) {
  // The status alone is not enough, because a RECOGNIZE naming an unknown method is refused with
  // 407 too. The text on stderr tells the two apart, so a test skips only for the missing
  // conversation.
  return Contains(r.out, " 407 COMPLETE") && Contains(r.err, "No Conversation Method Available");
}

// Runs the harness against a root folder of its own. gtest builds a new fixture object for each
// test, so a configuration, script or audio file written by one test is not seen by the next.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteConfig({}); }

  // Writes to the conf folder of the root that Host() passes. A second call in the same test
  // writes the same path again, which is how a test replaces the configuration from SetUp.
  void WriteConfig(const std::vector<std::pair<std::string, std::string>> &attributes) {
    root_.Write("conf/ovslex.xml", orv_test::SampleConfig(attributes));
  }

  // ovslex-host COMMAND --module M --root R ARGS...
  ProcessResult Host(const std::string &command, const std::vector<std::string> &args,
                     const std::vector<std::pair<std::string, std::string>> &env = {}) {
    // The caller's arguments go last, so a script or audio file at the end of args also ends the
    // command line. Tests that need another module or root build their own argv instead.
    std::vector<std::string> argv = {kHost, command, "--module", kModule, "--root", root_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Placeholder credentials for runs that reach no Lex service. The caller's pairs are appended
    // after them, so a name such as AWS_ACCESS_KEY_ID can occur twice in the list. Keep this
    // order: the emulator's credentials come in through env.
    std::vector<std::pair<std::string, std::string>> all = {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                                            {"AWS_SECRET_ACCESS_KEY", "example"},
                                                            {"AWS_EC2_METADATA_DISABLED", "true"}};
    all.insert(all.end(), env.begin(), env.end());
    return ProcessRun(argv, all);
  }

  // A spoken sentence as a WAV file of the root.
  std::string Speech(const std::string &name, const std::string &text, int rate = 16000) {
    std::string error;
    orv_test::SpeechAudioOptions options;
    // Silence around the sentence, in milliseconds: at 16000 samples a second, 300 is 4800 samples
    // before it and 1200 is 19200 samples after it.
    options.leading_silence_ms = 300;
    options.trailing_silence_ms = 1200;
    std::vector<int16_t> samples = orv_test::SpeechAudio(text, rate, options, &error);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
    // void function. After a failure here the test goes on with the path of a file that may be
    // missing or empty.
    EXPECT_FALSE(samples.empty()) << error;
    std::string path = root_.Path(name);
    EXPECT_TRUE(orv_test::SpeechAudioWriteWav(path, samples, rate));
    return path;
  }

  TempDir root_;
};

// Calls ProcessRun directly, since Host() would put --module and --root on the command line and
// the row without arguments could not be tested.
TEST(HostOptionsTest, BadOptionValuesAreOneLineAndStatus64) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  };
  // The named audio files and scripts are not created. Status 64, and not 5 for an audio file,
  // therefore shows that the options are judged before any file is opened.
  const Case cases[] = {
      {{}, "usage: ovslex-host recognize"},
      {{"transcribe"}, "unknown command transcribe"},
      {{"recognize", "a.wav"}, "say what to recognize"},
      {{"recognize", "--bot", "B", "--rate", "11025", "a.wav"}, "--rate is 8000 or 16000, not 11025"},
      {{"recognize", "--bot", "B", "--mrcp", "3", "a.wav"}, "--mrcp is 1 or 2, not 3"},
      {{"recognize", "--bot", "B", "--turns", "0", "a.wav"}, "--turns needs a number from 1 to 1000"},
      {{"recognize", "--bot", "B", "--dtmf", "12x"}, "--dtmf takes 0-9, *, # and A-D"},
      {{"recognize", "--bot", "B", "--header", "NoColon", "a.wav"}, "--header needs NAME:VALUE"},
      {{"recognize", "--bot", "B", "--vsp", "=x", "a.wav"}, "--vsp needs NAME=VALUE"},
      {{"recognize", "--bot", "B", "--timeout", "soon", "a.wav"}, "--timeout needs a positive number"},
      {{"recognize", "--bot", "B", "--log-level", "LOUD", "a.wav"}, "--log-level is one of"},
      {{"recognize", "--bot", "B", "--frobnicate", "a.wav"}, "unknown option --frobnicate"},
      {{"recognize", "--bot", "B"}, "give an audio file for each turn"},
      {{"recognize", "--alias", "A", "a.wav"}, "say what to recognize"},
      {{"recognize", "--bot", "B", "--turns", "1", "a.wav", "b.wav"}, "more audio files than --turns"},
      {{"recognize", "--bot", "B", "--request", "r.mrcp", "a.wav"}, "--request excludes --bot"},
      {{"recognize", "--bot", "B", "--module"}, "--module needs a path"},
      {{"run"}, "give a script"},
      {{"run", "a.ovs", "b.ovs"}, "one script at a time"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {kHost};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = ProcessRun(argv);
    std::string shown = c.args.empty() ? "(none)" : c.args[0] + " ... " + c.args.back();
    EXPECT_EQ(r.status, 64) << shown << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << shown << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << shown;
    // With no arguments at all the harness prints its usage text, which may take several lines.
    // The one-line rule is checked for the other rows.
    if (!c.args.empty()) {
      EXPECT_EQ(orv_test::CountLines(r.err), 1) << shown << "\n" << r.err;
    }
  }
}

TEST(HostOptionsTest, HelpOfEachCommandListsItsStepsAndTheExitStatuses) {
  for (const char *command : {"recognize", "run"}) {
    ProcessResult r = ProcessRun({kHost, command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    // The leading spaces and the gap after the number are part of the match, so a change to the
    // column layout of the help text has to be made here too.
    for (const char *line : {"  0   success", "  1   no match", "  2   no input", "  3   recognition failed",
                             "  4   setup", "  5   an audio file", "  64  bad options"}) {
      EXPECT_TRUE(Contains(r.out, line)) << command << " lacks " << line;
    }
  }
  EXPECT_TRUE(Contains(ProcessRun({kHost, "recognize", "--help"}).out, "--start-input-timers"));
  EXPECT_TRUE(Contains(ProcessRun({kHost, "run", "--help"}).out, "expect CH event NAME [STATE]"));
}

// The versions come from the build: the project's version from CMake, each library's from the package
// the build found, which is the one loaded at run time on the machine that built it.
TEST(HostVersionTest, NamesTheProjectTheModuleAndTheLibrariesItRunsWith) {
  ProcessResult r = ProcessRun({kHost, "--version", "--module", kModule});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  // Splits on newlines without an empty last entry. For "a\nb" the first pass takes "a" and moves
  // to 2. The second finds no newline, so substr takes the rest, "b", and setting at to the size
  // ends the loop.
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  // These are prefixes, in the order the lines must appear. The build passes no version for
  // libcurl and APR, so their rows match whatever version follows the name.
  const std::string expected[] = {
      std::string("ovslex-host ") + ORV_PROJECT_VERSION + " (host interface 1.7.0)",
      "module " + kModule + " (host interface 1.7.0)",
      std::string("  ovslex ") + ORV_PROJECT_VERSION,
      std::string("  nghttp2 ") + ORV_NGHTTP2_VERSION,
      std::string("  OpenSSL ") + ORV_OPENSSL_VERSION,
      std::string("  libevent ") + ORV_LIBEVENT_VERSION,
      "  libcurl ",
      "  APR ",
      std::string("  webrtc-audio-processing ") + ORV_VAD_VERSION + " (build)",
  };
  // This has to be fatal: the loop below runs over lines and indexes expected with the same i, so
  // one extra line of output would read past the array.
  ASSERT_EQ(lines.size(), std::size(expected)) << r.out;
  for (size_t i = 0; i < lines.size(); i++) {
    // rfind with position 0 can match only at the start of the string, so comparing it with 0
    // means "starts with". The same idiom is used for the message checks further down.
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << "line " << i << ": " << lines[i];
  }

  // Without a module to ask, the harness still says its own version, then fails as a setup error.
  ProcessResult missing = ProcessRun({kHost, "--version", "--module", "/nonexistent/ovslex.so"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.out.rfind(std::string("ovslex-host ") + ORV_PROJECT_VERSION, 0), 0u) << missing.out;
  EXPECT_TRUE(Contains(missing.err, "cannot load module /nonexistent/ovslex.so")) << missing.err;
  // An unknown option beside --version is still a usage error, so the version text does not turn a
  // mistyped command line into status 0.
  EXPECT_EQ(ProcessRun({kHost, "--version", "--frobnicate"}).status, 64);
}

TEST_F(HostTest, ModuleThatCannotBeLoadedIsOneLine) {
  root_.Write("junk.so", "not a shared object");
  struct Case {
    std::string module;
    std::string says;
  };
  // Only the absent file has its reason spelled out. The other two rows end at the colon, because
  // the rest is the loader's own wording.
  const Case cases[] = {
      {root_.Path("none.so"), "cannot load module " + root_.Path("none.so") + ": No such file or directory"},
      {root_.Path("junk.so"), "cannot load module " + root_.Path("junk.so") + ": "},
      // A real shared library that is not a plug-in.
      {ORV_ORVANESERVER_LIB, std::string("cannot load module ") + ORV_ORVANESERVER_LIB + ": "},
  };
  for (const Case &c : cases) {
    // The turn is given as --dtmf, so no audio file is needed and status 5 cannot hide the setup
    // failure under test.
    ProcessResult r = ProcessRun(
        {kHost, "recognize", "--module", c.module, "--root", root_.path(), "--bot", "B", "--dtmf", "1"});
    EXPECT_EQ(r.status, 4) << c.module << "\n" << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("ovslex-host: " + c.says, 0), 0u) << r.err;
    EXPECT_GT(LastLine(r.err).size(), ("ovslex-host: " + c.says).size() - 1) << r.err;
  }
}

TEST_F(HostTest, ConfigurationThatDoesNotLoadIsNamed) {
  struct Case {
    const char *name;
    const char *config;  // NULL: no file
    const char *says;
  };
  const Case cases[] = {
      {"missing", nullptr, "the engine did not open: Failed to Open Config File ["},
      {"not well-formed: where expat stopped", "<ovslex credentials-provider=\"default\">",
       "the engine did not open: "},
      {"wrong root", "<lex credentials-provider=\"default\"/>", "the engine did not open: Unknown Document"},
  };
  // A new root for each row, because SetUp has already put a valid configuration into root_ and
  // the "missing" row needs a folder without one.
  for (const Case &c : cases) {
    TempDir root;
    if (c.config) root.Write("conf/ovslex.xml", c.config);
    ProcessResult r = ProcessRun(
        {kHost, "recognize", "--module", kModule, "--root", root.path(), "--bot", "B", "--dtmf", "1"});
    EXPECT_EQ(r.status, 4) << c.name << "\n" << r.err;
    EXPECT_TRUE(Contains(LastLine(r.err), c.says)) << c.name << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << c.name;
  }
  {
    TempDir root;
    root.Write("conf/ovslex.xml", "<ovslex credentials-provider=\"default\">");
    ProcessResult r = ProcessRun(
        {kHost, "recognize", "--module", kModule, "--root", root.path(), "--bot", "B", "--dtmf", "1"});
    EXPECT_EQ(LastLine(r.err), "ovslex-host: the engine did not open: " + root.Path("conf/ovslex.xml") +
                                   ":1:40: no element found")
        << r.err;
  }
  // --conf names a file anywhere, under any name.
  root_.Write("elsewhere/my-lex.xml", "<ovslex credentials-provider=\"default\"");
  // This text lacks even the closing bracket of the tag. The token that begins at column 1 does
  // not end, so the position reported is where it starts, 1:1, and not the end of the input.
  ProcessResult r =
      Host("recognize", {"--conf", root_.Path("elsewhere/my-lex.xml"), "--bot", "B", "--dtmf", "1"});
  EXPECT_EQ(r.status, 4) << r.err;
  // Named as the operator gave it, not as the harness's temporary link to it.
  char *real = realpath(root_.Path("elsewhere/my-lex.xml").c_str(), nullptr);
  // Given a null buffer, realpath allocates the result with malloc, so it is copied and then
  // freed. The message is compared with the resolved path, which can differ from the fixture's own
  // if the temporary folder lies behind a symbolic link.
  ASSERT_NE(real, nullptr);
  const std::string mine = real;
  std::free(real);
  EXPECT_EQ(LastLine(r.err), "ovslex-host: the engine did not open: " + mine + ":1:1: unclosed token")
      << r.err;
}

TEST(HostCheckConfigTest, FindingsAsFileLineColumnAndTheExitStatus) {
  TempDir dir;
  // The broken file is derived from the configuration in the source tree, so the first check also
  // fails if that sample itself gets a finding.
  const std::string sample = orv_test::ReadFile(std::string(ORV_SOURCE_DIR) + "/conf/ovslex.xml");
  ASSERT_FALSE(sample.empty());
  std::string broken = sample;
  // Fails by name when the sample no longer holds the text to be replaced. ASSERT returns from the
  // lambda only, so the test body carries on after such a failure.
  auto replace = [&broken](const std::string &from, const std::string &to) {
    const size_t at = broken.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    broken.replace(at, from.size(), to);
  };
  // One replacement plants two mistakes, an unknown attribute and a value that is no integer. With
  // the two edits below that makes the four findings expected later.
  replace("result-timeout=\"10000\"", "reslt-timeout=\"10000\" result-timeout=\"ten seconds\"");
  replace("save-waveforms=\"false\"", "save-waveforms=\"yes\"");
  // Only the start tag is renamed, so the file stays well-formed just as long as this element ends
  // with "/>" and has no end tag. The newline in the pattern keeps longer names from matching.
  replace("<results\n", "<reslts\n");
  dir.Write("conf/ovslex.xml", sample);
  dir.Write("broken.xml", broken);
  dir.Write("torn.xml", "<ovslex>\n  <results\n</ovslex>\n");

  // Findings belong on stdout and the summary on stderr. A file without findings must therefore
  // leave stdout empty, which lets a caller treat each line there as a finding.
  ProcessResult clean = ProcessRun({kHost, "check-config", dir.Path("conf/ovslex.xml")});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "");
  EXPECT_TRUE(Contains(clean.err, "no problems")) << clean.err;

  // Run inside the folder with a relative name, so that the findings can be checked to repeat the
  // name as it was given, without a path in front.
  ProcessResult r = ProcessRun({kHost, "check-config", "broken.xml"}, {}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // In the order the findings must be printed, which is not the order of the replacements above:
  // the save-waveforms edit is made second but reported last.
  const std::vector<std::string> says = {
      "has no attribute reslt-timeout; did you mean result-timeout?",
      "result-timeout=\"ten seconds\" is not an integer; read as 0",
      "<ovslex> has no element <reslts>; did you mean <results>?",
      "save-waveforms=\"yes\" is not a boolean",
  };
  for (size_t i = 0; i < says.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("broken.xml:", 0), 0u) << lines[i];
    EXPECT_TRUE(Contains(lines[i], says[i])) << lines[i];
  }
  EXPECT_TRUE(Contains(r.err, "broken.xml: 4 problems")) << r.err;

  ProcessResult torn = ProcessRun({kHost, "check-config", "torn.xml"}, {}, dir.path());
  EXPECT_EQ(torn.status, 1);
  EXPECT_TRUE(Contains(torn.out, "torn.xml:3:1: not well-formed (invalid token)")) << torn.out;

  // A file that cannot be read is a setup failure, status 4, and so differs from status 1, which
  // means the file was read and something was found in it.
  ProcessResult missing = ProcessRun({kHost, "check-config", dir.Path("none.xml")});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.err, "ovslex-host: cannot read " + dir.Path("none.xml") + "\n");

  // The first element spells out its type because the loop deduces the list's element type from
  // it. The plain braced lists after it convert to that type and could not be deduced alone.
  for (const std::vector<std::string> &argv : {std::vector<std::string>{kHost, "check-config"},
                                               {kHost, "check-config", "--bogus", "x.xml"},
                                               {kHost, "check-config", "--data-dir"}}) {
    EXPECT_EQ(ProcessRun(argv).status, 64) << argv.back();
  }
  ProcessResult help = ProcessRun({kHost, "check-config", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Contains(help.out, "FILE:LINE:COLUMN")) << help.out;
}

// The data folder a relative credentials file is looked for in: --data-dir, --root DIR/data, else the one
// beside the file's folder, as in a server's layout.
TEST(HostCheckConfigTest, CustomCredentialsFileIsLookedForInTheDataFolder) {
  TempDir dir;
  dir.Write("conf/ovslex.xml", "<ovslex credentials-file=\"keys.json\"/>\n");
  dir.Write("other/keys.json", "{}");
  // With neither option the data folder is taken from the file's place: for conf/ovslex.xml it is
  // the data folder next to conf. It does not exist yet, so the credentials file is a finding.
  ProcessResult beside = ProcessRun({kHost, "check-config", dir.Path("conf/ovslex.xml")});
  EXPECT_EQ(beside.status, 1);
  EXPECT_TRUE(Contains(beside.out, "credentials-file=\"keys.json\" names no file (looked for " +
                                       dir.Path("data/keys.json") + ")"))
      << beside.out;
  // Creating the file is the only change, so the same command going from status 1 to 0 shows that
  // this is the path being looked up.
  dir.Write("data/keys.json", "{}");
  EXPECT_EQ(ProcessRun({kHost, "check-config", dir.Path("conf/ovslex.xml")}).status, 0);
  EXPECT_EQ(ProcessRun({kHost, "check-config", "--data-dir", dir.Path("other"), dir.Path("conf/ovslex.xml")})
                .status,
            0);
  // The root given here is the conf folder, so the file is looked for in conf/data, where there is
  // none. Status 1 shows that --root replaces the default, under which data/keys.json would by now
  // be found.
  EXPECT_EQ(
      ProcessRun({kHost, "check-config", "--root", dir.Path("conf"), dir.Path("conf/ovslex.xml")}).status, 1);
}

TEST_F(HostTest, AudioThatCannotBeUsedIsNamedBeforeTheEngineStarts) {
  root_.Write("text.wav", "this is not audio at all, only words\n");
  root_.Write("call.raw", std::string(3200, '\0'));
  // The length is passed explicitly because the text contains zero bytes. Built from the bare
  // literal, the string would end at the first of them and no longer be the 44 bytes intended.
  root_.Write(
      "empty.wav",
      std::string(
          "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\0\0\0\0",
          44));
  struct Case {
    std::string file;
    std::string says;
  };
  const Case cases[] = {
      {root_.Path("none.wav"),
       "cannot read audio file " + root_.Path("none.wav") + ": No such file or directory"},
      {root_.Path("text.wav"), "unsupported audio file " + root_.Path("text.wav") + ": "},
      {root_.Path("call.raw"),
       "audio file " + root_.Path("call.raw") + " has no header: give its rate with --raw-rate"},
      {root_.Path("empty.wav"), "no audio in " + root_.Path("empty.wav")},
      {root_.path(), "cannot read audio file " + root_.path() + ": it is a directory"},
  };
  for (const Case &c : cases) {
    // INFO makes the check below meaningful: an engine that had started could log further lines at
    // that level, so a single line on stderr stands for an engine that did not start.
    ProcessResult r = Host("recognize", {"--log-level", "INFO", "--bot", "B", c.file});
    EXPECT_EQ(r.status, 5) << c.file << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("ovslex-host: " + c.says, 0), 0u) << r.err;
    EXPECT_EQ(orv_test::CountLines(r.err), 1) << "the engine started:\n" << r.err;
  }
}

TEST_F(HostTest, RequestFileWithWrongLengthsIsMadeExact) {
  // Written as by hand: bare LF, no message-length, a Content-Length one short, a final newline.
  root_.Write("define.mrcp",
              "MRCP/2.0 DEFINE-GRAMMAR 1\n"
              "Content-Type: text/uri-list\n"
              "Content-Id: order\n"
              "Content-Length: 61\n"
              "\n"
              "builtin:speech/transcribe?bot-name=ORDERBOT01;alias=TSTALIASID\n");
  // The command is accepted with and without leading dashes, and the same request file must work
  // in both forms.
  for (const char *form : {"recognize", "--recognize"}) {
    ProcessResult r = Host(form, {"--request", root_.Path("define.mrcp"), "--log-level", "ERROR"});
    EXPECT_EQ(r.status, 0) << form << "\n" << r.err;
    // The grammar is accepted with status 200 for request 1, which needs the body to arrive
    // complete although the file's Content-Length is one short.
    EXPECT_TRUE(Contains(r.out, " 1 200 COMPLETE\r\nChannel-Identifier: ")) << r.out;
  }
}

TEST_F(HostTest, RefusedRecognizeExitsWithItsCauseAndSaysWhy) {
  std::string wav = Speech("order.wav", "i want a large pizza", 8000);
  // A method the plug-in does not have: refused whether or not the conversation exists.
  ProcessResult r =
      Host("recognize",
           {"--grammar", "builtin:speech/transcribe?bot-name=ORDERBOT01;alias=TSTALIASID;method=Recognize",
            "--show-requests", "--channel-id", "0000000000000001", wav});
  // Status 3 is the "recognition failed" of the help text: a refusal counts as a failed turn, not
  // as a setup error or a missing match.
  EXPECT_EQ(r.status, 3) << r.err;
  // The lengths are computed from the message. The URI has 79 characters, and 26 for the start
  // line, 29 and 20 for the two headers, 2 for the blank line and 79 for the body make 156.
  // Changing the bot, alias or method changes both numbers.
  EXPECT_TRUE(
      Contains(r.out, "MRCP/2.0 156 RECOGNIZE 1\r\nContent-Type: text/uri-list\r\nContent-Length: 79\r\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, " 1 407 COMPLETE\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Completion-Cause: 006 recognizer-error")) << r.out;
  // The reason ends with the id given by --channel-id, which is fixed on the command line so that
  // the whole line can be compared exactly.
  EXPECT_EQ(
      LastLine(r.err),
      "ovslex-host: turn 1: RECOGNIZE refused with 407, Completion-Cause 006 recognizer-error: Failed to "
      "Create Method [Recognize] <0000000000000001@lex>")
      << r.err;
}

TEST_F(HostTest, DemoFormOpensAndClosesTheEngine) {
  // Unlike Host(), this passes no AWS keys, so the engine has to open and close without being
  // handed any. stderr is compared as a whole, and a single logged error would fail the test.
  ProcessResult r =
      ProcessRun({kHost, "--demo", "--module", kModule, "--root", root_.path(), "--log-level", "ERROR"},
                 {{"AWS_EC2_METADATA_DISABLED", "true"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "ovslex-host: engine opened\novslex-host: engine closed\n");
}

// Shows both ways to send: inline, where the lines up to the lone "." are the request and the
// blank line inside separates headers from body, and from a file. The "..." stands where the
// message length goes. The steps for v1 and v2 are interleaved, so both channels are open
// together.
const char kTwoChannelScript[] =
    "# Two channels at once, MRCPv2 and MRCPv1.\n"
    "open v2 rate=16000 id=v2\n"
    "open v1 mrcp=1\n"
    "send v2\n"
    "MRCP/2.0 ... DEFINE-GRAMMAR 1\n"
    "Content-Type: text/uri-list\n"
    "Content-Id: order\n"
    "\n"
    "builtin:speech/transcribe?bot-name=ORDERBOT01;alias=TSTALIASID\n"
    ".\n"
    "send v1 missing.mrcp\n"
    "expect v2 response 200 COMPLETE\n"
    "expect v2 header Channel-Identifier v2@speechrecog\n"
    "expect v1 response 404 COMPLETE\n"
    "expect v1 header Completion-Cause 004\n"
    "dtmf v1 12#\n"
    "play v2 order.wav\n"
    "wait v1\n"
    "close v1\n"
    "wait 20\n"
    "close v2\n";

TEST_F(HostTest, RunScriptOverTwoChannelsMeetsItsExpectations) {
  Speech("order.wav", "i want a large pizza", 8000);  // converted to the channel's 16 kHz
  // The request names a grammar of the session that the script does not define, hence the 404 and
  // cause 004 that the script expects on v1.
  root_.Write("missing.mrcp", "RECOGNIZE 1 MRCP/1.0\nContent-Type: text/uri-list\n\nsession:nothing\n");
  root_.Write("two.ovs", kTwoChannelScript);
  // The script names its audio and request files without a folder. They lie beside it in the root,
  // which is not the working folder of this run.
  ProcessResult r = Host("run", {root_.Path("two.ovs")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The 66 is the length of the whole message: 28 for the start line, 36 for the
  // Channel-Identifier line with its two-character id, and 2 for the blank line.
  EXPECT_TRUE(Contains(r.out, "MRCP/2.0 66 1 200 COMPLETE\r\nChannel-Identifier: v2@speechrecog\r\n"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "MRCP/1.0 1 404 COMPLETE\r\nCompletion-Cause: 004")) << r.out;
}

TEST_F(HostTest, RunStopsAtTheFirstUnmetExpectationAndNamesIt) {
  root_.Write("missing.mrcp", "MRCP/2.0 ... RECOGNIZE 7\nContent-Type: text/uri-list\n\nsession:nothing\n");
  struct Case {
    const char *step;
    const char *says;
  };
  // The step under test is put on the third line of the script, which is why the messages name
  // s.ovs:3. A mismatch must report both what was expected and what came.
  const Case cases[] = {
      {"expect a response 200", "s.ovs:3: expected response 200 on a, got response 404 COMPLETE"},
      {"expect a event RECOGNITION-COMPLETE",
       "s.ovs:3: expected event RECOGNITION-COMPLETE on a, got response 404"},
      {"expect a response 404 IN-PROGRESS",
       "s.ovs:3: expected response 404 IN-PROGRESS on a, got response 404"},
      // A header asked for before any message was taken.
      {"expect a header Completion-Cause",
       "s.ovs:3: expected header Completion-Cause on a, but no message was taken yet"},
  };
  for (const Case &c : cases) {
    // The earlier script is written over under the same name, so the text before the colon stays
    // the same for each row.
    root_.Write("s.ovs", std::string("open a\nsend a missing.mrcp\n") + c.step + "\n");
    ProcessResult r = Host("run", {root_.Path("s.ovs")});
    EXPECT_EQ(r.status, 1) << c.step << "\n" << r.err;
    EXPECT_TRUE(Contains(LastLine(r.err), c.says)) << c.step << "\n" << r.err;
  }
  root_.Write(
      "s.ovs",
      "open a\nsend a missing.mrcp\nexpect a response 404\nexpect a header Completion-Cause 006\nclose a\n");
  ProcessResult r = Host("run", {root_.Path("s.ovs")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(
      Contains(LastLine(r.err), "s.ovs:4: expected header Completion-Cause holding \"006\" on a, got \"004"))
      << r.err;
  // Nothing comes: the wait ends at the script's timeout.
  root_.Write("s.ovs", "open a\ntimeout 200\nexpect a event START-OF-INPUT\n");
  // The 200 in the message is the value of the script's own timeout step, so this run also shows
  // that the step sets the length of the wait.
  r = Host("run", {root_.Path("s.ovs")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(LastLine(r.err), "s.ovs:3: expected event START-OF-INPUT on a, got nothing in 200 ms"))
      << r.err;
}

TEST_F(HostTest, ScriptMistakesAreFoundBeforeTheEngineStarts) {
  struct Case {
    const char *script;
    int status;
    const char *says;
  };
  // The checker follows open and close through the script, so a step on a closed channel is caught
  // without running it. Comment lines count towards the line number, and an unclosed request is
  // reported at the script's last line, not at its send. An unreadable audio file gives 5, the
  // other mistakes 64.
  const Case cases[] = {
      {"open a\nfrobnicate a\n", 64, "s.ovs:2: unknown step frobnicate"},
      {"open a\nsend a\nMRCP/2.0 ... RECOGNIZE 1\n", 64, "s.ovs:3: the request has no closing '.' line"},
      {"send b\n.\n", 64, "s.ovs:1: send needs an open channel"},
      {"open a\nclose a\nexpect a response\n", 64, "s.ovs:3: expect needs an open channel"},
      {"open a rate=44100\n", 64, "s.ovs:1: rate is 8000 or 16000"},
      {"open a\nexpect a response 2000\n", 64, "s.ovs:2: a status is three digits, not 2000"},
      {"open a\n# a comment\nplay a nowhere.wav\n", 5, "s.ovs:3: cannot read audio file "},
      {"open a\ndtmf a 12z\n", 64, "s.ovs:2: not a DTMF digit in 12z"},
  };
  for (const Case &c : cases) {
    root_.Write("s.ovs", c.script);
    ProcessResult r = Host("run", {"--log-level", "INFO", root_.Path("s.ovs")});
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
    EXPECT_EQ(orv_test::CountLines(r.err), 1) << c.script << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << c.script << "\n" << r.err;
  }
}

// Against the local Lex: real TLS, SigV4, event streams and speech recognition.
class EmulatorHostTest : public HostTest {
 protected:
  // One emulator serves the whole suite, as starting a process for each test would be slow. A
  // failed start leaves the pointer null and keeps the reason, which SetUp then reports for each
  // test.
  static void SetUpTestSuite() {
    emulator_ = new Emulator();
    std::string error;
    if (!emulator_->Start(&error)) {
      start_error_ = error;
      delete emulator_;
      emulator_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the start failed.
    delete emulator_;
    emulator_ = nullptr;
  }
  // Replaces the base class's SetUp without calling it, since both write the same file. A failed
  // ASSERT here keeps gtest from running the test body, so the bodies may use emulator_ without a
  // check.
  void SetUp() override {
    ASSERT_NE(emulator_, nullptr) << "the Lex emulator did not start: " << start_error_;
    // Saving is switched on because the recognition test looks for the paths of the saved
    // utterance and record in the output.
    WriteConfig(
        {{"endpoint-override", emulator_->endpoint()}, {"save-waveforms", "true"}, {"save-records", "true"}});
  }
  ProcessResult Recognize(const std::vector<std::string> &args) {
    return Host("recognize", args, emulator_->Env());
  }

  // Static because gtest makes a new fixture object for each test, while the emulator has to
  // outlive them.
  static Emulator *emulator_;
  static std::string start_error_;
};

Emulator *EmulatorHostTest::emulator_ = nullptr;
std::string EmulatorHostTest::start_error_;

// Turns on by itself once the plug-in holds real Lex conversations.
TEST_F(EmulatorHostTest, RecognizesSpeechAndShowsTheSavedFiles) {
  std::string wav = Speech("order.wav", "i want a large pizza");
  ProcessResult r = Recognize({"--bot", "ORDERBOT01", "--alias", "TSTALIASID", "--fast", wav});
  if (NoConversationYet(r))
    GTEST_SKIP() << "the plug-in has no Lex conversation yet (407, no conversation method)";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, " START-OF-INPUT 1 IN-PROGRESS\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, " RECOGNITION-COMPLETE 1 COMPLETE\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Completion-Cause: 000 success")) << r.out;
  EXPECT_TRUE(Contains(r.out, "pizza")) << r.out;
  EXPECT_EQ(LastLine(r.err), "ovslex-host: turn 1: Completion-Cause 000 success") << r.err;
  // The label with its space is 17 characters, so the path starts at at + 17 and runs to the line
  // end. The record below is cut the same way with a label of 14. Changing a label in the harness
  // means changing its number too.
  size_t at = r.out.find("saved utterance: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(IsFile(r.out.substr(at + 17, r.out.find('\n', at) - at - 17))) << r.out;
  at = r.out.find("saved record: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(IsFile(r.out.substr(at + 14, r.out.find('\n', at) - at - 14))) << r.out;
}

TEST_F(EmulatorHostTest, SilenceEndsInNoInput) {
  // At 8000 samples a second and two bytes each, 16000 bytes are one second of silence, twice the
  // 500 ms after which the turn ends without input.
  root_.Write("silence.raw", std::string(16000, '\0'));
  ProcessResult r = Recognize({"--bot", "ORDERBOT01", "--alias", "TSTALIASID", "--fast", "--header",
                               "No-Input-Timeout: 500", "--raw-rate", "8000", root_.Path("silence.raw")});
  if (NoConversationYet(r))
    GTEST_SKIP() << "the plug-in has no Lex conversation yet (407, no conversation method)";
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Completion-Cause: 002 no-input-timeout")) << r.out;
}

// A progress line on a terminal for a turn of more than a few seconds; none when stderr is a file.
TEST_F(EmulatorHostTest, ProgressLineOnlyOnATerminal) {
  // Five seconds of silence against a timeout of 4000 ms, so the turn ends by the timer with audio
  // to spare. Without --fast it lasts long enough for a progress line to be due.
  root_.Write("silence.raw", std::string(8000 * 2 * 5, '\0'));
  std::vector<std::string> args = {"--bot",      "ORDERBOT01", "--alias",
                                   "TSTALIASID", "--header",   "No-Input-Timeout:4000",
                                   "--raw-rate", "8000",       root_.Path("silence.raw")};
  ProcessResult plain = Recognize(args);
  if (NoConversationYet(plain))
    GTEST_SKIP() << "the plug-in has no Lex conversation yet (407, no conversation method)";
  EXPECT_EQ(plain.status, 2) << plain.err;
  // Compared as a whole, so a progress line or a stray control sequence on a stderr that is no
  // terminal would fail here.
  EXPECT_EQ(plain.err, "ovslex-host: turn 1: Completion-Cause 002 no-input-timeout\n");
  // script(1) gives the harness a terminal and keeps what it wrote there.
  std::string command = kHost + " recognize --module " + kModule + " --root " + root_.path();
  // The arguments are joined without quoting and a shell splits them again, so none may contain a
  // space. That is why the header above is written without one after its colon.
  for (const auto &a : args) command += " " + a;
  std::string typescript = root_.Path("typescript");
  std::vector<std::pair<std::string, std::string>> env = emulator_->Env();
  // The inner redirection sends the MRCP messages away and leaves stderr on the terminal. The -e
  // option makes script return the command's exit status, which the check on 2 relies on, and -q
  // leaves out its own start and end messages.
  ProcessResult tty = ProcessRun({"/usr/bin/script", "-qec", command + " >/dev/null", typescript}, env);
  EXPECT_EQ(tty.status, 2) << tty.out << tty.err;
  std::string shown = orv_test::ReadFile(typescript);
  // The progress line begins with a carriage return so that it overwrites itself. With a timeout
  // of 4000 ms the turn must get as far as 3 point something seconds before it ends.
  EXPECT_TRUE(Contains(shown, "\rturn 1: 3.")) << shown;
  EXPECT_TRUE(Contains(shown, " s of audio sent, RECOGNIZE IN-PROGRESS\033[K")) << shown;
  // The progress line is erased before the result is printed, so no remains of it are left behind
  // the shorter text.
  EXPECT_TRUE(Contains(shown, "\r\033[Kovslex-host: turn 1: Completion-Cause 002 no-input-timeout")) << shown;
}

// A failed turn is summed up in one line that says why, the plug-in's own failure line, even when the log
// shows nothing: the endpoint, what Lex refused, the certificate.
TEST_F(EmulatorHostTest, AFailedTurnIsSummedUpInOneLineWithItsReason) {
  orv_test::Http2TestPki other_ca;
  ASSERT_TRUE(other_ca.ok());
  // Each row breaks one thing, the endpoint, the bot, the secret or the trusted certificates, and
  // leaves the rest working, so the reason can be traced to that one change.
  struct Case {
    const char *name;
    std::string endpoint;  // empty: the emulator
    std::string bot;
    std::vector<std::pair<std::string, std::string>> env;  // replaces the emulator's
    std::string reason;
  } cases[] = {
      {"unreachable endpoint",
       "https://127.0.0.1:1",
       "ORDERBOT01",
       {},
       "Recognition Failed: NETWORK_ERROR: connect to [127.0.0.1] port [1] failed: [127.0.0.1] Connection "
       "refused "
       "[session "},
      {"wrong bot",
       "",
       "NOSUCHBOT1",
       {},
       "Recognition Failed: ResourceNotFoundException: Bot NOSUCHBOT1 not found. "},
      {"wrong secret",
       "",
       "ORDERBOT01",
       {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}},
       "Recognition Failed: HTTP 403 InvalidSignatureException: The request signature we calculated"},
      {"untrusted certificate",
       "",
       "ORDERBOT01",
       {{"SSL_CERT_FILE", other_ca.ca_file}, {"AWS_CA_BUNDLE", other_ca.ca_file}},
       "Recognition Failed: NETWORK_ERROR: TLS certificate of [localhost] port ["},
  };
  const std::string wav = Speech("order.wav", "i want a large pizza", 8000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each row, so the unreachable endpoint of the first does not carry over to
    // the next.
    WriteConfig({{"endpoint-override", c.endpoint.empty() ? emulator_->endpoint() : c.endpoint}});
    std::vector<std::pair<std::string, std::string>> env = emulator_->Env();
    // A change overwrites an entry of the same name and adds nothing: a name that Env() does not
    // list has no effect in this table.
    for (const auto &change : c.env) {
      for (auto &entry : env) {
        if (entry.first == change.first) entry.second = change.second;
      }
    }
    ProcessResult r =
        Host("recognize", {"--bot", c.bot, "--alias", "TSTALIASID", "--fast", "--log-level", "CRITICAL", wav},
             env);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // At CRITICAL the log is expected to stay silent, so the one line left is the harness's own
    // summary and the reason must be part of it.
    EXPECT_EQ(orv_test::CountLines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("ovslex-host: turn 1: Completion-Cause 006 recognizer-error: " + c.reason, 0), 0u)
        << r.err;
  }
}

TEST_F(EmulatorHostTest, ExampleScriptsRun) {
  const char *examples[] = {"order-pizza.ovs", "two-callers.ovs", "order-status-dtmf.ovs"};
  for (const char *name : examples) {
    ProcessResult r =
        Host("run", {"--fast", "--log-level", "WARNING", std::string(ORV_SOURCE_DIR) + "/examples/" + name},
             emulator_->Env());
    // GTEST_SKIP returns from the test, so the first script that meets a plug-in without a
    // conversation skips the remaining ones too.
    if (NoConversationYet(r))
      GTEST_SKIP() << "the plug-in has no Lex conversation yet (407, no conversation method)";
    EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
  }
}

}  // namespace

namespace {

// The README's first recognition, exactly as written, from a folder that looks like the source
// tree's top (build is this build folder).
TEST(ReadmeTest, FirstRecognitionBlockRunsAsWritten) {
  std::string readme = orv_test::ReadFile(ORV_SOURCE_DIR "/README.md");
  size_t marker = readme.find("<!-- tested: first recognition -->");
  ASSERT_NE(marker, std::string::npos) << "README.md lost its tested block";
  // The search starts at the marker, so shell blocks earlier in the README are passed over and the
  // first one behind the marker is taken.
  size_t start = readme.find("```sh\n", marker);
  size_t end = readme.find("\n```", start + 6);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The opening fence with its newline is 6 characters, and the newline before the closing fence
  // is left out. With start at 100 and end at 150, the block is the 44 characters from 106 on.
  std::string block = readme.substr(start + 6, end - start - 6);
  TempDir top;
  // The temporary folder holds only links, which lets the block use the relative paths a reader
  // would type from the top of the source tree.
  for (const char *name : {"scripts", "examples", "conf", "tools"}) {
    ASSERT_EQ(symlink((std::string(ORV_SOURCE_DIR) + "/" + name).c_str(), top.Path(name).c_str()), 0);
  }
  // This links to the real build folder, so what the block writes below build/ ends up there and
  // not in the temporary folder.
  ASSERT_EQ(symlink(ORV_BINARY_DIR, top.Path("build").c_str()), 0);
  // These options stop the block at the first command that fails, also inside a pipe, and at an
  // unset variable. Without them the status would be that of the last command alone.
  ProcessResult r = ProcessRun({"/bin/bash", "-euo", "pipefail", "-c", block},
                               {{"AWS_EC2_METADATA_DISABLED", "true"}}, top.path());
  // Whatever happened, the emulator is not left running.
  ProcessRun({"/bin/bash", "-c", "scripts/lex-local stop >/dev/null"}, {}, top.path());
  // The checks come after the stop command, so a failure in the block is reported with the
  // emulator already told to stop.
  EXPECT_EQ(r.status, 0) << block << "\n" << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "lex-local: the Lex emulator runs on https://localhost:")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Completion-Cause: 000 success")) << r.out;
  EXPECT_TRUE(Contains(r.out, "saved utterance: build/lex-local/var/")) << r.out;
}

}  // namespace
