// A fake gmediarender for tests: its description and its captured SOAP answers (from the shared renderer
// fixtures), served by FakeHttpServer on 127.0.0.1; tests replace the answer of single actions, or let it
// play a stream the way the real renderers do (see FakeRenderer::Playback).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dlna/soap.hpp"
#include "dlna/xml_util.hpp"
#include "http/client.hpp"
#include "model/device.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_paths.hpp"
#include "util/context.hpp"

namespace marrowlight::dlnatest {

inline const std::string kFixtures = marrowlight::testing::sharedDir() + "/peers/renderer/fixtures/";
inline constexpr const char* kAVT1 = "urn:schemas-upnp-org:service:AVTransport:1";

inline Reply capture(const std::string& name) { return dlnatest::replyFromCapture(dlnatest::readFile(kFixtures + name)); }

inline Reply okBody(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

inline Reply status(int code, std::string body = "") {
  Reply r;
  r.status = code;
  r.reason = "Status";
  r.body = std::move(body);
  return r;
}

// A SOAP fault with a UPnP error code, shaped as rygel sends it.
inline Reply upnpFault(int code, const std::string& description) {
  return status(
      500,
      fmt::format(R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
                  R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>)"
                  R"(<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>)"
                  R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{}</errorCode>)"
                  R"(<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body>)"
                  R"(</s:Envelope>)",
                  code, description));
}

// The text of the first element named `name` (local name) inside a SOAP request's action element.
inline std::string soapArgument(const RecordedRequest& req, const std::string& name) {
  pugi::xml_document doc;
  if (!dlna::xml::parse(doc, req.body)) return {};
  pugi::xml_node body = dlna::xml::child(dlna::xml::root(doc), "Body");
  return dlna::xml::text(dlna::xml::child(body.first_child(), name));
}

// The action name of a SOAP request, from its SOAPAction header ("type#Action").
inline std::string actionOf(const RecordedRequest& req) {
  std::string h = req.header("SOAPAction");
  auto hash = h.find('#');
  return hash == std::string::npos ? "" : h.substr(hash + 1, h.size() - hash - 2);
}

// A fake gmediarender: its description (URLBase pointing back at this server) and its captured SOAP
// answers; tests replace the answer of single actions.
class FakeRenderer {
 public:
  // Playback the way the real renderers behave around a cast. Without it every action gets its captured
  // answer (always PLAYING at 0:00:02).
  struct Playback {
    // After Play, GetTransportInfo answers TRANSITIONING this many times before PLAYING (rygel while it
    // loads); a Seek before PLAYING is refused with 711, as rygel does.
    int transitioningReads = 0;
    // This many Seeks are answered 200 and change nothing (gmediarender just after Play).
    int ignoredSeeks = 0;
    // This many Plays are answered with 701 (rygel right after SetAVTransportURI).
    int refusedPlays = 0;
    // SetAVTransportURI sends a HEAD to the stream, as rygel does, and refuses it with 714 when its
    // Content-Type is one of these (716 when the HEAD fails). Empty: no HEAD.
    std::vector<std::string> refusedTypes;
  };

  FakeRenderer()
      : server_([this](const RecordedRequest& req) { return answer(req); }) {}

