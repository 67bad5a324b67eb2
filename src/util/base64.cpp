/*
 * Converts between bytes and Base64 text with one encoder and one decoder, each parameterised by
 * alphabet and padding; the public functions just pick the combination. Decoding looks characters
 * up in tables built at compile time and appends to the caller's string. On failure that string is
 * cut back to its earlier length and the error names the offending byte.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace marrowlight::util {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: byte to 6-bit value, or -1 for every byte outside it, '=' included.
constexpr std::array<std::int8_t, 256> makeTable(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStdTable = makeTable(kStd);
constexpr auto kUrlTable = makeTable(kUrl);

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // Read as unsigned, because a plain char of 0x80 or above could be negative and would spill sign
  // bits into the group.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One byte left gives two characters: "A" (0x41) becomes v = 0x410000, whose top two 6-bit
  // groups are both 16, hence "QQ" and, when padded, "QQ==".
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Error corrupt(std::size_t offset) { return Error(fmt::format("illegal base64 data at input byte {}", offset)); }

// Decodes `text` (whose length must already be a multiple of 4 for the padded form) into `out`.
Status decode(std::string_view text, const std::array<std::int8_t, 256>& table, bool padded, std::string& out) {
  std::size_t n = text.size();
  std::size_t full = n;  // characters that carry data
  if (padded) {
    // The offset is the last character when one is left over, else the end of the text: length 5
    // reports 4, length 6 reports 6.
    if (n % 4 != 0) return fail(corrupt(n - n % 4 + (n % 4 == 1 ? 0 : n % 4)));
    if (n >= 1 && text[n - 1] == '=') --full;
    // Tested independently of the last character. In "AB=C" the '=' then stays within the data
    // characters and is rejected by the table at byte 2.
    if (n >= 2 && text[n - 2] == '=') --full;
  } else if (n % 4 == 1) {
    return fail(corrupt(n - 1));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t base = out.size();
  // Two leftover characters give one byte and three give two. A single leftover cannot occur,
  // since the length checks above exclude it.
  out.resize(base + full / 4 * 3 + (full % 4 == 0 ? 0 : full % 4 - 1));
  char* o = out.data() + base;
  std::size_t i = 0;
  for (; i + 4 <= full; i += 4) {
    int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    // The values are 0 to 63 or -1, so the OR is negative exactly when at least one character is
    // invalid. The slower search for its position runs only then.
    if ((a | b | c | d) < 0) {
      for (std::size_t k = i; k < i + 4; ++k) {
        if (table[p[k]] < 0) {
          out.resize(base);
          return fail(corrupt(k));
        }
      }
    }
    std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  std::size_t rest = full - i;
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      int x = table[p[i + k]];
      if (x < 0) {
        out.resize(base);
        return fail(corrupt(i + k));
      }
      v |= static_cast<std::uint32_t>(x) << (18 - 6 * k);
    }
    // Trailing bits that do not fit a whole byte must be zero.
    std::uint32_t mask = rest == 2 ? 0xFFFF : 0xFF;
    // "QQ==" gives 0x410000 and passes. "QR==" gives 0x411000, whose leftover bits are not zero,
    // and fails at byte 1. This leaves each byte sequence a single accepted spelling.
    if ((v & mask) != 0) {
      out.resize(base);
      return fail(corrupt(i + rest - 1));
    }
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
  }
  return {};
}

}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  if (auto s = decode(text, kStdTable, true, out); !s) return fail(s.error());
  return out;
}

Status base64DecodeAppend(std::string_view text, std::string& out) { return decode(text, kStdTable, true, out); }

Result<std::string> base64DecodeLines(std::string_view text) {
  // Text without line breaks (what browsers send) is decoded as it is, without a copy.
  if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos) {
    return base64Decode(text);
  }
  std::string joined;
  // Error offsets from this path count characters of the joined text, without the line breaks.
  joined.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  return base64Decode(joined);
}

std::string base64UrlEncode(std::string_view data) { return encode(data, kUrl, false); }

Result<std::string> base64UrlDecode(std::string_view text) {
  std::string out;
  if (auto s = decode(text, kUrlTable, false, out); !s) return fail(s.error());
  return out;
}

}  // namespace marrowlight::util
