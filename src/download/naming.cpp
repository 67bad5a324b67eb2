/*
 * Turns a video's title into a file name, picks its extension and finds a path in the download
 * folder that is still free. Titles are handled as code points, so that cleaning and cutting do
 * not split a character. outputPath cleans the title once, then runs numbered candidates past the
 * disk, the caller's `taken` and last the caller's `claim`. claimPartFile has the form of such a
 * claim, and extensionFor stands apart: callers pass its result in as `extension`. No state is
 * kept between calls.
 */
#include "download/naming.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace marrowlight::download {

namespace {

namespace fs = std::filesystem;

// One code point of UTF-8 text with the bytes it took; an invalid byte stands for itself.
struct CodePoint {
  char32_t value;
  std::string_view bytes;
};

// The `bytes` views point into `text`, which must outlive the result.
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Char c = util::decodeUtf8(text.substr(i));
    // A size of 0 marks an invalid byte; stepping over it as one byte keeps the loop moving.
    const std::size_t size = c.size == 0 ? 1 : c.size;
    // An invalid byte takes its own number as value: 0x93 falls among the control characters and
    // later becomes a space, while 0xE9 stays in the name as it is.
    out.push_back({c.size == 0 ? static_cast<unsigned char>(text[i]) : c.value, text.substr(i, size)});
    i += size;
  }
  return out;
}

// Unicode's White_Space property.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isForbidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// Steps 1-3: forbidden characters become spaces, white space runs one space, both ends trimmed.
std::vector<CodePoint> cleanWords(std::string_view title) {
  std::vector<CodePoint> out;
  bool pendingSpace = false;
  for (const CodePoint& cp : decode(title)) {
    if (isWhiteSpace(cp.value) || isForbidden(cp.value)) {
      // White space before the first kept character is dropped, and a whole run sets the flag just
      // once.
      pendingSpace = !out.empty();
      continue;
    }
    // The space is written only when another character follows, so the end needs no trimming: " a:
    // b " gives "a b".
    if (pendingSpace) out.push_back({U' ', " "});
    pendingSpace = false;
    out.push_back(cp);
  }
  return out;
}

std::string join(const std::vector<CodePoint>& cps) {
  std::string out;
  for (const CodePoint& cp : cps) out += cp.bytes;
  return out;
}

// Windows takes these names for devices whatever follows a dot ("NUL.txt", "PRN.x"), and ignores the
// case; COM and LPT go with any of the digits 0-9 and the superscripts 1-3.
bool isReservedDeviceName(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (util::equalsIgnoreCase(stem, r)) return true;
  }
  // A bare "COM" or "LPT" is not reserved; a digit has to follow.
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!util::equalsIgnoreCase(prefix, "COM") && !util::equalsIgnoreCase(prefix, "LPT")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // A superscript digit takes two bytes in UTF-8, so the one-byte test above does not see it.
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

}  // namespace

std::string extensionFor(std::string_view url, std::string_view contentType) {
  std::string path;
  // A URL that does not parse leaves the path empty, and the content type decides.
  if (auto parsed = boost::urls::parse_uri_reference(url)) path = parsed->path();
  const auto slash = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  // The dot must be in the last path part: in "/v1.2/clip" it is at 3, before the slash at 5, and
  // does not count.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string extension = util::toLower(std::string_view(path).substr(dot));
    for (std::string_view known : {".ts", ".mp4", ".m4v", ".mov", ".mkv", ".webm"}) {
      if (extension == known) return extension;
    }
  }
  const std::string type = util::toLower(contentType);
  if (type.find("webm") != std::string::npos) return ".webm";
  if (type.find("quicktime") != std::string::npos) return ".mov";
  if (type.find("mp2t") != std::string::npos) return ".ts";
  return ".mp4";
}

std::string safeFilename(std::string_view title) {
  std::vector<CodePoint> name = cleanWords(title);
  while (!name.empty() && (name.back().value == U'.' || name.back().value == U' ')) name.pop_back();
  // This follows the trimming, because a title such as "..." is empty only after it.
  if (name.empty()) name = decode(kDefaultTitle);
  if (name.size() > 100) name.resize(100);
  // With three-byte characters 66 are kept (198 bytes), since a 67th would make 201.
  if (platform::fileNamesLimitedInBytes()) {
    std::size_t bytes = 0;
    std::size_t keep = 0;
    while (keep < name.size() && bytes + name[keep].bytes.size() <= kMaxNameBytes)
      bytes += name[keep++].bytes.size();
    name.resize(keep);
  }
  std::string out = join(name);
  // Checked on the finished text, as trimming can uncover a reserved name: "nul..." becomes "nul",
  // then "_nul".
  if (isReservedDeviceName(out)) out.insert(0, "_");
  return out;
}

util::Result<std::string> outputPath(const std::string& folder, std::string_view title,
                                     std::string_view extension,
                                     const std::function<bool(const std::string&)>& taken,
                                     const std::function<util::Result<bool>(const std::string&)>& claim) {
  const fs::path dir = platform::utf8Path(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", folder, ec.message()));
  const std::string name = safeFilename(title);
  for (long n = 1;; ++n) {
    const std::string file =
        n == 1 ? name + std::string(extension) : fmt::format("{} ({}){}", name, n, extension);
    const fs::path candidatePath = dir / platform::utf8Path(file);
    const std::string candidate = platform::utf8String(candidatePath);
    // The link itself is looked at, not its target, so a dangling link also counts as occupied.
    const fs::file_status status = fs::symlink_status(candidatePath, ec);
    // A missing entry is what the search hopes for, though it may be reported through `ec`; other
    // errors leave the name undecided and end the search.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return util::fail(fmt::format("lstat {}: {}", candidate, ec.message()));
    }
    if (fs::exists(status) || (taken && taken(candidate))) continue;
    if (!claim) return candidate;
    // The claim comes last because it may leave something on disk. It also settles the race with a
    // program that took the name after the check above.
    auto claimed = claim(candidate);
    if (!claimed) return util::fail(claimed.error());
    if (*claimed) return candidate;
  }
}

util::Result<bool> claimPartFile(const std::string& candidate) {
  // Creation and the test for existence are one step, so two callers cannot both get the name. The
  // empty file stays behind as the reservation.
  auto file = platform::File::createNew(candidate + ".part", 0600);
  if (file) {
    (void)file->close();
    return true;
  }
  // A name already in use is no error here: false makes outputPath try the next number, while an
  // error would end its search.
  if (file.error().is(util::ErrorKind::kExists)) return false;
  return util::fail(file.error());
}

}  // namespace marrowlight::download
