// HTTP transfers of the download manager: a probe of a file's size and range support, a download into a file
// over one connection or over several ranged connections at once, and a small fetch into memory with a hard
// size limit. Every request carries the page's safe headers (safeHeaders), waits at most kHeaderTimeout for
// response headers and has no overall time limit. Received bytes are reported to the task's Progress as they
// are written. Nothing is retried: the first failed request fails the transfer.
//
// Errors (plain, so that the task shows their text):
//   - "media URL is invalid": not an absolute http or https URL with a host name;
//   - "media server returned HTTP <status>": a status outside 200-299 (probe, sequential, small fetch);
//   - "media server stopped supporting multi-threaded ranges": a range answered with anything but 206, or
//     with a Content-Range that does not name exactly the range asked for;
//   - "media resource is too large": a small fetch longer than its limit;
//   - a body that ends early: is(kUnexpectedEnd) when the connection closed before the announced length,
//     is(kEndOfInput) when a complete range answer held fewer bytes than the range;
//   - the task's context cancelled: is(kCanceled); the client's transport errors unchanged.
// The destination file is never deleted here, not even after a failure: the caller owns it.
//
// Thread safety: every function may be called from any number of threads at once (the client and the
// Progress are thread-safe).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/progress.hpp"
#include "http/client.hpp"
#include "platform/files.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/header_set.hpp"

namespace marrowlight::download {

// Ranges are used from this size on, and each connection gets at least kMinRangeBytes.
inline constexpr std::int64_t kMinRangedSize = 2097152;
inline constexpr std::int64_t kMinRangeBytes = 1048576;
inline constexpr auto kHeaderTimeout = std::chrono::seconds(30);

// Size limits of fetchSmall.
inline constexpr std::int64_t kPlaylistLimit = 5242880;
inline constexpr std::int64_t kSegmentLimit = 134217728;
inline constexpr std::int64_t kKeyLimit = 1024;

// What a transfer fetches and on behalf of which page.
struct Source {
  std::string url;
  std::optional<std::map<std::string, std::string>> headers{};  // the page's request headers (Media.Headers)
  std::string pageURL{};
  // Whether the page's Cookie and Authorization go along: only to a host the extension named for them.
  bool credentials = true;
};

struct ProbeResult {
  std::int64_t size = -1;  // -1 or 0 when unknown
  bool rangesSupported = false;
  std::string etag;          // the answer's validators, empty when absent
  std::string lastModified;
};

// Bytes first..last (inclusive) of one connection of a ranged transfer.
struct ByteSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
// The ranges of a `size`-byte file fetched with up to `threads` connections: min(threads, size /
// kMinRangeBytes) ranges of ⌈size ÷ that⌉ bytes (the last one shorter) when `threads` > 1 and size is at
// least kMinRangedSize; else the whole file as one.
std::vector<ByteSpan> rangePlan(std::int64_t size, int threads);

// A Content-Range answer header: "bytes <first>-<last>/<total or *>" (white space after "bytes"); nullopt for
// anything else. A number too large for 64 bits is -1, and so is the total "*".
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t total = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// The text when it is an absolute http or https URL with a host name (scheme in lower case), else the error
// "media URL is invalid".
util::Result<std::string> parseHTTPURL(std::string_view text);

// The request headers sent for the page: the fixed User-Agent and the page's Referer, Origin,
// Authorization, Cookie and Accept-Language under their canonical names (values up to 8192 bytes, control
// characters removed; nothing else of the page passes), then, when no non-empty Referer came with them, the
// page URL as Referer if it is an http or https URL.
util::HeaderSet safeHeaders(const std::optional<std::map<std::string, std::string>>& headers,
                            std::string_view pageURL);

// Asks for byte 0 alone and reads the answer's headers, never its body: a 206 whose Content-Range gives a
// total above 0 means that size with range support; another 2xx means its Content-Length (-1 when absent)
// without range support.
util::Result<ProbeResult> probe(const util::Context& ctx, http::Client& client, const Source& source);

// Downloads the file at source.url into `destination` (created or truncated): probes it, adds a known size
// to the task's total, and fetches it in ranges when `threads` > 1, the server supports ranges and the size
// is at least kMinRangedSize, else over one connection.
util::Status downloadHTTP(const util::Context& ctx, http::Client& client, Progress& progress,
                          const Source& source, int threads, const std::string& destination);

// Downloads the file over one connection without Range. When `knownSize` is below 1, the answer's
// Content-Length (when above 0) is added to the task's total. `decoded`, when given, is set when the client
// decoded a content coding (the bytes written are then not the file's bytes at their offsets).
util::Status downloadSequential(const util::Context& ctx, http::Client& client, Progress& progress,
                                const Source& source, std::int64_t knownSize, const std::string& destination,
                                bool* decoded = nullptr);

// Downloads a file of `size` bytes as min(threads, size / kMinRangeBytes) ranges of equal length (the last
// one shorter), each over a connection of its own, all at once, into `destination` given its final length
// first. Fewer than 2 ranges: downloadSequential. The first error ends the other connections and is returned.
util::Status downloadRanges(const util::Context& ctx, http::Client& client, Progress& progress,
                            const Source& source, std::int64_t size, const std::string& destination,
                            int threads);

// Fetches bytes first..last (inclusive) into `file` at the same offsets.
util::Status downloadRange(const util::Context& ctx, http::Client& client, Progress& progress,
                           const Source& source, platform::File& file, std::int64_t first, std::int64_t last);

// The body of source.url when it is at most `limit` bytes long.
util::Result<std::string> fetchSmall(const util::Context& ctx, http::Client& client, const Source& source,
                                     std::int64_t limit);

}  // namespace marrowlight::download
