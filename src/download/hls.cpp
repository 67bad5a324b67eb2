#include "download/hls.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include "download/finalize.hpp"
#include "download/resume.hpp"
#include "ffmpeg/input_options.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "proxy/session.hpp"
#include "proxy/subtitle.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

namespace marrowlight::download {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxPlaylistFetches = 3;
constexpr int kFFmpegStartProgress = 10;
constexpr int kFFmpegDoneProgress = 96;

// The task's source for `url`: the page's credentials only when it is on the host the extension named.
Source hlsSource(const TaskRun& run, const std::string& url) {
  Source source = sourceOf(run, url);
  source.credentials = proxy::urlHost(url) == proxy::urlHost(run.media.URL);
  return source;
}

// RFC 8216 playlists begin with #EXTM3U (a byte order mark and white space tolerated): anything else, an
// HTML error page for one, is not taken for a playlist whose lines are segment addresses.
bool isPlaylist(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return util::trimSpace(text).starts_with("#EXTM3U");
}

// Writes a whole segment file under a temporary name first, so that a segment file that exists is complete
// (a resumed save keeps the ones an interrupted run finished).
util::Status writeWhole(const std::string& path, std::string_view data) {
  auto file = platform::File::createUnique(path + ".", ".tmp", 0600);
  if (!file) return util::fail(file.error());
  util::Status written = file->writeAt(0, data);
  if (written) written = file->close();
  if (written) written = platform::renameReplacing(file->path(), path);
  if (!written) {
    (void)file->close();
    std::error_code ignored;
    fs::remove(platform::utf8Path(file->path()), ignored);
  }
  return written;
}

std::string segmentPath(const std::string& folder, std::size_t index) {
  return fmt::format("{}/{:06d}.segment", folder, index);
}

// The first initialisation section keeps the name a playlist with one has always had.
std::string initPath(const std::string& folder, std::size_t index) {
  return index == 0 ? folder + "/init.segment" : fmt::format("{}/init-{:03d}.segment", folder, index);
}

// Identifies a playlist's segment list across fetches: the media playlist's address as it is (a variant
// chosen anew that differs only in its query is another list), then the segment, key and init addresses
// without their query (which often holds a token that changes).
std::string segmentDigest(const std::string& playlistURL, const MediaPlaylist& playlist) {
  auto digest = platform::Sha256::create();
  if (!digest) return "";
  (void)digest->update(playlistURL);
  (void)digest->update(std::string_view("\n", 1));
  auto add = [&](std::string_view url) {
    (void)digest->update(url.substr(0, url.find('?')));
    (void)digest->update(std::string_view("\n", 1));
  };
  // One line for no init section and for one, as records written before several were read hold.
  if (playlist.Inits.empty()) add("");
  for (const HLSInit& init : playlist.Inits) add(init.URL);
  for (const HLSSegment& segment : playlist.Segments) {
    add(segment.URL);
    add(segment.KeyURL);
    if (playlist.Inits.size() > 1) add(fmt::format("{}", segment.Init));
  }
  auto bytes = digest->final();
  return bytes ? util::base64UrlEncode(*bytes) : "";
}

// Prepares the work folder for the segments of `playlist`: the interrupted run's segment files stay when its
// record names the same segment list, else every segment file goes; then the record is written for this run.
util::Status prepareSegments(const TaskRun& run, const std::string& playlistURL, const MediaPlaylist& playlist,
                             const std::string& folder) {
  const std::string digest = segmentDigest(playlistURL, playlist);
  const bool same = run.resume && run.resume->kind == "hls" && !digest.empty() &&
                    run.resume->segments == static_cast<int>(playlist.Segments.size()) &&
                    run.resume->segmentDigest == digest;
  if (!same) {
    std::error_code ec;
    for (fs::directory_iterator it(platform::utf8Path(folder), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = platform::utf8String(it->path().filename());
      if (name.ends_with(".segment") || name.ends_with(".tmp")) {  // init.segment among them
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
  ResumeRecord record{.kind = "hls",
                      .media = withoutCredentials(run.media),
                      .threads = run.threads,
                      .segments = static_cast<int>(playlist.Segments.size()),
                      .segmentDigest = digest};
  if (digest.empty()) return {};  // without a digest nothing could be resumed
  return writeResumeRecord(folder, record);
}

// The size of a segment file an earlier run finished, or nullopt.
std::optional<std::int64_t> finishedSegment(const std::string& path) {
  if (platform::entryKind(path) != platform::EntryKind::kFile) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(platform::utf8Path(path), ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

// Appends the file at `path` to `out` at `offset`, which moves on by its length.
util::Status append(platform::File& out, std::uint64_t& offset, const std::string& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!in) return util::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) {
      if (auto s = out.writeAt(offset, std::string_view(buffer.data(), n)); !s) return s;
      offset += n;
    }
    if (n < buffer.size()) {
      if (std::ferror(in.get())) return util::fail(fmt::format("read {}: {}", path, std::strerror(errno)));
      return {};
    }
  }
}

// Keys by URL, shared by the workers of one download. The first worker to need a key fetches it; the others
// that need it meanwhile wait for that fetch instead of asking the server again. The lock is never held
// during a request.
class KeyCache {
 public:
  util::Result<std::string> get(const util::Context& ctx, const TaskRun& run, const std::string& url) {
    std::promise<util::Result<std::string>> mine;
    std::shared_future<util::Result<std::string>> pending;
    {
      std::lock_guard lock(mutex_);
      auto [it, inserted] = keys_.try_emplace(url);
      if (inserted)
        it->second = mine.get_future().share();
      else
        pending = it->second;
    }
    if (pending.valid()) return pending.get();
    // A fetch ends with the task's context at the latest, so the waiters never wait longer than it.
    auto key = fetchSmall(ctx, run.manager.client(), hlsSource(run, url), kKeyLimit);
    mine.set_value(key);
    return key;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_future<util::Result<std::string>>> keys_;
};

// Playlists from the media's URL on: nullopt when the best variant asks for FFmpeg, else the media playlist
// reached (empty when three fetches gave only master playlists), whose address goes to `reached`.
util::Result<std::optional<MediaPlaylist>> resolvePlaylist(const util::Context& ctx, const TaskRun& run,
                                                           std::string& reached) {
  std::string current = run.media.URL;
  for (int fetch = 0; fetch < kMaxPlaylistFetches; ++fetch) {
    auto text = fetch == 0 && run.fetched
                    ? util::Result<std::string>(*run.fetched)
                    : fetchSmall(ctx, run.manager.client(), hlsSource(run, current), kPlaylistLimit);
    if (!text) return util::fail(text.error());
    if (!isPlaylist(*text)) return util::fail("media server did not return an HLS playlist");
    auto variants = parseMasterPlaylist(*text, current);
    if (!variants) return util::fail(variants.error());
    if (!variants->empty()) {
      if (!variants->back().Audio.empty()) return std::optional<MediaPlaylist>();
      current = variants->back().URL;
      continue;
    }
    auto media = parseMediaPlaylist(*text, current);
    if (!media && media.error().is(util::ErrorKind::kFFmpegFallback)) return std::optional<MediaPlaylist>();
    if (!media) return util::fail(media.error());
    reached = current;
    return std::optional<MediaPlaylist>(std::move(*media));
  }
  return std::optional<MediaPlaylist>(MediaPlaylist{});
}

// Each run of segments behind its init section joined into "run-%03d.media", then FFmpeg's concat demuxer
// joins the runs into one MP4. Their timestamps may start again and their codec setup may change with the
// init section, which a plain join of the bytes cannot express; the concat demuxer moves each run's
// timestamps behind the previous one.
util::Status joinRunsWithFFmpeg(const util::Context& ctx, const TaskRun& run, const MediaPlaylist& playlist,
                                const std::vector<HLSRun>& runs, const std::string& ffmpegPath,
                                const std::string& folder, const std::string& output) {
  run.manager.setState(run.id, "merging", "", false);
  std::vector<std::string> files;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // Plain names relative to the list's folder, which the concat demuxer's safe mode accepts.
    const std::string name = fmt::format("run-{:03d}.media", r);
    if (auto s = concatenateHLS(playlist, runs[r], folder, folder + "/" + name); !s) return s;
    files.push_back(name);
  }
  const std::string list = folder + "/runs.ffconcat";
  if (auto s = platform::replaceFile(list, concatList(files), {.mode = 0600}); !s) return s;
  const std::string joined = folder + "/joined.mp4";
  RemoveOnExit removeJoined(joined);
  auto muxed = runFFmpeg(ctx, ffmpegPath,
                         {"-f", "concat", "-i", list, "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy",
                          "-movflags", "+faststart", joined});
  if (!muxed) return muxed;
  return finalizeTask(ctx, run, joined, output);
}

// The joined file becomes the output: re-muxed (or re-encoded with subtitles) by FFmpeg, else kept as it is.
util::Status placeJoined(const util::Context& ctx, const TaskRun& run, const MediaPlaylist& playlist,
                         const std::string& combined, const std::string& output) {
  const ffmpeg::Info ffmpeg = run.detectFFmpeg();
  const bool subtitles = proxy::hasSubtitles(run.media);
  if (ffmpeg.Available && subtitles) return finalizeTask(ctx, run, combined, output);
  if (ffmpeg.Available) {
    run.manager.setState(run.id, "merging", "", false);
    auto folder = makeWorkFolder(run);
    if (!folder) return util::fail(folder.error());
    const std::string partial = *folder + "/remuxed.mp4";
    RemoveOnExit removePartial(partial);
    auto muxed = runFFmpeg(ctx, ffmpeg.Path,
                           {"-i", combined, "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-movflags",
                            "+faststart", partial});
    if (!muxed) return muxed;
    return finalizeTask(ctx, run, partial, output);
  }
  if (subtitles) return util::fail("subtitle embedding requires the FFmpeg compatibility component");
  // Fragmented MP4 segments behind their init segment are an MP4 file; MPEG-TS segments are a TS file.
  if (playlist.Segments.front().Init >= 0) return finalizeTask(ctx, run, combined, output);
  auto ts = chooseOutput(run, ".ts");
  if (!ts) return util::fail(ts.error());
  return finalizeTask(ctx, run, combined, *ts);
}

}  // namespace

std::string ffmpegHeaders(const std::optional<std::map<std::string, std::string>>& headers,
                          const std::string& pageURL) {
  std::string text;
  for (const auto& [name, values] : safeHeaders(headers, pageURL)) {
    if (util::equalsIgnoreCase(name, "Cookie") || util::equalsIgnoreCase(name, "Authorization")) continue;
    for (const std::string& value : values) text += name + ": " + value + "\r\n";
  }
  return text;
}

util::Status downloadHLS(const util::Context& ctx, const TaskRun& run) {
  auto output = chooseOutput(run, ".mp4");
  if (!output) return util::fail(output.error());
  std::string playlistURL;
  auto playlist = resolvePlaylist(ctx, run, playlistURL);
  if (!playlist) return util::fail(playlist.error());
  if (!*playlist) return downloadHLSWithFFmpeg(ctx, run, *output);
  const MediaPlaylist& media = **playlist;
  if (media.Segments.empty()) return util::fail("HLS playlist does not contain downloadable segments");
  if (!media.EndList) return util::fail("live HLS streams cannot currently be saved as a complete file");

  const std::vector<HLSRun> runs = hlsRuns(media);
  std::optional<ffmpeg::Info> ffmpeg;
  if (runs.size() > 1) {
    // Known before anything is fetched: runs under different init sections are joined by FFmpeg only.
    ffmpeg = run.detectFFmpeg();
    if (!ffmpeg->Available) {
      return util::fail(
          "this HLS playlist changes its initialisation section and requires the FFmpeg compatibility "
          "component");
    }
  }

  // The run removes the folder when it ends, unless the segments fetched so far are kept for a resume.
  auto folder = makeWorkFolder(run);
  if (!folder) return util::fail(folder.error());
  if (auto s = prepareSegments(run, playlistURL, media, *folder); !s) return s;
  auto progress = run.manager.progressFor(run.id);
  progress->setSegments(static_cast<int>(media.Segments.size()));
  if (auto s = downloadHLSSegments(ctx, run, *progress, media, *folder, run.threads); !s) return s;
  if (runs.size() > 1) return joinRunsWithFFmpeg(ctx, run, media, runs, ffmpeg->Path, *folder, *output);
  const std::string combined = *folder + "/combined.media";
  if (auto s = concatenateHLS(media, runs.front(), *folder, combined); !s) return s;
  return placeJoined(ctx, run, media, combined, *output);
}

util::Status downloadHLSSegments(const util::Context& ctx, const TaskRun& run, Progress& progress,
                                 const MediaPlaylist& playlist, const std::string& folder, int workers) {
  KeyCache keys;
  for (std::size_t i = 0; i < playlist.Inits.size(); ++i) {
    const HLSInit& section = playlist.Inits[i];
    if (auto size = finishedSegment(initPath(folder, i))) {
      progress.addBytes(*size);
      continue;
    }
    auto init = fetchSmall(ctx, run.manager.client(), hlsSource(run, section.URL), kSegmentLimit);
    if (!init) return util::fail(init.error());
    if (!section.KeyURL.empty()) {
      auto key = keys.get(ctx, run, section.KeyURL);
      if (!key) return util::fail(key.error());
      auto plain = decryptAES128(std::move(*init), *key, section.IV, section.Sequence);
      if (!plain) return util::fail(plain.error());
      init = std::move(*plain);
    }
    if (auto s = writeWhole(initPath(folder, i), *init); !s) return s;
    progress.addBytes(static_cast<std::int64_t>(init->size()));
  }
  const auto& segments = playlist.Segments;
  return forEachIndex(
      ctx, segments.size(), workers, [&](const util::Context& c, std::size_t i) -> util::Status {
        const HLSSegment& segment = segments[i];
        if (auto size = finishedSegment(segmentPath(folder, i))) {
          progress.addBytes(*size);
          progress.completeSegment();
          return {};
        }
        auto data = fetchSmall(c, run.manager.client(), hlsSource(run, segment.URL), kSegmentLimit);
        if (!data) return util::fail(data.error());
        if (!segment.KeyURL.empty()) {
          auto key = keys.get(c, run, segment.KeyURL);
          if (!key) return util::fail(key.error());
          auto plain = decryptAES128(std::move(*data), *key, segment.IV, segment.Sequence);
          if (!plain) return util::fail(plain.error());
          data = std::move(*plain);
        }
        if (auto s = writeWhole(segmentPath(folder, i), *data); !s) return s;
        progress.addBytes(static_cast<std::int64_t>(data->size()));
        progress.completeSegment();
        return {};
      });
}

std::vector<HLSRun> hlsRuns(const MediaPlaylist& playlist) {
  std::vector<HLSRun> runs;
  for (std::size_t i = 0; i < playlist.Segments.size(); ++i) {
    const int init = playlist.Segments[i].Init;
    if (runs.empty() || runs.back().Init != init) runs.push_back({init, i, i});
    runs.back().End = i + 1;
  }
  return runs;
}

util::Status concatenateHLS(const MediaPlaylist& playlist, const HLSRun& part, const std::string& folder,
                            const std::string& combined) {
  auto out = platform::File::openOrCreate(combined, 0666);
  if (!out) return util::fail(out.error());
  std::uint64_t offset = 0;
  auto copyAll = [&]() -> util::Status {
    if (auto s = out->setLength(0); !s) return s;
    if (part.Init >= 0 && static_cast<std::size_t>(part.Init) < playlist.Inits.size()) {
      if (auto s = append(*out, offset, initPath(folder, static_cast<std::size_t>(part.Init))); !s) return s;
    }
    for (std::size_t i = part.Begin; i < part.End && i < playlist.Segments.size(); ++i) {
      if (auto s = append(*out, offset, segmentPath(folder, i)); !s) return s;
    }
    return {};
  };
  auto copied = copyAll();
  auto closed = out->close();
  if (!copied) return copied;
  return closed;
}

util::Status downloadHLSWithFFmpeg(const util::Context& ctx, const TaskRun& run, const std::string& output) {
  const ffmpeg::Info ffmpeg = run.detectFFmpeg();
  if (!ffmpeg.Available) return util::fail("this HLS playlist requires the FFmpeg compatibility component");
  run.manager.setState(run.id, "downloading", "", false);
  run.manager.setProgress(run.id, kFFmpegStartProgress);
  auto folder = makeWorkFolder(run);
  if (!folder) return util::fail(folder.error());
  const std::string partial = *folder + "/partial.mp4";
  RemoveOnExit removePartial(partial);
  // Only network protocols: a playlist must not name a local file for FFmpeg to copy into the download.
  std::vector<std::string> args = {"-protocol_whitelist", "http,https,tcp,tls,crypto", "-headers",
                                   ffmpegHeaders(run.media.Headers, run.media.PageURL)};
  // A source that goes silent ends FFmpeg, as it ends the client's transfers.
  for (auto& arg : ffmpeg::rwTimeoutArgs(run.manager.stallTimeout())) args.push_back(std::move(arg));
  args.insert(args.end(), {"-i", run.media.URL, "-map", "0:v:0?", "-map", "0:a:0?"});
  std::optional<SubtitleFile> subtitles;
  if (proxy::hasSubtitles(run.media)) {
    auto written = writeSubtitleFile(*folder, run.media.SubtitleText);
    if (!written) return util::fail(written.error());
    subtitles = std::move(*written);
    const auto encode = subtitleEncodeArgs(subtitles->path);
    args.insert(args.end(), encode.begin(), encode.end());
  } else {
    args.insert(args.end(), {"-c", "copy"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", partial});
  auto saved = runFFmpeg(ctx, ffmpeg.Path, args);
  if (subtitles) subtitles->remove();
  if (!saved) return saved;
  run.manager.setProgress(run.id, kFFmpegDoneProgress);
  // The subtitles are in the picture already: the last step only moves the file into place.
  TaskRun placed = run;
  placed.media.SubtitleText.clear();
  placed.media.SubtitleMode.clear();
  return finalizeTask(ctx, placed, partial, output);
}

}  // namespace marrowlight::download
