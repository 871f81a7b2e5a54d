#include "OvsLexConfigCheck.h"

#include <apr_general.h>
#include <apr_pools.h>
#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "OvsLexConfigPaths.h"
#include "OvsLexConfigSchema.h"

namespace LEX {

namespace {

using ConfigSchema::Attribute;
using ConfigSchema::Element;

constexpr char kRootName[] = "ovslex";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsRegularFile(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Why |path| cannot be read, or empty when it can.
std::string UnreadableReason(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return std::string();
}

std::vector<std::string> Names(const std::vector<Attribute> &attributes) {
  std::vector<std::string> names;
  for (const Attribute &attribute : attributes) names.push_back(attribute.name);
  return names;
}

std::vector<std::string> Names(const std::vector<Element> &elements) {
  std::vector<std::string> names;
  for (const Element &element : elements) names.push_back(element.name);
  return names;
}

// The first element below |element| (itself included) that has an attribute named |name|.
const Element *ElementWithAttribute(const Element &element, const std::string &name) {
  if (ConfigSchema::FindAttribute(element, name)) return &element;
  for (const Element &child : element.children) {
    if (const Element *found = ElementWithAttribute(child, name)) return found;
  }
  return nullptr;
}

class Checker {
 public:
  Checker(const std::string &text, const ConfigCheckOptions &options) : text_(text), options_(options) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  std::vector<ConfigFinding> Run() {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return {{1, 1, "cannot create an XML parser"}};
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Checker::OnStart, &Checker::OnEnd);
    // The configuration is a few kilobytes; the engine refuses anything near INT_MAX long before.
    const int length = static_cast<int>(std::min<size_t>(text_.size(), INT_MAX));
    if (XML_Parse(parser, text_.data(), length, 1) == XML_STATUS_ERROR) {
      findings_.push_back({XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1,
                           XML_ErrorString(XML_GetErrorCode(parser))});
    }
    XML_ParserFree(parser);
    return findings_;
  }

 private:
  struct Open {
    const Element *schema;  // nullptr: not checked below here
  };

  static void XMLCALL OnStart(void *data, const XML_Char *name, const XML_Char **attrs) {
    static_cast<Checker *>(data)->Start(name, attrs);
  }
  static void XMLCALL OnEnd(void *data, const XML_Char *) { static_cast<Checker *>(data)->stack_.pop_back(); }

  void Start(const char *name, const char **attrs) {
    const long index = XML_GetCurrentByteIndex(parser_);
    const size_t at = index < 0 ? 0 : static_cast<size_t>(index);
    const std::vector<size_t> offsets = AttributeOffsets(at);
    const Element *schema = nullptr;
    if (stack_.empty()) {
      // The root alone is matched case-sensitively.
      if (std::strcmp(name, kRootName) == 0) {
        schema = &ConfigSchema::Document();
      } else {
        Report(at, std::string("the root element is <") + name + ">, not <" + kRootName +
                       "> (written exactly so): the server refuses the document");
      }
    } else if (const Element *parent = stack_.back().schema) {
      if (!parent->content_ignored) {
        schema = ConfigSchema::FindChild(*parent, name);
        if (!schema) ReportUnknownElement(at, *parent, name);
      }
    }
    stack_.push_back({schema});
    if (!schema || schema->content_ignored) return;
    for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) {
      const size_t position = i / 2 < offsets.size() ? offsets[i / 2] : at;
      CheckAttribute(position, *schema, attrs[i], attrs[i + 1]);
    }
    if (schema == &ConfigSchema::Document()) CheckCredentialsFile(at, offsets, attrs);
  }

  void ReportUnknownElement(size_t at, const Element &parent, const std::string &name) {
    std::string message = "<" + parent.name + "> has no element <" + name + ">";
    const std::string nearest = ConfigSchema::NearestName(name, Names(parent.children));
    if (!nearest.empty()) message += "; did you mean <" + nearest + ">?";
    Report(at, message);
  }

  void CheckAttribute(size_t at, const Element &element, const std::string &name, const std::string &value) {
    const Attribute *attribute = ConfigSchema::FindAttribute(element, name);
    if (!attribute) {
      if (element.lex_parameters && ConfigSchema::IsLexParameterName(name)) return;
      ReportUnknownAttribute(at, element, name);
      return;
    }
    if (const ConfigSchema::Problem problem = ConfigSchema::ValueProblem(*attribute, value)) {
      Report(at,
             "<" + element.name + "> " + name + "=\"" + value + "\" " + problem.what + "; " + problem.effect);
      return;
    }
    if (attribute->kind == ConfigSchema::Kind::kInputFile && !value.empty()) {
      const std::string reason = UnreadableReason(value);
      if (!reason.empty())
        Report(at, "<" + element.name + "> " + name + "=\"" + value + "\" cannot be read: " + reason);
    }
  }

