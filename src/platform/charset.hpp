// Text in the character sets of other systems, read through the converters the operating system brings:
// glibc's iconv on POSIX systems, the Windows code pages (MultiByteToWideChar) on Windows.
//
// Thread safety: may be called from any number of threads at once; nothing is shared between calls.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::platform {

// Converts `bytes`, text in the character set named `charset`, to UTF-8. `charset` is an IANA name or a
// common alias ("GBK", "GB18030", "Big5", "Shift_JIS", "EUC-KR", "windows-1252", "KOI8-R", "ISO-8859-15");
// letter case does not matter. Which sets are known is the system's affair: both systems know at least the
// ones named here. Empty input gives empty output.
// Errors (plain): "unknown character set \"<charset>\"" when the system has no converter of that name or the
// name holds a character other than letters, digits and ".:_-+()"; "text is not valid <charset>" when the
// bytes hold a sequence that is not valid in that set or end inside a sequence. Nothing is replaced or
// skipped: a caller that wants a best-effort reading decides what to do on failure.
util::Result<std::string> convertCharsetToUTF8(std::string_view charset, std::string_view bytes);

}  // namespace marrowlight::platform
