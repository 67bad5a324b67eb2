// Naming of saved files: the extension of a direct file, a title cleaned into a file name, and a free output
// path in the download folder.
//
// Thread safety: stateless; outputPath asks the caller which paths are taken by unfinished tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::download {

// The name used when a title leaves nothing.
inline constexpr std::string_view kDefaultTitle = "Marrowlight 视频";
// On POSIX systems a file name is at most 255 bytes. A cleaned title stays within this many bytes, so that
// " (n)", the extension and a temporary suffix (".part", ".video.part", ...) still fit.
inline constexpr std::size_t kMaxNameBytes = 200;

// The extension (with its dot) for a direct file: the URL path's own when it is one of .ts .mp4 .m4v .mov
// .mkv .webm (compared in lower case); else by the content type: "webm" -> .webm, "quicktime" -> .mov,
// "mp2t" -> .ts, anything else .mp4.
std::string extensionFor(std::string_view url, std::string_view contentType);

// A title made a file name without extension: trimmed; < > : " / \ | ? * and control characters (C0, DEL
// and C1) become spaces; runs of white space one space; trailing dots and spaces removed; "Marrowlight 视频"
// when nothing is left; at most 100 code points (and, except on Windows, at most kMaxNameBytes bytes, cut
// between code points); "_" put in front of a name Windows reserves for a device: CON, PRN, AUX, NUL,
// COM0-9, LPT0-9 (also with the superscript digits ¹ ² ³), CONIN$ and CONOUT$, alone or before a dot
// ("PRN.x"), in any case.
std::string safeFilename(std::string_view title);

// A path in `folder` for a new file named after `title` with `extension`: "<name><extension>", else
// "<name> (2)<extension>", "<name> (3)<extension>", ... the first that does not exist (not even as a
// link), is not `taken` (the paths unfinished tasks have chosen) and, when `claim` is given, that claim
// accepts (it reserves the name on disk, true when it did; false passes the candidate over). The folder is
// created (0755) when missing; a failure to create it, to look a candidate up or of claim is returned.
util::Result<std::string> outputPath(const std::string& folder, std::string_view title,
                                     std::string_view extension,
                                     const std::function<bool(const std::string&)>& taken,
                                     const std::function<util::Result<bool>(const std::string&)>& claim = {});

// Reserves the output name `candidate` on disk by creating "<candidate>.part" (0600) exclusively: true when
// this call created it, false when something (a file, a link) already has that name.
util::Result<bool> claimPartFile(const std::string& candidate);

}  // namespace marrowlight::download
