// The Windows build (marrowlight.exe) under wine, driven from here as the browser, a renderer and a web
// server would: a host session over framed standard input and output, discovery on the loopback fallback, a
// relay through its proxy and a download, both from an origin on 127.0.0.1.
//
// tests/windows/run-wine runs this program inside a network namespace of its own (only loopback), with
// MARROWLIGHT_WINDOWS_HOST naming a script that starts marrowlight.exe under wine and WINEPREFIX naming the
// wine prefix, whose drive C: is where the program's files are found.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/url.hpp>

#include "cli/host_client.hpp"
#include "dlna/discovery.hpp"
#include "download/task.hpp"
#include "http/client.hpp"
#include "platform/process.hpp"
#include "platform/udp.hpp"
#include "protocol/framer.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_program.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/io.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace marrowlight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::Json;

std::string windowsHost() {
  const char* host = std::getenv("MARROWLIGHT_WINDOWS_HOST");
  return host == nullptr ? "" : host;
}

// "C:\users\root\Downloads\x.mp4" -> "$WINEPREFIX/drive_c/users/root/Downloads/x.mp4".
fs::path unixPath(const std::string& windowsPath) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || windowsPath.size() < 3 || windowsPath[1] != ':') return {};
  std::string rest = windowsPath.substr(3);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return fs::path(prefix) / ("drive_" + util::toLower(windowsPath.substr(0, 1))) / rest;
}

class WindowsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windowsHost().empty()) GTEST_SKIP() << "MARROWLIGHT_WINDOWS_HOST is not set (tests/windows/run-wine)";
  }

  // One whole run of the host with `input` on its standard input.
  static platform::RunResult run(std::string input) {
    return testing::runProgram(windowsHost(), {"--native-host"}, std::move(input));
  }

  // The frames of a host's whole output.
  static std::vector<Json> frames(const std::string& out) {
    util::StringReader reader(out);
    util::StringWriter none;
    auto p = protocol::Protocol::New(reader, none);
    std::vector<Json> answers;
    while (auto body = p.ReadFrame()) answers.push_back(Json::parse(*body, nullptr, false));
    return answers;
  }
};

