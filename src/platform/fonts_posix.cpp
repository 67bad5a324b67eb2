// fontconfig is loaded at run time, the first time a subtitle font is asked for: the host never needs it
// otherwise, and libass (inside FFmpeg) depends on the same library, so it is there wherever subtitles can
// be burnt in at all.
#include <fontconfig/fontconfig.h>

#include <memory>
#include <optional>

#include "platform/dynamic_library.hpp"
#include "platform/fonts.hpp"

namespace marrowlight::platform {

namespace {

#ifdef __APPLE__
constexpr const char* kFallbackFamily = "PingFang SC";
#else
constexpr const char* kFallbackFamily = "Noto Sans CJK SC";
#endif

struct Fontconfig {
  decltype(&::FcInitLoadConfigAndFonts) initLoadConfigAndFonts = nullptr;
  decltype(&::FcConfigDestroy) configDestroy = nullptr;
  decltype(&::FcNameParse) nameParse = nullptr;
  decltype(&::FcConfigSubstitute) configSubstitute = nullptr;
  decltype(&::FcDefaultSubstitute) defaultSubstitute = nullptr;
  decltype(&::FcFontMatch) fontMatch = nullptr;
  decltype(&::FcPatternGetString) patternGetString = nullptr;
  decltype(&::FcPatternGetLangSet) patternGetLangSet = nullptr;
  decltype(&::FcLangSetHasLang) langSetHasLang = nullptr;
  decltype(&::FcPatternDestroy) patternDestroy = nullptr;
};

template <typename F>
bool bind(const DynamicLibrary& lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(lib.symbol(name));
  return fn != nullptr;
}

std::optional<Fontconfig> loadFontconfig() {
  auto lib = DynamicLibrary::open({"libfontconfig.so.1", "libfontconfig.1.dylib", "libfontconfig.so"});
  if (!lib) return std::nullopt;
  Fontconfig fc;
  bool ok =
      bind(*lib, fc.initLoadConfigAndFonts, "FcInitLoadConfigAndFonts") &&
      bind(*lib, fc.configDestroy, "FcConfigDestroy") && bind(*lib, fc.nameParse, "FcNameParse") &&
      bind(*lib, fc.configSubstitute, "FcConfigSubstitute") &&
      bind(*lib, fc.defaultSubstitute, "FcDefaultSubstitute") && bind(*lib, fc.fontMatch, "FcFontMatch") &&
      bind(*lib, fc.patternGetString, "FcPatternGetString") &&
      bind(*lib, fc.patternGetLangSet, "FcPatternGetLangSet") &&
      bind(*lib, fc.langSetHasLang, "FcLangSetHasLang") && bind(*lib, fc.patternDestroy, "FcPatternDestroy");
  if (!ok) return std::nullopt;
  return fc;
}

// The family fontconfig prefers for simplified Chinese (what `fc-match :lang=zh-cn` names), when that font
// covers it: fontconfig always names some font, a Latin one when it has nothing better.
std::optional<std::string> fontconfigChineseFamily() {
  auto fc = loadFontconfig();
  if (!fc) return std::nullopt;
  // A configuration of our own, released once answered, so the font caches do not stay with the host.
  std::unique_ptr<FcConfig, decltype(fc->configDestroy)> config(fc->initLoadConfigAndFonts(),
                                                                fc->configDestroy);
  if (!config) return std::nullopt;
  const auto* lang = reinterpret_cast<const FcChar8*>("zh-cn");
  std::unique_ptr<FcPattern, decltype(fc->patternDestroy)> pattern(
      fc->nameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn")), fc->patternDestroy);
  if (!pattern || !fc->configSubstitute(config.get(), pattern.get(), FcMatchPattern)) return std::nullopt;
  fc->defaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(fc->patternDestroy)> match(
      fc->fontMatch(config.get(), pattern.get(), &result), fc->patternDestroy);
  if (!match) return std::nullopt;
  FcLangSet* langs = nullptr;
  FcChar8* family = nullptr;
  if (fc->patternGetLangSet(match.get(), FC_LANG, 0, &langs) != FcResultMatch ||
      fc->langSetHasLang(langs, lang) != FcLangEqual ||
      fc->patternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(family));
}

}  // namespace

std::string subtitleFontFamily() {
  static const std::string family = [] {
    auto found = fontconfigChineseFamily();
    return found && isPlainFontName(*found) ? *found : std::string(kFallbackFamily);
  }();
  return family;
}

}  // namespace marrowlight::platform
