// Seek decisions of live streams, their DLNA answers, and the recording of renderer seeks.
#include "proxy/seek.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "proxy/relay.hpp"
#include "support/recording_response.hpp"

namespace marrowlight::proxy {
namespace {

using namespace std::chrono_literals;

using marrowlight::testing::RecordingResponse;

// What a renderer's request carries, built as Req().range("bytes=0-").query("...").
struct Req {
  // A default-built Req is a plain GET with no query and no seek headers, which is why the tables
  // can write {} for a request that asks for nothing.
  std::string method_ = "GET";
  std::string query_;
  // nullopt leaves the header out of the request, while an empty string sends it with an empty
  // value. The parsers have to cope with both, so the two stay distinguishable here.
  std::optional<std::string> timeSeekRange_;
  std::optional<std::string> range_;

  // Each setter returns a changed copy and leaves the object it was called on as it was, so calls
  // can be chained on a temporary inside a table row.
  Req method(std::string value) const { return with(&Req::method_, std::move(value)); }
  Req query(std::string value) const { return with(&Req::query_, std::move(value)); }
  Req timeSeekRange(std::optional<std::string> value) const {
    return with(&Req::timeSeekRange_, std::move(value));
  }
  Req range(std::optional<std::string> value) const { return with(&Req::range_, std::move(value)); }

