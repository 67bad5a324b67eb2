// Framing and decoding of the largest request the extension sends: a recorded chunk of 12 MiB of Base64.
#include <benchmark/benchmark.h>

#include "capture_request.hpp"
#include "protocol/framer.hpp"
#include "util/base64.hpp"

namespace {

using namespace marrowlight;

// Builds the input of both benchmarks before their timed loops, so generating and encoding the
// media is not measured. The second benchmark repeats the first and adds the Base64 decoding, so
// their difference is roughly that step's cost.
std::string bigRequestFrame() { return protocol::encodeFrame(bench::captureRequestBody()); }

void BM_ReadAndDecode12MiBDataRequest(benchmark::State& state) {
  const std::string frame = bigRequestFrame();
  for (auto _ : state) {
    // Reading uses up the stream, so every iteration starts a new one; the 12,582,912 Base64
    // characters alone fill 192 pieces.
    util::StringReader in(frame, 1 << 16);  // pipes deliver 64 KiB at a time
    util::StringWriter out;
    auto p = protocol::Protocol::New(in, out);
    protocol::NativeRequest request;
    auto s = p.Read(request);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(request.Data.data());
  }
  // Throughput counts framed Base64 bytes, not the 9 MiB of media inside.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ReadAndDecode12MiBDataRequest)->Unit(benchmark::kMillisecond);

void BM_ReadDecodeAndBase64Decode12MiB(benchmark::State& state) {
  const std::string frame = bigRequestFrame();
  for (auto _ : state) {
    util::StringReader in(frame, 1 << 16);
    util::StringWriter out;
    auto p = protocol::Protocol::New(in, out);
    protocol::NativeRequest request;
    auto s = p.Read(request);
    // Starts empty each time because decoding appends: a string kept across iterations would grow
    // by 9 MiB per round.
    std::string media;
    auto d = util::base64DecodeAppend(request.Data, media);
    if (!s || !d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(media.data());
  }
}
BENCHMARK(BM_ReadDecodeAndBase64Decode12MiB)->Unit(benchmark::kMillisecond);

}  // namespace
