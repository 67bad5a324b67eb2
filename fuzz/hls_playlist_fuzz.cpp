// HLS playlists as a source sends them, read for a save: master and media playlists, their attribute lists
// and key IVs. The second half of the input is the playlist's own address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "download/hls_playlist.hpp"
#include "util/strings.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "playlist\0address": a given address, else a fixed one.
  std::string_view text = input;
  std::string_view address = "https://cdn.example/v/list.m3u8";
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    text = input.substr(0, nul);
    address = input.substr(nul + 1);
  }
  if (auto variants = download::parseMasterPlaylist(text, address)) {
    for (const auto& v : *variants) FUZZ_CHECK(!v.URL.empty());
  }
  if (auto media = download::parseMediaPlaylist(text, address)) {
    auto web = [](const std::string& url) {
      return util::startsWithIgnoreCase(url, "http://") || util::startsWithIgnoreCase(url, "https://");
    };
    for (const auto& segment : media->Segments) {
      FUZZ_CHECK(web(segment.URL));
      FUZZ_CHECK(segment.KeyURL.empty() || web(segment.KeyURL));
      FUZZ_CHECK(segment.IV.empty() || segment.IV.size() == 16);
      FUZZ_CHECK(segment.Init < static_cast<int>(media->Inits.size()));
    }
    for (const auto& init : media->Inits) FUZZ_CHECK(web(init.URL));
  }
  for (auto line : download::playlistLines(text)) {
    if (line.starts_with("#EXT")) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) (void)download::parseAttributes(line.substr(colon + 1));
    }
  }
  if (auto iv = download::parseIV(text.substr(0, 128))) FUZZ_CHECK(iv->empty() || iv->size() == 16);
  return 0;
}
