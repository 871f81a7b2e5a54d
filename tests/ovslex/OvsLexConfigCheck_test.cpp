// The configuration schema and the strict checker built on it: a table of mistakes with where each is
// reported, the sample configuration and the reference documentation held to the schema, and the real
// loader held to the schema's types (a value the schema refuses gets exactly one WARNING, one it accepts
// none).
#include "OvsLexConfigCheck.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_xml.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "OvsLexConfigSchema.h"
#include "OvsLexEngine.h"
#include "support/CfgLogCapture.h"
#include "support/TestUtil.h"

namespace {

using LEX::ConfigSchema::Attribute;
using LEX::ConfigSchema::Element;
using LEX::ConfigSchema::Kind;

// "LINE:COLUMN: message" of every finding.
std::vector<std::string> Findings(const std::string &text, const std::string &data_dir) {
  // The data folder is what relative credentials-file names are looked up in, so the credentials
  // cases depend on what the caller has put there.
  LEX::ConfigCheckOptions options;
  options.data_dir = data_dir;
  std::vector<std::string> lines;
  for (const LEX::ConfigFinding &finding : LEX::CheckConfigText(text, options)) {
    lines.push_back(std::to_string(finding.line) + ":" + std::to_string(finding.column) + ": " +
                    finding.message);
  }
  return lines;
}

std::string Wrap(const std::string &body) {
  return "<ovslex credentials-provider=\"default\">\n" + body + "\n</ovslex>\n";
}

struct CheckCase {
  const char *name;
  // The whole document, root included. It is a std::string because some cases build in a path of
  // the temporary folder.
  std::string xml;
  // Each finding as "LINE:COLUMN: " followed by a part of its message, in document order.
  std::vector<std::string> findings;
};

// Runs the table through Findings. A case fails when the number of findings, their order, a
// position or a message part differs, so an extra finding is caught as well as a lost one.
TEST(ConfigCheckTest, EachMistakeIsReportedWhereItIs) {
  // Must exist before the table is built and outlive the loop, since the cases hold paths into it
  // and the checker looks at the files while the loop runs.
  orv_test::TempDir data;
  data.Write("keys.json", "{}");
  data.Write("creds/a.json", "{}");
  // Write returns the path used in the ca-file case. The content is just a BEGIN line, which is
  // enough because that case is about reading the file, not about a valid certificate.
  const std::string ca = data.Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::vector<CheckCase> cases = {
      {"clean",
       Wrap("  <streaming-recognition result-timeout=\"5000\" x-amz-lex.audio.end-timeout-ms=\"800\"/>"),
       {}},
      {"misspelt attribute with its nearest name",
       Wrap("  <streaming-recognition\n      reslt-timeout=\"5000\"/>"),
       {"3:7: <streaming-recognition> has no attribute reslt-timeout; did you mean result-timeout?"}},
      {"misspelt element with its nearest name",
       Wrap("  <streaming-recogniton result-timeout=\"x\"/>"),
       {"2:3: <ovslex> has no element <streaming-recogniton>; did you mean <streaming-recognition>?"}},
      {"unknown name far from every known one",
       Wrap("  <results colour=\"blue\"/>\n  <widgets/>"),
       {"2:12: <results> has no attribute colour", "3:3: <ovslex> has no element <widgets>"}},
      {"an attribute of another element is named",
       Wrap("  <rdr-manager waveform-folder=\"x\"/>"),
       {"2:16: <rdr-manager> has no attribute waveform-folder (it is an attribute of <utterance-manager>)"}},
      {"Lex parameter prefixes are lower case",
       Wrap("  <streaming-recognition X-Amz-Lex.audio.a=\"1\" lex.customerId=\"42\"/>"),
       {"2:26: <streaming-recognition> has no attribute X-Amz-Lex.audio.a (the prefixes"}},
      {"booleans: exact where the loader is exact, any case where it is not",
       Wrap("  <utterance-manager save-waveforms=\"yes\" purge-existing=\"TRUE\"/>\n"
            "  <rdr-manager save-records=\"TRUE\"/>"),
       {"2:22: save-waveforms=\"yes\" is not a boolean (\"true\" or \"false\", in any case); ignored",
        "3:16: <rdr-manager> save-records=\"TRUE\" is not a boolean (exactly \"true\" or \"false\")"}},
      {"integers say what the server reads instead",
       Wrap("  <streaming-recognition result-timeout=\"ten seconds\" connect-timeout=\"1500ms\" "
            "tls-timeout=\"-1\" keepalive-timeout=\"\"/>\n"
            "  <speech-dtmf-input-detector noinput-timeout=\"-1\" input-timeout=\" 5\"/>"),
       {"2:26: <streaming-recognition> result-timeout=\"ten seconds\" is not an integer; read as 0",
        "2:55: <streaming-recognition> connect-timeout=\"1500ms\" is not an integer; read as 1500",
        "2:80: <streaming-recognition> tls-timeout=\"-1\" is not an integer; read as 0",
        "2:97: <streaming-recognition> keepalive-timeout=\"\" is not an integer; read as 0",
        "3:31: noinput-timeout=\"-1\" is not an integer; read as 18446744073709551615",
        "3:52: <speech-dtmf-input-detector> input-timeout=\" 5\" is not an integer; read as 5"}},
      {"ranges",
       Wrap("  <streaming-recognition thread-pool-size=\"0\" proxy-port=\"65537\"/>\n"
            "  <speech-dtmf-input-detector vad-mode=\"7\" speech-output-period=\"5\"/>\n"
            "  <utterance-manager max-file-age=\"999999999999\"/>\n"
            "  <streaming-recognition thread-pool-size=\"10\" proxy-port=\"65535\"/>"),
       {"2:26: <streaming-recognition> thread-pool-size=\"0\" is out of range 1..10; read as 1",
        "2:47: <streaming-recognition> proxy-port=\"65537\" is out of range 0..65535; read as 1",
        "3:31: <speech-dtmf-input-detector> vad-mode=\"7\" is out of range 0..3; read as 0",
        "3:44: <speech-dtmf-input-detector> speech-output-period=\"5\" is below 10; read as 10",
        "4:22: max-file-age=\"999999999999\" is out of range 0..52704000; read as 52704000"}},
      {"enumerations, case-sensitive or not as the loader compares them",
       "<ovslex credentials-provider=\"Default\">\n"
       "  <results format=\"JSON\" tag-format=\"swi-semantics/json\"/>\n"
       "  <streaming-recognition start-of-input=\"Service-Originated\"/>\n"
       "  <speech-dtmf-input-detector input-mode=\"voice\"/>\n</ovslex>",
       {"1:9: <ovslex> credentials-provider=\"Default\" is not \"custom\", \"default\" or \"sts\"; ignored",
        "2:12: <results> format=\"JSON\" is not \"standard\" or \"json\"; ignored",
        "4:31: input-mode=\"voice\" is not \"none\", \"speech\", \"dtmf\" or \"both\" (in any case)"}},
      {"characters",
       Wrap("  <streaming-recognition grammar-param-separator=\"|;\"/>\n"
            "  <streaming-recognition grammar-param-separator=\"\"/>\n"
            "  <speech-dtmf-input-detector dtmf-term-char=\"\"/>"),
       {"2:26: <streaming-recognition> grammar-param-separator=\"|;\" is more than one character; read as |",
        "3:26: <streaming-recognition> grammar-param-separator=\"\" is empty"}},
      {"priority and level names",
       Wrap("  <monitoring-agent>\n    <usage-change-handler>\n      <log-usage priority=\"LOUD\"/>\n"
            "      <log-usag enable=\"true\"/>\n    </usage-change-handler>\n  </monitoring-agent>\n"
            "  <utterance-manager log-level=\"notice\"/>\n  <rdr-manager log-level=\"\"/>\n"
            "  <monitoring-agent><usage-refresh-handler><log-usage priority=\"notice\"/>"
            "</usage-refresh-handler></monitoring-agent>"),
       {"4:18: <log-usage> priority=\"LOUD\" is not a priority name",
        "5:7: <usage-change-handler> has no element <log-usag>; did you mean <log-usage>?",
        "8:22: <utterance-manager> log-level=\"notice\" is not a level name"}},
      {"metrics labels",
       Wrap("  <monitoring-agent metrics-labels=\"server=a,9x=b,le=c\"/>"),
       {"2:21: <monitoring-agent> metrics-labels=\"server=a,9x=b,le=c\" has labels that cannot be used: "
        "<9x=b>: not a label name ([a-zA-Z_][a-zA-Z0-9_]*); <le=c>: the plug-in's own label; "
        "those labels are left out"}},
      {"the root is matched exactly",
       "<OVSLEX credentials-provider=\"x\"><y/></OVSLEX>",
       {"1:1: the root element is <OVSLEX>, not <ovslex>"}},
      {"what the server ignores is not looked at",
       Wrap("  <credentials-profiles anything=\"1\"><profile name=\"x\"/></credentials-profiles>"),
       {}},
      {"speech contexts",
       Wrap("  <speech-contexts>\n    <speech-context id=\"a\" scope=\"STRICT\" enable=\"no\">\n"
            "      <phrase tag=\"y\" weight=\"2\">yes</phrase>\n    </speech-context>\n"
            "  </speech-contexts>"),
       {"3:43: <speech-context> enable=\"no\" is not a boolean", "4:23: <phrase> has no attribute weight"}},
      {"not well-formed: where expat stops", Wrap("  <results>\n"), {"4:3: mismatched tag"}},
      {"columns count characters, not bytes",
       "<ovslex credentials-provider=\"default\" credentials-profile=\"\xc3\xa9\xc3\xa9\" init-sdk=\"1\"/>",
       {"1:65: <ovslex> init-sdk=\"1\" is not a boolean"}},
      {"a CA file that can be read", Wrap("  <streaming-recognition ca-file=\"" + ca + "\"/>"), {}},
      {"a CA file that cannot be read",
       Wrap("  <streaming-recognition ca-file=\"" + data.Path("none.pem") + "\"/>"),
       {"2:26: <streaming-recognition> ca-file=\"" + data.Path("none.pem") +
        "\" cannot be read: No such file or directory"}},
      {"custom credentials file in the data folder", "<ovslex credentials-file=\"keys.json\"/>", {}},
      {"custom credentials pattern with a match", "<ovslex credentials-file=\"creds/*.json\"/>", {}},
      {"custom credentials file missing",
       "<ovslex credentials-provider=\"custom\" credentials-file=\"none.json\"/>",
       {"1:39: <ovslex> credentials-file=\"none.json\" names no file"}},
      {"custom credentials without a file", "<ovslex/>", {"1:1: <ovslex> names no credentials-file"}},
      {"other providers read no file",
       "<ovslex credentials-provider=\"sts\" credentials-file=\"none.json\"/>",
       {}},
  };
  for (const CheckCase &c : cases) {
    const std::vector<std::string> found = Findings(c.xml, data.path());
    // Fatal on purpose: the loop below indexes c.findings by positions in found, so the two must
    // have the same length. A mismatch ends the test, and later cases are not run.
    ASSERT_EQ(found.size(), c.findings.size()) << c.name << "\n" << ::testing::PrintToString(found);
    for (size_t i = 0; i < found.size(); ++i) {
      // Splits the expectation after the first ": ". The colon between line and column has no
      // space after it, so "3:7: <streaming..." yields "3:7: " with the separator kept.
      const std::string position = c.findings[i].substr(0, c.findings[i].find(": ") + 2);
      // rfind with start 0 can match just at the beginning, which makes it a prefix test. Because
      // the prefix ends in ": ", an expected column 2 does not match an actual column 26.
      EXPECT_EQ(found[i].rfind(position, 0), 0u)
          << c.name << ": " << found[i] << "\nwanted " << c.findings[i];
      // The rest may occur anywhere in the finding, so an expectation can leave out the element
      // name in front or the end of a long explanation.
      EXPECT_NE(found[i].find(c.findings[i].substr(position.size())), std::string::npos)
          << c.name << ": " << found[i] << "\nwanted " << c.findings[i];
    }
  }
}

// Pins the distance as a case-insensitive edit count, then checks that a suggestion needs a small
// distance. Ignoring case matters because "Result-Timeuot" should fail on its swapped letters, not
// on its capitals.
TEST(ConfigCheckTest, NearestNameIgnoresCaseAndSuggestsOnlySlips) {
  EXPECT_EQ(LEX::ConfigSchema::NameDistance("RESULT-timeout", "result-timeout"), 0u);
  EXPECT_EQ(LEX::ConfigSchema::NameDistance("reslt-timeout", "result-timeout"), 1u);
  // With one side empty the distance is the length of the other, here three insertions.
  EXPECT_EQ(LEX::ConfigSchema::NameDistance("", "abc"), 3u);
  EXPECT_EQ(LEX::ConfigSchema::NameDistance("kitten", "sitting"), 3u);
  const std::vector<std::string> names = {"result-timeout", "idle-timeout", "tls-timeout"};
  EXPECT_EQ(LEX::ConfigSchema::NearestName("Result-Timeuot", names), "result-timeout");
  EXPECT_EQ(LEX::ConfigSchema::NearestName("tls-timout", names), "tls-timeout");
  // The closest candidate is "tls-timeout", four insertions away. That is too far for a slip, so
  // the result is the empty string, meaning no suggestion.
  EXPECT_EQ(LEX::ConfigSchema::NearestName("timeout", names), "");
}

TEST(ConfigCheckTest, FormatIsFileLineColumnMessage) {
  EXPECT_EQ(LEX::FormatConfigFinding("conf/ovslex.xml", {12, 7, "why"}), "conf/ovslex.xml:12:7: why");
  LEX::ConfigFinding error;
  // The return value says whether an error was found, so a well-formed text gives false. The
  // position and message are checked after the call that returns true.
  EXPECT_FALSE(LEX::FindXmlSyntaxError("<ovslex/>", &error));
  ASSERT_TRUE(LEX::FindXmlSyntaxError("<ovslex>\n  <results\n</ovslex>", &error));
  EXPECT_EQ(error.line, 3u);
  EXPECT_EQ(error.column, 1u);
  EXPECT_EQ(error.message, "not well-formed (invalid token)");
}

// ORV_SOURCE_DIR is joined in front, so the tests read the files of the source tree whatever the
// working directory is.
std::string ReadSource(const std::string &relative) {
  return orv_test::ReadFile(std::string(ORV_SOURCE_DIR) + "/" + relative);
}

TEST(ConfigCheckTest, SampleConfigurationIsClean) {
  const std::string sample = ReadSource("conf/ovslex.xml");
  ASSERT_FALSE(sample.empty());
  // An empty folder, so the outcome does not depend on credentials files that happen to lie on the
  // machine running the test.
  orv_test::TempDir data;
  EXPECT_EQ(Findings(sample, data.path()), std::vector<std::string>{});
}

// Every attribute of |element| (and below) as "element attribute".
void SchemaAttributes(const Element &element, std::set<std::string> *out) {
  // The element name is part of the key because attribute names repeat: log-level belongs to both
  // utterance-manager and rdr-manager. Elements of the same name in different places, such as
  // log-usage under two handlers, share their keys, so showing an attribute in one of them is
  // enough.
  for (const Attribute &attribute : element.attributes) out->insert(element.name + " " + attribute.name);
  for (const Element &child : element.children) SchemaAttributes(child, out);
}

// Every attribute the sample sets, as "element attribute", walking only what the schema knows.
void SampleAttributes(const apr_xml_elem *node, const Element &spec, std::set<std::string> *out) {
  // The attributes go in without a look at the schema. The comparison runs from the schema to this
  // set, so an unknown name here has no effect on it.
  for (const apr_xml_attr *attr = node->attr; attr; attr = attr->next)
    out->insert(spec.name + " " + attr->name);
  for (const apr_xml_elem *child = node->first_child; child; child = child->next) {
    // A child the schema does not know is left out together with everything below it, as there is
    // no spec to walk it with.
    if (const Element *child_spec = LEX::ConfigSchema::FindChild(spec, child->name)) {
      SampleAttributes(child, *child_spec, out);
    }
  }
}

// Parses the sample with the APR XML parser and requires each "element attribute" pair of the
// schema to be among the pairs found. A new schema attribute therefore has to be added to
// conf/ovslex.xml too.
TEST(ConfigCheckTest, SampleShowsEveryAttributeOfTheSchema) {
  const std::string sample = ReadSource("conf/ovslex.xml");
  // APR has to be initialised before the first pool is created, and the pool has to exist before
  // the parser, which allocates from it.
  apr_initialize();
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  apr_xml_doc *doc = nullptr;
  ASSERT_EQ(apr_xml_parser_feed(parser, sample.data(), sample.size()), APR_SUCCESS);
  // The document is handed over by this call, after all the text has been fed. An incomplete
  // document fails here rather than in the feed.
  ASSERT_EQ(apr_xml_parser_done(parser, &doc), APR_SUCCESS);
  std::set<std::string> in_sample;
  // Copies the names into std::string keys, so the set stays valid after the pool, which owns the
  // parsed tree, is destroyed below.
  SampleAttributes(doc->root, LEX::ConfigSchema::Document(), &in_sample);
  apr_pool_destroy(pool);
  apr_terminate();
  std::set<std::string> in_schema;
  SchemaAttributes(LEX::ConfigSchema::Document(), &in_schema);
  for (const std::string &name : in_schema)
    EXPECT_EQ(in_sample.count(name), 1u) << "the sample lacks " << name;
  // The other way round the sample is clean under the checker (no unknown names).
  EXPECT_GT(in_schema.size(), 100u);
}

// The reference's level-2 sections by the element names written in their headings.
std::map<std::string, std::string> DocSections(const std::string &doc) {
  std::map<std::string, std::string> sections;
  std::istringstream in(doc);
  std::string line, heading, text;
  // Files the collected text under each backticked name in the current heading. A heading naming
  // `a` and `b` gives both the same text, and a name that occurs in several headings gathers the
  // text of all of them. Text before the first level-2 heading is dropped, because the heading is
  // still empty and holds no name.
  auto keep = [&]() {
    for (size_t at = heading.find('`'); at != std::string::npos; at = heading.find('`', at + 1)) {
      const size_t end = heading.find('`', at + 1);
      if (end == std::string::npos) break;
      sections[heading.substr(at + 1, end - at - 1)] += text;
      // Moves to the closing backtick, so that the loop's next search starts behind it and does
      // not take it for the start of another name.
      at = end;
    }
  };
  while (std::getline(in, line)) {
    // The space is part of the match, so "### " headings do not start a section and stay in the
    // text of the one around them.
    if (line.rfind("## ", 0) == 0) {
      keep();
      heading = line;
      text.clear();
    } else {
      text += line + "\n";
    }
  }
  // The last section has no heading after it to trigger this, so it is stored here.
  keep();
  return sections;
}

// |element|'s attributes must each be written `so` in the section of the nearest element (itself or an
// ancestor) that has one.
void ExpectDocumented(const Element &element, const std::map<std::string, std::string> &sections,
                      std::vector<const Element *> path) {
  // The path is taken by value, so each call extends its own copy and siblings do not see one
  // another.
  path.push_back(&element);
  const std::string *section = nullptr;
  // Goes from the element up to the root and stops at the first name with a section, so an
  // element's own section wins over that of its parent.
  for (auto it = path.rbegin(); it != path.rend() && !section; ++it) {
    auto found = sections.find((*it)->name);
    if (found != sections.end()) section = &found->second;
  }
  // A fatal assertion returns from this call alone: the attributes and children of this element
  // are skipped, while the caller goes on with the next sibling.
  ASSERT_NE(section, nullptr) << "no section for <" << element.name << ">";
  for (const Attribute &attribute : element.attributes) {
    // The backticks are part of the search, so a mention of `result-timeout` does not count as
    // describing an attribute called timeout.
    EXPECT_NE(section->find("`" + attribute.name + "`"), std::string::npos)
        << "docs/configuration.md does not describe " << element.name << " " << attribute.name;
  }
  for (const Element &child : element.children) ExpectDocumented(child, sections, path);
}

// The names in the first cell of each row of the attribute tables of a section.
std::vector<std::string> DocumentedNames(const std::string &section) {
  std::vector<std::string> names;
  std::istringstream in(section);
  std::string line;
  // Tells whether the rows being read belong to a table whose header speaks of attributes. Tables
  // of other things, such as accepted values, would otherwise put their first cells into the
  // result.
  bool attribute_table = false;
  while (std::getline(in, line)) {
    // A line that does not start with a pipe ends the table, so the next one has to qualify by its
    // own header.
    if (line.empty() || line[0] != '|') {
      attribute_table = false;
      continue;
    }
    // Takes the text between the first two pipes: for "| `a`, `b` | text |" that is " `a`, `b` ".
    // With no second pipe the length becomes huge and substr stops at the end of the line.
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    if (cell.find('`') == std::string::npos) {
      // A first cell without backticks is a header or the dashed row under it. The search leaves
      // out the first letter to match both "Attribute" and "attribute", and the || keeps the flag
      // set when the dashed row follows.
      attribute_table = attribute_table || cell.find("ttribute") != std::string::npos;
      continue;
    }
    if (!attribute_table) continue;
    // A cell may list several names, and each backticked one is returned. An opening backtick
    // without a partner ends the search.
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
      const size_t end = cell.find('`', at + 1);
      if (end == std::string::npos) break;
      names.push_back(cell.substr(at + 1, end - at - 1));
      at = end;
    }
  }
  return names;
}

