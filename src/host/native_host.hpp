// nativeHost: the host's state for one run of the request loop, and the action dispatch.
//
// `handle` looks the request's action up in the action table (exact, case-sensitive match) and runs it; an
// unknown action answers "UNKNOWN_ACTION". Only the loop's thread touches a NativeHost, so it has no lock;
// the services it holds guard their own state.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "dlna/discovery.hpp"
#include "dlna/soap.hpp"
#include "download/manager.hpp"
#include "download/start.hpp"
#include "protocol/messages.hpp"
#include "proxy/server.hpp"
#include "util/error.hpp"

namespace marrowlight::host {

using util::Json;

inline constexpr const char* kVersion = "0.7.0";

struct HostOptions {
  proxy::Server::Options proxy{};
  // Renderer discovery; replaceable in tests.
  std::function<dlna::DiscoveryResult(util::Clock::duration)> discover = [](util::Clock::duration t) {
    return dlna::DiscoverDetailed(t);
  };
  // How long a transport command's effect on the renderer is waited for before it counts as not carried out.
  util::Clock::duration confirmTime = dlna::kConfirmTime;
  // The download manager's folder and state file (empty: the user's defaults); replaceable in tests.
  download::Manager::Options downloads{};
};

class NativeHost {
 public:
  NativeHost() : NativeHost(HostOptions{}) {}
  explicit NativeHost(HostOptions options);
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;
  ~NativeHost();

  // Runs the request's action. Exactly one of the value and the error is meaningful.
  util::Result<Json> handle(protocol::NativeRequest request);

  // Ends the host's services (closes the media proxy). Idempotent; also run by the destructor.
  void shutdown();

  // The action names in table order.
  std::vector<std::string> actions() const;

  // The active cast, for tests and diagnostics.
  const std::string& activeToken() const { return activeToken_; }
  const std::string& activeContentType() const { return activeContentType_; }
  double positionOffset() const { return positionOffset_; }
  proxy::Server& proxyServer() { return *proxyServer_; }

 private:
  using Action = util::Result<Json> (NativeHost::*)(const protocol::NativeRequest&);
  util::Result<Json> ping(const protocol::NativeRequest& request);
  // Removes the installed host (setup::Uninstall); the loop ends the host after a successful answer.
  util::Result<Json> uninstall(const protocol::NativeRequest& request);
  util::Result<Json> discover(const protocol::NativeRequest& request);
  util::Result<Json> cast(const protocol::NativeRequest& request);
  util::Result<Json> transport(const protocol::NativeRequest& request);
  util::Result<Json> setVolume(const protocol::NativeRequest& request);
  util::Result<Json> transportStatus(const protocol::NativeRequest& request);
  util::Result<Json> downloadStart(const protocol::NativeRequest& request);
  util::Result<Json> downloadList(const protocol::NativeRequest& request);
  util::Result<Json> downloadStatus(const protocol::NativeRequest& request);
  util::Result<Json> downloadCancel(const protocol::NativeRequest& request);
  util::Result<Json> downloadRemove(const protocol::NativeRequest& request);
  util::Result<Json> downloadResume(const protocol::NativeRequest& request);
  util::Result<Json> downloadOpenFolder(const protocol::NativeRequest& request);
  util::Result<Json> captureStart(const protocol::NativeRequest& request);
  util::Result<Json> capturePrepare(const protocol::NativeRequest& request);
  // Casts the prepared capture and waits (up to the request's timeout, 45 s by default, 60 s at most) until
  // the renderer has connected to the stream; no other request is read meanwhile.
  util::Result<Json> captureActivate(const protocol::NativeRequest& request);
  util::Result<Json> captureStatus(const protocol::NativeRequest& request);
  util::Result<Json> downloadCaptureStart(const protocol::NativeRequest& request);
  util::Result<Json> downloadCaptureAppend(const protocol::NativeRequest& request);
  util::Result<Json> downloadCaptureFinish(const protocol::NativeRequest& request);
  // The download manager, made (folder created, state file read) on the first download action, so a host
  // that only casts never touches the download folder.
  download::Manager& downloadManager();
  // Moves playback: a restart of a live stream at the position, or an AVTransport seek. Gives the mode.
  util::Result<std::string> seek(double position, const model::Device& device);

  // Casts `url` of the session `token` to `device` (dlna::Cast) and gives the content type the renderer took.
  // For an MPEG-TS stream that the proxy makes live, a renderer that refuses "video/mp2t" (UPnP 714) is
  // cast again with "video/mpeg", announced by the session's live routes too; the type that worked is kept
  // for the device, so the next cast to it starts with that type.
  util::Result<std::string> castStream(const std::string& token, const std::string& url,
                                       const std::string& contentType, const model::Device& device,
                                       const model::Media& media, const model::DeliveryPlan& plan);

  // The active cast.
  void makeActive(const proxy::Stream& stream, const model::Media& media);
  void clearActive();
  void removeActiveSession(const std::string& token);

  HostOptions options_;
  std::unique_ptr<proxy::Server> proxyServer_;
  std::string activeToken_;
  model::Media activeMedia_;
  model::DeliveryPlan activePlan_;
  std::string activeStreamURL_;
  std::string activeContentType_;
  double positionOffset_ = 0;
  // The MPEG-TS content type each renderer took for a live stream, by its UDN (or its control URL when it
  // has none), for the life of the host.
  std::map<std::string, std::string, std::less<>> liveStreamTypes_;

  std::unique_ptr<download::Manager> downloadManager_;
  std::unique_ptr<download::Downloads> downloads_;

  std::map<std::string, Action, std::less<>> table_;
  bool shutDown_ = false;
};

// A copy of `url` whose query carries exactly one "marrowlightStart" (three decimals) and one
// "marrowlightNonce", other keys kept, the query re-encoded in form encoding with keys in ascending order.
util::Result<std::string> restartURL(const std::string& url, double position, long long nonce);

// "INVALID_DEVICE" unless the device has an AVTransport control URL.
util::Status checkDevice(const model::Device& device);

// The fixed capability list of "ping", in order.
const std::vector<std::string>& capabilities();

}  // namespace marrowlight::host
