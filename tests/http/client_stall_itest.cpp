// The shared HTTP client's stall limit against the in-process test origin: a source that goes silent while
// the client is ready to read ends the transfer; a slow source, or a transfer held back by its own caller,
// goes on.
//
// Every call runs under a context deadline far past the stall limit, so a transfer the client failed to end
// shows up as kDeadlineExceeded instead of hanging the test. The time bounds are loose on purpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "http/client.hpp"
#include "support/test_origin.hpp"
#include "util/context.hpp"

namespace marrowlight::http {
namespace {

using ::testing::HasSubstr;
using testing::Route;
using ::testing::StartsWith;
using testing::TestOrigin;
using util::Clock;
using util::Context;
using util::ErrorKind;
using namespace std::chrono_literals;

// Long enough that only a transfer nobody ends reaches it.
constexpr auto kDeadline = 25s;
// Loose: the stall limit of these tests is 1 s.
constexpr auto kEndsWithin = 15s;

Request get(const TestOrigin& origin, const std::string& path) {
  Request r;
  r.url = origin.url(path);
  return r;
}

void expectStalled(const util::Result<Response>& res, const std::string& url, std::string_view limit) {
  ASSERT_FALSE(res) << "the stalled transfer succeeded";
  EXPECT_TRUE(res.error().is(ErrorKind::kTimedOut)) << res.error().text();
  EXPECT_FALSE(res.error().is(ErrorKind::kDeadlineExceeded)) << "nothing ended the stalled transfer";
  EXPECT_THAT(res.error().text(), StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(res.error().text(), HasSubstr(std::string("no data received for ") + std::string(limit)));
}

// A source that sends its head and 100 bytes and then nothing, keeping the connection open; and one that
// sends nothing at all after reading the request. Both collected and streamed; the limit from the client's
// options or from the request.
TEST(ClientStall, SilentSourceEndsWithTimedOut) {
  TestOrigin origin;
  origin.route("/after-100", {.contentType = "video/mp4", .generatedSize = 5'000'000, .stallAfter = 100});
  origin.route("/no-head", {.body = "late", .headerDelay = 60s});
  Client limited(Client::Options{.stallTimeout = 1s});
  Client unlimitedByDefault;
  struct Case {
    std::string name;
    std::string path;
    bool stream;
    Client& client;
    std::optional<Clock::duration> requestLimit;
    std::size_t bodyBytes;  // what reaches the caller before the error
  };
  for (const Case& c : {Case{"collected, after 100 bytes", "/after-100", false, limited, {}, 0},
                        Case{"streamed, after 100 bytes", "/after-100", true, limited, {}, 100},
                        Case{"streamed, no head", "/no-head", true, limited, {}, 0},
                        Case{"collected, no head", "/no-head", false, limited, {}, 0},
                        Case{"the request's own limit", "/after-100", true, unlimitedByDefault, 1s, 100}}) {
    SCOPED_TRACE(c.name);
    Request req = get(origin, c.path);
    req.stallTimeout = c.requestLimit;
    std::size_t received = 0;
    const auto start = Clock::now();
    auto res = c.stream ? c.client.stream(Context().withTimeout(kDeadline), req,
                                          {.onData = [&](std::string_view d) -> util::Status {
                                            received += d.size();
                                            return {};
                                          }})
                        : c.client.fetch(Context().withTimeout(kDeadline), req);
    const auto took = Clock::now() - start;
    expectStalled(res, origin.url(c.path), "1 s");
    EXPECT_EQ(received, c.bodyBytes);
    EXPECT_GE(took, 1s) << "ended before the source was silent for the limit";
    EXPECT_LT(took, kEndsWithin);
  }
  // The stalled connections are closed, not left open on the server.
  EXPECT_TRUE(origin.waitForNoOpenConnections(10s));
}

// Parallel ranged requests (as a multi-threaded download sends them): each one that stalls ends by itself.
TEST(ClientStall, ParallelRangesStallToo) {
  TestOrigin origin;
  constexpr std::uint64_t kPart = 1 << 20;
  constexpr int kParts = 4;
  origin.route("/movie", {.generatedSize = kPart * kParts, .ranges = true, .stallAfter = 100});
  Client client(Client::Options{.stallTimeout = 1s});
  std::array<util::Result<Response>, kParts> results;
  std::array<int, kParts> statuses{};
  std::array<std::string, kParts> bodies;
  const auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kParts; ++i) {
      workers.emplace_back([&, i] {
        Request req = get(origin, "/movie");
        req.headers.set("Range",
                        "bytes=" + std::to_string(i * kPart) + "-" + std::to_string((i + 1) * kPart - 1));
        results[i] = client.stream(Context().withTimeout(kDeadline), req,
                                   {.onHeaders = [&](const Response& r) -> util::Status {
                                      statuses[i] = r.status;
                                      return {};
                                    },
                                    .onData = [&](std::string_view d) -> util::Status {
                                      bodies[i].append(d);
                                      return {};
                                    }});
      });
    }
  }
  EXPECT_LT(Clock::now() - start, kEndsWithin);
  for (int i = 0; i < kParts; ++i) {
    SCOPED_TRACE(::testing::Message() << "range " << i);
    expectStalled(results[i], origin.url("/movie"), "1 s");
    EXPECT_EQ(statuses[i], 206);
    EXPECT_EQ(bodies[i], testing::generatedBytes(i * kPart, 100));
  }
  EXPECT_EQ(origin.requestsFor("/movie").size(), static_cast<std::size_t>(kParts));
}

// A byte every 200 ms, for four times the limit: slow, but never silent for the limit.
TEST(ClientStall, SlowTrickleCompletes) {
  TestOrigin origin;
  constexpr std::uint64_t kSize = 20;
  origin.route("/trickle", {.generatedSize = kSize, .rateLimit = 5});
  Client client(Client::Options{.stallTimeout = 1s});
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "collected");
    std::string body;
    const auto start = Clock::now();
    auto res = stream ? client.stream(Context().withTimeout(kDeadline), get(origin, "/trickle"),
                                      {.onData = [&](std::string_view d) -> util::Status {
                                        body.append(d);
                                        return {};
                                      }})
                      : client.fetch(Context().withTimeout(kDeadline), get(origin, "/trickle"));
    ASSERT_TRUE(res) << res.error().text();
    if (!stream) body = res->body;
    EXPECT_EQ(body, testing::generatedBytes(0, kSize));
    EXPECT_GT(Clock::now() - start, 3s) << "the source did not trickle; the case proves nothing";
  }
}

