// Native messaging input: the browser's byte stream on standard input, read frame by frame and decoded into
// requests. The stream arrives in pieces of any size; the first input byte sets the size of every read here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "protocol/framer.hpp"
#include "util/io.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // Request by request, as the host loop reads them, until the stream ends or fails.
  {
    util::StringReader reader(stream, chunk);
    util::StringWriter writer;
    auto proto = protocol::Protocol::New(reader, writer);
    for (int i = 0; i < 64; ++i) {
      protocol::NativeRequest request;
      auto st = proto.Read(request);
      if (!st &&
          (st.error().is(util::ErrorKind::kEndOfInput) || st.error().is(util::ErrorKind::kUnexpectedEnd))) {
        break;
      }
    }
  }
  // Bodies alone: each one decoded, and written back as a frame that reads back the same.
  util::StringReader reader(stream, chunk);
  util::StringWriter writer;
  auto proto = protocol::Protocol::New(reader, writer);
  for (int i = 0; i < 64; ++i) {
    auto body = proto.ReadFrame();
    if (!body) break;
    FUZZ_CHECK(body->size() <= protocol::kMaxIncoming);
    (void)protocol::decodeRequest(*body);
    if (body->size() <= protocol::kMaxOutgoing) {
      util::StringWriter out;
      util::StringReader none("");
      auto echo = protocol::Protocol::New(none, out);
      FUZZ_CHECK(echo.WriteBody(*body).has_value());
      FUZZ_CHECK(out.data() == protocol::encodeFrame(*body));
      util::StringReader back(out.data());
      auto again = protocol::Protocol::New(back, out);
      auto read = again.ReadFrame();
      FUZZ_CHECK(read && *read == *body);
    }
  }
  return 0;
}
