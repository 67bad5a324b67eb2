// Protocol: the native messaging framer. A frame is a 4-byte little-endian body length followed by one JSON
// document. Incoming bodies may hold up to kMaxIncoming bytes, outgoing ones up to kMaxOutgoing.
//
// Read distinguishes the end of input before a frame (ErrorKind::kEndOfInput) and inside one
// (ErrorKind::kUnexpectedEnd) from real faults (over-long frame, bad JSON, wrong types, stream errors).
// Thread safety: one reader thread and one writer thread at most; the framer keeps no state between calls.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/messages.hpp"
#include "util/io.hpp"

namespace marrowlight::protocol {

inline constexpr std::size_t kMaxIncoming = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxOutgoing = 1024 * 1024;

class Protocol {
 public:
  static Protocol New(util::ByteReader& reader, util::ByteWriter& writer) { return Protocol(reader, writer); }

  // Reads one frame's body without decoding it.
  util::Result<std::string> ReadFrame();
  // Reads one frame and decodes it into `request` (which should be fresh).
  util::Status Read(NativeRequest& request);
  // Encodes `value` compactly and writes it as one frame.
  util::Status Write(const util::Json& value);
  util::Status Write(const NativeResponse& response);
  // Writes an already encoded body as one frame (limit checked).
  util::Status WriteBody(const std::string& body);

 private:
  Protocol(util::ByteReader& reader, util::ByteWriter& writer) : reader_(&reader), writer_(&writer) {}
  util::ByteReader* reader_;
  util::ByteWriter* writer_;
};

// Decodes a request body (the JSON text of one frame).
util::Result<NativeRequest> decodeRequest(std::string_view body);
// A whole frame (length prefix + body) for `body`.
std::string encodeFrame(std::string_view body);

}  // namespace marrowlight::protocol