TEST_F(WindowsHost, AnswersPingAndUnknownActionsThenStopsAtFramingErrors) {
  // A declared length far over the limit ends the session with one line on standard error.
  std::string tooLong("\xff\xff\xff\x7f", 4);
  auto r = run(protocol::encodeFrame(R"({"requestId":"1","action":"ping"})") +
               protocol::encodeFrame(R"({"requestId":"2","action":"nope"})") + tooLong +
               protocol::encodeFrame(R"({"requestId":"3","action":"ping"})"));
  EXPECT_EQ(r.status.code, 0) << r.err;
  auto answers = frames(r.out);
  ASSERT_EQ(answers.size(), 2u) << r.out;
  EXPECT_EQ(answers[0]["requestId"], "1");
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_EQ(answers[0]["result"]["platform"], "windows/amd64");
  EXPECT_EQ(answers[0]["result"]["version"], "0.7.0");
  EXPECT_EQ(answers[1]["requestId"], "2");
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_EQ(answers[1]["error"]["code"], "UNKNOWN_ACTION");
  EXPECT_EQ(r.err.rfind("[Marrowlight] ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  // A body that is not JSON ends it the same way; the end of input in the middle of a message quietly.
  auto bad = run(protocol::encodeFrame("{not json") + protocol::encodeFrame(R"({"action":"ping"})"));
  EXPECT_EQ(bad.status.code, 0);
  EXPECT_TRUE(frames(bad.out).empty()) << bad.out;
  EXPECT_EQ(bad.err.rfind("[Marrowlight] ", 0), 0u) << bad.err;
  auto cut = run(protocol::encodeFrame(R"({"requestId":"1","action":"ping"})").substr(0, 10));
  EXPECT_EQ(cut.status.code, 0);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err, "");
}

// Answers M-SEARCH datagrams that reach loopback (the multicast group joined on 127.0.0.1, and the loopback
// broadcast address) with one renderer whose description lives at `location`.
class SsdpResponder {
 public:
  explicit SsdpResponder(std::string location) : location_(std::move(location)) {
    constexpr std::uint32_t kLoopback = 0x7F000001, kBroadcast = 0x7FFFFFFF;
    auto group = platform::UdpSocket::open({dlna::kSsdpMulticastGroup, dlna::kSsdpPort}, true);
    auto broadcast = platform::UdpSocket::open({kBroadcast, dlna::kSsdpPort}, true);
    auto out = platform::UdpSocket::open({kLoopback, 0});
    if (!group || !broadcast || !out) return;
    if (!group->joinMulticastGroup(dlna::kSsdpMulticastGroup, kLoopback)) return;
    group_ = std::move(*group);
    broadcast_ = std::move(*broadcast);
    out_ = std::move(*out);
    ready_ = true;
    threads_.emplace_back([this](std::stop_token stop) { serve(stop, group_); });
    threads_.emplace_back([this](std::stop_token stop) { serve(stop, broadcast_); });
  }
  bool ready() const { return ready_; }
  int searches() const { return searches_.load(); }

 private:
  void serve(std::stop_token stop, platform::UdpSocket& socket) {
    std::string buffer(65536, '\0');
    while (!stop.stop_requested()) {
      platform::UdpEndpoint from;
      auto n = socket.receiveFrom(buffer.data(), buffer.size(), util::Clock::now() + 50ms, &from);
      if (!n || std::string_view(buffer.data(), *n).rfind("M-SEARCH ", 0) != 0) continue;
      ++searches_;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\nLOCATION: " + location_ +
          "\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:wine-tv::urn:schemas-upnp-org:"
          "device:MediaRenderer:1\r\n\r\n";
      std::lock_guard lock(mu_);
      (void)out_.sendTo(reply, from, util::Clock::now() + 1s);
    }
  }

  std::string location_;
  bool ready_ = false;
  platform::UdpSocket group_, broadcast_, out_;
  std::mutex mu_;
  std::atomic<int> searches_{0};
  std::vector<std::jthread> threads_;  // last: joined before the sockets close
};

// A renderer on 127.0.0.1: its description, and a plain success for every control request.
dlnatest::Reply renderer(const dlnatest::RecordedRequest& request) {
  if (request.method == "GET") {
    dlnatest::Reply reply;
    reply.headers = {{"Content-Type", "text/xml"}};
    reply.body =
        R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)"
        "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>Wine TV"
        "</friendlyName><UDN>uuid:wine-tv</UDN><serviceList>"
        "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
        "<controlURL>/avt</controlURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
        "<controlURL>/rc</controlURL></service></serviceList></device></root>";
    return reply;
  }
  const std::string soapAction = request.header("SOAPACTION");
  const std::string action = soapAction.substr(soapAction.find('#') + 1, soapAction.find('"', 1) -
                                                                            soapAction.find('#') - 1);
  dlnatest::Reply reply;
  reply.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
  reply.body = R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">)"
               "<s:Body><u:" + action + "Response xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>"
               "</s:Body></s:Envelope>";
  return reply;
}

struct Session {
  std::optional<cli::HostClient> client;
  Session() {
    auto c = cli::HostClient::start(windowsHost());
    EXPECT_TRUE(c) << c.error().text();
    if (c) client.emplace(std::move(*c));
  }
  Json call(const std::string& action, Json members = Json::object()) {
    members["requestId"] = action;
    members["action"] = action;
    auto answer = client->exchange(members.dump());
    if (!answer) return Json{{"transport", answer.error().text()}};
    return Json::parse(*answer, nullptr, false);
  }
};

