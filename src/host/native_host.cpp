/*
 * Routes each request by its action name to a member function, and answers ping and uninstall
 * itself. The constructor fills the table once, so handling a request is one lookup and one call,
 * whose value or error goes back to the loop unchanged. Shutdown takes effect once, whether the
 * loop or the destructor asks first.
 */
#include "host/native_host.hpp"

#include "ffmpeg/detect.hpp"
#include "platform/system.hpp"
#include "setup/install.hpp"

namespace marrowlight::host {

using protocol::NativeRequest;

namespace {
// A fixed, short, lower-case name of the environment the host is built with.
constexpr const char* kRuntime = "cpp23";
}  // namespace

const std::vector<std::string>& capabilities() {
  static const std::vector<std::string> list = {
      "dlna-discovery",       "media-proxy",           "capture-upload",      "capture-ready-handshake",
      "file-receiver",        "hls-download",          "multi-thread-download", "capture-download",
      "transport-status",     "transport-seek"};
  return list;
}

// The proxy is made from options_, not from the moved-from parameter. This relies on options_
// being declared before proxyServer_ in the class, since members are initialised in declaration
// order.
NativeHost::NativeHost(HostOptions options)
    : options_(std::move(options)), proxyServer_(proxy::Server::New(options_.proxy)) {
  // emplace keeps the first entry of a key, so a name registered twice would silently stay with
  // its earlier handler.
  table_.emplace("ping", &NativeHost::ping);
  table_.emplace("discover", &NativeHost::discover);
  table_.emplace("cast", &NativeHost::cast);
  table_.emplace("transport", &NativeHost::transport);
  table_.emplace("setVolume", &NativeHost::setVolume);
  table_.emplace("transportStatus", &NativeHost::transportStatus);
  table_.emplace("captureStart", &NativeHost::captureStart);
  table_.emplace("capturePrepare", &NativeHost::capturePrepare);
  table_.emplace("captureActivate", &NativeHost::captureActivate);
  table_.emplace("captureStatus", &NativeHost::captureStatus);
  table_.emplace("downloadStart", &NativeHost::downloadStart);
  table_.emplace("downloadList", &NativeHost::downloadList);
  table_.emplace("downloadStatus", &NativeHost::downloadStatus);
  table_.emplace("downloadCancel", &NativeHost::downloadCancel);
  table_.emplace("downloadRemove", &NativeHost::downloadRemove);
  table_.emplace("downloadResume", &NativeHost::downloadResume);
  table_.emplace("downloadOpenFolder", &NativeHost::downloadOpenFolder);
  table_.emplace("downloadCaptureStart", &NativeHost::downloadCaptureStart);
  table_.emplace("downloadCaptureAppend", &NativeHost::downloadCaptureAppend);
  table_.emplace("downloadCaptureFinish", &NativeHost::downloadCaptureFinish);
  table_.emplace("uninstall", &NativeHost::uninstall);
}

NativeHost::~NativeHost() { shutdown(); }

void NativeHost::shutdown() {
  // The destructor calls this again after the loop's own shutdown; the flag makes that second call
  // return here.
  if (shutDown_) return;
  shutDown_ = true;
  proxyServer_->Close();
  // Running downloads end: their tasks read "failed", the resumable ones keep what they fetched.
  downloads_.reset();
}

std::vector<std::string> NativeHost::actions() const {
  std::vector<std::string> names;
  // The map is sorted by key, so "captureActivate" comes first although "ping" was registered
  // first.
  for (const auto& [name, fn] : table_) names.push_back(name);
  return names;
}

util::Result<Json> NativeHost::handle(NativeRequest request) {
  auto it = table_.find(request.Action);
  if (it == table_.end()) return util::fail(util::Error::app("UNKNOWN_ACTION", "未知操作：" + request.Action));
  // The handler gets a reference to this function's own copy of the request, valid only until it
  // returns.
  return (this->*(it->second))(request);
}

util::Result<Json> NativeHost::ping(const NativeRequest&) {
  ffmpeg::Info info = ffmpeg::Detect();
  // Keys in ascending byte order.
  Json result = Json::object();
  result["capabilities"] = capabilities();
  result["ffmpeg"] = ffmpeg::toJson(info);
  result["platform"] = platform::platformName();
  result["runtime"] = kRuntime;
  result["version"] = kVersion;
  return result;
}

util::Result<Json> NativeHost::uninstall(const NativeRequest&) {
  // The proxy and downloads are left alone here; they end when the loop exits after writing the
  // answer.
  auto result = setup::Uninstall();
  if (!result) return util::fail(result.error());
  return setup::toJson(*result);
}

}  // namespace marrowlight::host
