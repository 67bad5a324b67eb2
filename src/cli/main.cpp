// marrowlight-cli: talks to the Marrowlight host from a terminal, with the same framed JSON the browser uses.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/host_client.hpp"
#include "platform/terminal.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace {

using marrowlight::util::Json;

constexpr const char* kHelp = R"(marrowlight-cli: drive the Marrowlight host from a terminal.

Usage:
  marrowlight-cli [--json] [--host PATH] ping
  marrowlight-cli [--json] [--host PATH] discover [--timeout MS]
  marrowlight-cli [--json] [--host PATH] cast <url> --device <name|location|id> [--kind K] [--title T]
                                          [--subtitles file.srt] [--content-type T] [--duration S]
                                          [--video URL --audio URL]
  marrowlight-cli [--json] [--host PATH] play|pause|stop --device <name|location|id>
  marrowlight-cli [--json] [--host PATH] seek <seconds> --device <name|location|id>
  marrowlight-cli [--json] [--host PATH] volume <0-100> --device <name|location|id>
  marrowlight-cli [--json] [--host PATH] status --device <name|location|id>
  marrowlight-cli [--json] [--host PATH] shell
  marrowlight-cli [--json] [--host PATH] raw '<json request>' ['<json request>' ...]

One-shot commands:
  ping        version, platform, capabilities and FFmpeg of the host
  discover    search the local networks for renderers and print them as a table
  cast        find the renderer, cast the video to it, then show its progress until Ctrl-C (or the end of
              the standard input); the host, and with it the stream, lives as long as this command
  play, pause, stop, seek, volume
              drive a renderer directly (each starts its own host, so a stream it relayed ends with it;
              use the shell to keep a cast's stream and its corrected position)
  status      poll the renderer's state and position as a progress bar until Ctrl-C (or Enter)
  raw         send each JSON request as one native-messaging frame to one host process, print the answers

The shell keeps one host process (and so every stream it serves) alive for a session of commands, read
one per line from the standard input:
  discover [MS]              search for renderers (default 4000 ms)
  device <name|location|id>  choose the renderer for the commands below (from the last discovery)
  cast <url> [--kind K] [--title T] [--subtitles file.srt] [--content-type T] [--duration S]
             [--video URL --audio URL]
                             cast a video: kinds progressive (default), hls, hls-transcode; with
                             --video and --audio, separate tracks joined live (the url is ignored)
  play | pause | stop        transport commands
  seek <seconds>             move playback (a live stream is restarted at the position)
  volume <0-100>             set the renderer's volume
  status                     state, position and duration once, corrected for the active cast
  watch                      poll the status as a progress bar until Ctrl-C or Enter
  raw <json>                 send one request as it is
  quit                       end the session (the host ends; streams stop)

Options:
  --json      print answers exactly as the host wrote them (one JSON document per line)
  --host PATH the host executable (default: marrowlight beside this program, or $MARROWLIGHT_HOST)
  -h, --help  this text

Exit status: 0 when every answer had "ok" true, 1 when an answer reported an error, 2 on a usage or
connection problem.
)";

volatile std::sig_atomic_t interrupted = 0;

struct Session {
  marrowlight::cli::HostClient client;
  bool json = false;
  Json devices = Json::array();
  Json device = nullptr;
  int counter = 0;
  int failures = 0;

  // Sends one request; gives the answer, or nullopt when the host is gone.
  std::optional<Json> call(Json request, bool print = true) {
    request["requestId"] = "cli-" + std::to_string(++counter);
    auto body = client.exchange(marrowlight::util::dumpJson(request));
    if (!body) {
      std::fprintf(stderr, "marrowlight-cli: %s\n", body.error().text().c_str());
      return std::nullopt;
    }
    auto parsed = marrowlight::util::parseJson(*body);
    if (!parsed) {
      std::fprintf(stderr, "marrowlight-cli: unreadable answer: %s\n", body->c_str());
      return std::nullopt;
    }
    if (!parsed->value("ok", false)) ++failures;
    if (print && json) std::printf("%s\n", body->c_str());
    if (print && !json && !parsed->value("ok", false)) printError(*parsed);
    return std::move(*parsed);
  }

  static void printError(const Json& response) {
    const Json& e = response.contains("error") ? response["error"] : Json::object();
    std::printf("error %s: %s\n", e.value("code", std::string()).c_str(), e.value("message", std::string()).c_str());
    if (e.contains("details")) std::printf("  details: %s\n", marrowlight::util::dumpJson(e["details"]).c_str());
  }
};

