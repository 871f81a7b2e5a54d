/*
 * Maps dialog action names to enum values and reads JSON straight from a text buffer, without
 * building a tree for known members. JsonCursor moves through the text and checks its syntax; the
 * Read overloads turn the value under it into a C++ type, and ReadUnknown keeps a value of any
 * type as Json. Results come in three kinds: kOk, kBad for malformed text, and kMismatch for valid
 * JSON that does not fit the wanted type. Output arguments count only after kOk.
 */
#include "orvaws/OrvAwsLexModel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace OrvAws {
namespace Lex {
namespace DialogActionTypeMapper {

namespace {
struct Entry {
  const char *name;
  DialogActionType type;
};
// Both lookups scan this table, so a new action type needs just one row. Names match exactly, case
// included.
const Entry kEntries[] = {
    {"Close", DialogActionType::Close},           {"ConfirmIntent", DialogActionType::ConfirmIntent},
    {"Delegate", DialogActionType::Delegate},     {"ElicitIntent", DialogActionType::ElicitIntent},
    {"ElicitSlot", DialogActionType::ElicitSlot}, {"None", DialogActionType::None},
};
}  // namespace

std::optional<DialogActionType> GetDialogActionTypeForName(const std::string &name) {
  for (const auto &e : kEntries) {
    if (name == e.name) return e.type;
  }
  return std::nullopt;
}

const char *GetNameForDialogActionType(DialogActionType type) {
  for (const auto &e : kEntries) {
    if (e.type == type) return e.name;
  }
  return "";
}

}  // namespace DialogActionTypeMapper

namespace detail {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence of two to four bytes at p, or 0.
size_t Utf8Length(const char *p, const char *end) {
  // p must be before end, as the first byte is read unchecked. The narrower second-byte ranges
  // keep out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). E2 82 AC
  // gives 3, while E2 82 at the end of the input gives 0.
  const auto b = [p](size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto in = [](unsigned char v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char c = b(0);
  if (in(c, 0xC2, 0xDF)) return left >= 2 && in(b(1), 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return left >= 3 && in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF))
    return left >= 3 && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return left >= 3 && in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0)
    return left >= 4 && in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
  if (in(c, 0xF1, 0xF3))
    return left >= 4 && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4)
    return left >= 4 && in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Splits the code point into groups of six bits from the low end. U+20AC takes the third branch
// and becomes E2 82 AC. Surrogates are not checked here; the caller refuses them first.
void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Text without a mark passes untouched, and so does empty text. A first byte EF without BB BF
// after it fails, since no JSON value starts that way.
bool JsonCursor::SkipBom() {
  if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
    if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
        static_cast<unsigned char>(p_[2]) != 0xBF)
      return false;
    p_ += 3;
  }
  return true;
}

// The cursor must be on the opening quote. Without escapes, out points into the input and nothing
// is copied; otherwise it points into scratch. The view is therefore valid only while both remain
// alive and unchanged.
JsonCursor::Status JsonCursor::StringView(std::string_view &out, std::string &scratch) {
  ++p_;  // the opening quote
  const char *start = p_;
  // Eight bytes at a time while none is a quote, a backslash, a control or a non-ASCII byte.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (end_ - p_ >= 8) {
    uint64_t w;
    std::memcpy(&w, p_, 8);
    // XOR turns a matching byte into zero, and subtracting one then sets its high bit: a quote
    // gives 22 ^ 22 = 00, then FF. Subtracting 20 does the same for control bytes, and w itself
    // marks non-ASCII ones. A borrow can mark a neighbour wrongly, but only beside a real match,
    // so no block stops without cause.
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    const uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
    if (special & kHigh) break;
    p_ += 8;
  }
  while (p_ < end_) {
    const auto ch = static_cast<unsigned char>(*p_);
    if (ch == '"') {
      out = std::string_view(start, static_cast<size_t>(p_ - start));
      ++p_;
      return kOk;
    }
    if (ch == '\\') break;
    if (ch < 0x20) return kBad;
    if (ch < 0x80) {
      ++p_;
      continue;
    }
    const size_t n = Utf8Length(p_, end_);
    if (n == 0) return kBad;
    p_ += n;
  }
  if (p_ >= end_) return kBad;
  // Escapes: decode into scratch from here on.
  scratch.assign(start, p_);
  while (p_ < end_) {
    const auto ch = static_cast<unsigned char>(*p_);
    if (ch == '"') {
      ++p_;
      out = std::string_view(scratch);
      return kOk;
    }
    if (ch == '\\') {
      if (++p_ >= end_) return kBad;
      switch (*p_++) {
        case '"':
          scratch += '"';
          break;
        case '\\':
          scratch += '\\';
          break;
        case '/':
          scratch += '/';
          break;
        case 'b':
          scratch += '\b';
          break;
        case 'f':
          scratch += '\f';
          break;
        case 'n':
          scratch += '\n';
          break;
        case 'r':
          scratch += '\r';
          break;
        case 't':
          scratch += '\t';
          break;
        case 'u': {
          // Leaves the cursor in place and returns -1 unless four hex digits follow.
          auto hex4 = [this]() -> int {
            if (end_ - p_ < 4) return -1;
            int v = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = HexValue(p_[k]);
              if (h < 0) return -1;
              v = v << 4 | h;
            }
            p_ += 4;
            return v;
          };
          int cp = hex4();
          if (cp < 0) return kBad;
          // A high surrogate is valid only with a low one right after it. D83D DE00 gives 10000 +
          // (3D << 10) + 200 = 1F600 in hex.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return kBad;
            p_ += 2;
            const int low = hex4();
            // A failed hex4 returns -1, which this lower bound refuses as well.
            if (low < 0xDC00 || low > 0xDFFF) return kBad;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return kBad;
          }
          AppendUtf8(scratch, static_cast<uint32_t>(cp));
          break;
        }
        default:
          return kBad;
      }
      continue;
    }
    if (ch < 0x20) return kBad;
    if (ch < 0x80) {
      scratch += static_cast<char>(ch);
      ++p_;
      continue;
    }
    const size_t n = Utf8Length(p_, end_);
    if (n == 0) return kBad;
    scratch.append(p_, n);
    p_ += n;
  }
  return kBad;
}

