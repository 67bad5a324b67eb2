/*
 * Maps the first command-line argument to one action and its outcome to an exit status. Further
 * arguments are ignored. Installing and previewing share one path through RunInstallUI with the
 * build's extension IDs, while failures are reported through platform::showMessage.
 */
#include "setup/setup_command.hpp"

#include <cstdio>

#include "platform/install.hpp"
#include "setup/install.hpp"
#include "setup/installer.hpp"
#include "util/strings.hpp"

namespace marrowlight::setup {

std::vector<std::string> parseExtensionIDs(const std::string& setting) {
  std::vector<std::string> ids;
  for (auto piece : util::split(setting, ',')) {
    auto trimmed = util::trimSpace(piece);
    // Order and duplicates are kept: " a, ,b,a" gives "a", "b", "a".
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

// The list comes from the build (the CMake cache variable MARROWLIGHT_EXTENSION_IDS).
std::vector<std::string> defaultExtensionIDs() { return parseExtensionIDs(MARROWLIGHT_EXTENSION_IDS); }

int runSetupCommand(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "--install" : args.front();
  if (verb == "--version") {
    std::fputs("0.7.0\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  if (verb == "--install" || verb == "--ui-preview") {
    const bool preview = verb == "--ui-preview";
    // On Windows this fails when the window cannot be created or its message loop breaks. A failed
    // installation is shown inside the window and does not change the exit status.
    if (auto st = RunInstallUI(defaultExtensionIDs(), preview); !st) {
      platform::showMessage(preview ? "Marrowlight" : "Marrowlight 安装失败", st.error().text(), true);
      return 1;
    }
    return 0;
  }
  if (verb == "--uninstall") {
    if (auto result = Uninstall(); !result) {
      platform::showMessage("Marrowlight 卸载失败", result.error().text(), true);
      return 1;
    }
    platform::showMessage("Marrowlight", "Marrowlight 服务组件已卸载。", false);
    return 0;
  }
  platform::showMessage("Marrowlight", "不支持的命令：" + verb, true);
  return 2;
}

}  // namespace marrowlight::setup
