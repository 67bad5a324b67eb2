// The download manager's HTTP transfers against the in-process test origin: which ranges are asked for, the
// bytes that land in the file, the headers sent, and every way a server can make a transfer fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "download/transfer.hpp"
#include "support/test_origin.hpp"
#include "support/test_paths.hpp"
#include "util/context.hpp"

namespace marrowlight::download {
namespace {

using testing::Route;
using testing::TestOrigin;
using util::Clock;
using util::ErrorKind;
using Map = std::map<std::string, std::string>;
using HeaderMap = std::optional<Map>;
using HeaderLines = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Sent in place of any User-Agent the page supplies: the header cases expect this exact text even
// when the source carries "curl/8.0".
constexpr const char* kFixedUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/138 Safari/537.36";
// Expected both when a range answer covers other bytes than were asked for and when a range
// request is answered with the whole file.
constexpr const char* kRangesStopped = "media server stopped supporting multi-threaded ranges";
constexpr std::uint64_t kMiB = 1048576;

// Adds up what a transfer reports so that a test can compare it with the file's size. The counters
// are atomic because the ranges of one file run at the same time and may report together without a
// lock.
class CountingProgress : public Progress {
 public:
  // Zero and negative lengths are skipped, so an unknown length given as -1 cannot lower the
  // total.
  void addTotal(std::int64_t bytes) override {
    if (bytes > 0) total += bytes;
  }
  void addBytes(std::int64_t bytes) override { received += bytes; }
  void setSegments(int count) override { segments = count; }
  void completeSegment() override { ++completed; }

  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> received{0};
  std::atomic<int> segments{0};
  std::atomic<int> completed{0};
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing download shows up as a wrong size or hash.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The origin makes the body itself, and testing::generatedSha256(size) gives the matching hash, so
// a test needs no copy of the content. With `ranges` false the origin ignores a Range header and
// answers with the whole body.
Route generated(std::uint64_t size, bool ranges) {
  return Route{.generatedSize = size, .ranges = ranges};
}

class TransferTest : public ::testing::Test {
 protected:
  // Fills in the URL alone; the header test sets `headers` and `pageURL` on the result itself.
  Source source(const std::string& path) { return Source{.url = origin_.url(path)}; }

  // The path is built from the running test's name, so two tests never share a file, while
  // repeated calls within one test give the same path and can be used to read the result back. A
  // slash, as in the names of parameterised tests, would otherwise be taken for a folder.
  std::string destination() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + ".part";
    std::replace(name.begin(), name.end(), '/', '_');
    return testing::scratchDir() + "/" + name;
  }

  // The Range values the origin saw for `path` after the probe, sorted; "" for a request without Range.
  std::vector<std::string> rangesAfterProbe(const std::string& path) {
    // Index 0 is taken to be the probe, so the record for `path` must hold one download only.
    // Sorting is needed because parallel ranges reach the origin in no fixed order.
    auto seen = origin_.requestsFor(path);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < seen.size(); ++i) out.push_back(seen[i].headers.get("Range"));
    std::sort(out.begin(), out.end());
    return out;
  }

