// The shared HTTP client against the in-process test origin.
#include "http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/test_origin.hpp"
#include "util/context.hpp"

namespace marrowlight::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Route;
using testing::TestOrigin;
using util::Clock;
using util::Context;
using util::ErrorKind;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so request logs and connection counts start from
// nothing, and the exact connection numbers expected below depend on that.
class ClientTest : public ::testing::Test {
 protected:
  Request get(const std::string& path) {
    Request r;
    r.url = origin_.url(path);
    return r;
  }

  // Declared before client_, so it is destroyed after it: the client drops its connections while
  // the server still exists.
  TestOrigin origin_;
  Client client_;
};

TEST_F(ClientTest, GetReturnsStatusHeadersAndBody) {
  // The route is registered without a query, yet it answers "/doc?x=1"; the query must still show
  // up in the target the server saw and in effectiveUrl.
  origin_.route("/doc", {.status = 201, .contentType = "text/xml", .body = "<root/>", .headers = {{"X-Extra", "1"}}});
  Request req = get("/doc?x=1");
  req.headers.set("User-Agent", "Marrowlight/0.2 UPnP/1.1");
  req.headers.add("X-Multi", "a");
  req.headers.add("X-Multi", "b");
  auto res = client_.fetch(Context(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "<root/>");
  EXPECT_EQ(res->headers.get("Content-Type"), "text/xml");
  EXPECT_EQ(res->headers.get("X-Extra"), "1");
  // "<root/>" is 7 bytes long.
  EXPECT_EQ(res->contentLength(), 7);
  EXPECT_EQ(res->effectiveUrl, origin_.url("/doc?x=1"));
  EXPECT_FALSE(res->truncated);

  auto seen = origin_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/doc?x=1");
  EXPECT_EQ(seen[0].headers.get("User-Agent"), "Marrowlight/0.2 UPnP/1.1");
  // values() returns a pointer, so it is checked for null before the dereference below. Headers
  // added twice must arrive as two values in the order they were added, not merged or overwritten.
  ASSERT_NE(seen[0].headers.values("X-Multi"), nullptr);
  EXPECT_EQ(*seen[0].headers.values("X-Multi"), (std::vector<std::string>{"a", "b"}));
}

// A result that holds a value means an HTTP answer arrived, whatever its status. Callers have to
// look at status themselves to tell success from failure.
TEST_F(ClientTest, NotFoundIsAResponseNotAnError) {
  auto res = client_.fetch(Context(), get("/missing"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 404);
}

TEST_F(ClientTest, HeadSendsHeadAndReadsNoBody) {
  origin_.route("/big", {.contentType = "video/mp4", .generatedSize = 5'000'000, .ranges = true});
  Request req = get("/big");
  req.method = "HEAD";
  auto res = client_.fetch(Context(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // The length comes from the header alone: 5,000,000 is announced while the body stays empty. A
  // client that waited for those bytes after a HEAD would hang here.
  EXPECT_EQ(res->contentLength(), 5'000'000);
  EXPECT_EQ(res->headers.get("Accept-Ranges"), "bytes");
  EXPECT_TRUE(res->body.empty());
  ASSERT_EQ(origin_.requests().size(), 1u);
  EXPECT_EQ(origin_.requests()[0].method, "HEAD");
  // The connection stays usable: the next request goes over it.
  ASSERT_TRUE(client_.fetch(Context(), get("/big")));
  EXPECT_EQ(origin_.connectionsAccepted(), 1);
}

TEST_F(ClientTest, PostSendsBodyWithOnlyTheGivenHeaders) {
  origin_.route("/control", {.body = "<ok/>"});
  Request req = get("/control");
  req.method = "POST";
  req.body = "<envelope/>";
  req.headers.set("Content-Type", "text/xml; charset=\"utf-8\"");
  req.headers.set("SOAPAction", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  auto res = client_.fetch(Context(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "<ok/>");

  Request bare = get("/control");
  bare.method = "POST";
  // A larger body with no headers set shows that the client adds neither a Content-Type nor an
  // "Expect: 100-continue" of its own, which some UPnP devices could not be counted on to handle.
  bare.body = std::string(4000, 'x');
  ASSERT_TRUE(client_.fetch(Context(), bare));

  auto seen = origin_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "<envelope/>");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "text/xml; charset=\"utf-8\"");
  // The name is looked up in a different case from the one it was set with, as HTTP field names do
  // not depend on case.
  EXPECT_EQ(seen[0].headers.get("Soapaction"), "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  EXPECT_EQ(seen[1].body, std::string(4000, 'x'));
  EXPECT_FALSE(seen[1].headers.has("Content-Type"));
  EXPECT_FALSE(seen[1].headers.has("Expect"));
}

TEST_F(ClientTest, RangeRequests) {
  // The route offers gzip as well, so an uncompressed answer below is due to the client not asking
  // for it.
  origin_.route("/media", {.generatedSize = 100'000, .ranges = true, .gzip = true});
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::uint64_t start, length;
  };
  // Range ends are inclusive: 1000-1999 is 1000 bytes, and 0-0 is one byte. The last valid offset
  // is 99999, so "99990-" gives 10 bytes and "100000-" starts just past the end, which yields 416
  // with an empty body.
  for (const Case& c : {Case{"bytes=1000-1999", 206, "bytes 1000-1999/100000", 1000, 1000},
                        Case{"bytes=99990-", 206, "bytes 99990-99999/100000", 99990, 10},
                        Case{"bytes=0-0", 206, "bytes 0-0/100000", 0, 1},
                        Case{"bytes=100000-", 416, "bytes */100000", 0, 0}}) {
    SCOPED_TRACE(c.range);
    Request req = get("/media");
    req.headers.set("Range", c.range);
    auto res = client_.fetch(Context(), req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->headers.get("Content-Range"), c.contentRange);
    EXPECT_EQ(res->body, testing::generatedBytes(c.start, c.length));
    EXPECT_FALSE(res->uncompressed);
  }
  // Checked over the whole log, the 416 case included. A range over a compressed body would count
  // coded bytes, and the offsets would no longer match the media.
  for (const auto& seen : origin_.requests()) {
    EXPECT_TRUE(seen.headers.has("Range"));
    EXPECT_FALSE(seen.headers.has("Accept-Encoding")) << "a ranged request must not ask for a content coding";
  }
}

TEST_F(ClientTest, GzipIsAskedForAndDecodedOnlyWithoutRange) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  origin_.route("/playlist.m3u8", {.contentType = "application/vnd.apple.mpegurl", .body = text, .gzip = true});

  auto res = client_.fetch(Context(), get("/playlist.m3u8"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, text);
  EXPECT_TRUE(res->uncompressed);
  // The header is removed along with the coding. If it stayed, anyone passing the headers on with
  // the decoded body would announce gzip for plain bytes.
  EXPECT_FALSE(res->headers.has("Content-Encoding"));
  EXPECT_EQ(res->contentLength(), -1) << "the length of the coded body does not describe the decoded one";
  EXPECT_THAT(origin_.requests().back().headers.get("Accept-Encoding"), HasSubstr("gzip"));

  Request ranged = get("/playlist.m3u8");
  // "bytes=0-" covers the whole body, yet the mere presence of a Range header must turn the gzip
  // request off.
  ranged.headers.set("Range", "bytes=0-");
  res = client_.fetch(Context(), ranged);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, text);
  EXPECT_FALSE(res->uncompressed);
  EXPECT_FALSE(origin_.requests().back().headers.has("Accept-Encoding"));
}

// Each case builds a chain of routes 0 to hops, where route i redirects to i + 1 and the last one
// answers. With 3 hops the client sends four requests, for 0, 1, 2 and 3. Ten redirects are
// followed; an eleventh makes the request fail instead of returning the redirect.
TEST_F(ClientTest, RedirectChainsUpToTheLimit) {
  struct Case {
    int status;
    int hops;
    bool ok;
  };
  for (const Case& c : {Case{301, 1, true}, Case{302, 3, true}, Case{303, 2, true}, Case{307, 10, true},
                        Case{308, 10, true}, Case{302, 11, false}}) {
    SCOPED_TRACE(::testing::Message() << c.status << " x" << c.hops);
    // Status and hop count are part of the path, so the chains of different cases do not overwrite
    // each other's routes on the shared origin.
    const std::string prefix = "/r" + std::to_string(c.status) + "-" + std::to_string(c.hops) + "-";
    for (int i = 0; i < c.hops; ++i) {
      origin_.route(prefix + std::to_string(i),
                    {.status = c.status, .body = "moved", .redirectTo = prefix + std::to_string(i + 1)});
    }
    origin_.route(prefix + std::to_string(c.hops), {.body = "landed"});
    auto res = client_.fetch(Context(), get(prefix + "0"));
    if (!c.ok) {
      ASSERT_FALSE(res);
      EXPECT_THAT(res.error().text(), HasSubstr("stopped after 10 redirects"));
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "landed");
    // effectiveUrl names the page that finally answered, not the one asked for.
    EXPECT_EQ(res->effectiveUrl, origin_.url(prefix + std::to_string(c.hops)));
    EXPECT_EQ(origin_.requestsFor(prefix + std::to_string(c.hops)).size(), 1u);
  }
  // Every hop of every chain went over the one kept-alive connection.
  EXPECT_EQ(origin_.connectionsAccepted(), 1);
}

// After 301, 302 or 303 a POST goes on as a GET without its body; 307 and 308 repeat the method
// and body unchanged.
TEST_F(ClientTest, RedirectKeepsOrDropsMethodAndBody) {
  struct Case {
    int status;
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{301, "GET", ""}, Case{302, "GET", ""}, Case{303, "GET", ""},
                        Case{307, "POST", "payload"}, Case{308, "POST", "payload"}}) {
    SCOPED_TRACE(c.status);
    // The cases share the path "/to", so the log is emptied to let the count below cover this case
    // alone.
    origin_.clearRequests();
    origin_.route("/from", {.status = c.status, .redirectTo = "/to"});
    origin_.route("/to", {.body = "done"});
    Request req = get("/from");
    req.method = "POST";
    req.body = "payload";
    req.headers.set("Content-Type", "text/plain");
    auto res = client_.fetch(Context(), req);
    ASSERT_TRUE(res) << res.error().text();
    auto landed = origin_.requestsFor("/to");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].method, c.method);
    EXPECT_EQ(landed[0].body, c.body);
  }
}

TEST_F(ClientTest, RedirectWithoutFollowingReturnsTheRedirect) {
  origin_.route("/from", {.status = 301, .redirectTo = "/to"});
  Request req = get("/from");
  // With following off, the 301 itself is the successful result, and its Location is handed over
  // as the server sent it, still relative.
  req.followRedirects = false;
  auto res = client_.fetch(Context(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->headers.get("Location"), "/to");
  EXPECT_TRUE(origin_.requestsFor("/to").empty());
}

// Cookie and Authorization are kept or dropped by host name alone. A second origin on another port
// of the same host still gets them; the same server reached as "localhost" does not. Referer and
// Range are passed on in each case, since a media request depends on them.
TEST_F(ClientTest, CredentialsStayWithTheirHost) {
  TestOrigin other;
  other.route("/land", {.body = "ok"});
  origin_.route("/land", {.body = "ok"});
  struct Case {
    std::string name;
    std::string target;
    // The server whose log should hold the landing request; both origins serve "/land".
    TestOrigin* server;
    bool kept;
  };
  for (const Case& c : {Case{"same origin", origin_.url("/land"), &origin_, true},
                        Case{"same host, other port", other.url("/land"), &other, true},
                        Case{"other host name", other.urlWithHost("localhost", "/land"), &other, false}}) {
    SCOPED_TRACE(c.name);
    origin_.clearRequests();
    other.clearRequests();
    origin_.route("/start", {.status = 302, .redirectTo = c.target});
    Request req = get("/start");
    req.headers.set("Cookie", "session=secret");
    req.headers.set("Authorization", "Bearer token");
    req.headers.set("Referer", "http://page.example/");
    req.headers.set("Range", "bytes=0-");
    auto res = client_.fetch(Context(), req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "ok");
    auto landed = c.server->requestsFor("/land");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].headers.has("Cookie"), c.kept);
    EXPECT_EQ(landed[0].headers.has("Authorization"), c.kept);
    EXPECT_EQ(landed[0].headers.get("Referer"), "http://page.example/");
    EXPECT_EQ(landed[0].headers.get("Range"), "bytes=0-");
  }
}

TEST_F(ClientTest, BodyCapMarksTruncationOnlyPastTheCap) {
  origin_.route("/doc", {.body = std::string(1000, 'd')});
  origin_.route("/huge", {.generatedSize = 50'000'000});
  struct Case {
    std::string path;
    std::uint64_t cap;
    std::size_t size;
    bool truncated;
  };
  // For the 1000-byte document, a cap of 999 cuts it, while 1000 fits exactly and must not be
  // reported as truncated. A cap of 0 is a real limit that gives an empty, truncated body; it does
  // not mean unlimited. Reaching the cap is a success, not an error.
  for (const Case& c : {Case{"/doc", 999, 999, true}, Case{"/doc", 1000, 1000, false}, Case{"/doc", 1001, 1000, false},
                        Case{"/doc", 0, 0, true}, Case{"/huge", 1 << 20, 1 << 20, true}}) {
    SCOPED_TRACE(::testing::Message() << c.path << " cap " << c.cap);
    Request req = get(c.path);
    req.maxBodyBytes = c.cap;
    auto res = client_.fetch(Context(), req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body.size(), c.size);
    EXPECT_EQ(res->truncated, c.truncated);
  }
  EXPECT_EQ(client_.fetch(Context(), get("/doc"))->body.size(), 1000u) << "the client works on after a cut body";
}

// A server that announces more than it sends is an error of kind kUnexpectedEnd, for both ways of calling;
// the bytes that did arrive reach a stream's handler first.
TEST_F(ClientTest, BodyCutShortByTheServerIsAnError) {
  // The server announces 200,000 bytes and closes after 70,000.
  origin_.route("/cut", {.generatedSize = 200'000, .truncateAfter = 70'000});
  auto res = client_.fetch(Context(), get("/cut"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::kUnexpectedEnd)) << res.error().text();
  // Transfer errors start with the method, in title case, and the quoted URL, so a log line shows
  // which request failed.
  EXPECT_THAT(res.error().text(), StartsWith("Get \"" + origin_.url("/cut") + "\": "));

  std::string got;
  auto streamed = client_.stream(Context(), get("/cut"), {.onData = [&](std::string_view d) -> util::Status {
                                                             got.append(d);
                                                             return {};
                                                           }});
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().is(ErrorKind::kUnexpectedEnd)) << streamed.error().text();
  // A streaming caller may already have used these 70,000 bytes when the error arrives, so it must
  // be able to cope with a partial body.
  EXPECT_EQ(got, testing::generatedBytes(0, 70'000));
}

TEST_F(ClientTest, ConnectionClosedWithoutAnswerIsAnError) {
  origin_.route("/silent", {.closeWithoutAnswer = true});
  auto res = client_.fetch(Context(), get("/silent"));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().text(), StartsWith("Get \"" + origin_.url("/silent") + "\": "));
}

TEST_F(ClientTest, RefusedConnectionNamesMethodAndUrl) {
  std::string url;
  {
    // This origin lives just long enough to supply a URL. Once the block ends nothing listens on
    // its port, so the connection is refused.
    TestOrigin gone;
    url = gone.url("/x");
  }
  Request req;
  req.method = "POST";
  req.url = url;
  auto res = client_.fetch(Context(), req);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().text(), StartsWith("Post \"" + url + "\": "));
  EXPECT_FALSE(res.error().is(ErrorKind::kCanceled));
}