// Searches the element and its whole subtree, for element names as well as attribute names,
// because a section may describe nested elements that have no section of their own.
bool SchemaKnows(const Element &element, const std::string &name) {
  if (element.name == name || LEX::ConfigSchema::FindAttribute(element, name)) return true;
  for (const Element &child : element.children) {
    if (SchemaKnows(child, name)) return true;
  }
  return false;
}

// Holds the reference to the schema in both directions: first each schema attribute must be
// described, then each name in the attribute tables must exist in the schema below the section's
// element.
TEST(ConfigCheckTest, ReferenceDocumentsExactlyTheSchema) {
  const std::string doc = ReadSource("docs/configuration.md");
  ASSERT_FALSE(doc.empty());
  const std::map<std::string, std::string> sections = DocSections(doc);
  ExpectDocumented(LEX::ConfigSchema::Document(), sections, {});
  size_t rows = 0;
  for (const Element &element : LEX::ConfigSchema::Document().children) {
    auto section = sections.find(element.name);
    // An element without its own section is no failure here, as ExpectDocumented has already
    // accepted a section of one of its ancestors.
    if (section == sections.end()) continue;
    for (const std::string &name : DocumentedNames(section->second)) {
      ++rows;
      EXPECT_TRUE(SchemaKnows(element, name)) << "docs/configuration.md documents " << name << " under <"
                                              << element.name << ">, which the schema does not know";
    }
  }
  // Keeps the test from passing on nothing: if a change in the document's layout stopped the table
  // rows from being recognised, the loop above would have no names to check.
  EXPECT_GT(rows, 80u);
}