  void play(Playback playback) {
    std::lock_guard lock(mu_);
    playback_ = std::move(playback);
  }
  // The Content-Types the stream's HEAD answered, in order (with Playback::refusedTypes).
  std::vector<std::string> streamTypes() const {
    std::lock_guard lock(mu_);
    return streamTypes_;
  }
  // The position the fake plays at (with Playback), in seconds.
  double position() const {
    std::lock_guard lock(mu_);
    return position_;
  }
  // The requests of one action, in order.
  std::vector<RecordedRequest> requestsFor(const std::string& action) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == "POST" && actionOf(r) == action) out.push_back(std::move(r));
    }
    return out;
  }

  void override(const std::string& action, Reply reply) {
    std::lock_guard lock(mu_);
    overrides_[action] = std::move(reply);
  }
  void clearOverride(const std::string& action) {
    std::lock_guard lock(mu_);
    overrides_.erase(action);
  }
  std::string location() const { return server_.url("/description.xml"); }
  FakeHttpServer& server() { return server_; }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST") out.push_back(actionOf(r));
    }
    return out;
  }
  model::Device device() const {
    model::Device d;
    d.ID = "uuid:fake";
    d.AVTransport = {kAVT1, server_.url("/upnp/control/rendertransport1")};
    d.RenderingControl = model::Service{"urn:schemas-upnp-org:service:RenderingControl:1",
                                        server_.url("/upnp/control/rendercontrol1")};
    return d;
  }

 private:
  Reply answer(const RecordedRequest& req) {
    if (req.method == "GET" && req.target == "/description.xml") {
      Reply r;
      r.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
      r.body = dlnatest::readFile(kFixtures + "description.xml");
      r.body.replace(r.body.find("http://10.77.0.2:49494/"), 23, server_.url("/"));
      return r;
    }
    const std::string action = actionOf(req);
    {
      std::lock_guard lock(mu_);
      if (auto it = overrides_.find(action); it != overrides_.end()) return it->second;
    }
    if (auto played = playing(action, req)) return *played;
    if (auto followed = following(action, req)) return *followed;
    static const std::map<std::string, std::string> kCaptured = {
        {"SetAVTransportURI", "soap/SetAVTransportURI.response.xml"},
        {"Play", "soap/Play.response.xml"},
        {"Pause", "soap/Pause.response.xml"},
        {"Stop", "soap/Stop.response.xml"},
        {"Seek", "soap/Seek.response.xml"},
        {"SetVolume", "soap/SetVolume.response.xml"},
        {"GetTransportInfo", "soap/GetTransportInfo-playing.response.xml"},
        {"GetPositionInfo", "soap/GetPositionInfo.response.xml"},
    };
    if (auto it = kCaptured.find(action); it != kCaptured.end()) return capture(it->second);
    return capture("soap/fault-unknown-action.response.xml");
  }

  std::optional<Reply> playing(const std::string& action, const RecordedRequest& req) {
    std::unique_lock lock(mu_);
    if (!playback_) return std::nullopt;
    Playback& p = *playback_;
    if (action == "SetAVTransportURI") {
      if (!p.refusedTypes.empty()) {
        const std::vector<std::string> refused = p.refusedTypes;
        lock.unlock();  // the HEAD may reach a server that calls back into this renderer's test
        auto type = headContentType(soapArgument(req, "CurrentURI"));
        lock.lock();
        if (!type) return upnpFault(716, "Resource not found");
        streamTypes_.push_back(*type);
        if (std::ranges::find(refused, *type) != refused.end()) return upnpFault(714, "Illegal MIME-type");
      }
      state_ = "STOPPED";
      position_ = 0;
      return capture("soap/SetAVTransportURI.response.xml");
    }
    if (action == "Play") {
      if (p.refusedPlays > 0) {
        --p.refusedPlays;
        return upnpFault(701, "Transition not available");
      }
      transitioning_ = p.transitioningReads;
      state_ = transitioning_ > 0 ? "TRANSITIONING" : "PLAYING";
      return capture("soap/Play.response.xml");
    }
    if (action == "Pause" || action == "Stop") {
      state_ = action == "Pause" ? "PAUSED_PLAYBACK" : "STOPPED";
      return capture(action == "Pause" ? "soap/Pause.response.xml" : "soap/Stop.response.xml");
    }
    if (action == "GetTransportInfo") {
      const std::string state = state_;
      if (state_ == "TRANSITIONING" && --transitioning_ <= 0) state_ = "PLAYING";
      return okBody(fmt::format(
          R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
          R"(<u:GetTransportInfoResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">)"
          R"(<CurrentTransportState>{}</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>)"
          R"(<CurrentSpeed>1</CurrentSpeed></u:GetTransportInfoResponse></s:Body></s:Envelope>)",
          state));
    }
    if (action == "Seek") {
      if (state_ != "PLAYING") return upnpFault(711, "Illegal seek target");
      if (p.ignoredSeeks > 0) {
        --p.ignoredSeeks;
        return capture("soap/Seek.response.xml");
      }
      position_ = dlna::parseDuration(soapArgument(req, "Target"));
      return capture("soap/Seek.response.xml");
    }
    if (action == "GetPositionInfo") {
      const auto whole = static_cast<long>(position_);
      return okBody(fmt::format(
          R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
          R"(<u:GetPositionInfoResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><Track>1</Track>)"
          R"(<TrackDuration>0:01:00</TrackDuration><TrackURI></TrackURI><RelTime>{}:{:02}:{:02}</RelTime>)"
          R"(</u:GetPositionInfoResponse></s:Body></s:Envelope>)",
          whole / 3600, whole / 60 % 60, whole % 60));
    }
    return std::nullopt;
  }

  // Without Playback the captured answers, but a status read after Play, Pause, Stop or Seek shows their
  // effect, as every real renderer's does (a replaced answer of the command changes nothing).
  std::optional<Reply> following(const std::string& action, const RecordedRequest& req) {
    std::lock_guard lock(mu_);
    static const std::map<std::string, std::string> kEffect = {
        {"Play", "PLAYING"}, {"Pause", "PAUSED_PLAYBACK"}, {"Stop", "STOPPED"}};
    if (auto it = kEffect.find(action); it != kEffect.end()) {
      commanded_ = it->second;
      return std::nullopt;
    }
    if (action == "Seek") {
      seekedTo_ = dlna::parseDuration(soapArgument(req, "Target"));
      return std::nullopt;
    }
    if (action == "SetAVTransportURI") seekedTo_.reset();
    if (action == "GetTransportInfo" && commanded_) {
      Reply r = capture("soap/GetTransportInfo-playing.response.xml");
      r.body.replace(r.body.find("PLAYING"), 7, *commanded_);
      return r;
    }
    if (action == "GetPositionInfo" && seekedTo_) {
      Reply r = capture("soap/GetPositionInfo.response.xml");
      const auto whole = static_cast<long>(*seekedTo_);
      r.body.replace(r.body.find("<RelTime>0:00:02</RelTime>"), 26,
                     fmt::format("<RelTime>{}:{:02}:{:02}</RelTime>", whole / 3600, whole / 60 % 60, whole % 60));
      return r;
    }
    return std::nullopt;
  }

  // The Content-Type of a HEAD to `url` (with the header rygel sends), or nullopt when it fails.
  static std::optional<std::string> headContentType(const std::string& url) {
    http::Request head;
    head.method = "HEAD";
    head.url = url;
    head.headers.set("getContentFeatures.dlna.org", "1");
    head.timeout = std::chrono::seconds(5);
    auto response = http::fetch(util::Context(), head);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    return response->headers.get("Content-Type");
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> overrides_;
  std::optional<Playback> playback_;
  std::string state_ = "NO_MEDIA_PRESENT";  // guarded by mu_, as the rest of the playback
  int transitioning_ = 0;
  double position_ = 0;
  std::optional<std::string> commanded_;  // without Playback: the state the last command left
  std::optional<double> seekedTo_;        // without Playback: the last Seek's target
  std::vector<std::string> streamTypes_;
  FakeHttpServer server_;  // last: stops before the state its handler reads goes away
};

}  // namespace marrowlight::dlnatest
