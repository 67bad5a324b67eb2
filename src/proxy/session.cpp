/*
 * Gives a session its locked accessors and its teardown, turns a stream into JSON, and answers URL
 * questions that depend on session data. The path stored through the setter is the file that
 * closing deletes. Credential checks look up a lower-cased host, so the session's set must hold
 * lower-case names.
 */
#include "proxy/session.hpp"

#include <boost/url/parse.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "proxy/hls.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace marrowlight::proxy {

using util::Error;

Json toJson(const Stream& s) {
  Json j = Json::object();
  j["token"] = s.Token;
  j["url"] = s.URL;
  j["contentType"] = s.ContentType;
  if (!s.Warning.empty()) j["warning"] = s.Warning;
  if (!s.UploadURL.empty()) j["uploadUrl"] = s.UploadURL;
  if (s.Duration != 0) j["duration"] = util::jsonReal(s.Duration);
  return j;
}

std::string Session::subtitlePath() const {
  std::lock_guard lock(mutex_);
  return subtitlePath_;
}

void Session::setSubtitlePath(std::string path) {
  std::lock_guard lock(mutex_);
  subtitlePath_ = std::move(path);
}

std::string Session::liveContentType() const {
  std::lock_guard lock(mutex_);
  return liveContentType_;
}

void Session::setLiveContentType(std::string type) {
  std::lock_guard lock(mutex_);
  liveContentType_ = std::move(type);
}

void Session::close() {
  // Comes first, so running requests are told to stop before their buffer and subtitle file go
  // away.
  ended.cancel();
  if (Capture) (void)Capture->close();  // a second close is refused, and harmless
  std::lock_guard lock(mutex_);
  if (!subtitlePath_.empty()) {
    std::error_code ec;
    // With an error code, a failed removal does not throw; the path is cleared either way, so a
    // second close skips this block.
    std::filesystem::remove(platform::utf8Path(subtitlePath_), ec);
    subtitlePath_.clear();
  }
}

util::Result<std::string> parseHTTPURL(std::string_view text) {
  auto invalid = [] { return util::fail(Error::app("INVALID_URL", "视频地址无效")); };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid();
  auto id = parsed->scheme_id();
  if (id != boost::urls::scheme::http && id != boost::urls::scheme::https) return invalid();
  if (parsed->encoded_host().empty()) return invalid();
  std::string out(text);
  // The scheme opens the text, so its indexes fit the copy: HTTPS becomes https, while host and
  // path keep their case.
  for (std::size_t i = 0; i < parsed->scheme().size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

std::string urlHost(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  return util::toLower(parsed->encoded_host());
}

bool mayCarryCredentials(const Session& session, std::string_view url) {
  std::string host = urlHost(url);
  // An unparsable URL yields an empty host and is refused without consulting the set.
  return !host.empty() && session.credentialHosts.contains(host);
}

std::string loopbackInput(const Session& session, std::string_view url) {
  return session.loopbackBase + hlsRoutePath(session, url);
}

}  // namespace marrowlight::proxy
