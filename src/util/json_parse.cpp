// A strict JSON reader (RFC 8259) that builds util::Json values. It exists for speed: the extension sends
// recorded media as one Base64 text of up to 12 MiB, and a byte-class scan over long texts is much faster than
// nlohmann's lexer, which handles (and records for its error texts) one character at a time.
// Objects keep member order; a repeated key keeps its last value.
//
// Measured with bench/json_bench (`build-b/bench/json_bench --benchmark_repetitions=3`, medians of CPU time,
// RelWithDebInfo, GCC 12, nlohmann 3.11.2, two runs on a shared 2-core machine): the 12 MiB capture request
// takes 5.3-7.0 ms here against 88-113 ms with nlohmann's json::parse and 81-112 ms with json::sax_parse
// keeping only the strings (15-17x); a 200-byte "cast" request 1.0-1.6 us here, 2.4-2.6 us (DOM) and
// 1.65-1.75 us (SAX). The large request is where the time goes, and there nlohmann is an order of magnitude
// slower.
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "util/json.hpp"

namespace marrowlight::util {

namespace {

// Nesting is handled by recursion, so this bounds the call stack. The outermost container has
// depth 1: 1000 nested arrays parse, and one more fails.
constexpr int kMaxDepth = 1000;

// 0: plain ASCII inside a text; 1: '"' or '\\'; 2: control character; 3: first byte of a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> makeClasses() {
  // Bytes not assigned below stay 0, including 0x7f, which JSON allows unescaped in texts.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}
constexpr auto kClasses = makeClasses();

// Recursive descent over a borrowed text, which must stay alive until document() returns. Parse
// methods start with p_ on the first character of their item and leave it just past the item on
// success. On failure they return false with error_ set, and callers pass that straight up. The
// text need not end in a zero byte, so p_ is compared with end_ before it is read. A Reader serves
// one document, since p_ and error_ are not reset.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  Result<Json> document() {
    Json value;
    skipSpace();
    if (!parseValue(value, 0)) return fail(Error(error_));
    skipSpace();
    if (p_ != end_) {
      setError("invalid character after top-level value");
      return fail(Error(error_));
    }
    return value;
  }

 private:
  // Keeps the first error and returns false so that callers can return the call itself. At the end
  // of the input `what` is ignored, which is why some callers pass an empty text. The offset is
  // where p_ stands now, so callers position it first.
  bool setError(std::string_view what) {
    if (error_.empty()) {
      if (p_ >= end_) {
        error_ = "unexpected end of JSON input";
      } else {
        error_ = fmt::format("invalid JSON at offset {}: {}", p_ - begin_, what);
      }
    }
    return false;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    // The length is tested first so the view cannot reach past the end. A cut-off "nul" is
    // reported as an invalid literal at its first letter, because p_ has not moved.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return setError("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool parseValue(Json& out, int depth) {
    if (p_ >= end_) return setError("");
    switch (*p_) {
      case '{': return parseObject(out, depth + 1);
      case '[': return parseArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': if (!literal("true")) return false; out = true; return true;
      case 'f': if (!literal("false")) return false; out = false; return true;
      case 'n': if (!literal("null")) return false; out = nullptr; return true;
      default: return parseNumber(out);
    }
  }