TEST_F(ClientTest, HeaderValuesWithLineBreaksAreRefused) {
  Request req = get("/doc");
  // Sent as it stands, the value would end the Cookie line and begin a second header. The request
  // is refused before anything reaches the server, as the empty log confirms.
  req.headers.set("Cookie", "a=b\r\nX-Injected: 1");
  auto res = client_.fetch(Context(), req);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().text(), HasSubstr("invalid header"));
  EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(ClientTest, TimeLimitsEndWithTimedOut) {
  origin_.route("/slow-headers", {.body = "late", .headerDelay = 3s});
  origin_.route("/stalled-body", {.generatedSize = 1'000'000, .stallAfter = 1000});
  struct Case {
    std::string name;
    std::string path;
    std::optional<Clock::duration> headerTimeout;
    std::optional<Clock::duration> timeout;
    std::string text;
  };
  // The first case limits only the wait for the headers, the second the whole request. In the
  // third the headers arrive within their 2 s, so it is the 300 ms limit on the whole request that
  // fires while the body is stalled after 1000 bytes.
  for (const Case& c : {Case{"header wait", "/slow-headers", 200ms, std::nullopt, "awaiting response headers"},
                        Case{"whole request, before headers", "/slow-headers", std::nullopt, 200ms, "timed out"},
                        Case{"whole request, in the body", "/stalled-body", 2s, 300ms, "timed out"}}) {
    SCOPED_TRACE(c.name);
    Request req = get(c.path);
    req.headerTimeout = c.headerTimeout;
    req.timeout = c.timeout;
    auto start = Clock::now();
    auto res = client_.fetch(Context(), req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(ErrorKind::kTimedOut)) << res.error().text();
    // Limits set on the request report kTimedOut, while kDeadlineExceeded is kept for the
    // context's deadline. Callers can thus tell a slow server from their own time running out.
    EXPECT_FALSE(res.error().is(ErrorKind::kDeadlineExceeded));
    EXPECT_THAT(res.error().text(), HasSubstr(c.text));
    // Below the 3 s header delay, so the call cannot have ended merely because the late answer
    // came.
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

// A stalled transfer, waiting for headers or inside the body, ends soon after its context is cancelled or
// passes its deadline, with the context's error.
TEST_F(ClientTest, CancellationStopsAStalledTransfer) {
  origin_.route("/slow-headers", {.body = "late", .headerDelay = 10s});
  origin_.route("/stalled-body", {.generatedSize = 1'000'000, .stallAfter = 1000});
  struct Case {
    std::string path;
    bool deadline;
  };
  for (const Case& c : {Case{"/slow-headers", false}, Case{"/stalled-body", false}, Case{"/slow-headers", true},
                        Case{"/stalled-body", true}}) {
    SCOPED_TRACE(::testing::Message() << c.path << (c.deadline ? " deadline" : " cancel"));
    // Both variants end the transfer about 300 ms in: one by its deadline, the other by the thread
    // below calling cancel().
    Context ctx = c.deadline ? Context().withTimeout(300ms) : Context().withCancel();
    std::atomic<std::int64_t> firedAt{0};
    // Declared after ctx and firedAt, which its thread uses by reference. The jthread is therefore
    // joined before they are destroyed at the end of each pass.
    std::jthread canceller;
    if (!c.deadline) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        // Recorded before cancel(), so the delay measured below includes the cancel call itself.
        // It is atomic because the main thread reads it while this thread may still be running.
        firedAt = Clock::now().time_since_epoch().count();
        ctx.cancel();
      });
    }
    std::size_t received = 0;
    auto start = Clock::now();
    auto res = client_.stream(ctx, get(c.path), {.onData = [&](std::string_view d) -> util::Status {
                                                   received += d.size();
                                                   return {};
                                                 }});
    auto end = Clock::now();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(c.deadline ? ErrorKind::kDeadlineExceeded : ErrorKind::kCanceled))
        << res.error().text();
    EXPECT_THAT(res.error().text(), StartsWith("Get \"" + origin_.url(c.path) + "\": context"));
    // The deadline was set just before start was taken, so start + 300ms is slightly late, by far
    // less than the 1 s allowed. In the cancel case the ticks stored by the thread are turned back
    // into a time point.
    auto fired = c.deadline ? start + 300ms : Clock::time_point(Clock::duration(firedAt.load()));
    EXPECT_LT(end - fired, 1s);
    if (c.path == "/stalled-body") {
      // The 1000 bytes sent before the stall must have reached the handler although they are far
      // less than a full stream buffer.
      EXPECT_EQ(received, 1000u);
    }
  }
  // The abandoned connections are closed, not left to the server.
  EXPECT_TRUE(origin_.waitForNoOpenConnections(5s));
}

