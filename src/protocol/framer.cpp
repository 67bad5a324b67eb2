/*
 * Moves JSON records over a byte stream. On the way in, ReadFrame takes the length and then the
 * body, and Read passes that body through decodeRequest; on the way out, both Write overloads end
 * in WriteBody. Calls share only the streams' positions, so a read must begin at a frame's first
 * byte.
 */
#include "protocol/framer.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace marrowlight::protocol {

using util::Error;
using util::ErrorKind;

util::Result<std::string> Protocol::ReadFrame() {
  unsigned char prefix[4];
  auto got = util::readFull(*reader_, reinterpret_cast<char*>(prefix), 4);
  if (!got) return util::fail(got.error());
  if (*got == 0) return util::fail(Error::ofKind(ErrorKind::kEndOfInput, "EOF"));
  if (*got < 4) return util::fail(Error::ofKind(ErrorKind::kUnexpectedEnd, "unexpected EOF"));
  // Widened before shifting: an unsigned char would become a signed int, and a last byte of 0x80
  // or more would reach its sign bit. Bytes 2C 01 00 00 give 0x012C = 300.
  std::uint32_t n = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                    static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  // Checked before allocating, since the prefix can claim almost 4 GiB. The body stays unread, so
  // another ReadFrame would take its first bytes for a length.
  if (n > kMaxIncoming) return util::fail(fmt::format("native message is too large: {}", n));
  std::string body;
  // No zero-fill of up to 16 MiB; the size is returned explicitly (libstdc++ 12 passes the capacity).
  body.resize_and_overwrite(n, [n](char*, std::size_t) { return static_cast<std::size_t>(n); });
  got = util::readFull(*reader_, body.data(), n);
  if (!got) return util::fail(got.error());
  if (*got < n) {
    if (*got == 0) return util::fail(Error::ofKind(ErrorKind::kEndOfInput, "EOF"));
    return util::fail(Error::ofKind(ErrorKind::kUnexpectedEnd, "unexpected EOF"));
  }
  return body;
}

util::Result<NativeRequest> decodeRequest(std::string_view body) {
  auto json = util::parseJson(body);
  if (!json) return util::fail(json.error());
  return requestFromJson(*json);
}

util::Status Protocol::Read(NativeRequest& request) {
  auto body = ReadFrame();
  if (!body) return util::fail(body.error());
  auto decoded = decodeRequest(*body);
  if (!decoded) return util::fail(decoded.error());
  // Assigned only after decoding succeeds; on failure the caller's record is untouched.
  request = std::move(*decoded);
  return {};
}

util::Status Protocol::WriteBody(const std::string& body) {
  // Refused before the prefix goes out, so the stream stays in step and a shorter response can
  // still follow.
  if (body.size() > kMaxOutgoing) return util::fail(fmt::format("native response is too large: {}", body.size()));
  auto n = static_cast<std::uint32_t>(body.size());
  char prefix[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                    static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  if (auto s = writer_->write(std::string_view(prefix, 4)); !s) return s;
  return writer_->write(body);
}

util::Status Protocol::Write(const util::Json& value) {
  std::string body;
  // An exception while encoding becomes a failed status before anything is written.
  try {
    body = util::dumpJson(value);
  } catch (const util::Json::exception& e) {
    return util::fail(e.what());
  }
  return WriteBody(body);
}

util::Status Protocol::Write(const NativeResponse& response) { return Write(toJson(response)); }

// Builds the same prefix as WriteBody but in memory and without a limit, so the size is up to the
// caller.
std::string encodeFrame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(body.size() + 4);
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.append(body);
  return out;
}

}  // namespace marrowlight::protocol
