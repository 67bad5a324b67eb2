/*
 * Turns the seek hints of a live-stream request into one start position in seconds, and answers
 * them with headers built on an estimated size. requestedStreamSeek folds a time range, a byte
 * range and the query's start into a SeekDecision, whose fields fit the parameters of
 * writeSeekableStreamHeader. Both steps must work from the same size estimate, or byte offsets and
 * times stop matching. Seeks worth reporting are stored in the session under its controlMutex.
 */
#include "proxy/seek.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

#include "proxy/relay.hpp"
#include "util/numbers.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace marrowlight::proxy {

namespace {

constexpr std::string_view kStartParameter = "marrowlightStart";
constexpr std::string_view kTimeSeekHeader = "TimeSeekRange.dlna.org";

// "npt = 1:02:03.5 -" anywhere in the value; the start is captured, an end time is ignored.
const RE2& timeRangePattern() {
  // Compiled once, on the first call, and shared by later requests. The character class also lets
  // through shapes such as 5:10, which requestedTimeSeek sorts out afterwards.
  static const RE2 pattern(R"((?i)npt\s*=\s*([0-9:.]+)\s*-)");
  return pattern;
}

// "bytes=N-" at the start of the value; suffix ranges ("bytes=-N") and other units do not match.
const RE2& byteRangePattern() {
  static const RE2 pattern(R"((?i)^bytes=([0-9]+)-)");
  return pattern;
}

// The npt start captured in a "TimeSeekRange.dlna.org" value, or nullopt without a time range.
std::optional<std::string> timeRangeStart(const HttpRequest& request) {
  const auto* values = request.headers.values(kTimeSeekHeader);
  if (values == nullptr || values->empty()) return std::nullopt;
  std::string start;
  if (!RE2::PartialMatch(values->front(), timeRangePattern(), &start)) return std::nullopt;
  return start;
}

}  // namespace

TimeSeek requestedTimeSeek(const HttpRequest& request) {
  double base = 0;
  if (auto text = util::queryValue(request.rawQuery, kStartParameter)) {
    if (auto parsed = util::parseReal(*text); parsed && *parsed >= 0) base = *parsed;
  }

  auto captured = timeRangeStart(request);
  if (!captured) return {base > 0, base};

  auto parts = util::split(*captured, ':');
  if (parts.size() == 1) {
    auto seconds = util::parseReal(parts[0]);
    if (!seconds) return {false, base};
    return {*seconds >= 0, *seconds + base};
  }
  if (parts.size() == 3) {
    auto hours = util::parseReal(parts[0]);
    auto minutes = util::parseReal(parts[1]);
    auto seconds = util::parseReal(parts[2]);
    if (!hours || !minutes || !seconds) return {false, 0};
    // With 1:02:03.5 and a query start of 10 this gives 10 + 3600 + 120 + 3.5 = 3733.5 seconds.
    return {true, base + 3600 * *hours + 60 * *minutes + *seconds};
  }
  // "mm:ss" and other shapes are not npt times.
  return {false, 0};
}

// Tests the pattern alone, so npt=5:10- counts as a time range here although requestedTimeSeek
// finds no start in it.
bool hasTimeSeekRequest(const HttpRequest* request) {
  return request != nullptr && timeRangeStart(*request).has_value();
}

ByteSeek requestedByteSeek(const HttpRequest& request, std::int64_t size, double duration) {
  const auto* values = request.headers.values("Range");
  if (values == nullptr || values->empty()) return {};
  std::string_view range = util::trimSpace(values->front());
  std::string digits;
  if (!RE2::PartialMatch(range, byteRangePattern(), &digits)) return {};
  if (!(duration > 0) || size <= 0) return {};
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports a number too large for 64 bits as an error, so such a range is ignored as
  // if absent.
  if (error != std::errc() || end != digits.data() + digits.size() || value < 0) return {};
  std::int64_t offset = std::min(value, size);
  // For size 1,000,000 and duration 100, bytes=250000- gives 25 seconds. The product is taken in
  // double, so a large offset cannot overflow the integer type.
  return {offset, true, static_cast<double>(offset) * duration / static_cast<double>(size)};
}

SeekDecision requestedStreamSeek(const HttpRequest& request, std::int64_t size, double duration) {
  TimeSeek time = requestedTimeSeek(request);
  bool hasTimeRange = hasTimeSeekRequest(&request);
  ByteSeek bytes = requestedByteSeek(request, size, duration);

  SeekDecision decision;
  decision.offset = bytes.offset;
  decision.isRange = bytes.isRange;
  // bytes=0- is a range but no seek: isRange stays true, so the answer can still be 206, while the
  // start falls back to the query's.
  bool byteSeek = bytes.isRange && bytes.offset > 0;
  if (hasTimeRange) {
    decision.start = time.start;
    decision.startLater = time.found;
  } else if (byteSeek) {
    // A byte offset already names a position in the whole stream; the query's start is not added.
    decision.start = bytes.start;
    decision.startLater = bytes.start > 0;
  } else {
    decision.start = time.start;
    decision.startLater = time.found;
  }
  decision.askedSeek = hasTimeRange || byteSeek;
  return decision;
}

