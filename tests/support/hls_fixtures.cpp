/*
 * Builds a set of small HLS streams on disk by running ffmpeg and openssl, then hands them to
 * tests as in-memory descriptions and routes on a test origin. makeHLSFixtures looks in a
 * per-process cache, then on disk, and only then has makeSet cut, encrypt and join the media in a
 * scratch folder; loadSet turns the finished folder into fixtures. The expected joined bytes come
 * from parsing the playlists with piecesOf and concatenating unencrypted files. serveFixture comes
 * last and fills in the placeholders in playlists, as the origin's address is not part of the
 * stored set.
 */
#include "support/hls_fixtures.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/system.hpp"

namespace marrowlight::testing {

namespace {

namespace fs = std::filesystem;

// The folder under the root holding the set; a new name when what is made changes, so that an old set left
// in a shared root is not taken for the new one.
constexpr std::string_view kSetFolder = "hls-v1";

// Fixed keys and IV, so that a set another process made has the ones loadSet reports.
constexpr std::string_view kIVKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
// makeSet searches FFmpeg's playlist for this exact text after "IV=0x", so the digits stay lower
// case and carry no prefix.
constexpr std::string_view kIVHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
constexpr std::string_view kSeqKeyHex = "000102030405060708090a0b0c0d0e0f";
// Starting above zero makes the IV of a segment differ from its place in the list: the first
// segment is encrypted with IV 7, so a client that counts from 0 gets its first block wrong.
constexpr std::uint64_t kFirstSequence = 7;

// makeSet and loadSet both walk this list. A name added here also needs a joined/<name> file
// written by makeSet, or loadSet throws when it reads the set.
const std::vector<std::pair<std::string, std::string>>& fixturePlaylists() {
  static const std::vector<std::pair<std::string, std::string>> playlists{
      {"plain", "index.m3u8"},     {"aes-iv", "index.m3u8"},    {"aes-seq", "index.m3u8"},
      {"fmp4", "index.m3u8"},      {"byterange", "index.m3u8"}, {"master-audio", "master.m3u8"},
      {"variants", "master.m3u8"}, {"live", "index.m3u8"}};
  return playlists;
}

std::optional<std::string> programPath(std::string_view name) {
  auto path = platform::lookPath(platform::executableFileName(name));
  if (!path) return std::nullopt;
  return *path;
}

// Binary mode keeps segment bytes free of line-ending translation. An empty file gives an empty
// string and is no error, which the joined file of "master-audio" relies on.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("HLS fixtures: cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing before the check flushes what is still buffered, so a write that fails only at that
  // point, as on a full disk, is reported too.
  out.close();
  if (!out) throw std::runtime_error("HLS fixtures: cannot write " + path.string());
}

// Takes two digits at a time: "f0e1" gives the bytes 0xf0 and 0xe1, and the 32 digits of a key
// give the 16 bytes AES-128 needs. An odd last digit is dropped.
std::string unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, as an empty text matches at every position.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Runs `program` with `args` in the folder `cwd`; throws with its error output when it fails.
void runIn(const fs::path& cwd, std::string_view name, std::vector<std::string> args) {
  auto program = programPath(name);
  if (!program) throw std::runtime_error("HLS fixtures: " + std::string(name) + " is not on the search path");
  platform::RunOptions o;
  o.process.program = *program;
  o.process.args = std::move(args);
  o.process.cwd = cwd.string();
  o.captureStdout = false;
  o.captureStderr = true;
  o.timeout = std::chrono::seconds(60);
  auto r = platform::run(o);
  std::string line(name);
  // The command line for the messages is built from o.process.args because `args` has been moved
  // from.
  for (const auto& a : o.process.args) line += " " + a;
  if (!r) throw std::runtime_error("HLS fixtures: " + line + ": " + r.error().text());
  if (!r->success()) {
    throw std::runtime_error("HLS fixtures: " + line + " (in " + cwd.string() + ") failed" +
                             (r->timedOut ? " (timed out)" : "") + ": " + r->err);
  }
}

void ffmpeg(const fs::path& cwd, std::vector<std::string> args) {
  // Caller arguments follow these, so error output holds only real errors, and -y keeps ffmpeg
  // from stopping to ask about an existing file.
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  runIn(cwd, "ffmpeg", std::move(args));
}

// Encrypts (or decrypts) `from` into `to` with AES-128-CBC and PKCS#7 padding, as HLS does.
void aes128(bool encrypt, std::string_view keyHex, std::string_view ivHex, const fs::path& from,
            const fs::path& to) {
  // The child runs in the folder of `from` while -in and -out get the paths unchanged, so both
  // must be absolute; makeHLSFixtures ensures that by making the root absolute. With -K and -iv
  // given directly, openssl derives nothing from a password and writes no salt header, leaving the
  // bare ciphertext HLS expects.
  runIn(from.parent_path(), "openssl",
        {"enc", "-aes-128-cbc", encrypt ? "-e" : "-d", "-K", std::string(keyHex), "-iv", std::string(ivHex),
         "-in", from.string(), "-out", to.string()});
}

// One piece of media a media playlist names: its init segment or a segment, with its byte range if it has
// one.
struct Piece {
  std::string uri;
  bool init = false;
  std::uint64_t sequence = 0;  // media sequence number (segments only)
  bool ranged = false;         // only the bytes from offset to offset + length
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Reads the leading digits and stops at the first other character. Text that does not start with a
// digit gives 0.
std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The pieces of a media playlist in order, and its first media sequence number.
std::vector<Piece> piecesOf(const std::string& playlist, std::uint64_t* firstSequence = nullptr) {
  std::vector<Piece> pieces;
  std::uint64_t sequence = 0;
  // From an EXT-X-BYTERANGE not yet used by a segment; without an offset a range follows the last of its
  // file.
  bool ranged = false, rangeHasOffset = false;
  std::uint64_t rangeLength = 0, rangeOffset = 0;
  std::map<std::string, std::uint64_t> rangeEnds;  // per URI, where the last range of it ended
  std::istringstream lines(playlist);
  std::string line;
  while (std::getline(lines, line)) {
    // getline strips only the newline, so a CRLF playlist would otherwise leave a carriage return
    // at the end of each URI and the file would not be found.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l(line);
    if (l.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      sequence = number(l.substr(l.find(':') + 1));
      // Written only when the tag is present, so the caller sets a starting value, as makeSet does
      // with 0.
      if (firstSequence) *firstSequence = sequence;
    } else if (l.starts_with("#EXT-X-MAP:")) {
      auto start = l.find("URI=\"");
      if (start == std::string_view::npos) throw std::runtime_error("HLS fixtures: EXT-X-MAP without URI");
      // Skips the five characters of URI=" so that the name runs up to the closing quote.
      start += 5;
      // An init segment takes no sequence number and does not advance the counter.
      pieces.push_back(Piece{.uri = std::string(l.substr(start, l.find('"', start) - start)), .init = true});
    } else if (l.starts_with("#EXT-X-BYTERANGE:")) {
      auto value = l.substr(l.find(':') + 1);
      auto at = value.find('@');
      ranged = true;
      // For "1000@500" the length is 1000 and the offset 500. Without an "@", `at` is npos and
      // substr takes the whole value as the length.
      rangeLength = number(value.substr(0, at));
      rangeHasOffset = at != std::string_view::npos;
      if (rangeHasOffset) rangeOffset = number(value.substr(at + 1));
    } else if (!l.empty() && l.front() != '#') {
      // A line that is neither empty nor a tag is a segment URI, and it closes the group of tags
      // before it. The counter advances here, so with a media sequence of 7 the segments get 7, 8,
      // 9.
      Piece piece{.uri = line, .sequence = sequence++};
      if (ranged) {
        piece.ranged = true;
        // Ranges "100@0" and then "50" on one URI give the offsets 0 and 100. A URI with no
        // earlier range starts at 0, since the map creates a zero entry on first use.
        piece.offset = rangeHasOffset ? rangeOffset : rangeEnds[line];
        piece.length = rangeLength;
        rangeEnds[line] = piece.offset + piece.length;
        // A range applies to one segment only; the next one without its own tag is taken whole.
        ranged = false;
      }
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

// The bytes of a media playlist's pieces joined in order, read from the files of the same names in `from`.
std::string joinPieces(const std::string& playlist, const fs::path& from) {
  std::string joined;
  for (const auto& piece : piecesOf(playlist)) {
    // Names are looked up in `from`, not beside the playlist, so the playlist of an encrypted
    // stream can be joined from decrypted copies under the same names.
    std::string bytes = readFile(from / piece.uri);
    if (piece.ranged) {
      // substr would quietly return fewer bytes for a range that runs over the end, and the
      // expected data would then be short.
      if (piece.offset + piece.length > bytes.size()) {
        throw std::runtime_error("HLS fixtures: a byte range goes past the end of " + piece.uri);
      }
      bytes = bytes.substr(piece.offset, piece.length);
    }
    joined += bytes;
  }
  return joined;
}

// The common arguments for cutting src.mp4 (in the parent folder) into two-second segments.
std::vector<std::string> cut(std::vector<std::string> more) {
  // Stream copy can cut only at keyframes, so the two-second length works because the source has
  // one each second. The relative input path means ffmpeg must run in a folder directly under the
  // set.
  std::vector<std::string> args{"-i", "../src.mp4", "-c", "copy", "-f", "hls", "-hls_time", "2"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Makes the whole set in `set`, a new empty folder: src.mp4, a folder per fixture, and joined/<name> holding
// each fixture's joined bytes. Scratch files go to `work`, outside it.
void makeSet(const fs::path& set, const fs::path& work) {
  fs::create_directories(set / "joined");
  // These folders must exist before the cuts, since they serve as working directories for ffmpeg.
  for (const auto& [name, playlist] : fixturePlaylists()) fs::create_directories(set / name);
  auto join = [&](const std::string& name, const fs::path& playlist, const fs::path& from) {
    writeFile(set / "joined" / name, joinPieces(readFile(playlist), from));
  };

  // Must run first, as the later steps read src.mp4. At 25 frames a second, -g 25 puts a keyframe
  // at least once a second, so the six seconds can be split at 2 and 4.
  ffmpeg(set, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=6", "-f", "lavfi", "-i",
               "sine=duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
               "yuv420p", "-c:a", "aac", "src.mp4"});

  ffmpeg(set / "plain",
         cut({"-hls_playlist_type", "vod", "-hls_segment_filename", "seg%03d.ts", "index.m3u8"}));
  join("plain", set / "plain" / "index.m3u8", set / "plain");

  // A list size of 0 keeps all segments in the playlist instead of a sliding window of the latest
  // ones.
  ffmpeg(set / "live", cut({"-hls_list_size", "0", "-hls_flags", "omit_endlist", "-hls_segment_filename",
                            "seg%03d.ts", "index.m3u8"}));
  join("live", set / "live" / "index.m3u8", set / "live");

  ffmpeg(set / "fmp4",
         cut({"-hls_playlist_type", "vod", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
              "-hls_segment_filename", "seg%03d.m4s", "index.m3u8"}));
  join("fmp4", set / "fmp4" / "index.m3u8", set / "fmp4");

  // single_file puts the segments into one file, and the playlist then names that file repeatedly
  // with a byte range for each segment.
  ffmpeg(set / "byterange", cut({"-hls_playlist_type", "vod", "-hls_flags", "single_file", "index.m3u8"}));
  join("byterange", set / "byterange" / "index.m3u8", set / "byterange");

  ffmpeg(set / "master-audio",
         cut({"-map", "0:v", "-map", "0:a", "-hls_playlist_type", "vod", "-var_stream_map",
              "v:0,agroup:aud a:0,agroup:aud,default:yes", "-master_pl_name", "master.m3u8",
              "-hls_segment_filename", "v%v_%03d.ts", "v%v.m3u8"}));
  // loadSet reads a joined file for each name in the list, so this one has to exist even though it
  // holds nothing.
  writeFile(set / "joined" / "master-audio", "");

  // Mapping video and audio twice gives two output streams of each kind. Only v:0 is scaled down;
  // v:1 keeps the source size. The name: values replace %v in the output paths, which yields the
  // folders low and high.
  ffmpeg(set / "variants", {"-i",
                            "../src.mp4",
                            "-map",
                            "0:v",
                            "-map",
                            "0:a",
                            "-map",
                            "0:v",
                            "-map",
                            "0:a",
                            "-c:v",
                            "libx264",
                            "-preset",
                            "ultrafast",
                            "-g",
                            "25",
                            "-pix_fmt",
                            "yuv420p",
                            "-s:v:0",
                            "160x120",
                            "-b:v:0",
                            "200k",
                            "-b:v:1",
                            "600k",
                            "-c:a",
                            "aac",
                            "-f",
                            "hls",
                            "-hls_time",
                            "2",
                            "-hls_playlist_type",
                            "vod",
                            "-var_stream_map",
                            "v:0,a:0,name:low v:1,a:1,name:high",
                            "-master_pl_name",
                            "master.m3u8",
                            "-hls_segment_filename",
                            "%v/seg%03d.ts",
                            "%v/index.m3u8"});
  join("variants", set / "variants" / "high" / "index.m3u8", set / "variants" / "high");

  // AES-128 with an IV: FFmpeg encrypts, openssl decrypts what it wrote for the joined bytes.
  const fs::path ivPlain = work / "aes-iv";
  fs::create_directories(ivPlain);
  writeFile(set / "aes-iv" / "key.bin", unhex(kIVKeyHex));
  // The key info file has three lines: the key URI to write into the playlist, the path FFmpeg
  // reads the key from, and the IV. It stays in `work` because serveFixture publishes every
  // regular file of a fixture folder.
  writeFile(work / "key.info", "key.bin\n" + fs::absolute(set / "aes-iv" / "key.bin").string() + "\n" +
                                   std::string(kIVHex) + "\n");
  ffmpeg(set / "aes-iv", cut({"-hls_playlist_type", "vod", "-hls_key_info_file", (work / "key.info").string(),
                              "-hls_segment_filename", "seg%03d.ts", "index.m3u8"}));
  const std::string ivPlaylist = readFile(set / "aes-iv" / "index.m3u8");
  // The loop below decrypts with this IV, so a playlist that names another one stops the build
  // here instead of yielding wrong joined bytes.
  if (ivPlaylist.find("IV=0x" + std::string(kIVHex)) == std::string::npos) {
    throw std::runtime_error("HLS fixtures: FFmpeg wrote no EXT-X-KEY with the IV:\n" + ivPlaylist);
  }
  for (const auto& piece : piecesOf(ivPlaylist)) {
    // Decrypted copies keep their names, which lets the join below resolve the encrypted playlist
    // against ivPlain.
    aes128(false, kIVKeyHex, kIVHex, set / "aes-iv" / piece.uri, ivPlain / piece.uri);
  }
  join("aes-iv", set / "aes-iv" / "index.m3u8", ivPlain);

  // AES-128 without an IV: FFmpeg always writes one, so cut plain segments from sequence 7, encrypt each with
  // its sequence number as the IV, and name the key in the playlist without one.
  const fs::path seqPlain = work / "aes-seq";
  fs::create_directories(seqPlain);
  // The source path is absolute because this cut runs in the scratch folder, where ../src.mp4
  // would not be found.
  ffmpeg(seqPlain, {"-i", fs::absolute(set / "src.mp4").string(), "-c", "copy", "-f", "hls", "-hls_time", "2",
                    "-hls_playlist_type", "vod", "-start_number", std::to_string(kFirstSequence),
                    "-hls_segment_filename", "seg%03d.ts", "index.m3u8"});
  std::string seqPlaylist = readFile(seqPlain / "index.m3u8");
  std::uint64_t first = 0;
  auto pieces = piecesOf(seqPlaylist, &first);
  if (first != kFirstSequence) {
    throw std::runtime_error("HLS fixtures: the playlist cut from sequence 7 starts elsewhere:\n" +
                             seqPlaylist);
  }
  for (const auto& piece : pieces) {
    // Room for 32 hex digits and the terminating zero. Sequence 7 becomes 31 zeros followed by a
    // 7, the number as a 128-bit big-endian value.
    char iv[33];
    std::snprintf(iv, sizeof iv, "%032llx", static_cast<unsigned long long>(piece.sequence));
    aes128(true, kSeqKeyHex, iv, seqPlain / piece.uri, set / "aes-seq" / piece.uri);
  }
  auto firstSegment = seqPlaylist.find("#EXTINF:");
  if (firstSegment == std::string::npos)
    throw std::runtime_error("HLS fixtures: no segment in\n" + seqPlaylist);
  // A key tag covers the segments after it, so it goes before the first #EXTINF to cover them all.
  // Only the served copy is changed; the join below reads the untouched playlist and the plain
  // segments in seqPlain.
  seqPlaylist.insert(firstSegment, "#EXT-X-KEY:METHOD=AES-128,URI=\"{folder}/k.bin\"\n");
  writeFile(set / "aes-seq" / "index.m3u8", seqPlaylist);
  writeFile(set / "aes-seq" / "k.bin", unhex(kSeqKeyHex));
  join("aes-seq", seqPlain / "index.m3u8", seqPlain);
}

// Works from the folder and the constants alone, so a set found on disk gives the same fixtures as
// one just made. A missing joined file throws.
std::map<std::string, HLSFixture> loadSet(const fs::path& set) {
  std::map<std::string, HLSFixture> fixtures;
  for (const auto& [name, playlist] : fixturePlaylists()) {
    HLSFixture f;
    f.folder = set / name;
    f.playlist = playlist;
    f.joined = readFile(set / "joined" / name);
    if (name == "aes-iv") f.key = unhex(kIVKeyHex);
    if (name == "aes-seq") f.key = unhex(kSeqKeyHex);
    fixtures.emplace(name, std::move(f));
  }
  return fixtures;
}

// Key files have no type of their own and get the general binary one.
std::string contentTypeFor(const fs::path& file) {
  auto ext = file.extension().string();
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".mp4" || ext == ".m4s") return "video/mp4";
  return "application/octet-stream";
}

}  // namespace

bool hlsFixturesAvailable() {
  return programPath("ffmpeg") && programPath("openssl");
}

std::map<std::string, HLSFixture> makeHLSFixtures(const std::filesystem::path& root) {
  // The lock is held while the set is made, so a second thread waits and then finds the result
  // instead of starting its own build. Callers get copies of the cached map.
  static std::mutex mu;
  static std::map<fs::path, std::map<std::string, HLSFixture>> made;
  std::lock_guard lock(mu);
  // The absolute, normalized path is the cache key, so "media" and "./media" share one entry.
  const fs::path set = (fs::absolute(root) / kSetFolder).lexically_normal();
  if (auto it = made.find(set); it != made.end()) return it->second;

  if (!fs::is_directory(set)) {
    fs::create_directories(set.parent_path());
    std::random_device random;
    // The scratch folder sits beside the final one, which keeps the rename within one directory.
    // The random suffix separates processes building at the same time.
    const fs::path making = set.parent_path() / (".hls-making-" + std::to_string(random()));
    const fs::path work = making / "work";
    fs::remove_all(making);
    fs::create_directories(work);
    try {
      makeSet(making / "set", work);
    } catch (...) {
      // The non-throwing overload keeps a failed cleanup from replacing the error that is
      // rethrown.
      std::error_code ignored;
      fs::remove_all(making, ignored);
      throw;
    }
    // Another process given the same root may have finished first; then its set is used and this one dropped.
    std::error_code ec;
    // Renaming onto a filled folder fails, so the error code is not examined; what counts is
    // whether the set exists afterwards.
    fs::rename(making / "set", set, ec);
    fs::remove_all(making, ec);
    if (!fs::is_directory(set))
      throw std::runtime_error("HLS fixtures: cannot put the set in " + set.string());
  }
  // The right side of the assignment is evaluated first, so a throw in loadSet leaves no empty
  // entry in the cache.
  return made[set] = loadSet(set);
}

std::string serveFixture(TestOrigin& origin, const std::string& prefix, const HLSFixture& fixture) {
  std::string base = prefix;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // "aes-seq/" and "/aes-seq" both become "/aes-seq", while "/" becomes empty, so the joins below
  // never produce a double slash.
  if (!base.empty() && base.front() != '/') base.insert(0, "/");
  // Recursive because the variants fixture keeps its media in subfolders.
  for (const auto& entry : fs::recursive_directory_iterator(fixture.folder)) {
    if (!entry.is_regular_file()) continue;
    Route route;
    route.body = readFile(entry.path());
    route.ranges = true;
    route.contentType = contentTypeFor(entry.path());
    // Only playlists are rewritten; a replacement in a segment or key would corrupt binary data.
    if (entry.path().extension() == ".m3u8") {
      replaceAll(route.body, "{folder}", origin.url(base));
      replaceAll(route.body, "{origin}", origin.url(""));
    }
    // generic_string uses forward slashes on all platforms, as URLs need: low/index.m3u8 under
    // "/variants" is served at /variants/low/index.m3u8.
    origin.route(base + "/" + fs::relative(entry.path(), fixture.folder).generic_string(), std::move(route));
  }
  return origin.url(base + "/" + fixture.playlist);
}

}  // namespace marrowlight::testing
