// marrowlight-cli as a whole process: usage problems are refused before anything is sent, a host that is
// gone ends the command with status 2, and text from outside reaches the terminal without control characters.
// No test here can discover, whatever the CLI sends: the hosts are small scripts, or the real one behind a
// script that passes it a single ping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/framer.hpp"
#include "support/cli_run.hpp"
#include "support/test_paths.hpp"
#include "util/json.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using testing::runCli;
using util::Json;

// Drives marrowlight-cli as a child process against hosts that are mostly shell scripts, and
// checks its exit status and both output streams. The helpers write such a script to the scratch
// folder; a canned host sends its stored frame at once and then only reads. Stored answers carry
// the id "cli-1", the one a CLI run gives its first request, so a script of this kind answers a
// single request. Across the tests, 0 means an answer was shown, 1 that the host reported an error
// or sent unreadable text, and 2 a usage problem or a lost host.
fs::path scratch(const std::string& name) {
  return fs::path(testing::scratchDir()) / name;
}

// An executable shell script in the scratch folder.
std::string script(const std::string& name, const std::string& body) {
  fs::path path = scratch(name);
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when the CLI starts it.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// A host that answers the first request with `body` and writes everything it is sent to `record`.
std::string answeringHost(const std::string& name, const std::string& body,
                          const fs::path& record = "/dev/null") {
  // The frame goes through a file in binary mode because its bytes need not be printable text that
  // a shell command could carry.
  std::ofstream(scratch(name + ".frame"), std::ios::binary) << protocol::encodeFrame(body);
  // The answer is written without waiting for the request. The second cat keeps reading until its
  // input closes, so the CLI does not meet a host that is already gone.
  return script(name,
                "cat '" + scratch(name + ".frame").string() + "'\nexec cat > '" + record.string() + "'\n");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CliUsage, ProblemsEndWithTwoBeforeAnyHostStarts) {
  // Every host this test starts leaves a mark, and none answers.
  const fs::path started = scratch("started");
  ::setenv("MARROWLIGHT_HOST",
           script("recording-host", "echo started >> '" + started.string() + "'\n").c_str(), 1);
  // Proves that the mark works: without this run, the check below that no host was started could
  // pass with a broken script.
  auto control = runCli({"ping"});
  EXPECT_EQ(control.status.code, 2) << control.err;
  ASSERT_TRUE(fs::exists(started)) << "a valid command starts the host";
  fs::remove(started);

  const std::string url = "http://127.0.0.1:9/v.mp4";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are matched by their beginning, which is why some stop at "is not". The values cover
  // text that is no number, numbers just outside the range (101 and -1 for 0 to 100), and forms a
  // number parser may accept: "nan", "inf", and "1e999", which is too large for a double.
  const Case cases[] = {
      {{"volume", "abc", "--device", "TV"}, R"(volume: "abc" is not a whole number from 0 to 100)"},
      {{"volume", "101", "--device", "TV"}, R"(volume: "101" is not a whole number)"},
      {{"volume", "-1", "--device", "TV"}, R"(volume: "-1" is not)"},
      {{"volume", "50.5", "--device", "TV"}, R"(volume: "50.5" is not)"},
      {{"volume", "nan", "--device", "TV"}, R"(volume: "nan" is not)"},
      {{"volume", "--device", "TV"}, "volume: missing argument"},
      {{"seek", "abc", "--device", "TV"}, R"(seek: "abc" is not a position in seconds)"},
      {{"seek", "inf", "--device", "TV"}, R"(seek: "inf" is not)"},
      {{"seek", "1e999", "--device", "TV"}, R"(seek: "1e999" is not)"},
      {{"seek", "-3", "--device", "TV"}, R"(seek: "-3" is not)"},
      {{"seek", "10", "20", "--device", "TV"}, R"(seek: unexpected argument "20")"},
      {{"seek", "10"}, "seek: the renderer is missing"},
      {{"discover", "--timeout", "abc"}, R"(discover: "abc" is not a whole number of milliseconds)"},
      {{"discover", "--timeout", "0"}, R"(discover: "0" is not)"},
      {{"discover", "--timeout", "-5"}, R"(discover: "-5" is not)"},
      {{"discover", "--timeout"}, "discover: --timeout needs a value"},
      {{"discover", "now"}, R"(discover: unexpected argument "now")"},
      {{"cast", url, "--device", "TV", "--duration", "ten"}, R"(cast: "ten" is not a duration)"},
      {{"cast", url, "--device", "TV", "--duration", "nan"}, R"(cast: "nan" is not a duration)"},
      {{"cast", url, "--device", "TV", "--speed", "2"}, "cast: unknown option --speed"},
      {{"cast", url, "--device", "TV", "--video", url}, "cast: --video and --audio go together"},
      {{"cast", url, "--device", "TV", "--subtitles", "/nonexistent/a.srt"},
       "cast: cannot read /nonexistent/a.srt"},
      {{"cast", url, url, "--device", "TV"}, "cast: unexpected argument"},
      {{"cast", "--device", "TV"}, "cast: missing argument"},
      {{"play"}, "play: the renderer is missing"},
      {{"stop", "now", "--device", "TV"}, R"(stop: unexpected argument "now")"},
      {{"ping", "extra"}, R"(ping: unexpected argument "extra")"},
      {{"shell", "extra"}, R"(shell: unexpected argument "extra")"},
      {{"raw"}, "raw: missing argument"},
      {{"--verbose", "ping"}, "unknown option --verbose"},
      {{"ping", "--host"}, "--host needs the path"},
      {{"fly"}, R"(unknown command "fly")"},
      {{"watch", "--device", "TV"}, R"(unknown command "watch")"},
  };
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    auto r = runCli(c.args);
    EXPECT_EQ(r.status.code, 2) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("marrowlight-cli: " + c.message), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_FALSE(fs::exists(started)) << shown << ": started a host";
    // Removes a mark left by a failing case, so the cases after it are judged on their own.
    fs::remove(started);
  }
  ::unsetenv("MARROWLIGHT_HOST");
}