// A value the schema accepts and one it refuses, for an attribute's kind.
struct Values {
  std::string good;
  // Empty when the kind has no value to refuse, in which case ExpectLoaderAgrees tests the good
  // value alone.
  std::string bad;
};

// The pairs sit close to the border of each kind: "TRUE" is refused by the exact boolean, while
// "FALSE" is accepted by the any-case one. A kind without a case of its own would be treated as
// free text by the final return.
Values ValuesFor(const Attribute &attribute) {
  switch (attribute.kind) {
    case Kind::kBoolean:
      return {"false", "TRUE"};
    case Kind::kAnyCaseBoolean:
      return {"FALSE", "yes"};
    case Kind::kInteger:
    case Kind::kDetectorInteger:
      // For a bounded attribute the minimum is the value sure to be in range, where a fixed 20
      // might not be. The bad values are refused for their form, so this test does not depend on
      // the limits.
      if (attribute.out_of_range != LEX::ConfigSchema::OutOfRange::kUnbounded)
        return {std::to_string(attribute.min), "ten seconds"};
      return {"20", "20 ms"};
    case Kind::kEnumeration:
      return {attribute.values.back(), "no-such-value"};
    case Kind::kAnyCaseEnumeration: {
      // Upper case shows that the loader really ignores case for this kind. The cast to unsigned
      // char is needed because toupper is undefined for negative char values.
      std::string upper = attribute.values.back();
      for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return {upper, "no-such-value"};
    }
    case Kind::kCharacter:
      return {"#", "#;"};
    case Kind::kPriorityName:
      return {"notice", "LOUD"};
    case Kind::kLevelName:
      return {"INFO", "info"};
    case Kind::kMetricLabels:
      return {"server=a", "9x=a"};
    case Kind::kString:
    case Kind::kInputFile:
    case Kind::kCredentialsFile:
    case Kind::kOutputPath:
      break;
  }
  return {"text", ""};
}