  void ReportUnknownAttribute(size_t at, const Element &element, const std::string &name) {
    std::string message = "<" + element.name + "> has no attribute " + name;
    const std::string nearest = ConfigSchema::NearestName(name, Names(element.attributes));
    if (!nearest.empty()) {
      message += "; did you mean " + nearest + "?";
    } else if (element.lex_parameters && ConfigSchema::IsLexParameterName(Lower(name))) {
      message += " (the prefixes x-amz-lex and lex. of Lex parameters are written in lower case)";
    } else if (const Element *owner = ElementWithAttribute(ConfigSchema::Document(), name)) {
      message += " (it is an attribute of <" + owner->name + ">)";
    }
    Report(at, message);
  }

  // The custom provider (the default) reads its key file when the engine opens: it must be there.
  void CheckCredentialsFile(size_t at, const std::vector<size_t> &offsets, const char **attrs) {
    const Element &root = ConfigSchema::Document();
    std::string provider = "custom";
    std::string file;
    size_t file_at = at;
    for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) {
      const Attribute *attribute = ConfigSchema::FindAttribute(root, attrs[i]);
      if (!attribute) continue;
      if (attribute->name == "credentials-provider") provider = attrs[i + 1];
      if (attribute->kind == ConfigSchema::Kind::kCredentialsFile) {
        file = attrs[i + 1];
        file_at = i / 2 < offsets.size() ? offsets[i / 2] : at;
      }
    }
    if (provider != "custom" || options_.data_dir.empty()) return;
    if (file.empty()) {
      Report(file_at,
             "<" + root.name +
                 "> names no credentials-file, which the custom credentials provider (the default) "
                 "needs to open the engine; set one, or credentials-provider=\"default\" or \"sts\"");
      return;
    }
    // APR counts its users, so the check works whether or not its caller has started APR.
    if (apr_initialize() != APR_SUCCESS) return;
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) {
      apr_terminate();
      return;
    }
    std::string path = file;
    std::string problem;
    if (!ResolveConfigPath(path, options_.data_dir.c_str(), pool)) {
      problem = "cannot be joined to the data folder " + options_.data_dir;
    } else if (!IsRegularFile(path)) {
      const std::string found = FindNewestMatchingFile(path, pool);
      if (found.empty()) {
        problem = "names no file (looked for " + path + ")";
      } else if (!UnreadableReason(found).empty()) {
        problem = "gives " + found + ", which cannot be read: " + UnreadableReason(found);
      }
    } else if (!UnreadableReason(path).empty()) {
      problem = "cannot be read (" + path + "): " + UnreadableReason(path);
    }
    apr_pool_destroy(pool);
    apr_terminate();
    if (!problem.empty()) {
      Report(file_at, "<" + root.name + "> credentials-file=\"" + file + "\" " + problem +
                          "; the custom credentials provider needs it to open the engine");
    }
  }

  static std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }

  // Where each attribute name of the start tag at |at| begins, in document order.
  std::vector<size_t> AttributeOffsets(size_t at) const {
    std::vector<size_t> offsets;
    const size_t end = text_.size();
    size_t i = at + 1;
    while (i < end && !IsSpace(text_[i]) && text_[i] != '/' && text_[i] != '>') ++i;
    for (;;) {
      while (i < end && IsSpace(text_[i])) ++i;
      if (i >= end || text_[i] == '/' || text_[i] == '>') break;
      offsets.push_back(i);
      while (i < end && !IsSpace(text_[i]) && text_[i] != '=') ++i;
      while (i < end && IsSpace(text_[i])) ++i;
      if (i < end && text_[i] == '=') ++i;
      while (i < end && IsSpace(text_[i])) ++i;
      if (i >= end || (text_[i] != '"' && text_[i] != '\'')) break;
      const size_t close = text_.find(text_[i], i + 1);
      if (close == std::string::npos) break;
      i = close + 1;
    }
    return offsets;
  }

  void Report(size_t offset, const std::string &message) {
    offset = std::min(offset, text_.size());
    const auto next_line = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const size_t line_start = *(next_line - 1);
    unsigned long column = 1;
    for (size_t i = line_start; i < offset; ++i) {
      // Continuation bytes of UTF-8 belong to the character before them.
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    findings_.push_back({static_cast<unsigned long>(next_line - line_starts_.begin()), column, message});
  }

  const std::string &text_;
  const ConfigCheckOptions &options_;
  std::vector<size_t> line_starts_;
  XML_Parser parser_ = nullptr;
  std::vector<Open> stack_;
  std::vector<ConfigFinding> findings_;
};

}  // namespace

std::vector<ConfigFinding> CheckConfigText(const std::string &text, const ConfigCheckOptions &options) {
  return Checker(text, options).Run();
}

bool FindXmlSyntaxError(const std::string &text, ConfigFinding *error) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  const int length = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
  const bool broken = XML_Parse(parser, text.data(), length, 1) == XML_STATUS_ERROR;
  if (broken) {
    *error = {XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1,
              XML_ErrorString(XML_GetErrorCode(parser))};
  }
  XML_ParserFree(parser);
  return broken;
}

std::string FormatConfigFinding(const std::string &file, const ConfigFinding &finding) {
  return file + ":" + std::to_string(finding.line) + ":" + std::to_string(finding.column) + ": " +
         finding.message;
}

}  // namespace LEX