  // GoogleTest builds a new fixture for each test, so recorded requests do not carry over between
  // tests. They do pile up between the cases of one table, hence the calls to clearRequests()
  // where a case counts them.
  TestOrigin origin_;
  http::Client client_;
  CountingProgress progress_;
};

struct SplitCase {
  const char* name;
  std::uint64_t size;
  int threads;
  bool serverRanges;
  std::vector<std::string> ranges;  // empty: one request without Range
};

TEST_F(TransferTest, ChoosesRangesAndWritesTheOriginsBytes) {
  // The expected lists follow one rule: as many ranges as threads, but no more than the whole
  // mebibytes in the file, and a plain request when that leaves one. 3,000,000 bytes hold two
  // whole MiB, so 16 threads become 2 ranges; 2,097,151 bytes hold one. The range length is
  // rounded up and the last range takes the rest: 12,345,678 / 8 gives 1,543,210 bytes for seven
  // ranges and 1,543,208 for the eighth.
  const std::vector<SplitCase> cases = {
      {"just under 2 MiB, 16 threads", 2097151, 16, true, {}},
      {"2 MiB, 2 threads", 2097152, 2, true, {"bytes=0-1048575", "bytes=1048576-2097151"}},
      {"one thread", 12345678, 1, true, {}},
      {"server ignores Range, 8 threads", 3000000, 8, false, {}},
      {"3,000,000 bytes, 16 threads", 3000000, 16, true, {"bytes=0-1499999", "bytes=1500000-2999999"}},
      {"10,000,000 bytes, 8 threads",
       10000000,
       8,
       true,
       {"bytes=0-1249999", "bytes=1250000-2499999", "bytes=2500000-3749999", "bytes=3750000-4999999",
        "bytes=5000000-6249999", "bytes=6250000-7499999", "bytes=7500000-8749999", "bytes=8750000-9999999"}},
      {"12,345,678 bytes, 8 threads",
       12345678,
       8,
       true,
       {"bytes=0-1543209", "bytes=1543210-3086419", "bytes=3086420-4629629", "bytes=4629630-6172839",
        "bytes=6172840-7716049", "bytes=7716050-9259259", "bytes=9259260-10802469",
        "bytes=10802470-12345677"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingProgress progress;
    // A request left from the previous case would be taken for this case's probe and shift the
    // ranges compared below.
    origin_.clearRequests();
    Route route = generated(c.size, c.serverRanges);
    // Ranged cases are slow enough (a range takes at least 1.2 s) that the ranges of one file are all under way
    // at once, even under ThreadSanitizer on a busy machine: no connection is free to be reused by another range.
    route.rateLimit = c.ranges.size() > 1 ? kMiB : 0;
    origin_.route("/video", route);
    const std::string dest = destination();

    auto st = downloadHTTP(util::Context(), client_, progress, source("/video"), c.threads, dest);
    ASSERT_TRUE(st) << st.error().text();

    const std::string data = readFile(dest);
    EXPECT_EQ(data.size(), c.size);
    EXPECT_EQ(testing::sha256Hex(data), testing::generatedSha256(c.size));
    // Equality shows that the size was announced once for the file and not once per range, and
    // that the probe's single byte is not counted as received.
    EXPECT_EQ(progress.total, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(progress.received, static_cast<std::int64_t>(c.size));

    auto seen = origin_.requestsFor("/video");
    ASSERT_FALSE(seen.empty());
    // The probe asks for one byte, which is enough to learn the size and whether ranges are
    // honoured.
    EXPECT_EQ(seen[0].headers.get("Range"), "bytes=0-0");
    // A request without Range shows up as "" in rangesAfterProbe(), so a case with no ranges still
    // expects one entry.
    std::vector<std::string> expected = c.ranges.empty() ? std::vector<std::string>{""} : c.ranges;
    // The table lists ranges in byte order, but they are compared in text order, where
    // "bytes=10802470-" comes before "bytes=1543210-".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rangesAfterProbe("/video"), expected);
    // Ids are collected in a set, so two ranges sent over the same connection would make it
    // smaller than the list of ranges.
    std::set<int> connections;
    for (std::size_t i = 1; i < seen.size(); ++i) connections.insert(seen[i].connection);
    EXPECT_EQ(connections.size(), expected.size()) << "one connection per range, all at once";
  }
}

TEST_F(TransferTest, FollowsRedirectsForEveryRequest) {
  origin_.route("/moved", Route{.status = 302, .redirectTo = "/video"});
  origin_.route("/video", generated(4 * kMiB, true));
  const std::string dest = destination();

  auto st = downloadHTTP(util::Context(), client_, progress_, source("/moved"), 4, dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testing::sha256Hex(readFile(dest)), testing::generatedSha256(4 * kMiB));
  // One probe and four ranges, each starting at the original address: the redirect's target is not
  // carried over from the probe to the ranges.
  EXPECT_EQ(origin_.requestsFor("/moved").size(), 5u);
  EXPECT_EQ(rangesAfterProbe("/video"),
            (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727",
                                      "bytes=3145728-4194303"}));
}

// Both 0 and -1 stand for an unknown size, and then the length in the answer is added to the
// total. With a known size nothing is added, because that would double the total of a caller that
// had already reported it.
TEST_F(TransferTest, SequentialAddsTheAnnouncedLengthOnlyWhenTheSizeIsUnknown) {
  struct Case {
    std::int64_t knownSize;
    std::int64_t totalAdded;
  };
  const std::uint64_t size = 300000;
  origin_.route("/video", generated(size, false));
  for (const Case& c : {Case{0, 300000}, Case{-1, 300000}, Case{300000, 0}}) {
    SCOPED_TRACE(c.knownSize);
    CountingProgress progress;
    auto st =
        downloadSequential(util::Context(), client_, progress, source("/video"), c.knownSize, destination());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(progress.total, c.totalAdded);
    EXPECT_EQ(progress.received, static_cast<std::int64_t>(size));
    EXPECT_EQ(testing::sha256Hex(readFile(destination())), testing::generatedSha256(size));
  }
}

// Calls downloadRanges() directly, so there is no probe and the first recorded request is the
// transfer itself. Split over 16 connections, 2,000,000 bytes would give 125,000 each, and even
// two ranges would hold only 1,000,000, still less than 1,048,576.
TEST_F(TransferTest, RangesOfLessThanAMebibyteEachFallBackToOneConnection) {
  origin_.route("/video", generated(2000000, true));
  auto st = downloadRanges(util::Context(), client_, progress_, source("/video"), 2000000, destination(), 16);
  ASSERT_TRUE(st) << st.error().text();
  auto seen = origin_.requestsFor("/video");
  ASSERT_EQ(seen.size(), 1u);
  // The fallback is a plain request, not one range spanning the file, so it also works with a
  // server that does not know ranges.
  EXPECT_FALSE(seen[0].headers.has("Range"));
  EXPECT_EQ(testing::sha256Hex(readFile(destination())), testing::generatedSha256(2000000));
}

struct ProbeCase {
  const char* name;
  Route route;
  std::int64_t size;
  bool ranges;
};

TEST_F(TransferTest, ProbeReadsSizeAndRangeSupportFromTheHeaders) {
  // The body is a single byte, which is why the cases with an unusable total expect size 1: the
  // size then comes from the length of the answer and not from Content-Range.
  auto partial = [](std::string contentRange) {
    return Route{.status = 206, .body = "x", .headers = {{"Content-Range", std::move(contentRange)}}};
  };
  // Ranges count as supported only when a 206 names the bytes unit and a positive total that fits
  // in 64 bits. Otherwise the size is the answer's own length, or -1 when a chunked answer gives
  // none. None of these answers is an error; they only rule out a split download.
  const std::vector<ProbeCase> cases = {
      {"ranges honoured", generated(12345678, true), 12345678, true},
      {"white space after bytes", partial("bytes \t 0-0/500"), 500, true},
      {"total unknown", partial("bytes 0-0/*"), 1, false},
      {"total zero", partial("bytes 0-0/0"), 1, false},
      {"total beyond 64 bits", partial("bytes 0-0/99999999999999999999"), 1, false},
      {"no unit", partial("0-0/500"), 1, false},
      {"206 without Content-Range", Route{.status = 206, .body = "x"}, 1, false},
      {"Range ignored", Route{.body = std::string(1000, 'a')}, 1000, false},
      {"Range ignored, no length", Route{.body = "abc", .chunked = true}, -1, false},
      {"no content", Route{.status = 204}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.route("/video", c.route);
    auto probed = probe(util::Context(), client_, source("/video"));
    ASSERT_TRUE(probed) << probed.error().text();
    EXPECT_EQ(probed->size, c.size);
    EXPECT_EQ(probed->rangesSupported, c.ranges);
  }
}

TEST_F(TransferTest, ProbeLeavesALargeBodyUnread) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  // The origin ignores the one-byte Range and offers the whole GiB, so the probe has to take the
  // size from the headers and drop the connection.
  origin_.route("/video", generated(kGiB, false));
  const auto started = Clock::now();
  auto probed = probe(util::Context(), client_, source("/video"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ(probed->size, static_cast<std::int64_t>(kGiB));
  EXPECT_FALSE(probed->rangesSupported);

  // Wait for the close first: until then the origin may still be sending, and its byte count is
  // not final.
  ASSERT_TRUE(origin_.waitForNoOpenConnections(5s)) << "the probe's connection stays open";
  auto seen = origin_.requestsFor("/video");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].bodyComplete);
  // The bound is not zero because the origin can write into socket buffers before it notices the
  // close; those bytes count as sent although the probe never read them.
  EXPECT_LT(seen[0].bodyBytesSent, 64 * kMiB);
  std::cout << "probe of a 1 GiB body: " << took.count() << " ms, origin sent " << seen[0].bodyBytesSent
            << " body bytes before the connection closed\n";
}

struct FailCase {
  const char* name;
  Route route;
  int threads;
  std::string message;  // the error's text, when not empty
  ErrorKind kind;       // else the kind it is
};

TEST_F(TransferTest, FailsInsteadOfReportingAWrongFile) {
  // Announces 3,000,000 bytes but stops after 1,000,000, so the missing part can be told from the
  // length.
  Route cutSequential = generated(3000000, false);
  cutSequential.truncateAfter = 1000000;
  Route cutChunked = cutSequential;
  // A chunked answer carries no length, so here only the missing end of the chunks gives the cut
  // away.
  cutChunked.chunked = true;
  Route cutRanges = generated(4 * kMiB, true);
  // Four threads get 1 MiB each, and each of those answers is cut at 100,000 bytes. The probe's
  // one byte stays below the cut.
  cutRanges.truncateAfter = 100000;
  Route shortRanges = generated(4 * kMiB, true);
  // An answer 1,000 bytes shorter than its range is expected as kEndOfInput, a different kind from
  // the kUnexpectedEnd of a body cut off on the way.
  shortRanges.rangeShortBy = 1000;
  Route shifted = generated(4 * kMiB, true);
  // Bytes from 100 further on could have the right length and still land in the wrong place, so
  // the range in the answer has to be compared with the one asked for.
  shifted.rangeShift = 100;
  const std::vector<FailCase> cases = {
      {"not found", Route{.status = 404, .body = "gone"}, 4, "media server returned HTTP 404",
       ErrorKind::kNone},
      {"forbidden", Route{.status = 403}, 1, "media server returned HTTP 403", ErrorKind::kNone},
      {"range of other bytes", shifted, 4, kRangesStopped, ErrorKind::kNone},
      {"sequential body cut off", cutSequential, 4, "", ErrorKind::kUnexpectedEnd},
      {"chunked body cut off", cutChunked, 1, "", ErrorKind::kUnexpectedEnd},
      {"range bodies cut off", cutRanges, 4, "", ErrorKind::kUnexpectedEnd},
      {"range answers too short", shortRanges, 4, "", ErrorKind::kEndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.route("/video", c.route);
    CountingProgress progress;
    auto st = downloadHTTP(util::Context(), client_, progress, source("/video"), c.threads, destination());
    // Moves on to the next case instead of ending the test, and keeps the checks below from
    // reading an error that a successful status does not hold.
    if (st) {
      ADD_FAILURE() << "reported success";
      continue;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().text(), c.message);
    } else {
      EXPECT_TRUE(st.error().is(c.kind)) << st.error().text();
    }
  }
}

TEST_F(TransferTest, RefusesURLsThatAreNotWebAddresses) {
  for (std::string url : {"ftp://127.0.0.1/video", "http:///video", "file:///etc/passwd", "not a url", ""}) {
    SCOPED_TRACE(url);
    auto st = downloadHTTP(util::Context(), client_, progress_, Source{.url = url}, 4, destination());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "media URL is invalid");
  }
  // Only the scheme is lower-cased; the host keeps its spelling, and port, path and query stay
  // unchanged.
  auto upper = parseHTTPURL("HTTP://Example.com:8080/a?b");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, "http://Example.com:8080/a?b");
}

TEST_F(TransferTest, OneRangeAnsweredWholeEndsTheOtherConnections) {
  Route route = generated(8 * kMiB, true);
  // Four threads split 8 MiB at 0, 2, 4 and 6 MiB, so only the last range gets the whole file as
  // its answer while the other three are still running.
  route.ignoreRangesFrom = 6 * kMiB;
  route.rateLimit = 256 * 1024;  // each 2 MiB range would take 8 s
  origin_.route("/video", route);

  const auto started = Clock::now();
  auto st = downloadHTTP(util::Context(), client_, progress_, source("/video"), 4, destination());
  const auto took = Clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kRangesStopped);
  // Far below the 8 s a range needs at this rate, so the call can only be this quick if the other
  // ranges were broken off.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(origin_.waitForNoOpenConnections(2s)) << "a range connection was left open";
  // The probe and up to four ranges: a range whose connection had not yet sent its request when the failure
  // came is never asked for (seen on a busy machine).
  auto seen = origin_.requestsFor("/video");
  // At least the probe and the one range whose answer caused the failure.
  ASSERT_GE(seen.size(), 2u);
  ASSERT_LE(seen.size(), 5u);
  // The probe at index 0 is left out, since its one-byte answer does complete.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_FALSE(seen[i].bodyComplete) << seen[i].headers.get("Range");
  }
}

