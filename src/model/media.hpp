// Media, Track and Segment: one web video as the extension found it on a page.
//
// Plain values: whoever holds one owns a copy. JSON forms keep the members in field order; members marked
// "omitted when empty" below are left out of the JSON when empty, zero or absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace marrowlight::model {

using util::Json;

struct Track {
  std::string URL;
  std::string ContentType;
  std::int64_t CodecID = 0;  // "codecid", omitted when 0: 7 is H.264, 12 is H.265
  double Bitrate = 0;
  double Width = 0;
  double Height = 0;
  std::string Quality;

  bool operator==(const Track&) const = default;
};

struct Segment {
  std::string URL;
  double Duration = 0;
  double Size = 0;

  bool operator==(const Segment&) const = default;
};

struct Media {
  std::string Site;
  std::string Kind;
  std::string DeliveryMode;   // omitted when empty
  std::string CaptureTarget;  // omitted when empty
  std::string SubtitleMode;   // omitted when empty
  std::string SubtitleText;   // omitted when empty
  std::string URL;
  std::string HLSURL;         // omitted when empty
  std::string ContentType;
  std::string Title;
  std::string Quality;
  double Duration = 0;
  std::int64_t Size = 0;      // omitted when 0
  double CurrentTime = 0;
  std::string PageURL;
  std::optional<std::map<std::string, std::string>> Headers;  // written as null when absent
  std::optional<Track> Video;  // omitted when absent
  std::optional<Track> Audio;  // omitted when absent
  std::vector<Segment> Segments;  // omitted when empty

  bool operator==(const Media&) const = default;
};

Json toJson(const Track& track);
Json toJson(const Segment& segment);
Json toJson(const Media& media);

// Strict decoders: a known key with a value of the wrong JSON type is an error; null leaves a field empty.
util::Result<Track> trackFromJson(const Json& value);
util::Result<Segment> segmentFromJson(const Json& value);
util::Result<Media> mediaFromJson(const Json& value);

}  // namespace marrowlight::model
