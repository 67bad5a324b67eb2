// Saving an HLS presentation as one file.
//
// In-process, for complete media playlists the reader understands (hls_playlist.hpp): master playlists are
// followed to their highest-bandwidth variant (at most three playlists fetched), every segment is fetched by
// a pool of workers sharing one key cache, AES-128 segments are decrypted, and the segments are joined end to
// end behind the initialisation segment. FFmpeg then re-muxes the joined file into MP4 (or burns subtitles
// in); without FFmpeg the joined file is the result: "<title>.ts" for MPEG-TS segments, "<title>.mp4" for
// fragmented MP4 (EXT-X-MAP).
//
// Through FFmpeg as a whole, when the best variant has a separate audio group or the playlist uses byte
// ranges: FFmpeg fetches everything itself. It is given the page's User-Agent, Referer, Origin and
// Accept-Language, never its Cookie or Authorization, which would be readable on its command line by every
// local user.
//
// The page's Cookie and Authorization go only to the host of the playlist the extension named; segments,
// keys and variants on other hosts are fetched without them.
//
// Files in the download folder: the work folder ".marrowlight-<task ID>" ("init.segment", "%06d.segment",
// "combined.media") and "<output>.partial.mp4"; none outlives the procedure. An existing file is never
// replaced.
//
// Thread safety: procedures of different tasks run at once; they share only the Manager.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "download/hls_playlist.hpp"
#include "download/procedures.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/header_set.hpp"

namespace marrowlight::download {

util::Status downloadHLS(const util::Context& ctx, const TaskRun& run);

// Fetches the init segment into "init.segment" and every segment, decrypted, into "%06d.segment" in `folder`,
// `workers` at once. A key is fetched once per key URL: workers that need it while it is being fetched wait
// for that fetch.
// The first failure cancels the other workers and is returned.
util::Status downloadHLSSegments(const util::Context& ctx, const TaskRun& run, Progress& progress,
                                 const MediaPlaylist& playlist, const std::string& folder, int workers);

// Joins "init.segment" (when the playlist has one) and the segment files in order into `combined`.
util::Status concatenateHLS(const MediaPlaylist& playlist, const std::string& folder,
                            const std::string& combined);

// Hands the media's own playlist URL to FFmpeg, which saves it into `output`.
util::Status downloadHLSWithFFmpeg(const util::Context& ctx, const TaskRun& run, const std::string& output);

// The "-headers" text for FFmpeg: "Name: value\r\n" for every safe header of the page but Cookie and
// Authorization.
std::string ffmpegHeaders(const std::optional<std::map<std::string, std::string>>& headers,
                          const std::string& pageURL);

}  // namespace marrowlight::download
