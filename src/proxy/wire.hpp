// The relay's side of HTTP/1.1 toward a source on a plain TCP connection: the request head it sends and the
// response head it reads back. Beast stays inside wire.cpp, so this header is cheap to include.
// Thread safety: plain functions; a connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/tcp_forward.hpp"
#include "util/error.hpp"
#include "util/header_set.hpp"

namespace marrowlight::proxy::wire {

// The head of a `method` request (GET or HEAD) for origin-form `target` on `host` ("name:port" as the
// address spells it): Host, then `headers` in their order, then "Accept: */*" and "Connection: close".
// Fails, and nothing is to be sent, when a header name or value holds a line break.
util::Result<std::string> requestHead(std::string_view method, std::string_view target, std::string_view host,
                                      const util::HeaderSet& headers);

// The head of a source's answer.
struct ResponseHead {
  int status = 0;
  int versionMinor = 1;             // HTTP/1.x
  util::HeaderSet headers;          // canonical names, values trimmed
  std::int64_t contentLength = -1;  // -1 when not given
  std::string bodyStart;            // body bytes that arrived with the head
};

// Reads the answer's head from `connection` (at most 64 KiB of head). Control characters in the head other
// than tab and the CRLFs ending its lines are dropped first, as the server drops them from what it writes.
// Fails when the connection fails or ends first, or when the rest is not an HTTP/1.0 or 1.1 response head
// with a valid Content-Length.
util::Result<ResponseHead> readResponseHead(platform::TcpConnection& connection, std::stop_token stop);

}  // namespace marrowlight::proxy::wire