std::string text(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

void printPing(const Json& result) {
  std::printf("Marrowlight %s on %s (%s)\n", text(result, "version").c_str(), text(result, "platform").c_str(),
              text(result, "runtime").c_str());
  const Json& f = result["ffmpeg"];
  if (f.value("available", false)) {
    std::printf("FFmpeg: %s (%s)\n  %s\n", text(f, "path").c_str(), text(f, "source").c_str(), text(f, "version").c_str());
  } else {
    std::printf("FFmpeg: not found\n");
  }
  std::printf("Capabilities:");
  for (const auto& c : result["capabilities"]) std::printf(" %s", c.get<std::string>().c_str());
  std::printf("\n");
}

void printDevices(const Json& result) {
  const Json& list = result["devices"];
  if (list.empty()) {
    std::printf("No renderer answered.\n");
  } else {
    std::printf("%-3s %-24s %-20s %-16s %-6s %s\n", "#", "NAME", "MODEL", "ADDRESS", "VOLUME", "LOCATION");
    int i = 0;
    for (const auto& d : list) {
      std::printf("%-3d %-24s %-20s %-16s %-6s %s\n", ++i, text(d, "name").c_str(), text(d, "model").c_str(),
                  text(d, "address").c_str(), d.contains("renderingControl") ? "yes" : "no", text(d, "location").c_str());
    }
  }
  const Json& diag = result["diagnostics"];
  std::printf("(%lld responses, %lld locations)\n", diag.value("responses", 0LL), diag.value("locations", 0LL));
  if (diag.contains("descriptionErrors")) {
    for (const auto& e : diag["descriptionErrors"]) std::printf("  description error: %s\n", e.get<std::string>().c_str());
  }
}

std::string formatTime(double s) {
  if (s < 0) s = 0;
  long t = static_cast<long>(s);
  return fmt::format("{}:{:02}:{:02}", t / 3600, (t / 60) % 60, t % 60);
}

void printStatus(const Json& r, bool inPlace) {
  double pos = r.value("currentTime", 0.0), dur = r.value("duration", 0.0);
  std::string bar;
  if (dur > 0) {
    int filled = static_cast<int>(30 * std::min(1.0, pos / dur));
    bar = "[" + std::string(filled, '#') + std::string(30 - filled, '-') + "] ";
  }
  std::printf("%s%-8s %s%s / %s", inPlace ? "\r" : "", text(r, "state").c_str(), bar.c_str(), formatTime(pos).c_str(),
              dur > 0 ? formatTime(dur).c_str() : "?");
  if (!inPlace) std::printf("\n");
  std::fflush(stdout);
}

bool discover(Session& s, long timeoutMs, bool print) {
  auto r = s.call(Json{{"action", "discover"}, {"timeout", timeoutMs}}, print && s.json);
  if (!r || !r->value("ok", false)) return false;
  s.devices = (*r)["result"]["devices"];
  if (print && !s.json) printDevices((*r)["result"]);
  return true;
}

bool chooseDevice(Session& s, const std::string& which) {
  for (const auto& d : s.devices) {
    if (text(d, "name") == which || text(d, "location") == which || text(d, "id") == which) {
      s.device = d;
      return true;
    }
  }
  std::fprintf(stderr, "marrowlight-cli: no renderer named \"%s\" in the last discovery\n", which.c_str());
  return false;
}

// Reads "--key value" options after the URL of a cast command into the media record.
bool buildMedia(const std::vector<std::string>& args, Json& media, std::string* device) {
  if (args.empty()) return false;
  media = Json{{"kind", "progressive"}, {"url", args[0]}, {"title", "Marrowlight"}};
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    const std::string& a = args[i];
    std::optional<std::string> v = next();
    if (!v) return false;
    if (a == "--kind") {
      media["kind"] = *v;
    } else if (a == "--title") {
      media["title"] = *v;
    } else if (a == "--content-type") {
      media["contentType"] = *v;
    } else if (a == "--duration") {
      media["duration"] = std::atof(v->c_str());
    } else if (a == "--video" || a == "--audio") {
      // Separate tracks: the host joins them live with FFmpeg.
      media["kind"] = "split";
      media[a == "--video" ? "video" : "audio"] = Json{{"url", *v}, {"codecid", a == "--video" ? 7 : 0}};
    } else if (a == "--device" && device != nullptr) {
      *device = *v;
    } else if (a == "--subtitles") {
      std::FILE* f = std::fopen(v->c_str(), "rb");
      if (f == nullptr) {
        std::fprintf(stderr, "marrowlight-cli: cannot read %s\n", v->c_str());
        return false;
      }
      std::string content;
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
      std::fclose(f);
      media["subtitleMode"] = "original";
      media["subtitleText"] = content;
    } else {
      return false;
    }
  }
  return true;
}

