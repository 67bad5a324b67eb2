/*
 * Builds the head of an HTTP/1.1 request as text and reads the head of the answer off a
 * connection, using Beast purely as formatter and parser while the reads go through the
 * connection. The two halves share no state: the caller sends the request text itself, then asks
 * for the answer. Received bytes pile up until the empty line, the head is cleaned and parsed, and
 * whatever followed it is handed back untouched as the first body bytes.
 */
#include "proxy/wire.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <limits>
#include <stdexcept>

#include "util/strings.hpp"

namespace marrowlight::proxy::wire {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Used twice: as the cap on raw bytes before another read, and as the parser's own header limit.
constexpr std::uint32_t kHeadLimit = 64 << 10;
constexpr std::size_t kReadStep = 16384;

// Either character alone counts, since a value holding one could end its line early and start a
// header of its own.
bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string serialize(http::request<http::empty_body>& message) {
  http::request_serializer<http::empty_body> serializer(message);
  std::string out;
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    // The serializer offers the head in pieces and moves on only once they are consumed; without
    // that call the loop would never finish.
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// The head without the control characters a source may have put in it, except the CRLFs that end its lines.
// The server never writes them to a renderer, and the parser would refuse the whole answer for them.
// `head` ends with the empty line, so every line ends with CRLF.
std::string withoutControls(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  for (std::size_t at = 0; at < head.size();) {
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the ends found are 15, 21 and 23; the last piece is
    // empty, which keeps the closing blank line.
    const std::size_t end = head.find("\r\n", at);
    out += util::cleanFieldValue(head.substr(at, end - at));
    out += "\r\n";
    at = end + 2;
  }
  return out;
}

using Parser = http::response_parser<http::empty_body>;

util::Result<ResponseHead> parseHead(std::string_view text) {
  Parser parser;
  parser.header_limit(kHeadLimit);
  parser.eager(false);             // the head only: the body is the caller's
  parser.body_limit(boost::none);  // else a Content-Length over Beast's default (8 MB) fails the head
  beast::error_code ec;
  try {
    parser.put(boost::asio::const_buffer(text.data(), text.size()), ec);
  } catch (const std::length_error&) {
    // The header container refuses a name or value of 64 KiB or more.
    ec = http::error::header_limit;
  }
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  if (ec) return util::fail("malformed HTTP response: " + ec.message());
  const auto& message = parser.get();
  // Beast encodes the version as major times ten plus minor, so 11 is HTTP/1.1 and the remainder
  // by ten gives the minor.
  if (message.version() != 10 && message.version() != 11)
    return util::fail("malformed HTTP response: unsupported version");
  ResponseHead head;
  head.status = static_cast<int>(message.result_int());
  head.versionMinor = static_cast<int>(message.version() % 10);
  for (const auto& field : message) head.headers.add(field.name_string(), std::string(field.value()));
  if (auto length = parser.content_length()) {
    // A larger value, such as 2^63, would turn negative in the cast, and a negative length means
    // "not given" to callers.
    if (*length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return util::fail("malformed HTTP response: Content-Length out of range");
    head.contentLength = static_cast<std::int64_t>(*length);
  }
  return head;
}

}  // namespace

util::Result<std::string> requestHead(std::string_view method, std::string_view target, std::string_view host,
                                      const util::HeaderSet& headers) {
  http::request<http::empty_body> message;
  message.method_string(method);
  message.target(target);
  message.version(11);
  try {
    message.insert(http::field::host, host);
    for (const auto& [name, values] : headers) {
      for (const auto& value : values) {
        if (hasLineBreak(name) || hasLineBreak(value))
          return util::fail("line break in request header " + name);
        // Inserting, unlike setting, keeps earlier fields of the same name, so each value gets its
        // own line.
        message.insert(name, value);
      }
    }
    message.insert(http::field::accept, "*/*");
    message.insert(http::field::connection, "close");
  } catch (const std::length_error&) {
    return util::fail("request header too large");
  }
  return serialize(message);
}

util::Result<ResponseHead> readResponseHead(platform::TcpConnection& connection, std::stop_token stop) {
  std::string raw;
  std::size_t headEnd = std::string::npos;
  char chunk[kReadStep];
  while (headEnd == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by up to one read step.
    if (raw.size() > kHeadLimit) return util::fail("malformed HTTP response: head too large");
    auto n = connection.receive(chunk, sizeof chunk, stop);
    if (!n) return util::fail(n.error());
    if (*n == 0) return util::fail("malformed HTTP response: the connection ended inside the head");
    // The blank line may straddle two reads: with 100 bytes ending in "\r\n\r" and "\n" arriving
    // next, the search restarts at 97 and finds it there. The size test keeps the unsigned
    // subtraction from wrapping.
    const std::size_t from = raw.size() < 3 ? 0 : raw.size() - 3;
    raw.append(chunk, *n);
    headEnd = raw.find("\r\n\r\n", from);
  }
  auto head = parseHead(withoutControls(std::string_view(raw).substr(0, headEnd + 4)));
  if (!head) return util::fail(head.error());
  // Cut from the raw bytes, because cleaning can shorten the head and the offset fits only the
  // original; body bytes must stay unaltered.
  head->bodyStart = raw.substr(headEnd + 4);
  return head;
}

}  // namespace marrowlight::proxy::wire
