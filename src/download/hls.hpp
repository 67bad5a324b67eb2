// Saving an HLS presentation as one file.
//
// In-process, for complete media playlists the reader understands (hls_playlist.hpp): master playlists are
// followed to their highest-bandwidth variant (at most three playlists fetched), every segment is fetched by
// a pool of workers sharing one key cache, AES-128 segments (and initialisation sections) are decrypted, and
// the segments are joined end to end behind their initialisation section. FFmpeg then re-muxes the joined
// file into MP4 (or burns subtitles in); without FFmpeg the joined file is the result: "<title>.ts" for
// MPEG-TS segments, "<title>.mp4" for fragmented MP4 (EXT-X-MAP). Segments marked EXT-X-GAP are skipped.
//
// A playlist whose init section changes (several EXT-X-MAP tags, or segments before the first one) has runs
// of segments: each run is joined behind its own init section into a file of its own and FFmpeg's concat
// demuxer joins the runs into the MP4, moving each run's timestamps behind the one before. Without FFmpeg
// such a playlist fails before anything is fetched, with "this HLS playlist changes its initialisation
// section and requires the FFmpeg compatibility component": the bytes joined would not play as one file.
//
// Through FFmpeg as a whole, when the best variant has a separate audio group or the playlist uses byte
// ranges: FFmpeg fetches everything itself. It is given the page's User-Agent, Referer, Origin and
// Accept-Language, never its Cookie or Authorization, which would be readable on its command line by every
// local user.
//
// The page's Cookie and Authorization go only to the host of the playlist the extension named; segments,
// keys and variants on other hosts are fetched without them.
//
// Files in the download folder: the work folder ".marrowlight-<task ID>" ("init.segment" and
// "init-%03d.segment" for the further init sections, "%06d.segment", "combined.media"; "run-%03d.media",
// "runs.ffconcat" and "joined.mp4" for several runs) and "<output>.partial.mp4"; none outlives the procedure.
// An existing file is never replaced.
//
// Thread safety: procedures of different tasks run at once; they share only the Manager.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/hls_playlist.hpp"
#include "download/procedures.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/header_set.hpp"

namespace marrowlight::download {

util::Status downloadHLS(const util::Context& ctx, const TaskRun& run);

// Fetches the init sections, decrypted, into "init.segment" (the first) and "init-%03d.segment" (index 1 on),
// then every segment, decrypted, into "%06d.segment" in `folder`, `workers` at once. A key is fetched once
// per key URL: workers that need it while it is being fetched wait for that fetch. The first failure cancels
// the other workers and is returned.
util::Status downloadHLSSegments(const util::Context& ctx, const TaskRun& run, Progress& progress,
                                 const MediaPlaylist& playlist, const std::string& folder, int workers);

// Consecutive segments under one init section (Init -1: none): segments [Begin, End).
struct HLSRun {
  int Init = -1;
  std::size_t Begin = 0;
  std::size_t End = 0;
};

// The runs of the playlist's segments in order; empty for no segments.
std::vector<HLSRun> hlsRuns(const MediaPlaylist& playlist);

// Joins the run's init section file (when it has one) and its segment files in order into `combined`.
util::Status concatenateHLS(const MediaPlaylist& playlist, const HLSRun& part, const std::string& folder,
                            const std::string& combined);

// Hands the media's own playlist URL to FFmpeg, which saves it into `output`.
util::Status downloadHLSWithFFmpeg(const util::Context& ctx, const TaskRun& run, const std::string& output);

// The "-headers" text for FFmpeg: "Name: value\r\n" for every safe header of the page but Cookie and
// Authorization.
std::string ffmpegHeaders(const std::optional<std::map<std::string, std::string>>& headers,
                          const std::string& pageURL);

}  // namespace marrowlight::download
