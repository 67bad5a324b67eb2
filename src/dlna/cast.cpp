#include "dlna/cast.hpp"

#include "dlna/soap.hpp"
#include "dlna/xml_util.hpp"
#include "util/strings.hpp"

namespace marrowlight::dlna {

std::string castMode(const model::Media& media) {
  if (media.Kind == "capture" && media.CaptureTarget == "video" && media.Duration > 0) return "capture-seekable";
  if (!util::trimSpace(media.SubtitleText).empty()) return "subtitle-transcode";
  return media.Kind;
}

std::string_view contentFeaturesForMode(std::string_view mode) {
  if (mode == "capture") return liveContentFeatures;
  if (mode == "split" || mode == "hls-transcode" || mode == "subtitle-transcode" || mode == "capture-seekable") {
    return transcodedContentFeatures;
  }
  return directContentFeatures;
}

std::string didlMetadata(std::string_view title, std::string_view url, std::string_view contentType,
                         std::string_view mode, double duration) {
  std::string durationAttribute;
  if (duration > 0) durationAttribute = " duration=\"" + formatDuration(duration) + ".000\"";
  std::string out;
  out.reserve(512 + title.size() + url.size());
  out += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  out += R"(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/")";
  out += R"( xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">)";
  out += R"(<item id="0" parentID="0" restricted="1"><dc:title>)";
  out += xml::escapeText(title.empty() ? std::string_view("Marrowlight") : title);
  out += "</dc:title>";
  out += R"(<upnp:class>object.item.videoItem</upnp:class><res protocolInfo="http-get:*:)";
  out += xml::escapeText(contentType);
  out += ':';
  out += contentFeaturesForMode(mode);
  out += '"';
  out += durationAttribute;
  out += '>';
  out += xml::escapeText(url);
  out += "</res></item></DIDL-Lite>";
  return out;
}

util::Status Cast(const util::Context& ctx, std::string_view streamURL, std::string_view contentType,
                  const model::Device& device, const model::Media& media) {
  const model::Service& transport = device.AVTransport;
  const std::string metadata = didlMetadata(media.Title, streamURL, contentType, castMode(media), media.Duration);

  auto set = SOAP(ctx, transport.ServiceType, transport.ControlURL, "SetAVTransportURI",
                  {{"InstanceID", "0"}, {"CurrentURI", std::string(streamURL)}, {"CurrentURIMetaData", metadata}});
  if (!set) return util::fail(set.error());

  auto play = SOAP(ctx, transport.ServiceType, transport.ControlURL, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
  if (!play) return util::fail(play.error());

  if (media.CurrentTime >= kCastSeekThreshold) {
    // The page's position is a convenience: a renderer that cannot seek there still plays from the start.
    (void)SOAP(ctx, transport.ServiceType, transport.ControlURL, "Seek",
               {{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", formatDuration(media.CurrentTime)}});
  }
  return {};
}

}  // namespace marrowlight::dlna
