// Seeking in live streams and the DLNA headers that make them look seekable.
//
// A stream that FFmpeg produces live has no byte positions and no known length, yet renderers seek by byte
// range ("Range"), by play time ("TimeSeekRange.dlna.org", an npt range) and, through the host, by a new
// stream URL carrying "marrowlightStart". These functions turn all three into one start position in seconds,
// mapping byte offsets to time in proportion to an estimated size (bitrate × duration ÷ 8), and answer with
// headers that announce that size as the stream's length (the live handler cuts or pads the body to it).
//
// Seeks the renderer makes on its own are recorded in the session, where the host collects them
// (Server::ConsumeRequestedSeek).
//
// Malformed seek headers never fail a request: they simply give no start.
// Thread safety: the request and response functions are pure over their arguments; the session functions
// take the session's controlMutex for their few reads and writes and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/http_server.hpp"
#include "proxy/session.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace marrowlight::proxy {

// Renderer seeks closer than this to the session's start or restart are not reported back: the host already
// knows where that stream starts.
inline constexpr auto kRemoteSeekQuietPeriod = std::chrono::seconds(10);

// A start position in seconds, and whether one was asked for.
struct TimeSeek {
  bool found = false;
  double start = 0;
};

// The byte offset of a "Range: bytes=N-" request, clamped to the estimated size, and its time.
struct ByteSeek {
  std::int64_t offset = 0;
  bool isRange = false;
  double start = 0;
};

// Where a live stream answers one request from.
struct SeekDecision {
  std::int64_t offset = 0;  // byte offset of the request's byte range (0 without one)
  bool isRange = false;     // the request carried a usable byte range
  bool startLater = false;  // the stream must start at `start` rather than at 0
  bool askedSeek = false;   // the request itself asked for a position (time range or byte range above 0)
  double start = 0;         // seconds
};

// The start from the query's "marrowlightStart" (negative or unparsable counts 0) plus the start of the
// "TimeSeekRange.dlna.org" npt range ("90.5" or "h:m:s"). Without a time range: {base > 0, base}. A range
// that does not parse gives no start.
TimeSeek requestedTimeSeek(const HttpRequest& request);
// True when the request's "TimeSeekRange.dlna.org" holds an npt range. False for an absent request.
bool hasTimeSeekRequest(const HttpRequest* request);
// The "Range: bytes=N-" start. {0, false, 0} unless the range parses and both size and duration are above 0.
ByteSeek requestedByteSeek(const HttpRequest& request, std::int64_t size, double duration);
// Combines the three: a time range wins over a byte range, and a byte range above 0 replaces the query's
// start instead of adding to it.
SeekDecision requestedStreamSeek(const HttpRequest& request, std::int64_t size, double duration);

// Sets "TimeSeekRange.dlna.org" to "npt=<start>-<duration>/<duration>" with the start kept within
// [0, duration]. Nothing for a duration of 0 or less.
void setTimeSeekResponse(ResponseWriter& response, double start, double duration);
// The headers of a seekable live stream: transcoded content features, "Streaming" transfer mode,
// "Accept-Ranges: bytes" and the time-range answer.
void setTranscodeDLNAHeaders(ResponseWriter& response, double start, double duration);
// The estimated size of a stream: bitrate × duration ÷ 8, truncated; 0 when either is not above 0.
std::int64_t estimatedStreamSize(double bitrate, double duration);
// The body length of a live stream's answer: the estimated size, or for a byte range what remains of it from
// the range's first byte (kept within the size); 0 when the size is unknown (the body is then chunked).
std::int64_t seekableBodyLength(std::int64_t offset, bool isRange, std::int64_t size);
// Sets the headers above plus the size (Content-Range for a byte range, and a Content-Length of
// seekableBodyLength for HEAD, and for GET when `bodyKeepsLength`: the caller then sends exactly that many
// bytes or ends the connection short) and sends the status: 206 for a byte range with a known size, else 200.
util::Status writeSeekableStreamHeader(ResponseWriter& response, const HttpRequest& request,
                                       std::int64_t offset, bool isRange, double start, double duration,
                                       double bitrate, bool bodyKeepsLength = false);

// True when a request is the renderer's own seek, worth reporting to the host: a GET that asked for a start
// above 0, outside the quiet period after the session's start or restart, and not within the last second of
// a known duration (where renderers probe rather than users seek). `request` may be null (false).
bool acceptsRemoteSeek(const Session& session, const HttpRequest* request, double start, bool askedSeek,
                       util::Clock::time_point now);
// Records a renderer seek for the host (kept within [0, duration] when the duration is known), replacing a
// seek not yet collected.
void recordRequestedSeek(Session& session, double position);
// A capture's seek: recorded as above, then the capture buffer restarts, so the stream that follows holds
// only what the page uploads after it has moved its video.
void requestCaptureSeek(Session& session, double position);

}  // namespace marrowlight::proxy