  // Expects p_ on the opening brace. depth already counts this object; parseValue adds one for a
  // container inside it.
  bool parseObject(Json& out, int depth) {
    if (depth > kMaxDepth) return setError("exceeded max depth");
    ++p_;
    out = Json::object();
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      // Also reached after a comma, so {"a":1,} fails here on the closing brace.
      if (p_ >= end_ || *p_ != '"') return setError("looking for beginning of object key string");
      std::string key;
      if (!parseString(key)) return false;
      skipSpace();
      if (p_ >= end_ || *p_ != ':') return setError("after object key");
      ++p_;
      skipSpace();
      Json value;
      if (!parseValue(value, depth)) return false;
      // A repeated key overwrites the value but keeps its first position: {"a":1,"b":2,"a":3}
      // becomes {"a":3,"b":2}. The ordered object finds keys by linear search, so the cost per
      // member grows with the object's size.
      out[key] = std::move(value);
      skipSpace();
      if (p_ >= end_) return setError("");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return setError("after object key:value pair");
    }
  }

  bool parseArray(Json& out, int depth) {
    if (depth > kMaxDepth) return setError("exceeded max depth");
    ++p_;
    out = Json::array();
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      Json value;
      // After a trailing comma this meets the closing bracket, which parseNumber rejects as no
      // beginning of a value.
      if (!parseValue(value, depth)) return false;
      out.push_back(std::move(value));
      skipSpace();
      if (p_ >= end_) return setError("");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return setError("after array element");
    }
  }

  // Writes one code point as one to four bytes; U+20AC becomes E2 82 AC. The caller has to replace
  // lone surrogates beforehand, since they would be encoded here like other three-byte values.
  static void appendUtf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return setError("in \\u hexadecimal character escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      // Makes room for the next digit: 20AC builds up as 2, 20, 20A, 20AC.
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return setError("in \\u hexadecimal character escape");
    }
    return true;
  }

  // Validates one UTF-8 sequence at p_ (whose first byte is >= 0x80) and advances past it.
  bool utf8Sequence() {
    auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    // The bounds test comes first, so a sequence cut off by the end of the text is rejected
    // without reading beyond it.
    auto cont = [&](std::ptrdiff_t i) { return p_ + i < end_ && (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return setError("invalid UTF-8 in string");
      p_ += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return setError("invalid UTF-8 in string");
      // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
      // encode a surrogate.
      if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return setError("invalid UTF-8 in string");
      p_ += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return setError("invalid UTF-8 in string");
      // After F0 a second byte below 90 would be overlong; after F4 one above 8F would exceed
      // U+10FFFF.
      if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return setError("invalid UTF-8 in string");
      p_ += 4;
    } else {
      return setError("invalid UTF-8 in string");
    }
    return true;
  }

  // Expects p_ on the opening quote and appends to out without clearing it, so callers pass an
  // empty string.
  bool parseString(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && kClasses[static_cast<unsigned char>(*p_)] == 0) ++p_;
      // Copies the whole plain run at once; a Base64 text without escapes needs a single append.
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ >= end_) return setError("");
      unsigned char c = static_cast<unsigned char>(*p_);
      std::uint8_t cls = kClasses[c];
      if (cls == 3) {
        const char* start = p_;
        if (!utf8Sequence()) return false;
        out.append(start, static_cast<std::size_t>(p_ - start));
        continue;
      }
      if (cls == 2) return setError("invalid character in string literal");
      if (c == '"') {
        ++p_;
        return true;
      }
      // Escape sequence.
      ++p_;
      if (p_ >= end_) return setError("");
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            // Six characters are needed for a second escape; with fewer, the high surrogate counts
            // as lone.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              if (!hex4(low)) return false;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                p_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone low surrogate
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so the offset names the bad letter, and so a letter at the very end is not
          // reported as end of input.
          --p_;
          return setError("in string escape code");
      }
    }
  }

  // Checks the JSON grammar by hand first, then converts the span from start to p_. parseValue
  // sends every otherwise unmatched character here, so stray ones also end in this method's error.
  bool parseNumber(Json& out) {
    const char* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_) return setError("in numeric literal");
    // A leading zero stands alone: in 01 the 1 is left over and the caller rejects it.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return setError("looking for beginning of value");
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return setError("after decimal point in numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return setError("in exponent of numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Integers keep full precision, negative ones as int64 and the rest as uint64. Those that do
    // not fit, such as 18446744073709551616, fall through to double. A fraction or exponent makes
    // a double even when the value is whole, as in 1e3.
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ptr != p_ || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return setError("in numeric literal");
    }
    if (r.ec == std::errc::result_out_of_range) {
      // Returns to the start so the offset names the number; otherwise 1e400 at the end of the
      // text would be reported as end of input.
      p_ = start;
      return setError("number out of range");
    }
    out = d;
    return true;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  std::string error_;
};

}  // namespace

// Turns a failed allocation into an error value; the partly built document is released as the
// stack unwinds.
Result<Json> parseJson(std::string_view text) {
  try {
    return Reader(text).document();
  } catch (const std::bad_alloc&) {
    return fail(Error("out of memory while decoding JSON"));
  }
}

}  // namespace marrowlight::util
