/*
 * Holds the installer's texts in four languages and chooses the set for the user.
 * userInstallerLanguage reduces what the platform reports to one of the tags "en", "ja", "zh-CN"
 * and "zh-TW", and installerCopyForLanguage maps that tag to a table, with English for whatever is
 * not recognised. A further language needs a table, a branch in installerCopyForLanguage and a
 * case in both functions that produce tags. The designated initialisers must keep the order in
 * which installerCopy declares its fields, and a field left out compiles without an error.
 */
#include "setup/installer_text.hpp"

#include "platform/install.hpp"
#include "util/strings.hpp"

namespace marrowlight::setup {

namespace {

// clang-format off
// "en"
const installerCopy kEnglish = {
    .windowTitle = "Marrowlight Service Component",
    .introduction = "This local service component helps the Marrowlight extension find and connect to TVs on the same network.",
    .installLocation = "Install location",
    .howToUninstall = "How to uninstall",
    .uninstallGuide = "Open Marrowlight settings, go to Local companion, and click Uninstall companion.",
    .ready = "Ready.",
    .cancel = "Cancel",
    .install = "Install",
    .installingWait = "Installation is in progress. Please wait…",
    .previewTitle = "UI preview",
    .previewStatus = "This is an installer preview and will not change your computer.",
    .done = "Done",
    .installing = "Installing the Marrowlight service component…",
    .preparingVideo = "Preparing the HD video compatibility component. This may take a few minutes…",
    .existingVideo = "An available video compatibility component was found.",
    .failedTitle = "Installation did not finish",
    .failedStatus = "Check your network connection and try again. If the problem continues, return to Marrowlight settings for help.",
    .retry = "Retry",
    .close = "Close",
    .installedTitle = "Marrowlight Service Component installed",
    .compatibilityWarning = "The service component is installed, but the video compatibility component is not ready. You can run the installer again later.",
    .success = "Installation complete. You can return to Marrowlight.",
};

// "zh-CN"
const installerCopy kSimplifiedChinese = {
    .windowTitle = "Marrowlight 服务组件",
    .introduction = "这是 Marrowlight 扩展的本机服务组件，用于帮助扩展发现并连接同一局域网中的电视。",
    .installLocation = "安装位置",
    .howToUninstall = "如何卸载",
    .uninstallGuide = "打开 Marrowlight 扩展设置，进入“本机伴侣”，点击“卸载助手”。",
    .ready = "准备就绪。",
    .cancel = "取消",
    .install = "安装",
    .installingWait = "安装正在进行，请稍候…",
    .previewTitle = "界面预览",
    .previewStatus = "这是安装界面预览，不会修改电脑设置。",
    .done = "完成",
    .installing = "正在安装 Marrowlight 服务组件…",
    .preparingVideo = "正在准备高清视频兼容组件，可能需要几分钟…",
    .existingVideo = "已找到可用的视频兼容组件。",
    .failedTitle = "安装没有完成",
    .failedStatus = "请检查网络连接后重试。若问题持续，请返回 Marrowlight 设置页查看帮助。",
    .retry = "重试",
    .close = "关闭",
    .installedTitle = "Marrowlight 服务组件已安装",
    .compatibilityWarning = "服务组件已安装；视频兼容组件暂未准备完成，可以稍后重新运行安装程序。",
    .success = "安装完成。现在可以返回 Marrowlight。",
};

// "zh-TW"
const installerCopy kTraditionalChinese = {
    .windowTitle = "Marrowlight 服務元件",
    .introduction = "這是 Marrowlight 擴充功能的本機服務元件，用來協助擴充功能發現並連接同一區域網路中的電視。",
    .installLocation = "安裝位置",
    .howToUninstall = "如何解除安裝",
    .uninstallGuide = "開啟 Marrowlight 擴充功能設定，進入「本機夥伴」，點擊「解除安裝助手」。",
    .ready = "準備就緒。",
    .cancel = "取消",
    .install = "安裝",
    .installingWait = "正在安裝，請稍候…",
    .previewTitle = "介面預覽",
    .previewStatus = "這是安裝介面預覽，不會修改電腦設定。",
    .done = "完成",
    .installing = "正在安裝 Marrowlight 服務元件…",
    .preparingVideo = "正在準備高畫質影片相容元件，可能需要幾分鐘…",
    .existingVideo = "已找到可用的影片相容元件。",
    .failedTitle = "安裝未完成",
    .failedStatus = "請檢查網路連線後重試。若問題持續，請返回 Marrowlight 設定頁查看說明。",
    .retry = "重試",
    .close = "關閉",
    .installedTitle = "Marrowlight 服務元件已安裝",
    .compatibilityWarning = "服務元件已安裝；影片相容元件尚未準備完成，可以稍後重新執行安裝程式。",
    .success = "安裝完成。現在可以返回 Marrowlight。",
};

// "ja"
const installerCopy kJapanese = {
    .windowTitle = "Marrowlight サービスコンポーネント",
    .introduction = "Marrowlight 拡張機能が同じネットワーク上のテレビを検出して接続するためのローカルサービスです。",
    .installLocation = "インストール先",
    .howToUninstall = "アンインストール方法",
    .uninstallGuide = "Marrowlight の設定を開き、「ローカルコンパニオン」で「コンパニオンをアンインストール」をクリックします。",
    .ready = "準備完了。",
    .cancel = "キャンセル",
    .install = "インストール",
    .installingWait = "インストール中です。しばらくお待ちください…",
    .previewTitle = "画面プレビュー",
    .previewStatus = "インストール画面のプレビューです。パソコンの設定は変更されません。",
    .done = "完了",
    .installing = "Marrowlight サービスコンポーネントをインストール中…",
    .preparingVideo = "HD 動画互換コンポーネントを準備中です。数分かかる場合があります…",
    .existingVideo = "利用可能な動画互換コンポーネントが見つかりました。",
    .failedTitle = "インストールを完了できませんでした",
    .failedStatus = "ネットワーク接続を確認して再試行してください。問題が続く場合は Marrowlight の設定でヘルプを確認してください。",
    .retry = "再試行",
    .close = "閉じる",
    .installedTitle = "Marrowlight サービスコンポーネントをインストールしました",
    .compatibilityWarning = "サービスをインストールしました。動画互換コンポーネントは未準備のため、後でインストーラーを再実行できます。",
    .success = "インストールが完了しました。Marrowlight に戻れます。",
};

// clang-format on

}  // namespace

// Matches the whole text against the kProgress* constants, so Install must report exactly these
// for a translation to appear. Any other text comes back unchanged and is shown untranslated.
std::string installerCopy::progress(std::string_view text) const {
  if (text == kProgressInstalling) return installing;
  if (text == kProgressPreparingFFmpeg) return preparingVideo;
  if (text == kProgressFFmpegFound) return existingVideo;
  return std::string(text);
}

std::string languageFromLanguageID(std::uint16_t id) {
  // A Windows language ID keeps the primary language in the low 10 bits and the sublanguage in the
  // 6 bits above. 0x0404 gives primary 0x04 and sub 1, hence "zh-TW"; 0x0804 gives 0x04 and 2,
  // hence "zh-CN"; 0x0411 gives primary 0x11, hence "ja" whatever the sublanguage.
  const unsigned primary = id & 0x3ffu;
  const unsigned sub = static_cast<unsigned>(id) >> 10;
  if (primary == 0x04) return (sub == 0x01 || sub == 0x03 || sub == 0x05) ? "zh-TW" : "zh-CN";
  if (primary == 0x11) return "ja";
  return "en";
}

std::string languageFromLocale(std::string_view locale) {
  // Only the first entry of a list counts: "zh_TW:zh:en" becomes "zh_TW", and "fr:ja" ends as "en"
  // although Japanese comes second. Without a colon, find gives npos and substr keeps the whole
  // text. An empty locale passes through as an empty name and ends as "en".
  locale = locale.substr(0, locale.find(':'));
  // "zh_TW.UTF-8@euro" -> "zh_tw"; "zh-Hant-TW" -> "zh-hant-tw".
  std::string name = util::toLower(locale.substr(0, locale.find_first_of(".@")));
  // With one separator left, the tests below need a single spelling for both "zh-TW" and "zh_TW".
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  // Asks for the bare code or the code with a separator, so that a longer code that merely begins
  // with the same letters, such as "zha", is not taken for Chinese. The test for "ja" works the
  // same way.
  if (name == "zh" || name.starts_with("zh_")) {
    // Looked for anywhere in the name, since a script may stand before the region: "zh_hant_tw"
    // matches, and so does "zh_hant" with no region at all. A plain "zh" or "zh_cn" matches none
    // and falls to "zh-CN".
    for (std::string_view traditional : {"_tw", "_hk", "_mo", "_hant"}) {
      if (name.find(traditional) != std::string::npos) return "zh-TW";
    }
    return "zh-CN";
  }
  if (name == "ja" || name.starts_with("ja_")) return "ja";
  return "en";
}

std::string userInstallerLanguage() {
  auto language = platform::userLanguage();
  // A language ID, when there is one, decides alone: the locale is not consulted even if the ID
  // leads to "en".
  if (language.windowsLanguageID) return languageFromLanguageID(*language.windowsLanguageID);
  return languageFromLocale(language.locale);
}

// Compares tags exactly, case included, so "zh" or "zh-tw" would get English; the functions above
// return just the spellings tested here. The reference is to a constant of this file that lasts as
// long as the program, and InstallerMachine takes its own copy.
const installerCopy& installerCopyForLanguage(std::string_view tag) {
  if (tag == "ja") return kJapanese;
  if (tag == "zh-CN") return kSimplifiedChinese;
  if (tag == "zh-TW") return kTraditionalChinese;
  return kEnglish;
}

}  // namespace marrowlight::setup
