// marrowlight-cli: talks to the Marrowlight host from a terminal, with the same framed JSON the browser uses.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/host_client.hpp"
#include "util/json.hpp"

namespace {

constexpr const char* kHelp = R"(marrowlight-cli: drive the Marrowlight host from a terminal.

Usage:
  marrowlight-cli [--json] [--host PATH] ping
  marrowlight-cli [--json] [--host PATH] raw '<json request>' ['<json request>' ...]

Commands:
  ping        ask the host for its version, platform, capabilities and FFmpeg
  raw         send each JSON request as one native-messaging frame, in order, to one host process,
              and print each answer

Options:
  --json      print each answer exactly as the host wrote it (one JSON document per line)
  --host PATH the host executable (default: marrowlight beside this program, or $MARROWLIGHT_HOST)
  -h, --help  this text

The CLI starts `marrowlight --native-host` as a child process for the duration of one command and speaks
the same length-prefixed JSON to it that the browser does. Exit status: 0 when every answer has "ok" true,
1 when an answer reports an error, 2 on a usage or connection problem.
)";

struct Options {
  bool json = false;
  std::string host;
  std::string command;
  std::vector<std::string> args;
};

void printReadable(const marrowlight::util::Json& response) {
  using marrowlight::util::Json;
  if (!response.value("ok", false)) {
    const Json& e = response.contains("error") ? response["error"] : Json::object();
    std::printf("error %s: %s\n", e.value("code", std::string()).c_str(), e.value("message", std::string()).c_str());
    if (e.contains("details")) std::printf("  details: %s\n", marrowlight::util::dumpJson(e["details"]).c_str());
    return;
  }
  const Json& result = response.contains("result") ? response["result"] : Json();
  if (result.is_object() && result.contains("capabilities") && result.contains("version")) {
    std::printf("Marrowlight %s on %s (%s)\n", result["version"].get<std::string>().c_str(),
                result["platform"].get<std::string>().c_str(), result["runtime"].get<std::string>().c_str());
    const Json& f = result["ffmpeg"];
    if (f.value("available", false)) {
      std::printf("FFmpeg: %s (%s)\n  %s\n", f.value("path", std::string()).c_str(),
                  f.value("source", std::string()).c_str(), f.value("version", std::string()).c_str());
    } else {
      std::printf("FFmpeg: not found\n");
    }
    std::printf("Capabilities:");
    for (const auto& c : result["capabilities"]) std::printf(" %s", c.get<std::string>().c_str());
    std::printf("\n");
    return;
  }
  std::printf("%s\n", result.dump(2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--json") {
      opt.json = true;
    } else if (a == "--host" && i + 1 < argc) {
      opt.host = argv[++i];
    } else if (opt.command.empty()) {
      opt.command = a;
    } else {
      opt.args.push_back(a);
    }
  }
  std::vector<std::string> requests;
  if (opt.command == "ping") {
    requests.push_back(R"({"requestId":"cli-ping","action":"ping"})");
  } else if (opt.command == "raw" && !opt.args.empty()) {
    requests = opt.args;
  } else {
    std::fputs(kHelp, stderr);
    return 2;
  }
  if (opt.host.empty()) {
    auto path = marrowlight::cli::defaultHostPath();
    if (!path) {
      std::fprintf(stderr, "marrowlight-cli: %s\n", path.error().text().c_str());
      return 2;
    }
    opt.host = *path;
  }
  auto client = marrowlight::cli::HostClient::start(opt.host);
  if (!client) {
    std::fprintf(stderr, "marrowlight-cli: %s\n", client.error().text().c_str());
    return 2;
  }
  int status = 0;
  for (const auto& request : requests) {
    auto body = client->exchange(request);
    if (!body) {
      std::fprintf(stderr, "marrowlight-cli: %s\n", body.error().text().c_str());
      return 2;
    }
    auto parsed = marrowlight::util::parseJson(*body);
    if (opt.json || !parsed) {
      std::printf("%s\n", body->c_str());
    } else {
      printReadable(*parsed);
    }
    if (!parsed || !(*parsed).value("ok", false)) status = 1;
  }
  (void)client->finish();
  return status;
}
