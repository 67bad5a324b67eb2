#include "proxy/subtitle.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/files.hpp"
#include "platform/fonts.hpp"
#include "platform/system.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

namespace {

constexpr const char* kCode = "INVALID_SUBTITLE";

// The fixed look of burnt-in subtitles, in the force_style syntax of FFmpeg's subtitles filter, in a font
// that has Chinese glyphs on this system (a plain name, safe inside the style).
std::string forceStyle() {
  return ":force_style='FontName=" + platform::subtitleFontFamily() +
         ",FontSize=24,PrimaryColour=&H00FFFFFF,OutlineColour=&H00000000,"
         "BorderStyle=1,Outline=2,Shadow=0,MarginV=32'";
}

bool validMode(std::string_view mode) { return mode == "original" || mode == "bilingual"; }

util::Error invalid(std::string message) { return util::Error::app(kCode, std::move(message)); }

// The text of the last failed C library call (the standard streams report nothing better).
std::string lastErrorText() {
  int err = errno;
  if (err == 0) return "input/output error";
  return std::generic_category().message(err);
}

}  // namespace

util::Status validateSubtitle(const model::Media& media) {
  std::string_view mode = util::trimSpace(media.SubtitleMode);
  std::string_view text = util::trimSpace(media.SubtitleText);
  if (!mode.empty() || !text.empty()) {
    if (text.empty()) return util::fail(invalid("已请求内嵌字幕，但字幕内容为空"));
    if (!validMode(mode)) return util::fail(invalid("字幕模式无效"));
  }
  if (media.SubtitleText.size() > kMaxSubtitleBytes) return util::fail(invalid("字幕内容过大"));
  return {};
}

bool hasSubtitles(const model::Media& media) { return !util::trimSpace(media.SubtitleText).empty(); }

util::Result<std::string> writeSessionSubtitle(const std::string& token, const model::Media& media) {
  if (util::trimSpace(media.SubtitleText).empty()) return util::fail(invalid("字幕内容为空"));
  if (!validMode(util::trimSpace(media.SubtitleMode))) return util::fail(invalid("字幕模式无效"));
  if (media.SubtitleText.size() > kMaxSubtitleBytes) return util::fail(invalid("字幕内容过大"));

  namespace fs = std::filesystem;
  const fs::path path =
      platform::utf8Path(platform::tempDir()) / platform::utf8Path("marrowlight-cast-" + token + ".srt");
  const std::string pathText = platform::utf8String(path);

  // Opening truncates a file left under this name, so no old content is ever exposed; the permissions are
  // narrowed before any of the new content is written, also for a file that existed with wider ones.
  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return util::fail(fmt::format("open {}: {}", pathText, lastErrorText()));
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) {
    out.close();
    fs::remove(path, ec);
    return util::fail(fmt::format("chmod {}: {}", pathText, ec.message()));
  }
  errno = 0;
  out.write(media.SubtitleText.data(), static_cast<std::streamsize>(media.SubtitleText.size()));
  out.flush();
  const bool written = out.good();
  std::string writeError = written ? std::string() : lastErrorText();
  out.close();
  if (!written || out.fail()) {
    if (writeError.empty()) writeError = lastErrorText();
    fs::remove(path, ec);
    return util::fail(fmt::format("write {}: {}", pathText, writeError));
  }
  return pathText;
}

std::string subtitleFilterPath(std::string_view path) {
  // The path is read twice: first by the filter-graph parser, inside the single quotes the filter puts
  // around it (there only a quote is special, and a backslash is literal), then by the option parser, for
  // which the backslashes below escape the separators. A quote cannot be escaped inside quotes, so it leaves
  // them, goes through as \' (written \\\' at graph level) and opens them again.
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\\') c = '/';
    switch (c) {
      case '\'':
        out += "'\\\\\\''";
        continue;
      case '\\':
      case ':':
      case '[':
      case ']':
      case ',':
      case ';':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

std::string subtitleCaptureFilter(const std::string& path, double offset) {
  std::string base = "subtitles='" + subtitleFilterPath(path) + "'" + forceStyle();
  if (offset > 0) return fmt::format("setpts=PTS+{:.3f}/TB,{},setpts=PTS-{:.3f}/TB", offset, base, offset);
  return base;
}

std::vector<std::string> subtitleStreamEncodeArgs(const std::string& path, double offset) {
  return {"-vf",      subtitleCaptureFilter(path, offset),
          "-c:v",     "libx264",
          "-preset",  "veryfast",
          "-crf",     "20",
          "-pix_fmt", "yuv420p",
          "-c:a",     "aac",
          "-b:a",     "192k"};
}

}  // namespace marrowlight::proxy