 private:
  // T is deduced from both the member pointer and the value, and the two must agree exactly. That
  // is why the setters of optional fields take an std::optional themselves: handing a bare string
  // to an optional field would not compile.
  template <typename T>
  Req with(T Req::*field, T value) const {
    Req copy = *this;
    copy.*field = std::move(value);
    return copy;
  }
};

// Turns a Req into the HttpRequest that the seek functions read. The path is fixed, so the cases
// differ only in method, query and the two seek headers.
HttpRequest makeRequest(const Req& spec) {
  HttpRequest request;
  request.method = spec.method_;
  request.path = "/transcode/token";
  request.rawQuery = spec.query_;
  // The question mark is added only in front of a non-empty query, so the target of a request
  // without one is the bare path.
  request.target = request.path + (spec.query_.empty() ? "" : "?" + spec.query_);
  if (spec.timeSeekRange_) request.headers.set("TimeSeekRange.dlna.org", *spec.timeSeekRange_);
  if (spec.range_) request.headers.set("Range", *spec.range_);
  return request;
}

// These values belong together: kBitrate * kDuration / 8 = 800,000 * 100 / 8 = 10,000,000 = kSize.
// Changing one alone breaks the expected offsets and times in the tables below, where 100,000
// bytes stand for one second.
constexpr std::int64_t kSize = 10'000'000;
constexpr double kDuration = 100;
// 800,000 bit/s over 100 s: an estimated size of 10,000,000 bytes.
constexpr double kBitrate = 800'000;

// ---- Time ranges and the query's start ----------------------------------------------------------------

struct TimeCase {
  const char* name;
  std::string query;
  std::optional<std::string> timeSeekRange;
  // Not the same as a non-zero start: when the seconds cannot be parsed, found is false while
  // start still holds the query's value.
  bool found;
  double start;
};

TEST(RequestedTimeSeek, NptFormsAndQueryStart) {
  // The npt time is added to the query's start, as in 95.5 + 10 = 105.5, and clock times are first
  // summed to seconds: 0:01:30.5 gives 60 + 30.5 = 90.5. The query is percent-decoded before it is
  // parsed, so %2B30 becomes +30 and is accepted, while a literal plus decodes to a space and +12
  // is refused. A malformed clock time drops the query's start to 0, whereas malformed plain
  // seconds keep it.
  const std::vector<TimeCase> cases = {
      {"seconds", "", "npt=90-", true, 90},
      {"case, spaces and an end time", "", "NPT = 90.5 - 100", true, 90.5},
      {"hours minutes seconds", "", "npt=0:01:30.5-", true, 90.5},
      {"minutes and seconds alone", "", "npt=01:30-", false, 0},
      {"range inside a longer value", "", "bytes=0-, npt=12.25-20", true, 12.25},
      {"no dash", "", "npt=90", false, 0},
      {"other unit", "", "smpte=90-", false, 0},
      {"unparsable seconds keep the query's start", "marrowlightStart=5", "npt=1.2.3-", false, 5},
      {"unparsable clock time", "marrowlightStart=5", "npt=1:2.3.4:5-", false, 0},
      {"query alone", "marrowlightStart=95.5", std::nullopt, true, 95.5},
      {"query plus npt seconds", "marrowlightStart=95.5", "npt=10-", true, 105.5},
      {"query plus npt clock time", "marrowlightStart=95.5", "npt=0:00:10-", true, 105.5},
      {"first query value wins", "marrowlightStart=7&marrowlightStart=9", std::nullopt, true, 7},
      {"percent-encoded name and value", "marrowlight%53tart=%31%32.5", std::nullopt, true, 12.5},
      {"leading plus", "marrowlightStart=%2B30", std::nullopt, true, 30},
      {"exponent form", "marrowlightStart=1.5e2", std::nullopt, true, 150},
      {"negative start counts 0", "marrowlightStart=-20", std::nullopt, false, 0},
      {"negative start with npt", "marrowlightStart=-20", "npt=10-", true, 10},
      {"not a number counts 0", "marrowlightStart=abc", std::nullopt, false, 0},
      {"trailing text counts 0", "marrowlightStart=12s", std::nullopt, false, 0},
      {"space from plus counts 0", "marrowlightStart=+12", std::nullopt, false, 0},
      {"infinity counts 0", "marrowlightStart=inf", std::nullopt, false, 0},
      {"broken escape counts 0", "marrowlightStart=1%2", std::nullopt, false, 0},
      {"empty value counts 0", "marrowlightStart=", std::nullopt, false, 0},
      {"zero is no start", "marrowlightStart=0", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest(Req().query(c.query).timeSeekRange(c.timeSeekRange));
    TimeSeek seek = requestedTimeSeek(request);
    EXPECT_EQ(seek.found, c.found);
    // Compares with a tolerance of a few units in the last place, so a sum such as 95.5 + 10 need
    // not match bit for bit.
    EXPECT_DOUBLE_EQ(seek.start, c.start);
  }
}

// This check asks only whether the header looks like an npt range, not whether its time can be
// used. npt=01:30- therefore counts here, although requestedTimeSeek finds no start in it. Digits
// before the dash are required: npt=90 and npt=-90 both fail.
TEST(HasTimeSeekRequest, MatchesNptRangesAnywhereInTheValue) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"npt=90-", true}, {"NPT = 90.5 - 100", true}, {"npt=01:30-", true}, {"x;npt=1-", true},
      {"npt=90", false}, {"npt=-90", false},         {"npt=a-", false},    {"smpte=90-", false},
      {"", false},       {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(absent)"));
    auto request = makeRequest(Req().timeSeekRange(value));
    EXPECT_EQ(hasTimeSeekRequest(&request), expected);
  }
  // The function takes a pointer, and a null request has to give false instead of being
  // dereferenced.
  EXPECT_FALSE(hasTimeSeekRequest(nullptr));
}

// ---- Byte ranges ---------------------------------------------------------------------------------------

struct ByteCase {
  const char* name;
  std::optional<std::string> range;
  std::int64_t size;
  double duration;
  // A row that writes {} expects a ByteSeek left at its defaults, the answer for a range that is
  // ignored.
  ByteSeek expected;
};

TEST(RequestedByteSeek, MapsOffsetsToTime) {
  // The start is the offset's share of the size applied to the duration: 2,500,000 / 10,000,000 *
  // 100 = 25 s. An offset past the end is clamped to the size itself, one past the last byte, and
  // so maps to the full duration. Both size and duration must be known; with either at 0 the range
  // is ignored, as are suffix ranges and numbers that do not fit 64 bits.
  const std::vector<ByteCase> cases = {
      {"half way", "bytes=5000000-", kSize, kDuration, {5'000'000, true, 50}},
      {"with an end and spaces around", "  bytes=2500000-2600000 ", kSize, kDuration, {2'500'000, true, 25}},
      {"unit in capitals", "BYTES=1000000-", kSize, kDuration, {1'000'000, true, 10}},
      {"from 0", "bytes=0-", kSize, kDuration, {0, true, 0}},
      {"beyond the size is clamped", "bytes=99999999-", kSize, kDuration, {kSize, true, kDuration}},
      {"suffix range", "bytes=-500", kSize, kDuration, {}},
      {"other unit", "items=5-", kSize, kDuration, {}},
      {"not at the start", "x bytes=5-", kSize, kDuration, {}},
      {"digits beyond 64 bits", "bytes=99999999999999999999-", kSize, kDuration, {}},
      {"unknown duration", "bytes=5000000-", 0, 0, {}},
      {"unknown size", "bytes=5000000-", 0, kDuration, {}},
      {"no Range", std::nullopt, kSize, kDuration, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest(Req().range(c.range));
    ByteSeek seek = requestedByteSeek(request, c.size, c.duration);
    EXPECT_EQ(seek.offset, c.expected.offset);
    EXPECT_EQ(seek.isRange, c.expected.isRange);
    EXPECT_DOUBLE_EQ(seek.start, c.expected.start);
  }
}

// ---- The combined decision -----------------------------------------------------------------------------

struct DecisionCase {
  const char* name;
  Req request;
  std::int64_t size;
  double duration;
  // In order: offset, isRange, startLater, askedSeek, start. startLater can come from the query
  // alone, while askedSeek needs a seek header in the request.
  SeekDecision expected;
};

TEST(RequestedStreamSeek, CombinesQueryTimeAndByteRanges) {
  // A usable time range decides the start first, then a byte range with an offset above 0, then
  // the query. When the time range wins, the byte offset is still reported, so offset 5,000,000
  // stands beside start 30 and the two no longer describe the same point. bytes=0- keeps the
  // query's 95.5 and sets isRange without counting as a seek. npt=0- does count as one, although
  // its start is 0.
  const std::vector<DecisionCase> cases = {
      {"nothing asked", {}, kSize, kDuration, {0, false, false, false, 0}},
      {"query alone is no seek request",
       Req().query("marrowlightStart=95.5"),
       kSize,
       kDuration,
       {0, false, true, false, 95.5}},
      {"query plus time range",
       Req().query("marrowlightStart=95.5").timeSeekRange("npt=10-"),
       kSize,
       kDuration,
       {0, false, true, true, 105.5}},
      {"query with bytes from 0",
       Req().query("marrowlightStart=95.5").range("bytes=0-"),
       kSize,
       kDuration,
       {0, true, true, false, 95.5}},
      {"byte range replaces the query's start",
       Req().query("marrowlightStart=95.5").range("bytes=5000000-"),
       kSize,
       kDuration,
       {5'000'000, true, true, true, 50}},
      {"time range wins over a byte range",
       Req().timeSeekRange("npt=30-").range("bytes=5000000-"),
       kSize,
       kDuration,
       {5'000'000, true, true, true, 30}},
      {"unparsable time range is still a seek request",
       Req().timeSeekRange("npt=01:30-"),
       kSize,
       kDuration,
       {0, false, false, true, 0}},
      {"time range of 0", Req().timeSeekRange("npt=0-"), kSize, kDuration, {0, false, true, true, 0}},
      {"byte range without a known duration",
       Req().range("bytes=5000000-"),
       0,
       0,
       {0, false, false, false, 0}},
      {"suffix range", Req().range("bytes=-100"), kSize, kDuration, {0, false, false, false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest(c.request);
    SeekDecision d = requestedStreamSeek(request, c.size, c.duration);
    EXPECT_EQ(d.offset, c.expected.offset);
    EXPECT_EQ(d.isRange, c.expected.isRange);
    EXPECT_EQ(d.startLater, c.expected.startLater);
    EXPECT_EQ(d.askedSeek, c.expected.askedSeek);
    EXPECT_DOUBLE_EQ(d.start, c.expected.start);
  }
}

// ---- Response headers ----------------------------------------------------------------------------------

TEST(SetTimeSeekResponse, ClampsAndFormatsWithThreeDecimals) {
  struct Case {
    double start, duration;
    std::optional<std::string> header;
  };
  // The start is limited to the range from 0 to the duration before it is printed, so -4 becomes
  // 0.000 and 150 becomes 100.000. The third decimal is rounded, not cut: 12.34567 gives 12.346.
  // Without a positive duration there is no end or total to print, and the header is left out.
  const std::vector<Case> cases = {
      {50, 100, "npt=50.000-100.000/100.000"},
      {12.34567, 3600.5, "npt=12.346-3600.500/3600.500"},
      {-4, 100, "npt=0.000-100.000/100.000"},
      {150, 100, "npt=100.000-100.000/100.000"},
      {10, 0, std::nullopt},
      {10, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << " of " << c.duration);
    RecordingResponse response;
    setTimeSeekResponse(response, c.start, c.duration);
    if (c.header) {
      EXPECT_EQ(response.headers().get("TimeSeekRange.dlna.org"), *c.header);
    } else {
      EXPECT_FALSE(response.headers().has("TimeSeekRange.dlna.org"));
    }
  }
}

TEST(SetTranscodeDLNAHeaders, ReplacesTheRoutersContentFeatures) {
  RecordingResponse response;
  // Puts a value in place beforehand, so the test can tell replacing from appending.
  response.headers().set("contentFeatures.dlna.org", kLiveContentFeatures);
  setTranscodeDLNAHeaders(response, 20, 100);
  // Fetches the whole list of values, since a second value left beside the new one would go
  // unnoticed if only one were read.
  const auto* features = response.headers().values("contentFeatures.dlna.org");
  // Has to stop the test here, because the next line dereferences the pointer.
  ASSERT_NE(features, nullptr);
  EXPECT_EQ(*features, std::vector<std::string>{kTranscodedContentFeatures});
  EXPECT_EQ(response.headers().get("transferMode.dlna.org"), "Streaming");
  EXPECT_EQ(response.headers().get("Accept-Ranges"), "bytes");
  EXPECT_EQ(response.headers().get("TimeSeekRange.dlna.org"), "npt=20.000-100.000/100.000");
  // Setting the DLNA headers must not send the response header yet; the caller can still add a
  // status and further fields.
  EXPECT_EQ(response.headerWrites, 0);
}

struct HeaderCase {
  const char* name;
  Req request;
  double duration;
  int status;
  // In these three fields nullopt demands that the header be absent; it does not mean that the
  // value is unchecked.
  std::optional<std::string> contentRange;
  std::optional<std::string> contentLength;
  std::optional<std::string> timeSeekRange;
  bool bodyKeepsLength = false;  // the live FFmpeg routes: a GET is answered with a length too
};

// The full answer of a live route: decision, then headers with the decision's values.
TEST(WriteSeekableStreamHeader, StatusSizeAndRanges) {
  // Content-Range ends at size - 1, and an offset clamped to 10,000,000 is pulled back to the last
  // byte, 9,999,999, which leaves a length of 1. Content-Length counts what the range holds:
  // 10,000,000 - 2,500,000 = 7,500,000. It appears only for HEAD or a body kept to its length, and
  // only with a known duration. A time range answers 200 with the whole length, because it is not
  // a byte range.
  const std::vector<HeaderCase> cases = {
      {"byte range half way", Req().range("bytes=5000000-"), kDuration, 206, "bytes 5000000-9999999/10000000",
       std::nullopt, "npt=50.000-100.000/100.000"},
      {"byte range beyond the size", Req().range("bytes=20000000-"), kDuration, 206,
       "bytes 9999999-9999999/10000000", std::nullopt, "npt=100.000-100.000/100.000"},
      {"bytes from 0 give the full range", Req().range("bytes=0-"), kDuration, 206,
       "bytes 0-9999999/10000000", std::nullopt, "npt=0.000-100.000/100.000"},
      {"plain GET has no length",
       {},
       kDuration,
       200,
       std::nullopt,
       std::nullopt,
       "npt=0.000-100.000/100.000"},
      {"HEAD gets the estimated size", Req().method("HEAD"), kDuration, 200, std::nullopt, "10000000",
       "npt=0.000-100.000/100.000"},
      {"HEAD with a byte range counts what the range holds", Req().method("HEAD").range("bytes=5000000-"),
       kDuration, 206, "bytes 5000000-9999999/10000000", "5000000", "npt=50.000-100.000/100.000"},
      {"GET of a body kept to its length", {}, kDuration, 200, std::nullopt, "10000000",
       "npt=0.000-100.000/100.000", true},
      {"byte range of a kept body", Req().range("bytes=2500000-"), kDuration, 206,
       "bytes 2500000-9999999/10000000", "7500000", "npt=25.000-100.000/100.000", true},
      {"byte range of a kept body beyond its size", Req().range("bytes=20000000-"), kDuration, 206,
       "bytes 9999999-9999999/10000000", "1", "npt=100.000-100.000/100.000", true},
      {"time range of a kept body: the whole length", Req().timeSeekRange("npt=42-"), kDuration, 200,
       std::nullopt, "10000000", "npt=42.000-100.000/100.000", true},
      {"kept body of unknown duration: chunked", {}, 0, 200, std::nullopt, std::nullopt, std::nullopt, true},
      {"unknown duration: no size at all", Req().range("bytes=5000000-"), 0, 200, std::nullopt, std::nullopt,
       std::nullopt},
      {"HEAD with unknown duration", Req().method("HEAD"), 0, 200, std::nullopt, std::nullopt, std::nullopt},
      {"time range", Req().timeSeekRange("npt=0:00:42-"), kDuration, 200, std::nullopt, std::nullopt,
       "npt=42.000-100.000/100.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest(c.request);
    // Computed from the case's own duration, so a duration of 0 gives size 0. requestedStreamSeek
    // then ignores the byte range, and the answer falls back to 200 with no size.
    std::int64_t size = estimatedStreamSize(kBitrate, c.duration);
    SeekDecision d = requestedStreamSeek(request, size, c.duration);
    RecordingResponse response;
    ASSERT_TRUE(
        writeSeekableStreamHeader(response, request, d.offset, d.isRange, d.start, c.duration, kBitrate,
                                  c.bodyKeepsLength));
    EXPECT_EQ(response.status(), c.status);
    // The header has to go out exactly once, whichever branch set the status.
    EXPECT_EQ(response.headerWrites, 1);
    // Checks a header's value when one is expected and its absence otherwise; the nested trace
    // adds the header's name to the case's name in a failure message.
    auto expectHeader = [&](const char* name, const std::optional<std::string>& value) {
      SCOPED_TRACE(name);
      if (value) {
        EXPECT_EQ(response.headers().get(name), *value);
      } else {
        EXPECT_FALSE(response.headers().has(name));
      }
    };
    expectHeader("Content-Range", c.contentRange);
    expectHeader("Content-Length", c.contentLength);
    expectHeader("TimeSeekRange.dlna.org", c.timeSeekRange);
    EXPECT_EQ(response.headers().get("contentFeatures.dlna.org"), kTranscodedContentFeatures);
  }
}

TEST(EstimatedStreamSize, TruncatesAndNeedsBothFactors) {
  // Bits per second times seconds, divided by 8: 5,743,360 * 600 / 8 = 430,752,000.
  EXPECT_EQ(estimatedStreamSize(5'743'360, 600), 430'752'000);
  EXPECT_EQ(estimatedStreamSize(8'960'000, 0.5), 560'000);
  EXPECT_EQ(estimatedStreamSize(1'000'001, 1), 125'000);  // 125,000.125 truncated
  EXPECT_EQ(estimatedStreamSize(8'000'000, 0), 0);
  EXPECT_EQ(estimatedStreamSize(0, 100), 0);
  // Converting a double beyond the integer's range is undefined behaviour in C++, so such a result
  // has to be caught before the conversion. It gives 0, the same value that stands for an unknown
  // size elsewhere.
  EXPECT_EQ(estimatedStreamSize(40'000'000, 1e300), 0);  // does not fit: unknown
}

// ---- Renderer seeks recorded in the session -------------------------------------------------------------

const util::Clock::time_point kEpoch = util::Clock::time_point{} + 1000h;

// Every test gets a fresh session of 100 s that started at kEpoch. The current time is passed to
// acceptsRemoteSeek as an argument, so the tests move it freely without sleeping.
struct SessionFixture : ::testing::Test {
  SessionFixture() {
    session.Media.Kind = "progressive";
    session.Media.Duration = kDuration;
    session.StartedAt = kEpoch;
  }
  Session session;
};

struct AcceptCase {
  const char* name;
  Req request;
  // Added to kEpoch to form the current time of the call, so it equals the age of the stream.
  std::chrono::milliseconds sinceStart;
  bool accepted;
};

TEST_F(SessionFixture, AcceptsOnlyTheRenderersOwnSeeks) {
  // Both limits are tested from either side. A stream aged 9,999 ms refuses and one aged exactly
  // 10 s accepts; with a duration of 100, a start of 99 is refused and 98.9 accepted. A range
  // beyond the size falls under the same end rule, since clamping turns it into start 100. The
  // method is compared case-sensitively. npt=0- is refused for its start, although it counts as an
  // asked seek.
  const std::vector<AcceptCase> cases = {
      {"byte seek after the quiet period", Req().range("bytes=5000000-"), 10s, true},
      {"time seek long after the start", Req().timeSeekRange("npt=30-"), 1h, true},
      {"within 10 seconds of the start", Req().range("bytes=5000000-"), 9999ms, false},
      {"HEAD", Req().method("HEAD").range("bytes=5000000-"), 1h, false},
      {"lower-case method", Req().method("get").range("bytes=5000000-"), 1h, false},
      {"query start alone is the host's own", Req().query("marrowlightStart=40"), 1h, false},
      {"bytes from 0", Req().range("bytes=0-"), 1h, false},
      {"time seek to 0", Req().timeSeekRange("npt=0-"), 1h, false},
      {"within the last second", Req().timeSeekRange("npt=99-"), 1h, false},
      {"just before the last second", Req().timeSeekRange("npt=98.9-"), 1h, true},
      {"beyond the size: clamped to the end", Req().range("bytes=20000000-"), 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest(c.request);
    SeekDecision d = requestedStreamSeek(request, kSize, kDuration);
    EXPECT_EQ(acceptsRemoteSeek(session, &request, d.start, d.askedSeek, kEpoch + c.sinceStart), c.accepted);
  }
  // The other arguments would pass, so the null request alone causes the refusal.
  EXPECT_FALSE(acceptsRemoteSeek(session, nullptr, 50, true, kEpoch + 1h));
}

TEST_F(SessionFixture, QuietPeriodFollowsEveryRestart) {
  auto request = makeRequest(Req().timeSeekRange("npt=30-"));
  EXPECT_TRUE(acceptsRemoteSeek(session, &request, 30, true, kEpoch + 60s));
  {
    // StartedAt is changed under controlMutex, and the inner scope releases the lock before the
    // calls below.
    std::lock_guard lock(session.controlMutex);
    session.StartedAt = kEpoch + 55s;  // what a restart of the stream does
  }
  // The same moment that was accepted above is now only 5 s after the start; at 65 s the age is 10
  // s again and the seek passes.
  EXPECT_FALSE(acceptsRemoteSeek(session, &request, 30, true, kEpoch + 60s));
  EXPECT_TRUE(acceptsRemoteSeek(session, &request, 30, true, kEpoch + 65s));
}

TEST_F(SessionFixture, WithoutAStartTimeOrDurationOnlyTheRequestCounts) {
  session.StartedAt = {};
  // With a duration of 0 there is no known end, so the last-second rule does not apply and even
  // 5,000 s is accepted.
  session.Media.Duration = 0;
  auto request = makeRequest(Req().timeSeekRange("npt=5000-"));
  EXPECT_TRUE(acceptsRemoteSeek(session, &request, 5000, true, kEpoch));
}

// The session holds a single pending position, not a queue: the second call overwrites 30 with 70
// and the flag stays set.
TEST_F(SessionFixture, LaterSeekReplacesOneNotYetCollected) {
  EXPECT_FALSE(session.hasRequestedPosition);
  recordRequestedSeek(session, 30);
  recordRequestedSeek(session, 70);
  std::lock_guard lock(session.controlMutex);
  EXPECT_TRUE(session.hasRequestedPosition);
  EXPECT_DOUBLE_EQ(session.requestedPosition, 70);
}

TEST_F(SessionFixture, RecordedPositionStaysWithinTheMedia) {
  struct Case {
    double duration, position, recorded;
  };
  // Positions are limited to the range from 0 to the duration. With a duration of 0 the upper
  // limit is dropped, so 250 is stored as it is; clamping to 0 there would lose the seek.
  for (const Case& c : std::vector<Case>{{100, -5, 0}, {100, 250, 100}, {100, 42.5, 42.5}, {0, 250, 250}}) {
    SCOPED_TRACE(::testing::Message() << c.position << " of " << c.duration);
    session.Media.Duration = c.duration;
    recordRequestedSeek(session, c.position);
    // Lives for one pass of the loop only, so the mutex is free again before the next
    // recordRequestedSeek.
    std::lock_guard lock(session.controlMutex);
    EXPECT_DOUBLE_EQ(session.requestedPosition, c.recorded);
  }
}

// The flow of a live route for a renderer seek: decide, record when accepted, answer.
TEST_F(SessionFixture, LiveRouteRecordsAByteSeekAndAnswersWithItsRange) {
  auto request = makeRequest(Req().range("bytes=5000000-"));
  // 800,000 * 100 / 8 = 10,000,000 bytes, so the requested offset of 5,000,000 lies at 50 s.
  std::int64_t size = estimatedStreamSize(kBitrate, session.Media.Duration);
  SeekDecision d = requestedStreamSeek(request, size, session.Media.Duration);
  ASSERT_TRUE(acceptsRemoteSeek(session, &request, d.start, d.askedSeek, kEpoch + 30s));
  // Records the start from the decision, the same value that the response header is built from, so
  // the session and the renderer are told the same position.
  recordRequestedSeek(session, d.start);
  RecordingResponse response;
  ASSERT_TRUE(writeSeekableStreamHeader(response, request, d.offset, d.isRange, d.start,
                                        session.Media.Duration, kBitrate));
  EXPECT_EQ(response.status(), 206);
  EXPECT_EQ(response.headers().get("Content-Range"), "bytes 5000000-9999999/10000000");
  std::lock_guard lock(session.controlMutex);
  EXPECT_TRUE(session.hasRequestedPosition);
  EXPECT_DOUBLE_EQ(session.requestedPosition, 50);
}

}  // namespace
}  // namespace marrowlight::proxy