void setTimeSeekResponse(ResponseWriter& response, double start, double duration) {
  if (!(duration > 0)) return;
  start = std::clamp(start, 0.0, duration);
  response.headers().set(kTimeSeekHeader, fmt::format("npt={:.3f}-{:.3f}/{:.3f}", start, duration, duration));
}

void setTranscodeDLNAHeaders(ResponseWriter& response, double start, double duration) {
  auto& headers = response.headers();
  headers.set("contentFeatures.dlna.org", kTranscodedContentFeatures);
  headers.set("transferMode.dlna.org", "Streaming");
  headers.set("Accept-Ranges", "bytes");
  setTimeSeekResponse(response, start, duration);
}

std::int64_t estimatedStreamSize(double bitrate, double duration) {
  if (!(duration > 0) || !(bitrate > 0)) return 0;
  // Bits to bytes: 8,000,000 bits per second over 10 seconds give 10,000,000 bytes.
  double size = std::trunc(bitrate * duration * 0.125);
  // A size that does not fit counts as unknown rather than wrapping around.
  if (!(size < 9.2e18)) return 0;
  // The limit above lies just below 2^63, from which on converting a double to int64 is undefined.
  return static_cast<std::int64_t>(size);
}

std::int64_t seekableBodyLength(std::int64_t offset, bool isRange, std::int64_t size) {
  if (size <= 0) return 0;
  if (!isRange) return size;
  // Size 1000 and offset 400 leave 600 bytes. requestedByteSeek may return an offset equal to the
  // size, and the clamp then leaves one byte instead of none.
  return size - std::clamp<std::int64_t>(offset, 0, size - 1);
}

util::Status writeSeekableStreamHeader(ResponseWriter& response, const HttpRequest& request,
                                       std::int64_t offset, bool isRange, double start, double duration,
                                       double bitrate, bool bodyKeepsLength) {
  setTranscodeDLNAHeaders(response, start, duration);
  std::int64_t size = estimatedStreamSize(bitrate, duration);
  // A length is what makes a renderer treat the stream as a file it can pause and seek in (Kodi refuses
  // both on a chunked stream); it is announced for a body only when the caller keeps the body to it.
  if (size > 0 && (request.method == "HEAD" || bodyKeepsLength)) {
    response.headers().set("Content-Length", std::to_string(seekableBodyLength(offset, isRange, size)));
  }
  if (isRange && size > 0) {
    // The same clamp as in seekableBodyLength, so the two headers agree: offset 400 of 1000 gives
    // bytes 400-999/1000 beside a length of 600.
    std::int64_t first = std::clamp<std::int64_t>(offset, 0, size - 1);
    response.headers().set("Content-Range", fmt::format("bytes {}-{}/{}", first, size - 1, size));
    return response.writeHeader(206);
  }
  return response.writeHeader(200);
}

bool acceptsRemoteSeek(const Session& session, const HttpRequest* request, double start, bool askedSeek,
                       util::Clock::time_point now) {
  if (request == nullptr || request->method != "GET") return false;
  if (!(start > 0) || !askedSeek) return false;
  {
    std::lock_guard lock(session.controlMutex);
    // A default time_point means no start was recorded, so no quiet period applies.
    // PrepareStreamRestart rewrites StartedAt under this same mutex.
    if (session.StartedAt != util::Clock::time_point{} && now - session.StartedAt < kRemoteSeekQuietPeriod) {
      return false;
    }
  }
  double duration = session.Media.Duration;
  // With a duration of 100, a start of 98.9 is accepted and 99 is not; an unknown duration (0)
  // sets no upper bound.
  if (duration > 0 && start >= duration - 1) return false;
  return true;
}

void recordRequestedSeek(Session& session, double position) {
  position = std::max(position, 0.0);
  double duration = session.Media.Duration;
  if (duration > 0) position = std::min(position, duration);
  std::lock_guard lock(session.controlMutex);
  // Position and flag change under one lock, so ConsumeRequestedSeek cannot see the flag with an
  // old position.
  session.requestedPosition = position;
  session.hasRequestedPosition = true;
}

void requestCaptureSeek(Session& session, double position) {
  recordRequestedSeek(session, position);
  // recordRequestedSeek has released controlMutex by now, so restart runs without it. Sessions
  // without a capture only record the position.
  if (session.Capture) session.Capture->restart();
}

}  // namespace marrowlight::proxy
