/*
 * Converts a web video, its tracks and its segments to JSON and back. The Media functions call the
 * Track and Segment ones for the nested parts, and each reader gathers its fields through one
 * FieldReader whose status is asked once at the end. A value is handed out only when that status
 * is good, so callers never see a half-read one.
 */
#include "model/media.hpp"

#include "util/json.hpp"

namespace marrowlight::model {

using util::FieldReader;
using util::jsonReal;

Json toJson(const Track& t) {
  Json j = Json::object();
  j["url"] = t.URL;
  j["contentType"] = t.ContentType;
  // Zero is what a new Track already holds, so a reader that finds no key ends with the same
  // value.
  if (t.CodecID != 0) j["codecid"] = t.CodecID;
  j["bitrate"] = jsonReal(t.Bitrate);
  j["width"] = jsonReal(t.Width);
  j["height"] = jsonReal(t.Height);
  j["quality"] = t.Quality;
  return j;
}

Json toJson(const Segment& s) {
  Json j = Json::object();
  j["url"] = s.URL;
  j["duration"] = jsonReal(s.Duration);
  j["size"] = jsonReal(s.Size);
  return j;
}

Json toJson(const Media& m) {
  Json j = Json::object();
  j["site"] = m.Site;
  j["kind"] = m.Kind;
  // For the strings guarded like this, empty and absent are one and the same: the difference does
  // not survive the JSON.
  if (!m.DeliveryMode.empty()) j["deliveryMode"] = m.DeliveryMode;
  if (!m.CaptureTarget.empty()) j["captureTarget"] = m.CaptureTarget;
  if (!m.SubtitleMode.empty()) j["subtitleMode"] = m.SubtitleMode;
  if (!m.SubtitleText.empty()) j["subtitleText"] = m.SubtitleText;
  j["url"] = m.URL;
  if (!m.HLSURL.empty()) j["hlsUrl"] = m.HLSURL;
  j["contentType"] = m.ContentType;
  j["title"] = m.Title;
  j["quality"] = m.Quality;
  j["duration"] = jsonReal(m.Duration);
  if (m.Size != 0) j["size"] = m.Size;
  j["currentTime"] = jsonReal(m.CurrentTime);
  j["pageUrl"] = m.PageURL;
  // Headers keeps absent and empty apart: an absent map is written as null, an empty one as {}.
  if (m.Headers) {
    Json h = Json::object();
    for (const auto& [k, v] : *m.Headers) h[k] = v;
    j["headers"] = std::move(h);
  } else {
    j["headers"] = nullptr;
  }
  if (m.Video) j["video"] = toJson(*m.Video);
  if (m.Audio) j["audio"] = toJson(*m.Audio);
  if (!m.Segments.empty()) {
    Json list = Json::array();
    for (const auto& s : m.Segments) list.push_back(toJson(s));
    j["segments"] = std::move(list);
  }
  return j;
}

util::Result<Track> trackFromJson(const Json& value) {
  Track t;
  FieldReader r(value, "Track");
  r.text("url", t.URL);
  r.text("contentType", t.ContentType);
  r.integer("codecid", t.CodecID);
  r.real("bitrate", t.Bitrate);
  r.real("width", t.Width);
  r.real("height", t.Height);
  r.text("quality", t.Quality);
  if (auto s = r.status(); !s) return util::fail(s.error());
  return t;
}

util::Result<Segment> segmentFromJson(const Json& value) {
  Segment s;
  FieldReader r(value, "Segment");
  r.text("url", s.URL);
  r.real("duration", s.Duration);
  r.real("size", s.Size);
  if (auto st = r.status(); !st) return util::fail(st.error());
  return s;
}

util::Result<Media> mediaFromJson(const Json& value) {
  Media m;
  FieldReader r(value, "Media");
  r.text("site", m.Site);
  r.text("kind", m.Kind);
  r.text("deliveryMode", m.DeliveryMode);
  r.text("captureTarget", m.CaptureTarget);
  r.text("subtitleMode", m.SubtitleMode);
  r.text("subtitleText", m.SubtitleText);
  r.text("url", m.URL);
  r.text("hlsUrl", m.HLSURL);
  r.text("contentType", m.ContentType);
  r.text("title", m.Title);
  r.text("quality", m.Quality);
  r.real("duration", m.Duration);
  r.integer("size", m.Size);
  r.real("currentTime", m.CurrentTime);
  r.text("pageUrl", m.PageURL);
  // Read into a plain map first, because Headers must stay unset unless the reader reports a map
  // through hasHeaders.
  std::map<std::string, std::string> headers;
  bool hasHeaders = false;
  r.textMap("headers", headers, hasHeaders);
  if (hasHeaders) m.Headers = std::move(headers);
  r.nested("video", m.Video, trackFromJson);
  r.nested("audio", m.Audio, trackFromJson);
  // The array is walked by hand, and its errors are passed to the reader so that the one status
  // check below covers them too.
  if (const Json* v = r.member("segments")) {
    if (!v->is_array()) {
      r.failWith(util::Error("json: cannot unmarshal " + util::jsonTypeName(*v) +
                             " into field Media.segments of type []Segment"));
    } else {
      for (const auto& item : *v) {
        auto s = segmentFromJson(item);
        if (!s) {
          r.failWith(s.error());
          // Stops at the first bad segment. If the third of five fails, the two already stored are
          // dropped with m when the status is checked.
          break;
        }
        m.Segments.push_back(std::move(*s));
      }
    }
  }
  if (auto s = r.status(); !s) return util::fail(s.error());
  return m;
}

}  // namespace marrowlight::model
