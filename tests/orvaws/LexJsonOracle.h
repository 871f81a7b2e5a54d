// How Lex event JSON used to be read, kept as the oracle for the scanner that replaced it: the whole text
// parsed by nlohmann into a DOM, then FromJson. ShapeDiff compares the two results member by member.
#ifndef ORVAWS_LEX_JSON_ORACLE_H
#define ORVAWS_LEX_JSON_ORACLE_H

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvaws/OrvAwsLexModel.h"

namespace orv_test {

template <class T>
bool OracleFromJsonText(const char *begin, const char *end, T &shape) {
  const OrvAws::Lex::Json j = OrvAws::Lex::Json::parse(begin, end, nullptr, false);
  return !j.is_discarded() && OrvAws::Lex::FromJson(j, shape);
}

/** The path of the first member where two values differ (kind of number and member order count). */
class ShapeDiff {
 public:
  template <class T>
  static std::string Of(const T &a, const T &b) {
    ShapeDiff d;
    d.Compare(a, b, "$");
    return d.first_;
  }

 private:
  template <class T>
  struct Members {
    ShapeDiff &d;
    const T &a;
    const T &b;
    const std::string &path;
    template <class M>
    void operator()(const char *name, const M &ma) {
      // The same member of b: at the same offset in an object of the same type.
      const auto offset = reinterpret_cast<const char *>(&ma) - reinterpret_cast<const char *>(&a);
      const M &mb = *reinterpret_cast<const M *>(reinterpret_cast<const char *>(&b) + offset);
      d.Compare(ma, mb, path + "." + name);
    }
  };

  void Differ(const std::string &path) {
    if (first_.empty()) first_ = path;
  }
  void Compare(const std::string &a, const std::string &b, const std::string &path) {
    if (a != b) Differ(path);
  }
  void Compare(bool a, bool b, const std::string &path) {
    if (a != b) Differ(path);
  }
  void Compare(int32_t a, int32_t b, const std::string &path) {
    if (a != b) Differ(path);
  }
  void Compare(int64_t a, int64_t b, const std::string &path) {
    if (a != b) Differ(path);
  }
  void Compare(double a, double b, const std::string &path) {
    // Bit for bit: -0.0 is not 0.0 here.
    if (std::memcmp(&a, &b, sizeof a) != 0) Differ(path);  // NOLINT(bugprone-suspicious-memory-comparison)
  }
  void Compare(const OrvAws::Lex::ByteBuffer &a, const OrvAws::Lex::ByteBuffer &b, const std::string &path) {
    if (a != b) Differ(path);
  }
  void Compare(const OrvAws::Lex::Json &a, const OrvAws::Lex::Json &b, const std::string &path) {
    if (a.type() != b.type()) return Differ(path + " (kind)");
    if (a.is_object()) {
      if (a.size() != b.size()) return Differ(path + " (size)");
      auto ib = b.begin();
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key()) return Differ(path + " (key order)");
        Compare(ia.value(), ib.value(), path + "." + ia.key());
      }
    } else if (a.is_array()) {
      if (a.size() != b.size()) return Differ(path + " (size)");
      for (size_t i = 0; i < a.size(); ++i) Compare(a[i], b[i], path + "[" + std::to_string(i) + "]");
    } else if (a.is_number_float()) {
      Compare(a.get<double>(), b.get<double>(), path);
    } else if (a != b) {
      Differ(path);
    }
  }
  template <class T>
  void Compare(const std::vector<T> &a, const std::vector<T> &b, const std::string &path) {
    if (a.size() != b.size()) return Differ(path + " (size)");
    for (size_t i = 0; i < a.size(); ++i) Compare(a[i], b[i], path + "[" + std::to_string(i) + "]");
  }
  template <class T>
  void Compare(const std::map<std::string, T> &a, const std::map<std::string, T> &b,
               const std::string &path) {
    if (a.size() != b.size()) return Differ(path + " (size)");
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia->first != ib->first) return Differ(path + " (keys)");
      Compare(ia->second, ib->second, path + "[" + ia->first + "]");
    }
  }
  template <class T>
  void Compare(const std::optional<T> &a, const std::optional<T> &b, const std::string &path) {
    if (a.has_value() != b.has_value())
      return Differ(path + (a ? " (only first set)" : " (only second set)"));
    if (a) Compare(*a, *b, path);
  }
  template <class T>
  void Compare(const std::shared_ptr<T> &a, const std::shared_ptr<T> &b, const std::string &path) {
    if (bool(a) != bool(b)) return Differ(path + (a ? " (only first set)" : " (only second set)"));
    if (a) Compare(*a, *b, path);
  }
  template <class T, std::enable_if_t<OrvAws::Lex::detail::IsShape<T>::value, int> = 0>
  void Compare(const T &a, const T &b, const std::string &path) {
    Compare(a.unknownMembers, b.unknownMembers, path + ".<unknown>");
    Members<T> visit{*this, a, b, path};
    T::Members(a, visit);
  }

  std::string first_;
};

/** Reads text as T both ways; empty when they agree (both refuse it, or both read the same value). */
/** The deepest nesting of objects and arrays outside strings. */
inline int NestingDepth(const std::string &text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '{' || ch == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == '}' || ch == ']') {
      --depth;
    }
  }
  return deepest;
}

template <class T>
std::string CompareWithOracle(const std::string &text) {
  T scanned;
  T oracle;
  const bool a = OrvAws::Lex::FromJsonText(text, scanned);
  const bool b = OracleFromJsonText(text.data(), text.data() + text.size(), oracle);
  // Nesting past the scanner's bound is refused on purpose; the DOM route took any depth.
  if (!a && b && NestingDepth(text) > OrvAws::Lex::detail::JsonCursor::kMaxDepth) return std::string();
  if (a != b)
    return a ? "scanner accepts what the oracle refuses" : "scanner refuses what the oracle accepts";
  if (!a) return std::string();
  const std::string diff = ShapeDiff::Of(scanned, oracle);
  return diff.empty() ? std::string() : "differs at " + diff;
}

}  // namespace orv_test

#endif
