#include "setup/ffmpeg_download.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace marrowlight::setup {

namespace fs = std::filesystem;
using util::Error;
using util::fail;
using util::Result;
using util::Status;

namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;

// Removes a file when the scope ends, unless dismissed (path cleared). A failure to remove is ignored: there
// is nothing better to do on an exit path.
struct RemoveOnExit {
  std::string path;
  RemoveOnExit() = default;
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(platform::utf8Path(path), ec);
  }
};

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `hex` holds an even number of hexadecimal digits (the pattern made sure of it).
std::string decodeHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1]));
  }
  return out;
}

// libzip's text for `error`, which is then released.
std::string takeZipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

Result<std::string> fetchExpectedDigest(const util::Context& ctx, const std::string& url) {
  http::Request request;
  request.url = url;
  request.timeout = kFFmpegRequestTimeout;
  request.maxBodyBytes = kFFmpegChecksumMaxBytes;

  std::optional<int> status;
  std::string body;
  http::StreamHandler handler;
  handler.onHeaders = [&](const http::Response& response) -> Status {
    status = response.status;
    return {};
  };
  handler.onData = [&](std::string_view piece) -> Status {
    body.append(piece.substr(0, std::min(piece.size(), kFFmpegChecksumMaxBytes - body.size())));
    return {};
  };
  auto response = http::stream(ctx, request, handler);
  if (!response) {
    // Before the answer's headers the request failed; after them reading its body did, which is reported by
    // the status received. A cancelled context stays a cancellation either way.
    if (!status || ctx.done()) {
      return fail(Error::wrap("download checksum: " + response.error().text(), response.error()));
    }
    return fail(fmt::format("download checksum: HTTP {}", *status));
  }
  if (response->status != 200) return fail(fmt::format("download checksum: HTTP {}", response->status));

  // Latin-1: the document is outside input and need not be valid UTF-8.
  static const RE2 kDigestPattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2("(?i)\\b([0-9a-f]{64})\\b", options);
  }();
  std::string digestHex;
  if (!RE2::PartialMatch(body, kDigestPattern, &digestHex)) return fail("invalid FFmpeg checksum response");
  return decodeHex(digestHex);
}

// A libzip source reading a file opened by the platform layer, so the archive is read through the very
// handle the platform gives (no path handed to libzip, whose path rules differ between systems).
class FileZipSource {
 public:
  FileZipSource(const platform::File& file, std::uint64_t size) : file_(file), size_(size) {
    zip_error_init(&error_);
  }
  ~FileZipSource() { zip_error_fini(&error_); }
  FileZipSource(const FileZipSource&) = delete;
  FileZipSource& operator=(const FileZipSource&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<FileZipSource*>(self)->handle(data, length, command);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const auto want = static_cast<std::size_t>(
            std::min<zip_uint64_t>(length, std::numeric_limits<std::int32_t>::max()));
        auto n = file_.readAt(offset_, static_cast<char*>(data), want);
        if (!n) {
          zip_error_set(&error_, ZIP_ER_READ, EIO);
          return -1;
        }
        offset_ += *n;
        return static_cast<zip_int64_t>(*n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        return 0;  // owned by the caller
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(offset_, size_, data, length, &error_);
        if (to < 0) return -1;
        offset_ = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(offset_);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  const platform::File& file_;
  const std::uint64_t size_;
  std::uint64_t offset_ = 0;
  zip_error_t error_;
};

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string entryName(zip_t* archive, std::uint64_t index) {
  const char* name = zip_get_name(archive, index, 0);
  return name != nullptr ? name : fmt::format("entry {}", index);
}

// The index of the first entry whose normalised name ends with `suffix` (lower-case).
std::optional<std::uint64_t> findEntry(zip_t* archive, const std::string& suffix) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) continue;
    std::string normalised = name;
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    if (lowerAscii(std::move(normalised)).ends_with(suffix)) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Writes `text` to `path` through a new file beside it renamed over it, so a reader never finds half a text.
Status writeNotice(const std::string& path, const std::string& text) {
  auto file = platform::File::createUnique(path + ".", ".new", 0644);
  if (!file) return fail(file.error());
  RemoveOnExit cleanup;
  cleanup.path = file->path();
  if (auto st = file->writeAt(0, text); !st) return st;
  if (auto st = file->close(); !st) return st;
  if (auto st = platform::setMode(cleanup.path, 0644); !st) return st;
  if (auto st = platform::renameReplacing(cleanup.path, path); !st) return st;
  cleanup.path.clear();
  return {};
}

}  // namespace

FFmpegArchive windowsFFmpegArchive() {
  FFmpegArchive archive;
  archive.archiveURL = "https://www.gyan.dev/ffmpeg/builds/ffmpeg-release-essentials.zip";
  archive.checksumURL = archive.archiveURL + ".sha256";
  archive.entrySuffix = "/bin/ffmpeg.exe";
  archive.sourcePageURL = "https://www.gyan.dev/ffmpeg/builds/";
  archive.legalPageURL = "https://ffmpeg.org/legal.html";
  return archive;
}

std::string ffmpegNoticeText(const FFmpegArchive& archive) {
  return "FFmpeg was downloaded from:\r\n" + archive.archiveURL +
         "\r\n\r\nSource code and licensing information:\r\n" + archive.sourcePageURL + "\r\n" +
         archive.legalPageURL + "\r\n";
}

