#include "http/hop.hpp"

#include <fmt/format.h>

#include <charconv>

#include "util/strings.hpp"

namespace marrowlight::http::detail {

namespace {

// Body bytes of a redirect response that are read (and dropped) so that its connection can be reused; a
// longer body ends that hop's connection instead.
constexpr std::size_t kMaxRedirectBody = 64 * 1024;

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Header names are case-insensitive, but some UPnP devices compare the SOAP action header byte for byte: send
// it with its conventional spelling rather than the canonical form of the header set.
std::string wireHeaderName(const std::string& canonical) {
  if (canonical == "Soapaction") return "SOAPAction";
  return canonical;
}

}  // namespace

std::string describe(std::string_view method, std::string_view url, std::string_view reason) {
  std::string op = util::toLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return fmt::format("{} \"{}\": {}", op, url, reason);
}

std::string hostOf(const std::string& url) {
  UrlPtr u(curl().url());
  if (!u || curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl().url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out = util::toLower(host);
  curl().free(host);
  return out;
}

size_t onHeaderLine(char* ptr, size_t size, size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const size_t len = size * count;
  hop->lastReceived = util::Clock::now();
  std::string_view line(ptr, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  std::lock_guard lock(hop->mu);
  if (hop->headersDone) return len;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    // A new status line: a 1xx block before it is forgotten.
    hop->headers = {};
    hop->lastHeader.clear();
    hop->status = 0;
    auto space = line.find(' ');
    if (space != line.npos) {
      auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), hop->status);
    }
    return len;
  }
  if (line.empty()) {
    if (hop->status >= 200) {
      hop->headersDone = true;
      hop->redirect = hop->followRedirects && isRedirectStatus(hop->status) &&
                      !util::trimSpace(hop->headers.get("Location")).empty();
      hop->cv.notify_all();
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !hop->lastHeader.empty()) {
    // An obsolete folded line continues the previous header's last value.
    const auto* values = hop->headers.values(hop->lastHeader);
    if (values != nullptr && !values->empty()) {
      auto copy = *values;
      copy.back() += ' ';
      copy.back() += util::trimSpace(line);
      hop->headers.remove(hop->lastHeader);
      for (auto& v : copy) hop->headers.add(hop->lastHeader, std::move(v));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == line.npos || colon == 0) return len;
  hop->lastHeader = std::string(line.substr(0, colon));
  hop->headers.add(hop->lastHeader, std::string(util::trimSpace(line.substr(colon + 1))));
  return len;
}

void handOverLocked(Hop& hop) {
  hop.heldSince.reset();
  if (hop.handOver || hop.data.empty()) return;
  hop.handOver = true;
  hop.cv.notify_all();
}

size_t onBody(char* ptr, size_t size, size_t count, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const size_t len = size * count;
  hop->lastReceived = util::Clock::now();
  std::lock_guard lock(hop->mu);
  if (hop->redirect) {
    hop->dropped += len;
    if (hop->dropped <= kMaxRedirectBody) return len;
    hop->dropOverflow = true;
    return 0;  // ends the hop
  }
  if (!hop->collect && !hop->data.empty() && hop->data.size() + len > hop->highWater) {
    // The caller has not caught up: libcurl keeps this piece and stops reading the socket until resumed.
    hop->paused = true;
    hop->receiveHeld = true;
    handOverLocked(*hop);
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t take = len;
  if (hop->maxBody) {
    const std::uint64_t room = *hop->maxBody - hop->bodyBytes;
    if (len > room) {
      take = static_cast<size_t>(room);
      hop->truncated = true;
    }
  }
  hop->data.append(ptr, take);
  hop->bodyBytes += take;
  if (!hop->collect && !hop->handOver) {
    if (hop->data.size() >= hop->highWater) {
      handOverLocked(*hop);
    } else if (!hop->heldSince) {
      hop->heldSince = util::Clock::now();
    }
  }
  return hop->truncated ? 0 : len;  // past the cap: end the transfer here (finish() wakes the caller)
}

bool setMethod(Hop& hop, const Request& req) {
  CURL* e = hop.easy.get();
  if (req.method == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    return false;
  }
  if (req.method == "GET" && req.body.empty()) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    return false;
  }
  bool sendsBody = false;
  if (req.method == "POST" || !req.body.empty()) {
    hop.body = req.body;
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    sendsBody = true;
  }
  if (req.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  return sendsBody;
}

bool setHeaderLines(Hop& hop, const Request& req, bool sendsBody) {
  SlistPtr list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, values] : req.headers) {
    if (name.empty() || hasLineBreakOrNul(name) || name.find(':') != name.npos) return false;
    for (const auto& value : values) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      const std::string wire = wireHeaderName(name);
      if (hasLineBreakOrNul(value) || !append(value.empty() ? wire + ";" : wire + ": " + value)) return false;
    }
  }
  // libcurl would add its own Content-Type to a POST body and an Expect: 100-continue to large ones.
  if (sendsBody && !req.headers.has("Content-Type") && !append("Content-Type:")) return false;
  if (!req.headers.has("Expect") && !append("Expect:")) return false;
  hop.headerList = std::move(list);
  curl().easy_setopt(hop.easy.get(), CURLOPT_HTTPHEADER, hop.headerList.get());
  return true;
}

}  // namespace marrowlight::http::detail