// Finds the renderer on loopback (the namespace has no other network), casts a file from the origin through
// the proxy, reads it back through the proxy as the TV would, then saves the same file as a download.
TEST_F(WindowsHost, DiscoversOnLoopbackRelaysAndDownloads) {
  dlnatest::FakeHttpServer tv(renderer);
  SsdpResponder ssdp(tv.url("/description.xml"));
  ASSERT_TRUE(ssdp.ready());
  std::string body(700'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  testing::TestOrigin origin;
  origin.route("/clip.mp4", testing::Route{.contentType = "video/mp4", .body = body, .ranges = true});

  Session host;
  ASSERT_TRUE(host.client);
  Json found = host.call("discover", {{"timeout", 3000}});
  ASSERT_EQ(found.value("ok", false), true) << found.dump();
  EXPECT_GT(ssdp.searches(), 0) << "no search reached loopback";
  Json device;
  for (const auto& d : found["result"]["devices"]) {
    if (d.value("name", "") == "Wine TV") device = d;
  }
  ASSERT_TRUE(device.is_object()) << found.dump();

  Json media = {{"kind", "progressive"}, {"url", origin.url("/clip.mp4")}, {"title", "Clip"}};
  Json cast = host.call("cast", {{"device", device}, {"media", media}});
  ASSERT_EQ(cast.value("ok", false), true) << cast.dump();
  const std::string stream = cast["result"].value("streamUrl", "");
  ASSERT_FALSE(stream.empty()) << cast.dump();

  // The TV's requests, pointed at loopback: the proxy listens on every address of the machine.
  auto url = boost::urls::parse_uri(stream);
  ASSERT_TRUE(url) << stream;
  boost::urls::url local(*url);
  local.set_host_ipv4(boost::urls::ipv4_address(0x7F000001));
  http::Request whole;
  whole.url = std::string(local.buffer());
  auto got = http::fetch(util::Context::background(), whole);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == body) << got->body.size() << " bytes relayed";
  http::Request part = whole;
  part.headers.set("Range", "bytes=100000-100099");
  auto ranged = http::fetch(util::Context::background(), part);
  ASSERT_TRUE(ranged) << ranged.error().text();
  EXPECT_EQ(ranged->status, 206);
  EXPECT_TRUE(ranged->body == body.substr(100000, 100));

  Json started = host.call("downloadStart", {{"media", media}, {"threads", 4}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  const std::string id = started["result"]["id"];
  Json task;
  for (int i = 0; i < 600; ++i) {
    task = host.call("downloadStatus", {{"taskId", id}})["result"];
    if (!download::isActiveStatus(task.value("status", ""))) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(task.value("status", ""), "completed") << task.dump();
  const std::string saved = task.value("filePath", "");
  EXPECT_TRUE(saved.ends_with("\\Downloads\\Marrowlight\\Clip.mp4")) << saved;
  EXPECT_TRUE(testing::readFile(unixPath(saved)) == body) << unixPath(saved);
  EXPECT_EQ(host.call("downloadRemove", {{"taskId", id}})["result"]["removed"], true);
}

// Two hosts at once on one list, as two browsers start them: recordings of one title get files of their own
// (the reservation is exclusive across processes), both hosts list both tasks (the list's lock is Windows'
// LockFileEx), and a title Windows keeps for a device becomes a name it accepts.
TEST_F(WindowsHost, TwoHostsShareOneListAndNeverOneFile) {
  Session a, b;
  ASSERT_TRUE(a.client && b.client);
  auto record = [](const std::string& title) {
    return Json{{"media", {{"kind", "capture"}, {"captureTarget", "video"}, {"title", title}}}};
  };
  Json first = a.call("downloadCaptureStart", record("Tab"));
  Json second = b.call("downloadCaptureStart", record("Tab"));
  Json device = b.call("downloadCaptureStart", record("COM4"));
  for (const Json* j : {&first, &second, &device}) ASSERT_EQ(j->value("ok", false), true) << j->dump();
  EXPECT_EQ(first["result"]["fileName"], "Tab.webm");
  EXPECT_EQ(second["result"]["fileName"], "Tab (2).webm");
  EXPECT_EQ(device["result"]["fileName"], "_COM4.webm");
  const std::string firstID = first["result"]["id"], secondID = second["result"]["id"];
  const std::string deviceID = device["result"]["id"];
  EXPECT_EQ(a.call("downloadCaptureAppend", {{"taskId", firstID}, {"data", "Zm9v"}})["ok"], true);
  EXPECT_EQ(b.call("downloadCaptureAppend", {{"taskId", secondID}, {"data", "YmFy"}})["ok"], true);
  Json done[] = {a.call("downloadCaptureFinish", {{"taskId", firstID}}),
                 b.call("downloadCaptureFinish", {{"taskId", secondID}}),
                 b.call("downloadCaptureFinish", {{"taskId", deviceID}})};
  for (const Json& j : done) ASSERT_EQ(j["result"].value("status", ""), "completed") << j.dump();
  EXPECT_EQ(testing::readFile(unixPath(done[0]["result"]["filePath"])), "foo");
  EXPECT_EQ(testing::readFile(unixPath(done[1]["result"]["filePath"])), "bar");
  for (Session* s : {&a, &b}) {
    Json list = s->call("downloadList")["result"]["tasks"];
    EXPECT_EQ(list.size(), 3u) << list.dump();
  }
  for (const std::string& id : {firstID, secondID, deviceID}) {
    EXPECT_EQ(a.call("downloadRemove", {{"taskId", id}})["result"]["removed"], true);
  }
  EXPECT_EQ(b.call("downloadList")["result"]["tasks"].size(), 0u) << "removed by the other host";
}

}  // namespace
}  // namespace marrowlight
