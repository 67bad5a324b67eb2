#include "dlna/cast.hpp"

#include "dlna/soap.hpp"
#include "dlna/xml_util.hpp"
#include "util/strings.hpp"

namespace marrowlight::dlna {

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
  out += model::contentFeaturesForMode(mode);
  out += '"';
  out += durationAttribute;
  out += '>';
  out += xml::escapeText(url);
  out += "</res></item></DIDL-Lite>";
  return out;
}

namespace {

// The renderer's CurrentTransportState, trimmed; an error when it cannot be read.
util::Result<std::string> transportState(const util::Context& ctx, const model::Service& transport) {
  auto body =
      SOAP(ctx, transport.ServiceType, transport.ControlURL, "GetTransportInfo", {{"InstanceID", "0"}});
  if (!body) return util::fail(body.error());
  auto info = parseTransportInfo(*body);
  if (!info) return util::fail(info.error());
  return std::string(util::trimSpace(info->CurrentTransportState));
}

// The renderer's position (RelTime) in seconds; an error when it cannot be read.
util::Result<double> position(const util::Context& ctx, const model::Service& transport) {
  auto body =
      SOAP(ctx, transport.ServiceType, transport.ControlURL, "GetPositionInfo", {{"InstanceID", "0"}});
  if (!body) return util::fail(body.error());
  auto info = parsePositionInfo(*body);
  if (!info) return util::fail(info.error());
  return parseDuration(info->RelTime);
}

// Play; a 701 while the renderer is not PLAYING yet is tried again a little later.
util::Status play(const util::Context& ctx, const model::Service& transport) {
  for (int attempt = 1;; ++attempt) {
    auto r =
        SOAP(ctx, transport.ServiceType, transport.ControlURL, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
    if (r) return {};
    if (upnpErrorCode(r.error()) != kUPnPTransitionNotAvailable || attempt >= kPlayAttempts) {
      return util::fail(r.error());
    }
    if (!ctx.sleepFor(kPlayRetryDelay)) return util::fail(r.error());
    // A renderer that already plays refuses a redundant Play with the same code.
    if (auto state = transportState(ctx, transport); state && *state == "PLAYING") return {};
  }
}

// Waits until the renderer reports PLAYING, for at most kPlayingWait. False when the state could not be read
// or did not become PLAYING in time (the Seek is then sent all the same).
bool waitUntilPlaying(const util::Context& ctx, const model::Service& transport) {
  const auto until = util::Clock::now() + kPlayingWait;
  for (;;) {
    auto state = transportState(ctx, transport);
    if (!state) return false;
    if (*state == "PLAYING") return true;
    if (util::Clock::now() >= until || !ctx.sleepFor(kPlayingPollInterval)) return false;
  }
}

// Reads the position back after a Seek: true once it is within kSeekTolerance below `target` (or beyond),
// or when it cannot be read at all (nothing more to learn by seeking again).
bool arrived(const util::Context& ctx, const model::Service& transport, double target) {
  for (int check = 0; check < kSeekChecks; ++check) {
    if (!ctx.sleepFor(kSeekCheckInterval)) return true;
    auto at = position(ctx, transport);
    if (!at) return true;
    if (*at >= target - kSeekTolerance) return true;
  }
  return false;
}

// Moves a renderer that has just been told to play to `target`. With `readBack` the position is checked and
// the Seek sent again while the renderer is not there. Best effort: the outcome is not reported.
void seekToStart(const util::Context& parent, const model::Service& transport, double target, bool readBack) {
  const util::Context ctx = parent.withTimeout(kStartSeekBudget);
  (void)waitUntilPlaying(ctx, transport);
  if (!ctx.sleepFor(kSeekSettle)) return;
  const SOAPArguments seek{{"InstanceID", "0"}, {"Unit", "REL_TIME"}, {"Target", formatDuration(target)}};
  for (int attempt = 1; attempt <= kStartSeekAttempts && !ctx.done(); ++attempt) {
    auto sent = SOAP(ctx, transport.ServiceType, transport.ControlURL, "Seek", seek);
    if (sent) {
      if (!readBack || arrived(ctx, transport, target)) return;
    } else if (!ctx.sleepFor(kSeekCheckInterval)) {
      return;  // a renderer that refuses now (rygel while TRANSITIONING) may take it a moment later
    }
  }
}

}  // namespace

util::Status Cast(const util::Context& ctx, std::string_view streamURL, std::string_view contentType,
                  const model::Device& device, const model::Media& media, const model::DeliveryPlan& plan) {
  const model::Service& transport = device.AVTransport;
  const std::string metadata = didlMetadata(media.Title, streamURL, contentType, plan.mode, media.Duration);

  auto set = SOAP(ctx, transport.ServiceType, transport.ControlURL, "SetAVTransportURI",
                  {{"InstanceID", "0"}, {"CurrentURI", std::string(streamURL)}, {"CurrentURIMetaData", metadata}});
  if (!set) return util::fail(set.error());

  if (auto s = play(ctx, transport); !s) return s;

  // The page's position is a convenience: a renderer that cannot seek there still plays from the start.
  // A renderer counts the position of a stream made live from the start of what the proxy serves it, and
  // the proxy answers its Seek with a stream that begins at the target: the position it reports then
  // says nothing about whether the Seek took.
  if (media.CurrentTime >= kCastSeekThreshold) {
    seekToStart(ctx, transport, media.CurrentTime, plan.contentFeatures == directContentFeatures);
  }
  return {};
}

}  // namespace marrowlight::dlna
