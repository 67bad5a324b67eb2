// The installer's texts in the four languages it speaks (Simplified and Traditional Chinese, Japanese,
// English), the choice of language from the user's settings, and the translation of the progress texts that
// Install reports (always in Simplified Chinese) into the chosen language. Only the installer is translated;
// errors and every other message of the program are not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marrowlight::setup {

// One language's texts, in the order the installer shows them.
struct installerCopy {
  std::string windowTitle;           // window caption; title line while ready and installing
  std::string introduction;          // under the title
  std::string installLocation;       // label above the install folder
  std::string howToUninstall;        // label above the uninstall guide
  std::string uninstallGuide;        // how to uninstall through the extension's settings
  std::string ready;                 // status at start
  std::string cancel;                // Cancel button
  std::string install;               // Install button
  std::string installingWait;        // status when closing is refused during installation
  std::string previewTitle;          // title after Install in preview mode
  std::string previewStatus;         // status after Install in preview mode
  std::string done;                  // Install button after success or preview
  std::string installing;            // status when installation starts
  std::string preparingVideo;        // while FFmpeg is fetched
  std::string existingVideo;         // when an FFmpeg was found
  std::string failedTitle;           // title after a failure
  std::string failedStatus;          // status after a failure
  std::string retry;                 // Install button after a failure
  std::string close;                 // Cancel button after a failure
  std::string installedTitle;        // title after success
  std::string compatibilityWarning;  // status after success without a usable FFmpeg
  std::string success;               // status after success

  // The text to show for a progress text of Install: its translation when it is one of Install's three
  // texts (compared byte for byte), else the text unchanged.
  std::string progress(std::string_view text) const;
};

// "zh-CN", "zh-TW", "ja" or "en", from the user's interface language (platform::userLanguage).
std::string userInstallerLanguage();

// Windows UI language identifiers: Chinese (primary 0x04) of Taiwan, Hong Kong SAR or Macao SAR (sublanguage
// 0x01, 0x03, 0x05) is "zh-TW", other Chinese "zh-CN"; Japanese (0x11) "ja"; everything else "en".
std::string languageFromLanguageID(std::uint16_t id);
// POSIX locale names ("zh_TW.UTF-8", "zh_HK", "zh-Hant", "ja_JP", "en_US:de"; LANGUAGE's list is read up to
// its first colon): Traditional Chinese regions and scripts give "zh-TW", other Chinese "zh-CN", Japanese
// "ja", anything else ("C", "POSIX", empty) "en".
std::string languageFromLocale(std::string_view locale);

// The texts for a tag: "ja", "zh-CN", "zh-TW" exactly; any other tag gives English.
const installerCopy& installerCopyForLanguage(std::string_view tag);

// Install's progress texts (the keys of installerCopy::progress).
inline constexpr std::string_view kProgressInstalling = "正在安装 Marrowlight 服务组件…";
inline constexpr std::string_view kProgressFFmpegFound = "已找到可用的视频兼容组件。";
inline constexpr std::string_view kProgressPreparingFFmpeg = "正在准备高清视频兼容组件，可能需要几分钟…";

}  // namespace marrowlight::setup
