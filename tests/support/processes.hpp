// Watching processes from tests (Linux /proc): the children of a process, and orphans that end.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marrowlight::testing {

// The processes whose parent is `parent` and whose executable is named `name` (zombies included).
inline std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != name) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent) out.push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  return out;
}

// While it lives, the orphans among this process's descendants come to this process instead of init, so a
// test can see them end and reap them.
class OrphanCatcher {
 public:
  OrphanCatcher() : catching_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~OrphanCatcher() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  OrphanCatcher(const OrphanCatcher&) = delete;
  OrphanCatcher& operator=(const OrphanCatcher&) = delete;
  bool catching() const { return catching_; }

  // Waits up to `timeout` for `pid`, an orphan handed to us, to end, and reaps it: its wait status, or
  // nullopt when it still runs at the end (it is then killed and reaped) or is not ours to wait for.
  static std::optional<int> awaitEnd(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) return status;
      if (ended < 0) return std::nullopt;
      if (std::chrono::steady_clock::now() >= until) break;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }

 private:
  bool catching_;
};

}  // namespace marrowlight::testing