TEST(CliUsage, ShellReportsABadLineSendsNothingAndGoesOn) {
  // The refused lines must not use up request numbers: the ping after them is still expected to be
  // "cli-1".
  const Json pong = {{"requestId", "cli-1"}, {"ok", true}, {"result", {{"version", "9.9"}}}};
  const fs::path sent = scratch("sent");
  const std::string host = answeringHost("one-pong", util::dumpJson(pong), sent);
  auto r =
      runCli({"--host", host, "shell"},
             "volume abc\nseek -1\nstop now\ndiscover soon\nfly\ndevice\nraw {\nplay\nping\nquit\nping\n",
             std::chrono::seconds(20));
  EXPECT_EQ(r.status.code, 2) << "a session with usage problems ends with 2\n" << r.err;
  for (const char* message :
       {R"(volume: "abc" is not)", R"(seek: "-1" is not)", R"(stop: unexpected argument)",
        R"(discover: "soon" is not)", R"(unknown command "fly")", "device: the renderer is missing",
        "raw: ", "choose a renderer first"}) {
    EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
  }
  // The ping after the bad lines was the only request, and "quit" ended the session.
  EXPECT_EQ(occurrences(r.out, "Marrowlight 9.9"), 1u) << r.out;
  // The record holds what the host was sent, so comparing it whole would expose a request made by
  // one of the bad lines.
  std::ifstream in(sent, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            protocol::encodeFrame(util::dumpJson(Json{{"action", "ping"}, {"requestId", "cli-1"}})));
}

