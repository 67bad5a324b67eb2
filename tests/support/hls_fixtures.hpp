// HLS test media made with the real FFmpeg and the real openssl command: a six-second source (test pattern
// and a tone, H.264 with a keyframe every second, AAC) cut into the kinds of HLS sites serve (AES-128 with
// and without an IV, fragmented MP4, byte ranges, master playlists, live), and a way to serve one from a
// TestOrigin.
//
// Making the whole set takes about two seconds. It is made once per root folder and kept there: later calls
// (from this process or another one given the same root) reuse it. The set is made in a scratch folder
// inside the root and renamed into place when complete, so processes sharing a root never see half of it.
// Thread safety: makeHLSFixtures may be called from any thread; serveFixture as TestOrigin::route allows.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/test_origin.hpp"

namespace marrowlight::testing {

struct HLSFixture {
  // Everything the origin serves for this fixture: playlists, segments, keys (nothing else is in it).
  std::filesystem::path folder;
  // The entry playlist, relative to `folder`: "index.m3u8", or "master.m3u8" for the master playlists.
  std::string playlist;
  // The plain bytes a correct save joins: the init segment (if any) then every media segment (or byte range)
  // in playlist order, decrypted. For "variants" those of the high variant; empty for "master-audio", whose
  // video and audio are in separate playlists.
  std::string joined;
  // The 16 bytes of the AES-128 key for the encrypted fixtures; else empty.
  std::string key;
  double seconds = 6;  // length of the source
};

// Whether the programs the fixtures are made with (ffmpeg, openssl) are on the search path. Callers skip
// their test when they are not.
bool hlsFixturesAvailable();

// Makes the source and the fixtures under `root` (in root/hls-v1/), or finds them already made, and returns
// them by name. Three segments of two seconds each unless told otherwise:
//   "plain"        MPEG-TS segments seg000.ts.. in index.m3u8, no encryption, ending with EXT-X-ENDLIST.
//   "aes-iv"       AES-128 made by FFmpeg with an explicit IV in its EXT-X-KEY; the key URI is relative
//                  ("key.bin", served next to the playlist).
//   "aes-seq"      AES-128 without an IV, so each segment's IV is its media sequence number: the playlist
//                  starts at EXT-X-MEDIA-SEQUENCE:7 (seg007.ts..). The key URI is absolute, written as
//                  "{folder}/k.bin" (see serveFixture).
//   "fmp4"         fragmented MP4: EXT-X-MAP init.mp4 and seg000.m4s..; init and segments joined are an MP4.
//   "byterange"    one file index.ts, each segment an EXT-X-BYTERANGE of it (the ranges cover it whole).
//   "master-audio" master.m3u8 with one video-only variant (v0.m3u8) naming the audio group "group_aud",
//                  whose one rendition (v1.m3u8, DEFAULT=YES) is the audio; joined is empty.
//   "variants"     master.m3u8 with two variants re-encoded with video and audio muxed together and no audio
//                  group: "low/index.m3u8" (160x120, -b:v 200k) then "high/index.m3u8" (320x240, -b:v 600k),
//                  named relatively; joined is the high variant's segments.
//   "live"         a media playlist without EXT-X-ENDLIST (nor EXT-X-PLAYLIST-TYPE) listing every segment.
// Throws std::runtime_error naming the step and the program's error output when something cannot be made
// (a test that calls it fails).
std::map<std::string, HLSFixture> makeHLSFixtures(const std::filesystem::path& root);

// Registers every file under fixture.folder on `origin` at "<prefix>/<path relative to folder>" with
// byte ranges honoured and a Content-Type for playlists, segments and keys. In .m3u8 files "{folder}" becomes
// origin.url(prefix) and "{origin}" becomes origin.url("") (both without a trailing slash). `prefix` is a
// path such as "/aes-seq" ("" or "/" serves at the top). Returns the URL of the entry playlist.
std::string serveFixture(TestOrigin& origin, const std::string& prefix, const HLSFixture& fixture);

}  // namespace marrowlight::testing
