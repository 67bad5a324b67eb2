// Hop: one request/response exchange on the wire (one hop of a redirect chain) as the HTTP client's transfer
// thread and calling thread share it, with the libcurl callbacks that fill it and the helpers that set it up.
// Internal to src/http (client.cpp); the contract of the client is in client.hpp.
// Thread safety: the fields a Hop lists under `mu` are read and written with `mu` held; the rest are fixed
// before the hop is handed to the transfer thread, or belong to that thread alone, as marked.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/curl_api.hpp"
#include "util/context.hpp"
#include "util/header_set.hpp"

namespace marrowlight::http::detail {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// One request/response exchange on the wire (one hop of a redirect chain). Shared between the calling thread
// and the transfer thread; the fields under `mu` are the hand-over between them.
struct Hop {
  // Fixed before the hop is submitted.
  EasyPtr easy;
  SlistPtr headerList;
  std::string body;
  bool collect = false;  // fetch(): keep the whole body, never pause
  bool followRedirects = true;
  bool decoding = false;  // libcurl decodes content codings for this hop
  std::optional<std::uint64_t> maxBody;
  std::size_t highWater = 0;  // a stream hands its body over at this size, and pauses rather than buffer more
  util::Clock::duration stallLimit{};  // the longest silence while ready to read; zero: no limit
  char errbuf[CURL_ERROR_SIZE] = {};

  // Transfer thread only: since when body bytes below highWater have waited to be handed over.
  std::optional<util::Clock::time_point> heldSince;
  // Transfer thread only: when the hop started, last received a byte or was resumed (the stall clock), and
  // whether libcurl holds its body back because the caller has not caught up (the clock then stands still).
  util::Clock::time_point lastReceived{};
  bool receiveHeld = false;

  std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by mu.
  int status = 0;
  util::HeaderSet headers;
  std::string lastHeader;     // name of the header line last read, for folded continuation lines
  bool headersDone = false;   // the final (non-1xx) header block is complete
  bool redirect = false;      // the headers are a redirect this client follows: the body is dropped
  std::size_t dropped = 0;    // redirect body bytes dropped
  bool dropOverflow = false;  // the redirect body was too long: the hop was ended on purpose
  std::string data;           // body bytes not yet taken by the caller
  bool handOver = false;      // the caller may take `data` now (a stream's batch is ready)
  std::uint64_t bodyBytes = 0;
  bool truncated = false;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string errorText;
  std::string redirectUrl;
};

// Failed requests are described the way Go's client does: the method with only its first letter in upper
// case, then the quoted URL.
std::string describe(std::string_view method, std::string_view url, std::string_view reason);
// The lower-cased host name of an absolute URL, or "" when it has none.
std::string hostOf(const std::string& url);

// libcurl's header and body callbacks; `userdata` is the Hop.
size_t onHeaderLine(char* ptr, size_t size, size_t count, void* userdata);
size_t onBody(char* ptr, size_t size, size_t count, void* userdata);
// Lets the caller take a stream's buffered body. REQUIRES: hop.mu held.
void handOverLocked(Hop& hop);

// Sets the hop's method (and body). True when a body is sent.
bool setMethod(Hop& hop, const Request& req);
// Sets the request's header lines on the hop. False when a name or value cannot be sent.
bool setHeaderLines(Hop& hop, const Request& req, bool sendsBody);

}  // namespace marrowlight::http::detail
