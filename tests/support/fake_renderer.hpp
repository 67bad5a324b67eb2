// A fake gmediarender for tests: its description and its captured SOAP answers (from the shared renderer
// fixtures), served by FakeHttpServer on 127.0.0.1; tests replace the answer of single actions.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "model/device.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_paths.hpp"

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
  FakeRenderer()
      : server_([this](const RecordedRequest& req) { return answer(req); }) {}

  void override(const std::string& action, Reply reply) {
    std::lock_guard lock(mu_);
    overrides_[action] = std::move(reply);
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

  std::mutex mu_;
  std::map<std::string, Reply> overrides_;
  FakeHttpServer server_;  // last: stops before the state its handler reads goes away
};

}  // namespace marrowlight::dlnatest