TEST_F(ClientTest, CancelledBeforeStartSendsNothing) {
  Context ctx = Context().withCancel();
  // An already cancelled context is noticed before any request is sent, so the server's log stays
  // empty.
  ctx.cancel();
  auto res = client_.fetch(ctx, get("/doc"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::kCanceled));
  EXPECT_TRUE(origin_.requests().empty());
}

// While the handler blocks, the client stops reading: the handler is never handed more than the stream buffer
// plus one network read at once, however long it blocked.
TEST(ClientStreamTest, BlockingHandlerGetsBoundedPiecesAndEveryByte) {
  TestOrigin origin;
  constexpr std::uint64_t kSize = 24 << 20;
  origin.route("/movie", {.contentType = "video/mp4", .generatedSize = kSize});
  Client client(Client::Options{.streamBufferBytes = 64 * 1024});

  std::string sha;
  std::size_t largest = 0;
  int calls = 0;
  std::uint64_t total = 0;
  Response headers;
  Request req;
  req.url = origin.url("/movie");
  auto res = client.stream(Context(), req,
                           {.onHeaders = [&](const Response& r) -> util::Status {
                              headers = r;
                              return {};
                            },
                            .onData = [&](std::string_view d) -> util::Status {
                              // total is still the offset of this piece here, because it is raised
                              // only after the comparison. A lost, repeated or reordered piece
                              // therefore fails at the exact offset where it occurs.
                              if (d != testing::generatedBytes(total, d.size())) {
                                return util::fail("bytes out of order at " + std::to_string(total));
                              }
                              largest = std::max(largest, d.size());
                              total += d.size();
                              // Only the first three calls block. That gives the 24 MiB body time
                              // to pile up if the client kept reading, while the rest of the
                              // transfer runs at full speed.
                              if (++calls <= 3) std::this_thread::sleep_for(300ms);
                              return {};
                            }});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(headers.status, 200);
  EXPECT_EQ(headers.contentLength(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(total, kSize);
  // 64 KiB of stream buffer plus 64 KiB for one network read: 131,072 bytes at most.
  EXPECT_LE(largest, 64u * 1024 + 64 * 1024);
  // Streamed bytes go to the handler only; the returned Response does not collect them again.
  EXPECT_TRUE(res->body.empty());
}

// The body goes to the handler in batches of the stream buffer (fewer thread switches for a fast body),
// but a source that sends less than that is handed over as it comes, not held until a batch fills.
TEST_F(ClientTest, SlowBodyIsHandedOverAsItComes) {
  constexpr std::uint64_t kSize = 150'000;  // 1.5 s, under one batch
  origin_.route("/trickle", {.generatedSize = kSize, .rateLimit = 100'000});
  std::vector<Clock::time_point> arrivals;
  std::uint64_t total = 0;
  const auto start = Clock::now();
  auto res = client_.stream(Context(), get("/trickle"), {.onData = [&](std::string_view d) -> util::Status {
                              if (d != testing::generatedBytes(total, d.size()))
                                return util::fail("bytes differ");
                              total += d.size();
                              arrivals.push_back(Clock::now());
                              return {};
                            }});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(total, kSize);
  // At 100,000 bytes a second the body takes about 1.5 s. Held back until the end, it would come
  // in very few calls, the first after 1.5 s; ten or more calls and a first one within 1 s rule
  // that out.
  ASSERT_GE(arrivals.size(), 10u);
  EXPECT_LT(arrivals.front() - start, 1s) << "the first bytes waited for the end of the body";
}

TEST_F(ClientTest, HandlerErrorsAbortTheTransfer) {
  origin_.route("/movie", {.generatedSize = 50'000'000});
  auto rejected = client_.stream(Context(), get("/movie"), {.onHeaders = [](const Response&) -> util::Status {
                                   return util::fail("not a media type");
                                 }});
  ASSERT_FALSE(rejected);
  // A handler's own error comes back word for word, without the method and URL prefix that
  // transfer errors carry, so the caller can recognise what it returned.
  EXPECT_EQ(rejected.error().text(), "not a media type");

  std::uint64_t total = 0;
  auto broken = client_.stream(Context(), get("/movie"), {.onData = [&](std::string_view d) -> util::Status {
                                 total += d.size();
                                 // Fails partway through a 50,000,000-byte body, so the transfer
                                 // has to be given up with most of it unsent.
                                 if (total > 1'000'000) return util::fail("write: broken pipe");
                                 return {};
                               }});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "write: broken pipe");
  // Both upstream connections were dropped mid-body.
  EXPECT_TRUE(origin_.waitForNoOpenConnections(5s));
  // An aborted transfer leaves unread body bytes on its connection, so that connection cannot
  // serve another request and the second stream needs a new one.
  EXPECT_EQ(origin_.connectionsAccepted(), 2);
}

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
  origin_.route("/a", {.body = "a"});
  origin_.route("/b", {.generatedSize = 300'000});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client_.fetch(Context(), get("/a")));
    // Without handlers the body is still read to its end and discarded; otherwise the connection
    // could not be reused for the next request.
    ASSERT_TRUE(client_.stream(Context(), get("/b"), {}));
  }
  // Another thread picks up the same kept-alive connection.
  std::jthread([&] { ASSERT_TRUE(client_.fetch(Context(), get("/a"))); }).join();
  std::jthread([&] { ASSERT_TRUE(client_.fetch(Context(), get("/b"))); }).join();
  EXPECT_EQ(origin_.connectionsAccepted(), 1);
  // The origin numbers its connections from 1, so this shows that each request travelled over the
  // first one, whichever thread sent it.
  for (const auto& seen : origin_.requests()) EXPECT_EQ(seen.connection, 1);
}

TEST_F(ClientTest, ConcurrentStreamsFromManyThreads) {
  constexpr int kStreams = 20;
  constexpr std::uint64_t kSize = 2'000'000;
  // At 8,000,000 bytes a second, a 2,000,000-byte body lasts about 250 ms, long enough for the
  // streams to overlap.
  origin_.route("/media", {.generatedSize = kSize, .ranges = true, .rateLimit = 8'000'000});
  const std::string want = testing::sha256Hex(testing::generatedBytes(0, kSize));
  // Sized up front so that each thread writes only to its own element; no lock is needed, and
  // nothing may resize these vectors while the threads run.
  std::vector<std::string> got(kStreams);
  std::vector<std::string> errors(kStreams);
  auto runAll = [&] {
    // The jthreads are joined when this vector goes out of scope, so runAll returns only once the
    // streams have finished and the results can be read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStreams; ++i) {
      threads.emplace_back([&, i] {
        std::string body;
        auto res = client_.stream(Context(), get("/media"), {.onData = [&](std::string_view d) -> util::Status {
                                    body.append(d);
                                    return {};
                                  }});
        if (!res) errors[i] = res.error().text();
        got[i] = testing::sha256Hex(body);
      });
    }
  };
  runAll();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(errors[i], "") << "stream " << i;
    EXPECT_EQ(got[i], want) << "stream " << i;
  }
  const int firstRound = origin_.connectionsAccepted();
  // More than one connection proves that streams overlapped.
  EXPECT_GT(firstRound, 1) << "the streams ran one after another instead of side by side";
  EXPECT_LE(firstRound, kStreams);
  // A second round finds the pool filled.
  runAll();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], want) << "stream " << i;
  // The count runs over both rounds: 40 streams in total may open no more than 20 connections, so
  // the second round has to reuse those left by the first.
  EXPECT_LE(origin_.connectionsAccepted(), kStreams);
}