TEST(CliHost, AHostThatIsGoneEndsTheCommandWithTwo) {
  // The frame of the CLI's first request, a ping: a host behind `head` reads it and then its input ends.
  const auto firstPing =
      protocol::encodeFrame(util::dumpJson(Json{{"action", "ping"}, {"requestId", "cli-1"}}));
  const std::string exits = script("exits", "exit 0\n");
  // $$ is the shell's own process id, so this host dies from a signal instead of exiting.
  const std::string killed = script("killed", "kill -9 $$\n");
  // This host goes on reading, so the CLI's writes can succeed and only the end of the host's
  // output shows that no answer will come.
  const std::string closesOutput = script("closes-output", "exec >&-\nexec cat >/dev/null\n");
  // head ends after exactly the bytes of one ping frame, so the real host answers that ping and
  // then sees its input close; later pings get no answer.
  const std::string answersOnce = script("answers-once", "head -c " + std::to_string(firstPing.size()) +
                                                             " | '" + testing::hostBinary() + "' \"$@\"\n");
  struct Case {
    std::string host;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::size_t answered = 0;  // pings answered before the host went
  };
  const Case cases[] = {
      {exits, {"ping"}},
      {exits, {"raw", R"({"action":"ping"})"}},
      {exits, {"shell"}, "ping\nping\n"},
      {exits, {"discover", "--timeout", "1000"}},
      {exits, {"volume", "5", "--device", "TV"}},
      {exits, {"status", "--device", "TV"}},
      {exits, {"cast", "http://127.0.0.1:9/v.mp4", "--device", "TV"}},
      {killed, {"ping"}},
      {killed, {"shell"}, "ping\n"},
      {closesOutput, {"ping"}},
      {closesOutput, {"shell"}, "ping\nping\n"},
      {answersOnce, {"shell"}, "ping\nping\nping\n", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--host", c.host};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string shown = ::testing::PrintToString(args);
    auto r = runCli(args, c.input);
    // A write to a pipe whose reader is gone raises SIGPIPE, which by default kills the writer;
    // the CLI has to outlast that and exit by itself.
    EXPECT_EQ(r.status.signal, 0) << shown;
    EXPECT_EQ(r.status.code, 2) << shown << "\n" << r.out << r.err;
    // Once even when more pings are waiting: the session ends at the first loss instead of
    // reporting each line.
    EXPECT_EQ(occurrences(r.err, "marrowlight-cli: the host"), 1u) << shown << "\n" << r.err;
    EXPECT_EQ(occurrences(r.out, "Capabilities:"), c.answered) << shown << "\n" << r.out;
  }
}

TEST(CliHost, AMissingHostIsNamedOnce) {
  auto r = runCli({"--host", "/nonexistent/marrowlight", "ping"});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_EQ(occurrences(r.err, "/nonexistent/marrowlight"), 1u) << r.err;
}

// What a hostile renderer or host could put in front of the user: escape sequences that retitle or clear
// the terminal, and the one-byte forms of the same controls (C1), in every field the CLI prints.
TEST(CliText, ControlCharactersFromOutsideAreShownNotSent) {
  // A hex escape takes every hex digit that follows it, so "\x9b31m" in one piece would swallow
  // the 31; the split ends the escape first. The bytes c2 9b are U+009B in UTF-8.
  const std::string pwn = "\x1b]0;pwned\x07", clear = "\x1b[2J",
                    csi =
                        "\xc2\x9b"
                        "31m";
  // The non-ASCII "电视" beside a control checks that escaping leaves ordinary text as it is.
  const Json ping = {
      {"requestId", "cli-1"},
      {"ok", true},
      {"result",
       {{"version", "1" + pwn},
        {"platform", "电视" + csi},
        {"runtime", "x\x7f"},
        {"ffmpeg", {{"available", true}, {"path", "/p" + clear}, {"source", "s"}, {"version", "v"}}},
        {"capabilities", {"a" + clear}}}}};
  const Json failure = {
      {"requestId", "cli-1"},
      {"ok", false},
      {"error", {{"code", "E" + clear}, {"message", "boom" + pwn}, {"details", {{"at", "\xc2\x85" + pwn}}}}}};
  const std::string pingHost = answeringHost("ping-host", util::dumpJson(ping));
  const std::string failingHost = answeringHost("failing-host", util::dumpJson(failure));
  // The frame is well formed but its body is not JSON, so the CLI gets past the framing and has to
  // print the foreign text in its complaint.
  const std::string garbledHost = answeringHost("garbled-host", "not JSON" + clear);
  struct Case {
    std::string host;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::vector<std::string> shown;  // in the output or the standard error
  };
  const Case cases[] = {
      {pingHost,
       {"ping"},
       {},
       0,
       {R"(Marrowlight 1\x1b]0;pwned\x07 on 电视\x9b31m (x\x7f))", R"(/p\x1b[2J)", R"(a\x1b[2J)"}},
      {pingHost, {"shell"}, "ping\n", 0, {R"(Marrowlight 1\x1b]0;pwned\x07)"}},
      {pingHost, {"raw", "{}"}, {}, 0, {R"("platform": "电视\u009b31m")", R"("runtime": "x\u007f")"}},
      {pingHost, {"--json", "raw", "{}"}, {}, 0, {R"("platform":"电视\u009b31m")"}},
      {pingHost, {"--json", "ping"}, {}, 0, {R"("version":"1\u001b]0;pwned\u0007")"}},
      {failingHost,
       {"ping"},
       {},
       1,
       {R"(error E\x1b[2J: boom\x1b]0;pwned\x07)", R"(details: {"at":"\u0085\u001b]0;pwned\u0007"})"}},
      {failingHost, {"raw", "{}"}, {}, 1, {R"(error E\x1b[2J: boom\x1b]0;pwned\x07)"}},
      {garbledHost, {"ping"}, {}, 1, {R"(unreadable answer: not JSON\x1b[2J)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--host", c.host};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string shown = ::testing::PrintToString(args);
    auto r = runCli(args, c.input);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status.code, c.status) << shown << "\n" << all;
    // The C1 controls are sought as their two UTF-8 bytes, because 9b or 85 alone may be part of
    // an ordinary character.
    for (const std::string& raw : {std::string("\x1b"), std::string("\x07"), std::string("\x7f"),
                                   std::string("\xc2\x9b"), std::string("\xc2\x85")}) {
      EXPECT_EQ(all.find(raw), std::string::npos) << shown << ": a raw control reached the terminal\n" << all;
    }
    for (const auto& text : c.shown)
      EXPECT_NE(all.find(text), std::string::npos) << shown << "\n" << text << "\n" << all;
  }
  // --json keeps the answer's meaning: it reads back as the document the host wrote.
  auto r = runCli({"--host", pingHost, "--json", "ping"});
  auto back = util::parseJson(r.out);
  ASSERT_TRUE(back) << r.out;
  // The whole answer is compared, "requestId" and "ok" included, so --json must print more than
  // the result.
  EXPECT_EQ(*back, ping);
}

}  // namespace
}  // namespace marrowlight
