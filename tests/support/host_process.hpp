// The real marrowlight host as a child process driven through its framed requests, and what the tests see
// of processes through /proc (Linux only).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/host_client.hpp"
#include "model/device.hpp"
#include "model/media.hpp"
#include "protocol/messages.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight::testing {

namespace host_process_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;
}  // namespace host_process_detail
using namespace host_process_detail;

inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// ---- processes seen through /proc ----

struct ProcInfo {
  int pid = 0;
  int ppid = 0;
  std::string comm;
  char state = '?';
};

inline std::optional<ProcInfo> procInfo(int pid) {
  std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  rest >> info.state >> info.ppid;
  return info;
}

// Living (not yet reaped is fine) children of `parent` whose command name is `comm`.
inline std::vector<int> childrenNamed(int parent, std::string_view comm) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto info = procInfo(std::stoi(name));
    if (info && info->ppid == parent && info->comm == comm && info->state != 'Z') out.push_back(info->pid);
  }
  return out;
}

inline std::vector<std::string> cmdline(int pid) {
  std::string raw = readFile(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return args;
}

// Polls `done` every 100 ms until it holds or `timeout` passes; gives its last value.
inline bool eventually(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// ---- the host process ----

class Host {
 public:
  // Starts `marrowlight --native-host` with our environment (the proxy on a port the system picks).
  static std::unique_ptr<Host> start() {
    ::setenv("MARROWLIGHT_PORT", "0", 1);
    auto client = cli::HostClient::start(hostBinary());
    if (!client) {
      ADD_FAILURE() << client.error().text();
      return nullptr;
    }
    std::unique_ptr<Host> host(new Host(std::move(*client)));
    // The host is our only child named after it (once it has executed its program).
    std::vector<int> pids;
    eventually(5s, [&] {
      pids = childrenNamed(static_cast<int>(::getpid()), "marrowlight");
      return !pids.empty();
    });
    if (pids.size() != 1) {
      ADD_FAILURE() << "expected one marrowlight child, found " << pids.size();
      return nullptr;
    }
    host->pid_ = pids[0];
    return host;
  }

  ~Host() { (void)client_.finish(); }

  int pid() const { return pid_; }

  // Sends one request and gives the whole answer ({"requestId","ok",...}).
  Json call(protocol::NativeRequest request) {
    request.RequestID = std::to_string(++sequence_);
    auto body = client_.exchange(util::dumpJson(protocol::toJson(request)));
    if (!body) {
      ADD_FAILURE() << request.Action << ": " << body.error().text();
      return Json::object();
    }
    Json answer = Json::parse(*body, nullptr, false);
    if (!answer.is_object()) {
      ADD_FAILURE() << request.Action << ": not a JSON object: " << *body;
      return Json::object();
    }
    EXPECT_EQ(answer.value("requestId", ""), request.RequestID) << *body;
    return answer;
  }

  // The result of a request that must succeed (an empty object when it failed).
  Json ok(protocol::NativeRequest request) {
    const std::string action = request.Action;
    Json answer = call(std::move(request));
    EXPECT_TRUE(answer.value("ok", false)) << action << " -> " << answer.dump();
    return answer.contains("result") ? answer["result"] : Json::object();
  }

  Json cast(const model::Device& device, const model::Media& media) {
    protocol::NativeRequest r;
    r.Action = "cast";
    r.Device = device;
    r.Media = media;
    return call(std::move(r));
  }

  Json transport(const model::Device& device, const std::string& command, double position = 0) {
    protocol::NativeRequest r;
    r.Action = "transport";
    r.Command = command;
    r.Position = position;
    r.Device = device;
    return call(std::move(r));
  }

  Json status(const model::Device& device) {
    protocol::NativeRequest r;
    r.Action = "transportStatus";
    r.Device = device;
    return ok(std::move(r));
  }

  // The renderer named `name` in a "discover" answer.
  std::optional<model::Device> discover(const std::string& name) {
    protocol::NativeRequest r;
    r.Action = "discover";
    r.Timeout = 3000;  // the whole MX: renderers answer at a random time within it
    Json result = ok(std::move(r));
    for (const auto& d : result.value("devices", Json::array())) {
      auto device = model::deviceFromJson(d);
      if (device && device->Name == name) return *device;
    }
    ADD_FAILURE() << "no renderer named " << name << " in " << result.dump();
    return std::nullopt;
  }

 private:
  explicit Host(cli::HostClient client) : client_(std::move(client)) {}
  cli::HostClient client_;
  int pid_ = 0;
  int sequence_ = 0;
};

}  // namespace marrowlight::testing
