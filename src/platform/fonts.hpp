// Fonts of this system: the family that burnt-in subtitles are drawn with.
#pragma once

#include <string>
#include <string_view>

namespace marrowlight::platform {

// A font family that draws Chinese as well as Latin text, for FFmpeg's subtitles filter (libass), which
// looks the name up through fontconfig.
//   Windows: "Microsoft YaHei", which every Windows since Vista has.
//   Elsewhere: the family fontconfig prefers for simplified Chinese, when it has a font that covers it
//   (asked once, through the fontconfig library that libass uses too); otherwise the usual Chinese
//   system family (Linux "Noto Sans CJK SC", macOS "PingFang SC"), for which libass picks a font glyph by
//   glyph. Without any font that covers Chinese the text shows as boxes whatever the name.
// Always a plain name (see isPlainFontName). Thread safety: may be called from any thread; the first call
// takes a few milliseconds, later ones give the same name.
std::string subtitleFontFamily();

// Whether `family` can stand in a style string as it is: 1 to 64 bytes of ASCII letters, digits, spaces,
// '-', '_' and '.', not starting or ending with a space.
bool isPlainFontName(std::string_view family);

}  // namespace marrowlight::platform