bool cast(Session& s, const Json& media) {
  if (s.device.is_null()) {
    std::fprintf(stderr, "marrowlight-cli: choose a renderer first (device <name>)\n");
    return false;
  }
  auto r = s.call(Json{{"action", "cast"}, {"device", s.device}, {"media", media}});
  if (!r || !r->value("ok", false)) return false;
  if (!s.json) {
    const Json& res = (*r)["result"];
    std::printf("Casting to %s: %s\n", text(res, "device").c_str(), text(res, "streamUrl").c_str());
    if (!text(res, "warning").empty()) std::printf("  %s\n", text(res, "warning").c_str());
  }
  return true;
}


// Polls the status once a second until Ctrl-C, or until a line (or the end) arrives on stdin.
void watch(Session& s) {
  interrupted = 0;
  while (!interrupted) {
    auto r = s.call(Json{{"action", "transportStatus"}, {"device", s.device}}, s.json);
    if (!r) return;
    if (!s.json && r->value("ok", false)) printStatus((*r)["result"], true);
    if (marrowlight::platform::waitForInput(1000)) {
      std::string line;
      std::getline(std::cin, line);
      break;
    }
  }
  if (!s.json) std::printf("\n");
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (std::isspace(static_cast<unsigned char>(c)) && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Runs one shell command line. False when the session should end.
bool runCommand(Session& s, const std::string& line) {
  auto w = words(line);
  if (w.empty()) return true;
  const std::string& cmd = w[0];
  std::vector<std::string> args(w.begin() + 1, w.end());
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "discover") {
    discover(s, args.empty() ? 4000 : std::atol(args[0].c_str()), true);
  } else if (cmd == "device" && !args.empty()) {
    // The rest of the line: renderer names often hold spaces.
    std::string which(marrowlight::util::trimSpace(std::string_view(line).substr(line.find("device") + 6)));
    if (which.size() >= 2 && which.front() == '"' && which.back() == '"') which = which.substr(1, which.size() - 2);
    if (chooseDevice(s, which) && !s.json) std::printf("Using %s\n", text(s.device, "name").c_str());
  } else if (cmd == "cast") {
    Json media;
    if (!buildMedia(args, media, nullptr)) {
      std::fprintf(stderr, "usage: cast <url> [--kind K] [--title T] [--subtitles file] [--content-type T]\n");
      return true;
    }
    cast(s, media);
  } else if (cmd == "play" || cmd == "pause" || cmd == "stop") {
    auto r = s.call(Json{{"action", "transport"}, {"command", cmd}, {"device", s.device}});
    if (r && r->value("ok", false) && !s.json) std::printf("%s: ok\n", cmd.c_str());
  } else if (cmd == "seek" && !args.empty()) {
    auto r = s.call(Json{{"action", "transport"}, {"command", "seek"}, {"position", std::atof(args[0].c_str())},
                         {"device", s.device}});
    if (r && r->value("ok", false) && !s.json) std::printf("seek: %s\n", text((*r)["result"], "mode").c_str());
  } else if (cmd == "volume" && !args.empty()) {
    auto r = s.call(Json{{"action", "setVolume"}, {"volume", std::atof(args[0].c_str())}, {"device", s.device}});
    if (r && r->value("ok", false) && !s.json) std::printf("volume: %s\n", args[0].c_str());
  } else if (cmd == "status") {
    auto r = s.call(Json{{"action", "transportStatus"}, {"device", s.device}});
    if (r && r->value("ok", false) && !s.json) printStatus((*r)["result"], false);
  } else if (cmd == "watch") {
    watch(s);
  } else if (cmd == "raw" && line.size() > 4) {
    auto parsed = marrowlight::util::parseJson(line.substr(4));
    if (!parsed) {
      std::fprintf(stderr, "raw: %s\n", parsed.error().text().c_str());
      return true;
    }
    auto r = s.call(*parsed);
    if (r && !s.json && r->value("ok", false)) std::printf("%s\n", (*r)["result"].dump(2).c_str());
  } else if (cmd == "ping") {
    auto r = s.call(Json{{"action", "ping"}});
    if (r && !s.json && r->value("ok", false)) printPing((*r)["result"]);
  } else {
    std::fprintf(stderr, "unknown command (see marrowlight-cli --help)\n");
  }
  return true;
}

void shell(Session& s) {
  bool tty = marrowlight::platform::inputIsTerminal();
  for (;;) {
    if (tty) {
      std::printf("marrowlight> ");
      std::fflush(stdout);
    }
    std::string line;
    if (!std::getline(std::cin, line)) break;
    if (marrowlight::util::trimSpace(line).empty()) continue;
    if (!tty && !s.json) std::printf("> %s\n", line.c_str());
    if (!runCommand(s, line)) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string host, command;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (command.empty() && (a == "-h" || a == "--help")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (command.empty() && a == "--json") {
      json = true;
    } else if (command.empty() && a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (command.empty()) {
      command = a;
    } else {
      args.push_back(a);
    }
  }
  if (command.empty() || (command == "raw" && args.empty())) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  if (host.empty()) {
    auto path = marrowlight::cli::defaultHostPath();
    if (!path) {
      std::fprintf(stderr, "marrowlight-cli: %s\n", path.error().text().c_str());
      return 2;
    }
    host = *path;
  }
  auto client = marrowlight::cli::HostClient::start(host);
  if (!client) {
    std::fprintf(stderr, "marrowlight-cli: %s\n", client.error().text().c_str());
    return 2;
  }
  Session s{std::move(*client), json};
  marrowlight::platform::catchInterrupt(&interrupted);

  int status = 0;
  if (command == "ping") {
    auto r = s.call(Json{{"action", "ping"}});
    if (!r) return 2;
    if (!json && r->value("ok", false)) printPing((*r)["result"]);
  } else if (command == "discover") {
    long timeout = 4000;
    if (args.size() == 2 && args[0] == "--timeout") timeout = std::atol(args[1].c_str());
    if (!discover(s, timeout, true) && s.failures == 0) return 2;
  } else if (command == "cast") {
    Json media;
    std::string device;
    if (!buildMedia(args, media, &device) || device.empty()) {
      std::fputs(kHelp, stderr);
      return 2;
    }
    if (!discover(s, 3000, false)) return 2;
    if (!chooseDevice(s, device)) return 2;
    if (!cast(s, media)) return 1;
    if (!json) std::printf("Playing. Press Ctrl-C (or Enter) to stop.\n");
    watch(s);
    s.call(Json{{"action", "transport"}, {"command", "stop"}, {"device", s.device}}, json);
  } else if (command == "play" || command == "pause" || command == "stop" || command == "seek" ||
             command == "volume" || command == "status") {
    // One-shot renderer commands: find the renderer, then run the command as the shell would.
    std::string device, value;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--device" && i + 1 < args.size()) {
        device = args[++i];
      } else {
        value = args[i];
      }
    }
    bool needsValue = command == "seek" || command == "volume";
    if (device.empty() || (needsValue && value.empty())) {
      std::fputs(kHelp, stderr);
      return 2;
    }
    if (!discover(s, 3000, false)) return 2;
    if (!chooseDevice(s, device)) return 2;
    if (command == "status") {
      if (!json) std::printf("Press Ctrl-C (or Enter) to stop watching.\n");
      watch(s);
    } else {
      runCommand(s, command + (needsValue ? " " + value : ""));
    }
  } else if (command == "shell") {
    shell(s);
  } else if (command == "raw") {
    for (const auto& request : args) {
      auto body = s.client.exchange(request);
      if (!body) {
        std::fprintf(stderr, "marrowlight-cli: %s\n", body.error().text().c_str());
        return 2;
      }
      auto parsed = marrowlight::util::parseJson(*body);
      if (json || !parsed) {
        std::printf("%s\n", body->c_str());
      } else if (!parsed->value("ok", false)) {
        Session::printError(*parsed);
      } else {
        std::printf("%s\n", (*parsed)["result"].dump(2).c_str());
      }
      if (!parsed || !parsed->value("ok", false)) ++s.failures;
    }
  } else {
    std::fputs(kHelp, stderr);
    return 2;
  }
  if (s.failures > 0) status = 1;
  (void)s.client.finish();
  return status;
}
