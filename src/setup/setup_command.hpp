// The setup role: the verbs a user runs (install, uninstall, version, installer preview).
#pragma once

#include <string>
#include <vector>

namespace marrowlight::setup {

// Runs the verb given as the first argument ("--install" when there is none) and gives the exit status:
// 0 on success, 1 when the verb failed, 2 for an unsupported verb. Messages go to standard output/error.
int runSetupCommand(const std::vector<std::string>& args);

// The build-time extension ID list, split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> defaultExtensionIDs();
std::vector<std::string> parseExtensionIDs(const std::string& setting);

}  // namespace marrowlight::setup