// |element| with one attribute, inside its ancestors, as a document whose root is |path|[0].
std::string DocumentWith(const std::vector<const Element *> &path, const std::string &attribute,
                         const std::string &value) {
  // Start tags are appended to open and end tags are put in front of close, so the nesting comes
  // out right. For ovslex, results and format="json" the result is <ovslex
  // credentials-provider="sts"><results format="json"/></ovslex>. The value is inserted as it is,
  // so it must not contain characters that XML needs escaped.
  std::string open, close;
  for (size_t i = 0; i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    // The "sts" provider needs no credentials-file, so the document can do without one and carry
    // little beyond the attribute being tested.
    std::string attrs = i == 0 ? " credentials-provider=\"sts\"" : "";
    if (last && !(i == 0 && attribute == "credentials-provider"))
      attrs += " " + attribute + "=\"" + value + "\"";
    // When the provider itself is tested its value replaces the default one. Adding it would
    // repeat the attribute, which is not well-formed XML.
    if (last && i == 0 && attribute == "credentials-provider")
      attrs = " credentials-provider=\"" + value + "\"";
    // A speech-context gets an id both as the tested element and as an ancestor, except when id is
    // the attribute tested, which would again appear twice.
    if (path[i]->name == "speech-context" && !(last && attribute == "id")) attrs += " id=\"c\"";
    open += "<" + path[i]->name + attrs + (last ? "/>" : ">");
    if (!last) close = "</" + path[i]->name + ">" + close;
  }
  return open + close;
}

