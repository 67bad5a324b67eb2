// The plain relay: the source fetched with the session's safe headers and streamed back unchanged, with the
// byte range the renderer asked for.
#pragma once

#include <string>

#include "model/content_features.hpp"
#include "proxy/http_server.hpp"
#include "proxy/session.hpp"
#include "util/error.hpp"

namespace marrowlight::proxy {

// The shared strings as C strings (they are literals, so their data is NUL-terminated).
inline constexpr const char* kDirectContentFeatures = model::directContentFeatures.data();
inline constexpr const char* kLiveContentFeatures = model::liveContentFeatures.data();
inline constexpr const char* kTranscodedContentFeatures = model::transcodedContentFeatures.data();

// The session's headers plus the renderer's Range, for one upstream request to `url`; Cookie and
// Authorization only when `url` is on a host the extension gave for the session.
util::HeaderSet requestHeaders(const HttpRequest& request, const Session& session, std::string_view url);
// Relays `url` to the renderer (HEAD stays HEAD, every other method becomes GET).
util::Status proxyUpstream(ResponseWriter& response, const HttpRequest& request, const std::string& url,
                           const Session& session);
// True when an error's text says the renderer's connection went away.
bool isReceiverDisconnect(const util::Error* error);

}  // namespace marrowlight::proxy
