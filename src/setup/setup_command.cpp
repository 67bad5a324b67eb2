#include "setup/setup_command.hpp"

#include <cstdio>

#include "util/strings.hpp"

#ifndef MARROWLIGHT_EXTENSION_IDS
#define MARROWLIGHT_EXTENSION_IDS "ngifnnpnknglofkabncnhbfimlekfpmf"
#endif

namespace marrowlight::setup {

namespace {
// The terminal stand-in for a message box: the title and the text on standard error.
void showMessage(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}
}  // namespace

std::vector<std::string> parseExtensionIDs(const std::string& setting) {
  std::vector<std::string> ids;
  for (auto piece : util::split(setting, ',')) {
    auto trimmed = util::trimSpace(piece);
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

std::vector<std::string> defaultExtensionIDs() { return parseExtensionIDs(MARROWLIGHT_EXTENSION_IDS); }

int runSetupCommand(const std::vector<std::string>& args) {
  std::string verb = args.empty() ? "--install" : args.front();
  if (verb == "--version") {
    std::fputs("0.7.0\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  // Installation and removal are not part of this build yet: say so plainly rather than pretend.
  if (verb == "--install") {
    showMessage("Marrowlight 安装失败", "installation is not available in this build yet");
    return 1;
  }
  if (verb == "--ui-preview") {
    showMessage("Marrowlight", "the installer window is not available in this build yet");
    return 1;
  }
  if (verb == "--uninstall") {
    showMessage("Marrowlight 卸载失败", "uninstallation is not available in this build yet");
    return 1;
  }
  showMessage("Marrowlight", "不支持的命令：" + verb);
  return 2;
}

}  // namespace marrowlight::setup