// Loads the text with a fresh Engine, so no setting carries over from one call to the next, and
// returns the messages logged at WARNING. The caller must have called apr_initialize, since a pool
// is created here.
std::vector<std::string> LoaderWarnings(const std::string &xml) {
  // Created before the engine, so that what is logged during loading is captured.
  orv_test::CfgLogCapture log;
  apr_pool_t *pool = nullptr;
  apr_pool_create(&pool, nullptr);
  apr_xml_parser *parser = apr_xml_parser_create(pool);
  apr_xml_doc *doc = nullptr;
  std::vector<std::string> warnings;
  if (apr_xml_parser_feed(parser, xml.data(), xml.size()) == APR_SUCCESS &&
      apr_xml_parser_done(parser, &doc) == APR_SUCCESS) {
    // The engine lives in this inner block and is gone before the pool that holds the document is
    // destroyed.
    LEX::Engine engine("Lex");
    engine.LoadDocument("ovslex", doc, pool);
    for (const orv_test::CfgLogLine &line : log.Lines()) {
      // Lines of other priorities are left out, so a message moved to another level would show up
      // as a missing warning.
      if (line.priority == APT_PRIO_WARNING) warnings.push_back(line.message);
    }
  } else {
    // Reported as if it were a warning, so a malformed test document fails the expectation of no
    // warnings instead of looking like a silent load.
    warnings.push_back("not parsed: " + xml);
  }
  apr_pool_destroy(pool);
  return warnings;
}

