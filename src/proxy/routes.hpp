// The routes of the media proxy. A stream address is "/<route>/<token>..." on the proxy; the route names the
// way the session's media is served, and a session answers only on the routes its delivery plan lists.
//
// clang-format off
//   stream              the media's file relayed (relay.hpp)
//   hls                 a playlist rewritten, or any address the proxy signed for the session relayed (hls.hpp)
//   segments            the generated playlist of a segment list ("playlist.m3u8"), and its segments by index
//   transcode           the two tracks of a split media joined live by FFmpeg (transcode.hpp)
//   media-transcode     a file with subtitles burnt in live
//   hls-transcode       an HLS stream made one MPEG-TS stream live (with subtitles burnt in when given)
//   segments-transcode  a segment list joined live, with subtitles burnt in
//   capture             a browser capture encoded live (capture.hpp)
//   capture-upload      where the browser uploads the capture, chunk by chunk (capture.hpp)
// clang-format on
#pragma once

#include <string>
#include <string_view>

namespace marrowlight::proxy {

namespace route {
inline constexpr std::string_view kStream = "stream";
inline constexpr std::string_view kHLS = "hls";
inline constexpr std::string_view kSegments = "segments";
inline constexpr std::string_view kTranscode = "transcode";
inline constexpr std::string_view kMediaTranscode = "media-transcode";
inline constexpr std::string_view kHLSTranscode = "hls-transcode";
inline constexpr std::string_view kSegmentsTranscode = "segments-transcode";
inline constexpr std::string_view kCapture = "capture";
inline constexpr std::string_view kCaptureUpload = "capture-upload";
}  // namespace route

// The name of the generated playlist of the "segments" route.
inline constexpr std::string_view kSegmentPlaylistName = "playlist.m3u8";

// True for the routes whose stream FFmpeg makes while the renderer reads it.
bool isLiveRoute(std::string_view name);

}  // namespace marrowlight::proxy
