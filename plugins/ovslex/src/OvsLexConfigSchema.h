/*
 * What "ovslex.xml" may hold: every element, its attributes, and the values each attribute's type accepts.
 *
 * The engine's loaders read the document themselves; this table is what the loader's value warnings and
 * the offline checker (ovslex-host check-config) both consult, so the two cannot disagree about a name or
 * a type. A value the table does not accept is still read the way its loader reads it; ValueProblem says
 * how. Names are matched without regard to case, values case-sensitively unless the kind says otherwise.
 */
#ifndef OVSLEX_CONFIG_SCHEMA_H
#define OVSLEX_CONFIG_SCHEMA_H

#include <cstdint>
#include <string>
#include <vector>

namespace LEX {
namespace ConfigSchema {

enum class Kind {
  kString,           // any text
  kBoolean,          // exactly "true" or "false"
  kAnyCaseBoolean,   // "true" or "false" in any case
  kInteger,          // decimal digits only; the loader reads the leading digits, none giving 0
  kDetectorInteger,  // decimal digits only; the loader reads it as C does (sign, white space) into unsigned
  kEnumeration,      // one of |values|, case-sensitive
  kAnyCaseEnumeration,  // one of |values| in any case
  kCharacter,           // one character (the loader takes the first)
  kPriorityName,        // a host log priority name in any case; the loader reads any other text as DEBUG
  kLevelName,           // a logger level name exactly; the loader ignores any other text
  kInputFile,           // a file read as given (relative: the server's working folder); must be readable
  kCredentialsFile,     // the custom provider's key file: relative to the data folder, may end in a pattern
  kOutputPath,          // a file or folder the plug-in writes; not checked before start
  kMetricLabels,        // "name=value" pairs for the metrics file; the loader leaves out the invalid ones
};

// What the loader does with an integer outside [min, max].
enum class OutOfRange {
  kUnbounded,  // no range
  kKept,       // used as written
  kFallback,   // replaced by |fallback|
  kCapped,     // replaced by the nearest bound
  kWraps16,    // truncated to 16 bits
};

struct Attribute {
  std::string name;
  Kind kind = Kind::kString;
  std::vector<std::string> values;  // enumerations
  bool empty_allowed = false;       // enumerations, characters and level names: empty means "not set"
  int64_t min = 0;
  int64_t max = 0;
  OutOfRange out_of_range = OutOfRange::kUnbounded;
  int64_t fallback = 0;
  bool loader_warns_out_of_range = false;  // the loader has its own warning for a value out of range
};

struct Element {
  std::string name;
  std::vector<Attribute> attributes;
  std::vector<Element> children;
  bool lex_parameters = false;   // attributes starting with "x-amz-lex" or "lex." are Lex parameters
  bool content_ignored = false;  // attributes and children are accepted and not looked at
};

/** The root element `ovslex`, with every element below it. */
const Element &Document();

/** The attribute of |element| named |name| (without regard to case), or nullptr. */
const Attribute *FindAttribute(const Element &element, const std::string &name);
/** The child of |element| named |name| (without regard to case), or nullptr. */
const Element *FindChild(const Element &element, const std::string &name);
/** Whether |name| is a Lex parameter name of an element that takes them (prefixes are case-sensitive). */
bool IsLexParameterName(const std::string &name);

/**
 * Why |value| is not one |attribute|'s type accepts, and what the server makes of it, or nothing when it
 * is accepted. Files are not looked at here (kInputFile and kCredentialsFile accept any text).
 */
struct Problem {
  std::string what;           // "is not an integer", "is out of range 1..10", ...
  std::string effect;         // "read as 0", "ignored", ...
  bool loader_warns = false;  // the loader logs its own warning for this value
  explicit operator bool() const { return !what.empty(); }
};
Problem ValueProblem(const Attribute &attribute, const std::string &value);

/** The case-insensitive edit distance between two names. */
size_t NameDistance(const std::string &a, const std::string &b);
/** The name in |candidates| nearest to |name| when it is near enough to be a slip, else empty. */
std::string NearestName(const std::string &name, const std::vector<std::string> &candidates);

}  // namespace ConfigSchema
}  // namespace LEX

#endif