// A caller that blocks longer than the limit (a renderer that stopped reading the relay) holds the transfer
// back; that is not the source's silence. Once the caller reads again, a source that then goes silent is
// caught as before.
TEST(ClientStall, TransferHeldByItsCallerIsNotStalled) {
  TestOrigin origin;
  constexpr std::uint64_t kSize = 16 << 20;
  constexpr std::uint64_t kBeforeSilence = 4 << 20;
  origin.route("/whole", {.generatedSize = kSize});
  origin.route("/goes-silent", {.generatedSize = kSize, .stallAfter = kBeforeSilence});
  Client client(Client::Options{.streamBufferBytes = 64 * 1024, .stallTimeout = 1s});
  for (const std::string path : {"/whole", "/goes-silent"}) {
    SCOPED_TRACE(path);
    std::uint64_t total = 0;
    int calls = 0;
    auto res = client.stream(Context().withTimeout(kDeadline), get(origin, path),
                             {.onData = [&](std::string_view d) -> util::Status {
                               if (d != testing::generatedBytes(total, d.size()))
                                 return util::fail("bytes differ");
                               total += d.size();
                               // Two and a half times the limit without reading, twice (held, resumed,
                               // held again).
                               if (++calls <= 2) std::this_thread::sleep_for(2500ms);
                               return {};
                             }});
    if (path == "/whole") {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(total, kSize);
    } else {
      expectStalled(res, origin.url(path), "1 s");
      EXPECT_EQ(total, kBeforeSilence);
    }
  }
}

// A limit of zero (on the client or the request) turns the check off: only the context ends the transfer.
TEST(ClientStall, ZeroTurnsTheLimitOff) {
  TestOrigin origin;
  origin.route("/after-100", {.generatedSize = 1'000'000, .stallAfter = 100});
  Client off(Client::Options{.stallTimeout = Clock::duration::zero()});
  Client limited(Client::Options{.stallTimeout = 1s});
  for (Client* client : {&off, &limited}) {
    Request req = get(origin, "/after-100");
    if (client == &limited) req.stallTimeout = Clock::duration::zero();
    auto res = client->fetch(Context().withTimeout(2500ms), req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::kDeadlineExceeded)) << res.error().text();
  }
}

// Without a limit of its own, every client gives up after 60 s; the constant FFmpeg's inputs get as well.
TEST(ClientStall, DefaultIsSixtySeconds) {
  EXPECT_EQ(kStallTimeout, 60s);
  EXPECT_EQ(Client::Options{}.stallTimeout, kStallTimeout);
  EXPECT_FALSE(Request{}.stallTimeout.has_value());
}

}  // namespace
}  // namespace marrowlight::http