// Walks the schema and loads two documents per attribute, one with the good and one with the bad
// value. The path is copied for each call, while the counter is shared through the pointer by the
// whole walk.
void ExpectLoaderAgrees(const Element &element, std::vector<const Element *> path, size_t *checked) {
  path.push_back(&element);
  // Nothing below such an element is looked at by the server, so a bad value there would produce
  // no warning to compare.
  if (element.content_ignored) return;
  for (const Attribute &attribute : element.attributes) {
    const Values values = ValuesFor(attribute);
    const std::string good = DocumentWith(path, attribute.name, values.good);
    EXPECT_EQ(LoaderWarnings(good), std::vector<std::string>{}) << good;
    if (values.bad.empty()) continue;
    const std::string bad = DocumentWith(path, attribute.name, values.bad);
    const std::vector<std::string> warnings = LoaderWarnings(bad);
    // Fatal because warnings[0] is read next. It leaves this call, so the element's other
    // attributes and its children are skipped, but the caller continues with its siblings.
    ASSERT_EQ(warnings.size(), 1u) << bad << "\n" << ::testing::PrintToString(warnings);
    // The attribute name or the refused value is enough, since the wording of the warnings differs
    // between kinds. The exact text is pinned for two integers in the last test.
    const bool named = warnings[0].find(attribute.name) != std::string::npos ||
                       warnings[0].find(values.bad) != std::string::npos;
    EXPECT_TRUE(named) << warnings[0];
    ++*checked;
  }
  for (const Element &child : element.children) ExpectLoaderAgrees(child, path, checked);
}

TEST(ConfigCheckTest, LoaderWarnsExactlyForTheValuesTheSchemaRefuses) {
  apr_initialize();
  size_t checked = 0;
  ExpectLoaderAgrees(LEX::ConfigSchema::Document(), {}, &checked);
  // Counts the refused values that were tried. The lower limit catches a walk that ends early or a
  // ValuesFor that returns too many empty bad values.
  EXPECT_GT(checked, 60u);
  apr_terminate();
}

TEST(ConfigCheckTest, LoaderWarningNamesAttributeValueAndWhatIsRead) {
  apr_initialize();
  const std::vector<std::string> warnings = LoaderWarnings(
      "<ovslex credentials-provider=\"sts\"><streaming-recognition result-timeout=\"ten seconds\" "
      "thread-pool-size=\"11\"/></ovslex>");
  // Both warnings are compared in full and in attribute order, so a change of wording has to be
  // made here too. Note that 11, above the range 1..10, is read as 1 and not cut to 10.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Attribute [result-timeout] value [ten seconds] is not an integer; read as 0",
                          "Attribute [thread-pool-size] value [11] is out of range 1..10; read as 1"}));
  apr_terminate();
}

}  // namespace