// Follows the JSON grammar, which strtod alone would not enforce. After a leading zero the integer
// part ends: of "012" only the 0 is consumed, and the rest is left for whatever reads next.
JsonCursor::Status JsonCursor::ReadNumber(Number &n) {
  const char *start = p_;
  bool negative = false;
  bool isFloat = false;
  if (p_ < end_ && *p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= end_) return kBad;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    return kBad;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return kBad;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
    isFloat = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return kBad;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
    isFloat = true;
  }
  // The conversions need a terminated token; short ones stay on the stack.
  const size_t size = static_cast<size_t>(p_ - start);
  char small[64];
  std::string large;
  const char *token = small;
  if (size < sizeof small) {
    std::memcpy(small, start, size);
    small[size] = '\0';
  } else {
    large.assign(start, size);
    token = large.c_str();
  }
  if (!isFloat) {
    // As nlohmann: an integer that does not fit its type is read as a double.
    errno = 0;
    // errno has to be cleared first, because the conversions set it on overflow but never reset
    // it. 18446744073709551615 still fits as Unsigned; one more overflows and falls through to the
    // double.
    if (!negative) {
      const unsigned long long x = std::strtoull(token, nullptr, 10);
      if (errno == 0) {
        n.kind = Number::Unsigned;
        n.u = x;
        return kOk;
      }
    } else {
      const long long x = std::strtoll(token, nullptr, 10);
      if (errno == 0) {
        n.kind = Number::Integer;
        n.i = x;
        return kOk;
      }
    }
  }
  n.kind = Number::Float;
  n.d = std::strtod(token, nullptr);
  return std::isfinite(n.d) ? kOk : kBad;  // nlohmann refuses what overflows a double
}

// Checks the length before comparing, and moves the cursor only on a match. What follows the word
// is left to the caller.
JsonCursor::Status JsonCursor::Literal(const char *word, size_t size) {
  if (static_cast<size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0) return kBad;
  p_ += size;
  return kOk;
}

