// The JSON reader on the requests the host reads: the largest (a 12 MiB Base64 text in a capture upload) and a
// typical small one (a "cast" request of about 200 bytes). Our reader (util::parseJson) side by side with
// nlohmann's parser building the same document (DOM) and nlohmann's SAX interface with a handler that keeps
// only the strings (the least work its lexer allows).
#include <benchmark/benchmark.h>

#include <string>

#include "capture_request.hpp"
#include "util/json.hpp"

namespace {

using namespace marrowlight;

std::string smallRequest() {
  return R"({"requestId":"17","action":"cast","device":{"id":"uuid:4d696e69-444c-164e-9d41-b827eb54e0b3",)"
         R"("name":"Living room"},"media":{"kind":"progressive","url":"https://cdn.example.com/v/clip.mp4",)"
         R"("contentType":"video/mp4","title":"Clip"}})";
}

// Keeps every string it is given, like a decoder that reads the fields it knows.
struct KeepStrings : nlohmann::json_sax<util::Json> {
  std::size_t bytes = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& s) override {
    std::string kept = std::move(s);
    bytes += kept.size();
    benchmark::DoNotOptimize(kept.data());
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void run(benchmark::State& state, const std::string& text, int parser) {
  for (auto _ : state) {
    bool ok = true;
    if (parser == 0) {
      auto j = util::parseJson(text);
      ok = static_cast<bool>(j);
      benchmark::DoNotOptimize(j);
    } else if (parser == 1) {
      auto j = util::Json::parse(text, nullptr, false);
      ok = !j.is_discarded();
      benchmark::DoNotOptimize(j);
    } else {
      KeepStrings sax;
      ok = util::Json::sax_parse(text, &sax);
      benchmark::DoNotOptimize(sax.bytes);
    }
    if (!ok) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Big_Own(benchmark::State& state) { run(state, bench::captureRequestBody(), 0); }
void BM_Big_NlohmannDom(benchmark::State& state) { run(state, bench::captureRequestBody(), 1); }
void BM_Big_NlohmannSax(benchmark::State& state) { run(state, bench::captureRequestBody(), 2); }
void BM_Small_Own(benchmark::State& state) { run(state, smallRequest(), 0); }
void BM_Small_NlohmannDom(benchmark::State& state) { run(state, smallRequest(), 1); }
void BM_Small_NlohmannSax(benchmark::State& state) { run(state, smallRequest(), 2); }
BENCHMARK(BM_Big_Own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_NlohmannDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_NlohmannSax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Small_Own);
BENCHMARK(BM_Small_NlohmannDom);
BENCHMARK(BM_Small_NlohmannSax);

}  // namespace