struct CancelCase {
  const char* name;
  Route route;
  int threads;
  std::size_t requestsBeforeCancel;  // the origin has seen this many when the task is cancelled
};

TEST_F(TransferTest, CancellationEndsEveryConnectionPromptly) {
  // At 512 KiB/s each of the eight 8 MiB ranges needs 16 s, and the whole 64 MiB on one connection
  // needs 128 s, so a return within a second can only come from the cancellation.
  Route slowRanges = generated(64 * kMiB, true);
  slowRanges.rateLimit = 512 * 1024;
  Route slowWhole = generated(64 * kMiB, false);
  slowWhole.rateLimit = 512 * 1024;
  // The counts include the probe: 1 while it still waits for headers, 2 with a single connection,
  // 9 with eight ranges. They mark the moment when the intended stage has been reached.
  const std::vector<CancelCase> cases = {
      {"waiting for the probe's headers", Route{.body = "x", .headerDelay = 20s}, 4, 1},
      {"one slow connection", slowWhole, 4, 2},
      {"eight slow ranges", slowRanges, 8, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.clearRequests();
    origin_.route("/video", c.route);
    const util::Context ctx = util::Context().withCancel();
    util::Status result;
    // Declared after `ctx` and `result`, which the lambda uses by reference: if an assertion
    // returns early, the jthread joins before those two are destroyed.
    std::jthread task(
        [&] { result = downloadHTTP(ctx, client_, progress_, source("/video"), c.threads, destination()); });
    const auto deadline = Clock::now() + 5s;
    while (origin_.requestsFor("/video").size() < c.requestsBeforeCancel && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Also catches the loop above giving up at its deadline, in which case cancelling would test
    // an earlier stage.
    ASSERT_EQ(origin_.requestsFor("/video").size(), c.requestsBeforeCancel);
    std::this_thread::sleep_for(200ms);  // bodies under way

    const auto cancelled = Clock::now();
    ctx.cancel();
    // Join before reading `result`, which the other thread writes. The time measured next
    // therefore covers the full return of downloadHTTP().
    task.join();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - cancelled);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::kCanceled)) << result.error().text();
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(origin_.waitForNoOpenConnections(2s));
    std::cout << "cancelled (" << c.name << "): returned after " << took.count() / 1000.0 << " ms\n";
  }
}