// Used after an opening brace or a comma, where a key is required, so a trailing comma in an
// object fails here.
bool JsonCursor::SkipKeyAndColon() {
  Ws();
  if (p_ >= end_ || *p_ != '"') return false;
  std::string_view key;
  std::string scratch;
  if (StringView(key, scratch) != kOk) return false;
  Ws();
  if (p_ >= end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

// Walks one complete value of any type and checks its syntax. For [1,{"a":2}] the stack grows to
// "[{" and is empty again after the last bracket, which ends the walk.
JsonCursor::Status JsonCursor::SkipValue() {
  std::string open;  // the containers the cursor is in, innermost last (no recursion)
  for (;;) {
    Ws();
    if (p_ >= end_) return kBad;
    const char ch = *p_;
    if (ch == '{' || ch == '[') {
      ++p_;
      Ws();
      if (p_ < end_ && *p_ == (ch == '{' ? '}' : ']')) {
        ++p_;
      } else {
        // Skipped values are bounded too: an unknown member is kept, and written back by recursion.
        if (depth_ + static_cast<int>(open.size()) >= kMaxDepth) return kBad;
        // Only containers that are not empty are pushed or counted. With depth_ at kMaxDepth - 1,
        // one such container is accepted and a second one inside it is refused.
        open.push_back(ch);
        if (ch == '{' && !SkipKeyAndColon()) return kBad;
        continue;
      }
    } else if (ch == '"') {
      std::string_view v;
      std::string scratch;
      if (StringView(v, scratch) != kOk) return kBad;
    } else if (ch == 't') {
      if (Literal("true", 4) != kOk) return kBad;
    } else if (ch == 'f') {
      if (Literal("false", 5) != kOk) return kBad;
    } else if (ch == 'n') {
      if (Literal("null", 4) != kOk) return kBad;
    } else if (ch == '-' || IsDigit(ch)) {
      Number n;
      if (ReadNumber(n) != kOk) return kBad;
    } else {
      return kBad;
    }
    // A whole value: close what it ends, or go on to the next element.
    for (;;) {
      if (open.empty()) return kOk;
      Ws();
      if (p_ >= end_) return kBad;
      if (*p_ == ',') {
        ++p_;
        if (open.back() == '{' && !SkipKeyAndColon()) return kBad;
        break;
      }
      if (*p_ != (open.back() == '{' ? '}' : ']')) return kBad;
      ++p_;
      // The closed container is itself a whole value, so the loop goes on to look for a comma or
      // the next closing bracket.
      open.pop_back();
    }
  }
}

Status Read(JsonCursor &c, std::string &v) {
  if (c.Cur() != '"') return c.SkipMismatch();
  return c.String(v);
}

Status Read(JsonCursor &c, bool &v) {
  if (c.Cur() == 't') {
    v = true;
    return c.Literal("true", 4);
  }
  if (c.Cur() == 'f') {
    v = false;
    return c.Literal("false", 5);
  }
  return c.SkipMismatch();
}

Status Read(JsonCursor &c, int64_t &v) {
  const int ch = c.Cur();
  if (ch != '-' && !(ch >= '0' && ch <= '9')) return c.SkipMismatch();
  JsonCursor::Number n;
  if (c.ReadNumber(n) != JsonCursor::kOk) return JsonCursor::kBad;
  if (n.kind == JsonCursor::Number::Unsigned) {
    // 9223372036854775808 fits the unsigned kind but not int64_t. The text is valid and already
    // consumed, hence a mismatch and not kBad.
    if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return JsonCursor::kMismatch;
    v = static_cast<int64_t>(n.u);
    return JsonCursor::kOk;
  }
  if (n.kind == JsonCursor::Number::Integer) {
    v = n.i;
    return JsonCursor::kOk;
  }
  // Numbers with a fraction or exponent end up here even when whole, such as 1.0 or 1e3.
  return JsonCursor::kMismatch;
}

Status Read(JsonCursor &c, int32_t &v) {
  // Reads into a wider variable, so v keeps its old value when the number is out of range, as with
  // 2147483648.
  int64_t w = 0;
  const Status s = Read(c, w);
  if (s != JsonCursor::kOk) return s;
  if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max())
    return JsonCursor::kMismatch;
  v = static_cast<int32_t>(w);
  return JsonCursor::kOk;
}

// Accepts all three number kinds. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
Status Read(JsonCursor &c, double &v) {
  const int ch = c.Cur();
  if (ch != '-' && !(ch >= '0' && ch <= '9')) return c.SkipMismatch();
  JsonCursor::Number n;
  if (c.ReadNumber(n) != JsonCursor::kOk) return JsonCursor::kBad;
  switch (n.kind) {
    case JsonCursor::Number::Unsigned:
      v = static_cast<double>(n.u);
      break;
    case JsonCursor::Number::Integer:
      v = static_cast<double>(n.i);
      break;
    case JsonCursor::Number::Float:
      v = n.d;
      break;
  }
  return JsonCursor::kOk;
}

Status Read(JsonCursor &c, ByteBuffer &v) {
  if (c.Cur() != '"') return c.SkipMismatch();
  std::string_view text;
  std::string scratch;
  if (c.StringView(text, scratch) != JsonCursor::kOk) return JsonCursor::kBad;
  // Bad Base64 is a mismatch, because the JSON string around it was well formed. text may point
  // into scratch, which must therefore live until the decoding is done.
  return Base64Decode(text.data(), text.size(), v) ? JsonCursor::kOk : JsonCursor::kMismatch;
}

// Accepts every JSON type, so it returns only kOk or kBad. Strings and numbers are taken from the
// cursor directly, without a second parse.
Status ReadUnknown(JsonCursor &c, Json &v) {
  const int ch = c.Cur();
  if (ch == '"') {
    std::string s;
    if (c.String(s) != JsonCursor::kOk) return JsonCursor::kBad;
    v = std::move(s);
    return JsonCursor::kOk;
  }
  if (ch == '-' || (ch >= '0' && ch <= '9')) {
    JsonCursor::Number n;
    if (c.ReadNumber(n) != JsonCursor::kOk) return JsonCursor::kBad;
    if (n.kind == JsonCursor::Number::Unsigned) {
      v = n.u;
    } else if (n.kind == JsonCursor::Number::Integer) {
      v = n.i;
    } else {
      v = n.d;
    }
    return JsonCursor::kOk;
  }
  // Objects, arrays and literals: checked here, then built by nlohmann from their text.
  const char *start = c.Pos();
  // SkipValue finds where the value ends and limits its depth before the recursive parser sees it.
  if (c.SkipValue() != JsonCursor::kOk) return JsonCursor::kBad;
  // The last argument turns exceptions off; a failed parse then yields a discarded value, which is
  // tested below.
  v = Json::parse(start, c.Pos(), nullptr, false);
  return v.is_discarded() ? JsonCursor::kBad : JsonCursor::kOk;
}

}  // namespace detail
}  // namespace Lex
}  // namespace OrvAws
