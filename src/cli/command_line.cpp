/*
 * Turns a command's name and its words into a checked Command, or into an error text ready to
 * show, without talking to the host. parseCommand asks shapeOf what the command accepts from its
 * source, lets split sort the words by that shape, then converts them in the branch of the
 * command. That order matters: the branches read positional[0] without a test of their own because
 * split has already enforced the counts. Subtitle files are read here and capture files are
 * checked here, so such problems surface before a request is built.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "platform/files.hpp"

namespace marrowlight::cli {

namespace {

using util::Json;

// The largest finite double: as an upper bound it rejects nothing, since number() has already
// refused infinities.
constexpr double kNoLimit = std::numeric_limits<double>::max();
constexpr double kDefaultDiscoverMs = 4000;
constexpr double kMaxDiscoverMs = 60000;  // the host searches at most 6 s whatever it is asked

// The words of one command: "--name value" options and positional arguments, in their order.
struct Words {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> options;  // a repeated option keeps its last value

  // Names keep their dashes ("--title"). Null means the option was not given, which differs from
  // an empty value. The pointer leads into the map, so it holds only while this Words lives
  // unchanged.
  const std::string* option(std::string_view name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
};

// What a command accepts.
struct Shape {
  // Spelled with the dashes, since split compares whole words. The views point at string literals,
  // which outlive every Shape.
  std::vector<std::string_view> options;  // each takes a value
  std::size_t minPositional = 0;
  std::size_t maxPositional = 0;
  std::string usage;  // "seek <seconds> --device <name|location|id>"
};

// Walks the words once: an accepted option takes the word after it, the rest become positional.
// The counts are checked only at the end, so an unknown option is reported before a missing
// argument.
util::Result<Words> split(const std::string& name, const std::vector<std::string>& words,
                          const Shape& shape) {
  Words out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only two dashes followed by something make an option. "-5" stays positional, so "seek -5"
    // reaches the range check and is refused there with the message about seconds.
    if (w.size() <= 2 || !w.starts_with("--")) {
      out.positional.push_back(w);
      continue;
    }
    if (std::find(shape.options.begin(), shape.options.end(), w) == shape.options.end()) {
      return util::fail(name + ": unknown option " + w + " (usage: " + shape.usage + ")");
    }
    if (i + 1 >= words.size()) return util::fail(name + ": " + w + " needs a value");
    // The value is taken as it stands, even if it begins with dashes: "--title --kind" gives the
    // title "--kind". Advancing i keeps it from being read again as a word of its own.
    out.options[w] = words[++i];
  }
  if (out.positional.size() < shape.minPositional) {
    return util::fail(name + ": missing argument (usage: " + shape.usage + ")");
  }
  if (out.positional.size() > shape.maxPositional) {
    // Indexing with the maximum finds the first surplus word: with a maximum of 1, "a b" names
    // "b", at index 1.
    return util::fail(name + ": unexpected argument \"" + out.positional[shape.maxPositional] +
                      "\" (usage: " + shape.usage + ")");
  }
  return out;
}

// `text` as a finite decimal number from `min` to `max`, written in full ("12", "12.5", "1e3"); with `whole`,
// one without a fraction.
std::optional<double> number(std::string_view text, double min, double max, bool whole) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "12abc" is caught by comparing `end`
  // with the end of the text. Empty text gives an error code. "inf" and "nan" do parse, which is
  // why isfinite is needed.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  // Both bounds are included. With `whole`, the value counts and not its spelling: "1e3" passes as
  // 1000, while 12.5 differs from its floor 12 and is refused.
  if (value < min || value > max || (whole && value != std::floor(value))) return std::nullopt;
  return value;
}

// `what` completes the sentence after "is not", so callers pass a noun phrase that also tells the
// permitted range.
util::Result<double> numberFor(const std::string& name, const std::string& text, double min, double max,
                               bool whole, std::string_view what) {
  if (auto value = number(text, min, max, whole)) return *value;
  return util::fail(name + ": \"" + text + "\" is not " + std::string(what));
}

util::Result<std::string> readFile(const std::string& name, const std::string& path) {
  std::ifstream in(platform::utf8Path(path), std::ios::binary);
  std::string content(std::istreambuf_iterator<char>(in), {});
  // Checked after reading: a stream that never opened yields no characters, so empty content alone
  // can't tell a failure from an empty file, which is a valid result.
  if (!in.is_open() || in.bad()) return util::fail(name + ": cannot read " + path);
  return content;
}

// --duration and --subtitles, when given, into `media`.
util::Status addDurationAndSubtitles(const std::string& name, const Words& w, Json& media) {
  if (const auto* duration = w.option("--duration")) {
    auto seconds = numberFor(name, *duration, 0, kNoLimit, false, "a duration in seconds (0 or more)");
    if (!seconds) return util::fail(seconds.error());
    media["duration"] = util::jsonReal(*seconds);
  }
  if (const auto* subtitles = w.option("--subtitles")) {
    auto content = readFile(name, *subtitles);
    if (!content) return util::fail(content.error());
    media["subtitleMode"] = "original";
    // The record carries the file's text, not its path.
    media["subtitleText"] = std::move(*content);
  }
  return {};
}

// Later settings override earlier ones, so the order of the steps decides the result: defaults
// first, then the options, then the separate tracks.
util::Result<Json> buildMedia(const std::string& name, const Words& w) {
  const std::string url = w.positional.empty() ? "" : w.positional[0];
  Json media = Json{{"kind", "progressive"}, {"url", url}, {"title", "Marrowlight"}};
  if (const auto* kind = w.option("--kind")) media["kind"] = *kind;
  if (const auto* title = w.option("--title")) media["title"] = *title;
  if (const auto* type = w.option("--content-type")) media["contentType"] = *type;
  if (auto added = addDurationAndSubtitles(name, w, media); !added) return util::fail(added.error());
  const auto *video = w.option("--video"), *audio = w.option("--audio");
  // Compares two null tests, so it is true when exactly one of the two options was given.
  if ((video == nullptr) != (audio == nullptr)) return util::fail(name + ": --video and --audio go together");
  // Matters for download, whose url is optional in its shape because separate tracks can replace
  // it; an empty url given as a word is refused here too.
  if (video == nullptr && url.empty()) return util::fail(name + ": missing argument (the video's url)");
  if (video != nullptr) {
    // Separate tracks: the host joins them live with FFmpeg.
    media["kind"] = "split";
    // From here on the kind is "split", whatever --kind said; a url that was given stays in the
    // record beside the tracks.
    media["video"] = Json{{"url", *video}, {"codecid", 7}};
    media["audio"] = Json{{"url", *audio}, {"codecid", 0}};
  }
  return media;
}

// The media of a recording as the browser describes what it records: a captured video, titled after the file
// unless --title says otherwise.
util::Result<Json> buildRecordingMedia(const std::string& name, const Words& w) {
  // Present because the shape of "record" demands exactly one positional word.
  const std::string& file = w.positional[0];
  const auto* title = w.option("--title");
  Json media =
      Json{{"kind", "capture"},
           {"captureTarget", "video"},
           {"title", title != nullptr ? *title : platform::utf8String(platform::utf8Path(file).stem())}};
  if (auto added = addDurationAndSubtitles(name, w, media); !added) return util::fail(added.error());
  return media;
}

// The media of a tab capture as the extension describes it: titled after the file unless --title says
// otherwise.
Json buildCaptureMedia(const Words& w) {
  const std::string& file = w.positional[0];
  const auto* title = w.option("--title");
  // The stem drops only the last extension: "talk.part1.webm" becomes "talk.part1". --duration is
  // not put in this record; parseCommand hands it over in Command::number.
  return Json{{"kind", "capture"},
              {"title", title != nullptr ? *title : platform::utf8String(platform::utf8Path(file).stem())}};
}

// What `name` accepts from `source`; nullopt for a command that does not exist there.
std::optional<Shape> shapeOf(const std::string& name, CommandSource source) {
  const bool shell = source == CommandSource::kShell;
  Shape s;
  s.usage = name;
  if (name == "discover") {
    // The same setting arrives in two forms: a bare word in the shell, an option on the command
    // line. parseCommand has to look for it in the matching place.
    if (shell) {
      s.maxPositional = 1;
      s.usage += " [MS]";
    } else {
      s.options = {"--timeout"};
      s.usage += " [--timeout MS]";
    }
  } else if (name == "cast") {
    s.options = {"--kind", "--title", "--subtitles", "--content-type", "--duration", "--video", "--audio"};
    s.minPositional = s.maxPositional = 1;
    s.usage +=
        " <url> [--kind K] [--title T] [--subtitles file.srt] [--content-type T] [--duration S]"
        " [--video URL --audio URL]";
  } else if (name == "download") {
    s.options = {"--kind", "--title", "--threads", "--subtitles", "--content-type", "--video", "--audio"};
    // The minimum stays 0, since the url may be left out with --video and --audio; buildMedia
    // checks that one of the two forms is there.
    s.maxPositional = 1;
    s.usage +=
        " <url> [--kind K] [--threads 1-16] [--title T] [--subtitles file.srt] [--video URL --audio URL]";
  } else if (name == "record") {
    s.options = {"--title", "--subtitles", "--duration"};
    s.minPositional = s.maxPositional = 1;
    s.usage += " <recording.webm> [--title T] [--subtitles file.srt] [--duration S]";
  } else if (name == "capture") {
    s.options = {"--title", "--duration"};
    s.minPositional = s.maxPositional = 1;
    s.usage += " <recording.webm> [--title T] [--duration S]";
  } else if (name == "cancel" || name == "remove" || name == "open" || name == "resume") {
    s.minPositional = s.maxPositional = 1;
    s.usage += " <task id>";
  } else if (name == "seek" || name == "volume") {
    s.minPositional = s.maxPositional = 1;
    s.usage += name == "seek" ? " <seconds>" : " <0-100>";
  } else if (name == "raw" && !shell) {
    s.minPositional = 1;
    // The largest size_t means no upper limit on the number of requests.
    s.maxPositional = std::numeric_limits<std::size_t>::max();
    s.usage += " '<json request>' ['<json request>' ...]";
  } else if (name == "watch") {
    if (!shell) return std::nullopt;
  } else if (name == "shell") {
    // A shell can't be started from inside a shell.
    if (shell) return std::nullopt;
  } else if (name != "ping" && name != "play" && name != "pause" && name != "stop" && name != "status" &&
             name != "downloads") {
    // The names listed in the condition take no words of their own and keep the empty shape; any
    // name that reaches this line is unknown for its source.
    return std::nullopt;
  }
  // Added last so that it closes the usage text. In the shell it is left out, and split then
  // refuses --device as an unknown option.
  if (!shell && drivesRenderer(name)) {
    s.options.push_back("--device");
    s.usage += " --device <name|location|id>";
  }
  return s;
}

}  // namespace

// Decides both that --device is accepted (shapeOf) and that it is required (parseCommand), so a
// name added here gets both on the command line.
bool drivesRenderer(const std::string& name) {
  return name == "cast" || name == "capture" || name == "play" || name == "pause" || name == "stop" ||
         name == "seek" || name == "volume" || name == "status" || name == "watch";
}

util::Result<Command> parseCommand(const std::string& name, const std::vector<std::string>& words,
                                   CommandSource source) {
  auto shape = shapeOf(name, source);
  if (!shape) return util::fail("unknown command \"" + name + "\"");
  auto w = split(name, words, *shape);
  if (!w) return util::fail(w.error());

  Command c;
  c.name = name;
  if (source == CommandSource::kArguments && drivesRenderer(name)) {
    const std::string* device = w->option("--device");
    // split lets an empty value through (--device ""), so emptiness is tested here as well as
    // absence.
    if (device == nullptr || device->empty()) {
      return util::fail(name + ": the renderer is missing (usage: " + shape->usage + ")");
    }
    c.device = *device;
  }
  // Starts as a successful 0, so commands without a number pass the common check at the end, while
  // the numeric branches only assign and leave their error to it.
  util::Result<double> value = 0.0;
  if (name == "discover") {
    const std::string* ms = source == CommandSource::kShell
                                ? (w->positional.empty() ? nullptr : &w->positional[0])
                                : w->option("--timeout");
    value = ms == nullptr ? kDefaultDiscoverMs
                          : numberFor(name, *ms, 1, kMaxDiscoverMs, true,
                                      "a whole number of milliseconds from 1 to 60000");
  } else if (name == "seek") {
    value = numberFor(name, w->positional[0], 0, kNoLimit, false, "a position in seconds (0 or more)");
  } else if (name == "volume") {
    value = numberFor(name, w->positional[0], 0, 100, true, "a whole number from 0 to 100");
  } else if (name == "cast" || name == "download") {
    auto media = buildMedia(name, *w);
    if (!media) return util::fail(media.error());
    c.media = std::move(*media);
    if (const auto* threads = w->option("--threads")) {
      auto count = numberFor(name, *threads, 1, 16, true, "a whole number of connections from 1 to 16");
      if (!count) return util::fail(count.error());
      // The cast loses nothing: the value is already known to be whole and from 1 to 16.
      c.threads = static_cast<int>(*count);
    }
  } else if (name == "record") {
    auto media = buildRecordingMedia(name, *w);
    if (!media) return util::fail(media.error());
    c.media = std::move(*media);
    // Only the path is kept, and the file is not tried here, because a recording may also be a
    // pipe.
    c.file = w->positional[0];
  } else if (name == "capture") {
    c.media = buildCaptureMedia(*w);
    c.file = w->positional[0];
    // Its size and length set the pace of the uploads: a file, not a pipe.
    std::error_code error;
    // The overload with an error code returns false for a missing path and does not throw. Opening
    // the file as well finds one that exists but can't be read.
    if (!std::filesystem::is_regular_file(platform::utf8Path(c.file), error) ||
        !std::ifstream(platform::utf8Path(c.file)).is_open()) {
      return util::fail(name + ": cannot read " + c.file + " (a recording file is needed)");
    }
    if (std::filesystem::file_size(platform::utf8Path(c.file), error) == 0 && !error)
      return util::fail(name + ": " + c.file + " is empty");
    if (const auto* duration = w->option("--duration")) {
      const auto seconds = number(*duration, 0, kNoLimit, false);
      // number() includes its lower bound, so 0 needs a refusal of its own: in Command::number a 0
      // stands for a duration that was not given.
      if (!seconds || *seconds <= 0)
        return util::fail(name + ": \"" + *duration + "\" is not a duration in seconds (more than 0)");
      value = *seconds;
    }
  } else if (name == "cancel" || name == "remove" || name == "open" || name == "resume") {
    c.taskId = w->positional[0];
  } else if (name == "raw") {
    c.requests = std::move(w->positional);
  }
  // The one place where a refused number from discover, seek or volume becomes the command's
  // error.
  if (!value) return util::fail(value.error());
  c.number = *value;
  return c;
}

}  // namespace marrowlight::cli