// An empty `error` marks a case that should succeed, so an empty `body` can be a real expectation,
// as in the case of an empty answer.
struct SmallCase {
  const char* name;
  Route route;
  std::int64_t limit;
  std::string body;   // expected on success
  std::string error;  // expected text on failure
};

// The limit is inclusive: 1024 bytes pass as a key and 1025 do not. Without a length in the
// headers the excess has to be noticed while the body is read. The 5,000-byte text is compared
// after gzip decoding.
TEST_F(TransferTest, FetchSmallKeepsToItsLimit) {
  origin_.route("/target", Route{.body = "moved here"});
  const std::string key(1024, 'k');
  const std::string longer(1025, 'k');
  const std::string text(5000, 't');
  const std::vector<SmallCase> cases = {
      {"exactly the limit", Route{.body = key}, kKeyLimit, key, ""},
      {"one byte over", Route{.body = longer}, kKeyLimit, "", "media resource is too large"},
      {"one byte over, no length", Route{.body = longer, .chunked = true}, kKeyLimit, "",
       "media resource is too large"},
      {"empty", Route{}, kKeyLimit, "", ""},
      {"gzip decoded", Route{.body = text, .gzip = true}, kPlaylistLimit, text, ""},
      {"redirected", Route{.status = 301, .redirectTo = "/target"}, kPlaylistLimit, "moved here", ""},
      {"not found", Route{.status = 404, .body = "no"}, kPlaylistLimit, "", "media server returned HTTP 404"},
      {"server error", Route{.status = 500}, kPlaylistLimit, "", "media server returned HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.route("/small", c.route);
    auto got = fetchSmall(util::Context(), client_, source("/small"), c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Swaps the first four letters, "http", for capitals and keeps the rest, so the request must
  // still reach the origin's port.
  auto upper = fetchSmall(util::Context(), client_, Source{.url = "HTTP" + origin_.url("/target").substr(4)},
                          kKeyLimit);
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_EQ(*upper, "moved here");
  auto invalid = fetchSmall(util::Context(), client_, Source{.url = "ftp://127.0.0.1/small"}, kKeyLimit);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "media URL is invalid");
}

// `expected` is compared with a sorted list, so its lines must be in order of name, and the names
// must have the exact spelling sent.
struct HeaderCase {
  const char* name;
  HeaderMap headers;
  std::string pageURL;
  HeaderLines expected;  // besides the lines the client adds itself (Host, Accept, Accept-Encoding)
};

TEST_F(TransferTest, SendsOnlyThePagesSafeHeaders) {
  const std::string cookie8192(8192, 'c');
  const std::string ua = kFixedUserAgent;
  // Names are matched without regard to case and sent in canonical form, and an unlisted one such
  // as X-Token is dropped. An overlong value is dropped whole, not shortened. CR and LF are taken
  // out, so "a\r\nX-Injected: 1" stays part of one value and cannot start a header line. The page
  // URL becomes the Referer only if it is a web address and the source has no Referer of its own,
  // or an empty one.
  const std::vector<HeaderCase> cases = {
      {"only the listed names, fixed User-Agent",
       Map{{"user-agent", "curl/8.0"}, {"COOKIE", "a=1"}, {"X-Token", "t"}},
       "",
       {{"Cookie", "a=1"}, {"User-Agent", ua}}},
      {"every listed name, canonical",
       Map{{"referer", "https://r.example/"},
           {"ORIGIN", "https://r.example"},
           {"authorization", "Bearer x"},
           {"accept-LANGUAGE", "de"}},
       "https://page.example/",
       {{"Accept-Language", "de"},
        {"Authorization", "Bearer x"},
        {"Origin", "https://r.example"},
        {"Referer", "https://r.example/"},
        {"User-Agent", ua}}},
      {"value of 9000 bytes dropped", Map{{"Cookie", std::string(9000, 'c')}}, "", {{"User-Agent", ua}}},
      {"value of 8192 bytes kept",
       Map{{"Cookie", cookie8192}},
       "",
       {{"Cookie", cookie8192}, {"User-Agent", ua}}},
      {"CR and LF removed",
       Map{{"Authorization", "Bearer a\r\nX-Injected: 1"}},
       "",
       {{"Authorization", "Bearer aX-Injected: 1"}, {"User-Agent", ua}}},
      {"page URL as Referer",
       std::nullopt,
       "https://page.example/watch?v=1",
       {{"Referer", "https://page.example/watch?v=1"}, {"User-Agent", ua}}},
      {"page URL scheme lower-cased",
       Map{},
       "HTTP://page.example/a",
       {{"Referer", "http://page.example/a"}, {"User-Agent", ua}}},
      {"empty Referer replaced by the page URL",
       Map{{"Referer", ""}},
       "https://page.example/",
       {{"Referer", "https://page.example/"}, {"User-Agent", ua}}},
      {"page URL of another scheme", std::nullopt, "chrome-extension://abc/page.html", {{"User-Agent", ua}}},
      {"page URL that does not parse", std::nullopt, "no page", {{"User-Agent", ua}}},
      {"empty Referer and no page URL", Map{{"Referer", ""}}, "", {{"User-Agent", ua}}},
  };
  origin_.route("/small", Route{.body = "ok"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.clearRequests();
    Source src = source("/small");
    src.headers = c.headers;
    src.pageURL = c.pageURL;
    ASSERT_TRUE(fetchSmall(util::Context(), client_, src, kKeyLimit));
    // Reads the requests for any path, so an extra request elsewhere would also break the count of
    // one.
    auto seen = origin_.requests();
    ASSERT_EQ(seen.size(), 1u);
    HeaderLines sent;
    for (const auto& [name, value] : seen[0].rawHeaders) {
      if (name != "Host" && name != "Accept" && name != "Accept-Encoding") sent.emplace_back(name, value);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, c.expected);
  }
}

}  // namespace
}  // namespace marrowlight::download