TEST_F(ClientTest, ProxyComesFromTheEnvironment) {
  TestOrigin proxy;
  {
    // client_ already exists at this point, so the proxy settings have to be read after
    // construction for this to take effect.
    testing::ScopedEnv env("http_proxy", proxy.url(""));
    testing::ScopedEnv bypass("no_proxy", "localhost");
    auto viaProxy = client_.fetch(Context(), get("/doc"));
    // The proxy has no route for "/doc"; any HTTP answer will do, since the test is about where
    // the request went.
    ASSERT_TRUE(viaProxy) << viaProxy.error().text();
    Request direct;
    // Addressed as "localhost", the origin matches no_proxy and is contacted directly. The request
    // at the origin therefore has a plain path as its target, not an absolute URL.
    direct.url = origin_.urlWithHost("localhost", "/direct");
    ASSERT_TRUE(client_.fetch(Context(), direct));
  }
  auto relayed = proxy.requests();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].target, origin_.url("/doc")) << "a proxy is asked in absolute form";
  ASSERT_EQ(origin_.requests().size(), 1u);
  EXPECT_EQ(origin_.requests()[0].target, "/direct");
}

TEST_F(ClientTest, ChunkedBodies) {
  origin_.route("/chunked", {.generatedSize = 300'000, .chunked = true});
  auto res = client_.fetch(Context(), get("/chunked"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, testing::generatedBytes(0, 300'000));
  // A chunked answer announces no total, so the length is reported as unknown (-1) even though the
  // complete body has been read.
  EXPECT_EQ(res->contentLength(), -1);
}

// Destroys the client while another thread is inside stream(). The call must return an error
// instead of staying blocked on the stalled server.
TEST(ClientLifetimeTest, DestroyingTheClientEndsRunningTransfers) {
  TestOrigin origin;
  // Ten bytes are enough to set started; after that the server is silent, so the transfer cannot
  // finish by itself.
  origin.route("/stalled", {.generatedSize = 1'000'000, .stallAfter = 10});
  auto client = std::make_unique<Client>();
  Request req;
  req.url = origin.url("/stalled");
  std::atomic<bool> started{false};
  util::Result<Response> res;
  std::jthread caller([&] {
    res = client->stream(Context(), req, {.onData = [&](std::string_view) -> util::Status {
                                            // Set from the data handler, so the client is
                                            // destroyed only once the transfer is in its body, not
                                            // while it is still connecting.
                                            started = true;
                                            return {};
                                          }});
  });
  while (!started) std::this_thread::sleep_for(5ms);
  client.reset();
  // The caller thread writes res, so it must be joined before res is read.
  caller.join();
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().text(), HasSubstr("shutting down"));
}

}  // namespace
}  // namespace marrowlight::http