Status extractZipFile(::zip* archive, std::uint64_t index, const std::string& target) {
  const std::string name = entryName(archive, index);
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return fail(fmt::format("extract {}: {}", name, zip_error_strerror(zip_get_error(archive))));

  // A new file of a name nobody else has, never the target itself: the target is replaced only by a whole,
  // checked file, and in one step.
  auto out = platform::File::createUnique(target + ".", ".download", 0600);
  if (!out) return fail(out.error());
  RemoveOnExit cleanup;
  cleanup.path = out->path();

  std::vector<char> buffer(kCopyBufferBytes);
  std::uint64_t offset = 0;
  for (;;) {
    // libzip checks the entry's CRC-32 (and size) when it reaches the end: a mismatch fails this read.
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0)
      return fail(fmt::format("extract {}: {}", name, zip_error_strerror(zip_file_get_error(entry.get()))));
    if (n == 0) break;
    if (auto st = out->writeAt(offset, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !st)
      return st;
    offset += static_cast<std::uint64_t>(n);
  }
  if (auto st = out->close(); !st) return st;
  if (auto st = platform::setMode(cleanup.path, 0755); !st) return st;
  if (auto st = platform::renameReplacing(cleanup.path, target); !st) return st;
  cleanup.path.clear();
  return {};
}

Status downloadFFmpeg(const util::Context& ctx, const FFmpegArchive& archive, const std::string& target,
                      const std::string& noticePath) {
  auto expected = fetchExpectedDigest(ctx, archive.checksumURL);
  if (!expected) return fail(expected.error());

  // Declared first so that it is removed last, after every handle on the file (libzip's, ours) is closed.
  RemoveOnExit archiveCleanup;
  platform::File archiveFile;

  auto digest = platform::Sha256::create();
  if (!digest) return fail(digest.error());

  http::Request request;
  request.url = archive.archiveURL;
  request.timeout = kFFmpegRequestTimeout;
  std::optional<Error> ownError;  // an error of the callbacks below, returned as it is
  std::uint64_t written = 0;
  http::StreamHandler handler;
  handler.onHeaders = [&](const http::Response& response) -> Status {
    if (response.status != 200) {
      ownError = Error(fmt::format("download FFmpeg: HTTP {}", response.status));
      return fail(*ownError);
    }
    // A new file of an unpredictable name in the shared temporary folder, created exclusively and readable by
    // this user only: a name chosen from the clock could be taken over in advance by another user.
    const std::string prefix =
        platform::utf8String(platform::utf8Path(platform::tempDir()) / "marrowlight-ffmpeg-");
    auto file = platform::File::createUnique(prefix, ".zip", 0600);
    if (!file) {
      ownError = file.error();
      return fail(*ownError);
    }
    archiveCleanup.path = file->path();
    archiveFile = std::move(*file);
    return {};
  };
  handler.onData = [&](std::string_view piece) -> Status {
    if (auto st = archiveFile.writeAt(written, piece); !st) {
      ownError = st.error();
      return st;
    }
    written += piece.size();
    if (!digest->update(piece)) {
      ownError = Error("SHA-256 of the FFmpeg archive failed");
      return fail(*ownError);
    }
    return {};
  };
  auto response = http::stream(ctx, request, handler);
  if (!response) {
    if (ownError) return fail(*ownError);
    return fail(Error::wrap("download FFmpeg: " + response.error().text(), response.error()));
  }
  if (response->status != 200) return fail(fmt::format("download FFmpeg: HTTP {}", response->status));
  if (auto st = archiveFile.close(); !st) return st;

  auto actual = digest->final();
  if (!actual) return fail("SHA-256 of the FFmpeg archive failed");
  if (!platform::equalSecret(*actual, *expected)) {
    return fail("FFmpeg SHA-256 verification failed");
  }

  auto reader = platform::File::openForReading(archiveCleanup.path);
  if (!reader) return fail(reader.error());
  auto size = reader->size();
  if (!size) return fail(size.error());
  FileZipSource source(*reader, *size);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zipSource = zip_source_function_create(&FileZipSource::callback, &source, &error);
  if (zipSource == nullptr) return fail("read FFmpeg archive: " + takeZipErrorText(&error));
  std::unique_ptr<zip_t, ZipDiscard> zipArchive(zip_open_from_source(zipSource, ZIP_RDONLY, &error));
  if (!zipArchive) {
    zip_source_free(zipSource);
    return fail("read FFmpeg archive: " + takeZipErrorText(&error));
  }
  zip_error_fini(&error);

  auto index = findEntry(zipArchive.get(), lowerAscii(archive.entrySuffix));
  if (!index) return fail("FFmpeg executable was not found in the archive");
  if (auto st = ctx.err(); !st) return st;
  if (auto st = extractZipFile(zipArchive.get(), *index, target); !st) return st;

  (void)writeNotice(noticePath,
                    ffmpegNoticeText(archive));  // the notice is a courtesy: its failure is ignored
  return {};
}

Status downloadFFmpeg(const util::Context& ctx, const FFmpegArchive& archive, const std::string& installDir) {
  const fs::path dir = platform::utf8Path(installDir);
  return downloadFFmpeg(ctx, archive, platform::utf8String(dir / platform::executableFileName("ffmpeg")),
                        platform::utf8String(dir / std::string(kFFmpegNoticeFileName)));
}

}  // namespace marrowlight::setup
