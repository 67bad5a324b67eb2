// FFmpeg download: fetches a ZIP archive of an FFmpeg build from a build provider, accepts it only when its
// SHA-256 digest equals the checksum the provider publishes beside it, takes the one FFmpeg executable out of
// it and puts it in place, with a notice file that says where the build came from and where its sources and
// licence terms are.
//
// What the caller can rely on:
//   - the archive is streamed to a new, exclusively created file in the system's temporary folder while it is
//     hashed (never held in memory); that file is removed on every exit, success included;
//   - an existing target is replaced only by a complete file from an archive whose digest matched, in one
//     step (rename over it); a failure leaves the target as it was and no partial file beside it;
//   - no step is retried; every request has its own 20-minute limit on top of the context.
//
// Errors (texts as given; "%w" keeps the cause inspectable, so a cancelled context gives is(kCanceled)):
//   "download checksum: %w"          the checksum request failed (the client's error)
//   "download checksum: HTTP %d"     its status was not 200, or its body could not be read
//   "invalid FFmpeg checksum response"  no 64-digit hexadecimal word in its first 4,096 bytes
//   "download FFmpeg: %w"            the archive request failed (the client's error)
//   "download FFmpeg: HTTP %d"       its status was not 200
//   "FFmpeg SHA-256 verification failed"
//   "FFmpeg executable was not found in the archive"
//   otherwise the file system's error, or "read FFmpeg archive: <reason>" / "extract <entry>: <reason>" from
//   the archive reader (a CRC-32 mismatch of the entry gives "extract <entry>: CRC error").
//
// Thread safety: the functions keep no shared state; calls for different targets may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/error.hpp"

struct zip;  // libzip's archive handle (zip_t)

namespace marrowlight::setup {

// Where a build comes from.
struct FFmpegArchive {
  std::string archiveURL;   // the ZIP archive
  std::string checksumURL;  // a small text document holding the archive's SHA-256 as 64 hexadecimal digits
  // The entry taken is the first, in archive order, whose name, with backslashes turned into '/' and
  // lower-cased, ends with this (compared lower-cased), e.g. "/bin/ffmpeg.exe".
  std::string entrySuffix;
  std::string sourcePageURL;  // the provider's page pointing to the sources of its builds
  std::string legalPageURL;   // the FFmpeg project's licensing page
};

inline constexpr std::chrono::minutes kFFmpegRequestTimeout{20};  // each request, body included
inline constexpr std::size_t kFFmpegChecksumMaxBytes = 4096;      // the rest of the document is not read
inline constexpr std::string_view kFFmpegNoticeFileName = "FFMPEG_SOURCE.txt";

// The release "essentials" build for 64-bit Windows of gyan.dev, with its ".sha256" document.
FFmpegArchive windowsFFmpegArchive();

// Downloads and verifies `archive`, puts its FFmpeg entry at `target` (mode 0755) and writes the notice file
// at `noticePath` (mode 0644; a failure to write it is ignored). The folders must exist.
util::Status downloadFFmpeg(const util::Context& ctx, const FFmpegArchive& archive, const std::string& target,
                            const std::string& noticePath);
// The same into the install folder: target `installDir`/ffmpeg (ffmpeg.exe on Windows), notice file
// `installDir`/FFMPEG_SOURCE.txt.
util::Status downloadFFmpeg(const util::Context& ctx, const FFmpegArchive& archive,
                            const std::string& installDir);

// The notice file's text: six lines, each ended by CR LF.
std::string ffmpegNoticeText(const FFmpegArchive& archive);

// Writes the entry `index` of the open `archive` to `target`: first to a new file beside it (a unique name
// ending ".download"), whose CRC-32 is checked at the end (a mismatch fails), then made mode 0755 and renamed
// over `target` in one step. On failure the partial file is removed and `target` is left as it was.
util::Status extractZipFile(::zip* archive, std::uint64_t index, const std::string& target);

}  // namespace marrowlight::setup
