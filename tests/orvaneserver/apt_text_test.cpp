/*
 * Checks a text reader that works in place, the pooled string helpers and the directory layout,
 * mainly with tables of inputs and expected results. A stream keeps a position and an end in a
 * buffer owned by the test, and lines and fields come out as views that Str turns into a
 * std::string for comparison, so the buffer must outlive the reading loop. The layout tests create
 * a layout in a pool, look directories up by index and join file names to them; null stands for an
 * absent entry, layout or name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HostTestUtil.h"
#include "orvaneserver/apt_dir_layout.h"
#include "orvaneserver/apt_string.h"
#include "orvaneserver/apt_text_stream.h"

using orv_test::AprPool;
using orv_test::Str;

namespace {

std::vector<std::string> ReadLines(std::string text) {
  apt_text_stream_t stream;
  // An empty text goes in as a null pointer with size 0, so the "" row also covers a stream that
  // has no buffer.
  apt_text_stream_init(&stream, text.empty() ? nullptr : &text[0], text.size());
  std::vector<std::string> lines;
  apt_str_t line;
  while (apt_text_line_read(&stream, &line)) lines.push_back(Str(line));
  EXPECT_TRUE(stream.is_eos);
  EXPECT_FALSE(apt_text_line_read(&stream, &line)) << "reading past the end must stay FALSE";
  return lines;
}

TEST(AptTextLineRead, LineEnds) {
  using Lines = std::vector<std::string>;
  // A last line without a line end still counts, yet a final line end opens no further line: "one"
  // and "one\n" both give one line, while "\n\n" gives two empty ones.
  struct Case {
    const char *text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\rtwo\r", {"one", "two"}},
      {"one\ntwo", {"one", "two"}},
      {"a\r\n\r\nb", {"a", "", "b"}},  // CRLF is one line end, so the empty line is kept
      {"a\n\rb", {"a", "", "b"}},      // LF then CR are two line ends
      {"\n\n", {"", ""}},
      {"builtin:speech/transcribe\r\nsession:g1", {"builtin:speech/transcribe", "session:g1"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ReadLines(c.text), c.lines) << "text: " << ::testing::PrintToString(std::string(c.text));
  }
}

TEST(AptTextFieldRead, FieldsAndSeparators) {
  // With skip_spaces the blanks in front of a field go but those behind it stay, so "  a ;  b"
  // gives "a " and "b". An empty field between two separators is kept, while a separator at the
  // very end opens no new field: "a;;b;" gives three.
  struct Case {
    const char *text;
    char separator;
    bool skip_spaces;
    std::vector<std::string> fields;
  } cases[] = {
      {"bot-name=OrderBot;alias=live", ';', true, {"bot-name=OrderBot", "alias=live"}},
      {"a;;b;", ';', false, {"a", "", "b"}},
      {"  a ;  b", ';', true, {"a ", "b"}},
      {"  a ;  b", ';', false, {"  a ", "  b"}},
      {"   ", ';', true, {}},
      {"", '?', true, {}},
      {"transcribe?bot-name=x", '?', true, {"transcribe", "bot-name=x"}},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    apt_text_stream_t stream;
    apt_text_stream_init(&stream, &text[0], text.size());
    std::vector<std::string> fields;
    apt_str_t field;
    while (apt_text_field_read(&stream, c.separator, c.skip_spaces, &field)) fields.push_back(Str(field));
    EXPECT_EQ(fields, c.fields) << "text: " << c.text;
    EXPECT_TRUE(stream.is_eos);
  }
}

// How the grammar reader uses the stream: fields of a narrowed stream, in place.
TEST(AptTextFieldRead, WorksOnANarrowedStream) {
  std::string text = "<builtin:dtmf/digits?length=4>;weight=0.5";
  apt_text_stream_t stream;
  apt_text_stream_init(&stream, &text[0], text.size());
  while (!apt_text_is_eos(&stream) && *stream.pos == '<') stream.pos++;
  char *close = static_cast<char *>(memchr(stream.pos, '>', static_cast<size_t>(stream.end - stream.pos)));
  ASSERT_NE(close, nullptr);
  // Pulling the end back to '>' after stepping over '<' leaves builtin:dtmf/digits?length=4 as the
  // whole stream. The weight after the bracket can then not turn up as a field, which the last
  // read below confirms.
  stream.end = close;
  apt_str_t kind, name, param;
  ASSERT_TRUE(apt_text_field_read(&stream, ':', TRUE, &kind));
  ASSERT_TRUE(apt_text_field_read(&stream, '?', TRUE, &name));
  ASSERT_TRUE(apt_text_field_read(&stream, ';', TRUE, &param));
  EXPECT_EQ(Str(kind), "builtin");
  EXPECT_EQ(Str(name), "dtmf/digits");
  EXPECT_EQ(Str(param), "length=4");
  EXPECT_FALSE(apt_text_field_read(&stream, ';', TRUE, &param));
}

TEST(AptString, CopiesAreTerminatedAndComparisonsCount) {
  AprPool pool;
  // The array has no terminator and the view covers its first two characters, so the string
  // comparison of the copy holds only if copying adds a terminator of its own.
  char raw[] = {'a', 'b', 'c', 'd'};
  apt_str_t view = {raw, 2};
  apt_str_t copy;
  apt_string_copy(&copy, &view, pool.get());
  EXPECT_STREQ(copy.buf, "ab");
  EXPECT_TRUE(apt_string_compare(&copy, &view));
  apt_str_t longer = {raw, 3};
  EXPECT_FALSE(apt_string_compare(&copy, &longer));
  EXPECT_TRUE(apt_string_equals_nocase(&copy, "AB"));
  EXPECT_FALSE(apt_string_equals_nocase(&copy, "ABC"));
  apt_str_t empty;
  // A null source gives an empty string whose buffer is still a valid "", so it can be used as a C
  // string.
  apt_string_assign(&empty, nullptr, pool.get());
  EXPECT_TRUE(apt_string_is_empty(&empty));
  EXPECT_STREQ(empty.buf, "");
}

TEST(AptDirLayout, DefaultLayoutEntriesAndFilePaths) {
  AprPool pool;
  apt_dir_layout_t *layout = apt_default_dir_layout_create("/opt/orvane", pool.get());
  ASSERT_NE(layout, nullptr);
  struct Case {
    // Entries 3 and 4 are written as bare numbers, which ties the data and var directories to
    // those positions.
    apr_size_t entry;
    const char *path;
  } cases[] = {{APT_LAYOUT_CONF_DIR, "/opt/orvane/conf"},
               {APT_LAYOUT_LOG_DIR, "/opt/orvane/log"},
               {APT_LAYOUT_PLUGIN_DIR, "/opt/orvane/plugin"},
               {3, "/opt/orvane/data"},
               {4, "/opt/orvane/var"}};
  for (const auto &c : cases) {
    ASSERT_NE(apt_dir_layout_path_get(layout, c.entry), nullptr) << c.entry;
    EXPECT_STREQ(apt_dir_layout_path_get(layout, c.entry), c.path);
  }
  EXPECT_EQ(apt_dir_layout_path_get(layout, APT_LAYOUT_DIR_COUNT), nullptr);
  EXPECT_STREQ(apt_confdir_filepath_get(layout, "ovslex.xml", pool.get()), "/opt/orvane/conf/ovslex.xml");
  EXPECT_STREQ(apt_vardir_filepath_get(layout, "status", pool.get()), "/opt/orvane/var/status");
  EXPECT_STREQ(apt_datadir_filepath_get(layout, "creds/aws.json", pool.get()),
               "/opt/orvane/data/creds/aws.json");
  EXPECT_EQ(apt_confdir_filepath_get(layout, nullptr, pool.get()), nullptr);
  // A configured absolute path stays what it is.
  EXPECT_STREQ(apt_vardir_filepath_get(layout, "/srv/status", pool.get()), "/srv/status");
}

TEST(AptDirLayout, MissingEntriesGiveNull) {
  AprPool pool;
  apt_dir_layout_t *layout = apt_dir_layout_create(pool.get());
  EXPECT_EQ(apt_dir_layout_path_get(layout, APT_LAYOUT_VAR_DIR), nullptr);
  EXPECT_EQ(apt_vardir_filepath_get(layout, "status", pool.get()), nullptr);
  EXPECT_EQ(apt_confdir_filepath_get(nullptr, "ovslex.xml", pool.get()), nullptr);
  EXPECT_EQ(apt_dir_layout_path_get(nullptr, APT_LAYOUT_CONF_DIR), nullptr);
  EXPECT_EQ(apt_default_dir_layout_create(nullptr, pool.get()), nullptr);
  // A relative directory is stored as given and joined without being made absolute, while index 9
  // is refused.
  EXPECT_TRUE(apt_dir_layout_path_set(layout, APT_LAYOUT_VAR_DIR, "relative/var", pool.get()));
  EXPECT_FALSE(apt_dir_layout_path_set(layout, 9, "x", pool.get()));
  EXPECT_STREQ(apt_vardir_filepath_get(layout, "status", pool.get()), "relative/var/status");
}

}  // namespace
