// DeliveryPlan: how one media reaches the renderer. The media proxy works it out once per cast
// (proxy::planDelivery); its session carries it, and the host and the cast sequence read it, so that which
// media is relayed, rewritten or made live by FFmpeg is decided in one place.
//
// Plain value; whoever holds one owns a copy.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace marrowlight::model {

// What the media's own address holds, for the proxy's "hls" route that fetches it.
enum class SourceShape {
  kPlaylist,   // an HLS playlist, whatever its address looks like
  kFile,       // a media file, whatever its address looks like
  kByAddress,  // judged by its address (".m3u8" in it: a playlist)
};

struct DeliveryPlan {
  // The cast mode ("progressive", "hls", "segments", "split", "hls-transcode", "subtitle-transcode",
  // "capture", "capture-seekable", or the media's kind when it is none of these), and the DLNA content
  // features of the renderer metadata it selects.
  std::string mode;
  std::string_view contentFeatures;
  // The route of the address handed to the renderer; empty when the renderer fetches the media's own
  // address itself ("direct" delivery).
  std::string route;
  // Every route a session of this media answers on: the stream's, and those its own FFmpeg or generated
  // playlist read through. Any other route is not found for the session.
  std::set<std::string, std::less<>> routes;
  // The stream's announced content type, and the warning shown with the cast ("" for none).
  std::string contentType;
  std::string warning;
  SourceShape source = SourceShape::kByAddress;
  bool subtitles = false;    // subtitle text to burn into the picture
  bool needsFFmpeg = false;  // no session without FFmpeg
  // Made live by the proxy (FFmpeg joins tracks, transcodes HLS or burns subtitles in, or a capture of a
  // video element): a seek restarts the stream, and its MPEG-TS content type is the proxy's own choice.
  bool live = false;
  bool capture = false;  // a browser tab or video element captured by the extension
};

// The content features for a cast mode: live for "capture"; transcoded for "split", "hls-transcode",
// "subtitle-transcode" and "capture-seekable"; direct for every other mode. Exact, case-sensitive.
std::string_view contentFeaturesForMode(std::string_view mode);

}  // namespace marrowlight::model
