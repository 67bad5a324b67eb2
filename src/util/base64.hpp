// Base64 in the two forms the program uses: standard (RFC 4648 §4, padded, decoded strictly: no white space,
// no missing padding, no non-zero trailing bits) and URL-safe without padding (tokens and task IDs).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::util {

std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);
// Appends the decoded bytes to `out` (no intermediate copy for large chunks).
Status base64DecodeAppend(std::string_view text, std::string& out);
// Standard Base64 wrapped into lines: carriage returns and line feeds anywhere in `text` are skipped, the
// rest is decoded as strictly as base64Decode does.
Result<std::string> base64DecodeLines(std::string_view text);

std::string base64UrlEncode(std::string_view data);
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace marrowlight::util
