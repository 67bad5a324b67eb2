/*
 * Fetches media over HTTP into a file, through one connection or through several byte ranges at
 * once. downloadHTTP checks the URL, probes the server with a one-byte range, announces the size
 * to the progress and then picks downloadSequential or downloadRanges. In the ranged case the file
 * gets its full length first, then fetchSpans runs a thread per span; these threads share the
 * client, the progress, the file and a cancellable context, and write to separate parts of the
 * file. fetchSmall stands apart and returns a limited body in memory. Requests are built by
 * makeRequest, so the same header and credential rules hold for them.
 */
#include "download/transfer.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/page_headers.hpp"
#include "proxy/session.hpp"

namespace marrowlight::download {

namespace urls = boost::urls;
using util::Error;
using util::Result;
using util::Status;

namespace {

Error statusError(int status) {
  return Error(fmt::format("media server returned HTTP {}", status));
}
Error rangesStopped() {
  return Error("media server stopped supporting multi-threaded ranges");
}
bool isSuccess(int status) {
  return status >= 200 && status <= 299;
}

// Gives -1 unless the whole text is a number that fits: 9223372036854775808, one above the largest
// 64-bit value, gives -1 and not a wrapped number.
std::int64_t parseCount(std::string_view digits) {
  std::int64_t n = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return n;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  // Static, so the pattern is compiled once; the language makes that first use safe between
  // threads.
  static const RE2 pattern(R"(bytes\s+(\d+)-(\d+)/(\d+|\*))");
  std::string first, last, total;
  if (!RE2::FullMatch(value, pattern, &first, &last, &total)) return std::nullopt;
  // "bytes 0-0/1234" gives 0, 0 and 1234. A total of "*" and one too large to hold both give -1,
  // so a caller that needs the size tests for a positive total.
  return ContentRange{parseCount(first), parseCount(last), total == "*" ? -1 : parseCount(total)};
}

namespace {

http::Request makeRequest(const Source& source, std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.headers = safeHeaders(source.headers, source.pageURL);
  // Removed after the headers are put together, so a cookie among the source's own headers does
  // not go out either when credentials are off.
  if (!source.credentials) {
    for (const char* name : {"Cookie", "Authorization"}) req.headers.remove(name);
  }
  req.headerTimeout = kHeaderTimeout;
  return req;
}

// Opens `path` for reading and writing, created with `mode` or cut to length 0.
Result<platform::File> createTruncated(const std::string& path, int mode) {
  auto file = platform::File::openOrCreate(path, mode);
  if (!file) return util::fail(file.error());
  // Without this, a longer file already at the path would keep its old bytes beyond the end of the
  // new content.
  if (auto st = file->setLength(0); !st) {
    (void)file->close();
    return util::fail(st.error());
  }
  return file;
}

}  // namespace

// `workers` ranges of ⌈size ÷ workers⌉ bytes, the last one cut at the end of the file.
static std::vector<ByteSpan> splitRanges(std::int64_t size, std::int64_t workers) {
  // Rounded up so that no remainder is left over: 10 bytes for 3 workers make chunks of 4, giving
  // 0-3, 4-7 and 8-9. Both ends are inclusive, as in the Range header. `workers` must be at least
  // 1, and a size of 0 gives no spans.
  const std::int64_t chunk = (size + workers - 1) / workers;
  std::vector<ByteSpan> spans;
  for (std::int64_t start = 0; start < size; start += chunk) {
    spans.push_back({start, std::min(start + chunk - 1, size - 1)});
  }
  return spans;
}

std::vector<ByteSpan> rangePlan(std::int64_t size, int threads) {
  // The division keeps a worker's share from falling below kMinRangeBytes, so a smaller file may
  // get fewer connections than `threads` allows.
  const std::int64_t workers =
      threads > 1 && size >= kMinRangedSize ? std::min<std::int64_t>(threads, size / kMinRangeBytes) : 1;
  // A size of 0 gives the span 0 to -1, whose length by last - first + 1 is 0.
  if (workers < 2) return {ByteSpan{0, size - 1}};
  return splitRanges(size, workers);
}

namespace {

// Runs one connection per span at once. The first error cancels the others and is returned.
Status fetchSpans(const util::Context& ctx, http::Client& client, Progress& progress, const Source& source,
                  platform::File& file, const std::vector<ByteSpan>& spans) {
  // A context of its own: cancelling it stops the sibling connections without cancelling the
  // caller's.
  const util::Context shared = ctx.withCancel();
  std::mutex mu;
  std::optional<Error> firstError;  // guarded by mu
  {
    // The inner block is what waits: leaving it destroys the jthreads, which joins them. After it
    // no worker touches firstError or the file, so firstError can be read without the mutex and
    // the caller may close the file.
    std::vector<std::jthread> workers;
    workers.reserve(spans.size());
    for (const ByteSpan span : spans) {
      // The span is captured by value because the loop variable ends with its iteration; the
      // references stay valid until the join.
      workers.emplace_back([&, span] {
        auto st = downloadRange(shared, client, progress, source, file, span.first, span.last);
        if (st) return;
        {
          std::lock_guard lock(mu);
          // Stored before the cancel below. The other workers then fail because they were
          // cancelled, and those later errors must not hide the cause.
          if (!firstError) firstError = st.error();
        }
        shared.cancel();
      });
    }
  }
  // Read before the cancel on the next line, which would otherwise make a successful transfer look
  // cancelled. It catches a cancellation by the caller that no worker reported.
  Status end = shared.err();
  shared.cancel();
  if (firstError) return util::fail(*firstError);
  return end;
}

}  // namespace

Result<std::string> parseHTTPURL(std::string_view text) {
  auto parsed = proxy::parseHTTPURL(text);
  // The parser's own reason is replaced by one fixed message.
  if (!parsed) return util::fail("media URL is invalid");
  return parsed;
}

util::HeaderSet safeHeaders(const std::optional<std::map<std::string, std::string>>& headers,
                            std::string_view pageURL) {
  util::HeaderSet out = proxy::safeHeaders(headers);
  // A Referer that came with the headers wins over the page's URL. An empty one is removed below,
  // so if pageURL is not a usable HTTP URL either, the request goes out with no Referer.
  if (!out.get("Referer").empty()) return out;
  out.remove("Referer");
  if (auto referer = proxy::parseHTTPURL(pageURL)) out.set("Referer", std::move(*referer));
  return out;
}

Result<ProbeResult> probe(const util::Context& ctx, http::Client& client, const Source& source) {
  http::Request req = makeRequest(source, source.url);
  // A server that honours ranges answers 206 with the full size in Content-Range, as in "bytes
  // 0-0/5000"; a plain 200 shows that it ignored the range.
  req.headers.set("Range", "bytes=0-0");
  // The answer's headers are all the probe needs: the transfer ends there, whatever the body's size.
  std::optional<http::Response> answer;
  http::StreamHandler handler;
  handler.onHeaders = [&](const http::Response& response) -> Status {
    // Copied before the handler fails on purpose. The stream therefore ends in an error even when
    // all went well, and whether `answer` is set decides the outcome, not `streamed`.
    answer = response;
    return util::fail("probe ends after the headers");
  };
  auto streamed = client.stream(ctx, req, handler);
  if (!answer) return util::fail(streamed ? Error("media server sent no answer") : streamed.error());

  const std::string etag = answer->headers.get("ETag");
  const std::string lastModified = answer->headers.get("Last-Modified");
  if (answer->status == 206) {
    auto range = parseContentRange(answer->headers.get("Content-Range"));
    // A 206 alone is not enough: without a known total the file cannot be divided, so
    // rangesSupported stays false.
    if (range && range->total > 0) return ProbeResult{range->total, true, etag, lastModified};
  }
  if (isSuccess(answer->status)) return ProbeResult{answer->contentLength(), false, etag, lastModified};
  return util::fail(statusError(answer->status));
}

Status downloadHTTP(const util::Context& ctx, http::Client& client, Progress& progress, const Source& source,
                    int threads, const std::string& destination) {
  // Checked before any request goes out; the requests themselves use source.url.
  auto url = parseHTTPURL(source.url);
  if (!url) return util::fail(url.error());
  auto probed = probe(ctx, client, source);
  if (!probed) return util::fail(probed.error());
  // The size is counted here once. downloadSequential adds a length of its own only when the size
  // passed to it is below 1.
  if (probed->size > 0) progress.addTotal(probed->size);
  if (threads > 1 && probed->rangesSupported && probed->size >= kMinRangedSize) {
    return downloadRanges(ctx, client, progress, source, probed->size, destination, threads);
  }
  return downloadSequential(ctx, client, progress, source, probed->size, destination);
}

Status downloadSequential(const util::Context& ctx, http::Client& client, Progress& progress,
                          const Source& source, std::int64_t knownSize, const std::string& destination,
                          bool* decoded) {
  platform::File file;
  std::uint64_t offset = 0;
  http::StreamHandler handler;
  // The file is opened only once a good status has arrived, so an error answer leaves whatever is
  // at the destination untouched.
  handler.onHeaders = [&](const http::Response& response) -> Status {
    if (!isSuccess(response.status)) return util::fail(statusError(response.status));
    if (decoded != nullptr) *decoded = response.uncompressed;
    if (knownSize < 1 && response.contentLength() > 0) progress.addTotal(response.contentLength());
    auto created = createTruncated(destination, 0666);
    if (!created) return util::fail(created.error());
    file = std::move(*created);
    return {};
  };
  handler.onData = [&](std::string_view data) -> Status {
    // The offset moves on only after a successful write, so it equals the bytes stored so far.
    if (auto st = file.writeAt(offset, data); !st) return st;
    offset += data.size();
    progress.addBytes(static_cast<std::int64_t>(data.size()));
    return {};
  };
  auto streamed = client.stream(ctx, makeRequest(source, source.url), handler);
  // Closed before the stream's outcome is looked at, so no path leaves it open. A transfer error
  // is reported first; otherwise the close decides, since a failed write may show only then.
  Status closed = file.close();
  if (!streamed) return util::fail(streamed.error());
  return closed;
}

Status downloadRanges(const util::Context& ctx, http::Client& client, Progress& progress,
                      const Source& source, std::int64_t size, const std::string& destination, int threads) {
  const std::int64_t workers = std::min<std::int64_t>(threads, size / kMinRangeBytes);
  // The size is passed on as known, which keeps the total from being added to the progress twice.
  if (workers < 2) return downloadSequential(ctx, client, progress, source, size, destination);

  auto file = createTruncated(destination, 0600);
  if (!file) return util::fail(file.error());
  // The full length is set up front so that the workers can write at their own offsets in any
  // order. The file therefore has its final length even after a failed fetch, and its size does
  // not tell whether it is complete.
  if (auto st = file->setLength(static_cast<std::uint64_t>(size)); !st) {
    (void)file->close();
    return st;
  }
  Status fetched = fetchSpans(ctx, client, progress, source, *file, splitRanges(size, workers));
  Status closed = file->close();
  if (!fetched) return fetched;
  return closed;
}

Status downloadRange(const util::Context& ctx, http::Client& client, Progress& progress, const Source& source,
                     platform::File& file, std::int64_t first, std::int64_t last) {
  http::Request req = makeRequest(source, source.url);
  req.headers.set("Range", fmt::format("bytes={}-{}", first, last));
  // Both ends are inclusive: 0 to 0 is one byte.
  const auto length = static_cast<std::uint64_t>(last - first + 1);
  std::uint64_t written = 0;
  bool overlong = false;  // the answer went on past the range: the transfer was ended there
  http::StreamHandler handler;
  handler.onHeaders = [&](const http::Response& response) -> Status {
    // Bytes of another range would land at the wrong place in the file.
    auto range = parseContentRange(response.headers.get("Content-Range"));
    // A 200 would deliver the file from byte 0, so nothing but a 206 with exactly the requested
    // ends is let through to the writes.
    if (response.status != 206 || !range || range->first != first || range->last != last) {
      return util::fail(rangesStopped());
    }
    return {};
  };
  handler.onData = [&](std::string_view data) -> Status {
    // Never writes past the span, where another worker's bytes lie: with 90 of 100 bytes written
    // and 25 arriving, 10 are taken and the rest is dropped.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), length - written));
    if (auto st = file.writeAt(static_cast<std::uint64_t>(first) + written, data.substr(0, take)); !st)
      return st;
    written += take;
    progress.addBytes(static_cast<std::int64_t>(take));
    if (take == data.size()) return {};
    overlong = true;
    return util::fail("range complete");
  };
  auto streamed = client.stream(ctx, req, handler);
  // The error that onData raises to stop an overlong answer is not a failure, as the range is
  // complete by then.
  if (!streamed && !overlong) return util::fail(streamed.error());
  // A stream may end without an error and still be short. The separate error kind lets a caller
  // tell this from other failures.
  if (written < length) return util::fail(Error::ofKind(util::ErrorKind::kEndOfInput, "EOF"));
  return {};
}

Result<std::string> fetchSmall(const util::Context& ctx, http::Client& client, const Source& source,
                               std::int64_t limit) {
  auto url = parseHTTPURL(source.url);
  if (!url) return util::fail(url.error());
  http::Request req = makeRequest(source, std::move(*url));
  // The client reads no more than this and says whether the body went on.
  req.maxBodyBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));
  auto response = client.fetch(ctx, req);
  if (!response) return util::fail(response.error());
  // Tested before the truncation, so a long error page is reported by its HTTP status and not as
  // too large.
  if (!isSuccess(response->status)) return util::fail(statusError(response->status));
  if (response->truncated) return util::fail("media resource is too large");
  // The body is a member of the response, not a local variable, so without std::move it would be
  // copied.
  return std::move(response->body);
}

}  // namespace marrowlight::download
