// Playlists through the proxy: the rewrite that sends every further address of a source's playlist back
// through the signed "hls" route, and the measuring of a playlist's length. Every address the rewrite writes
// must be one the session signed, so no playlist can make the proxy fetch an address it did not issue.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "proxy/hls.hpp"
#include "proxy/page_headers.hpp"
#include "proxy/session.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"

using namespace marrowlight;

namespace {

bool isSignatureChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Every "/hls/TOKEN/<name>?u=<address>&s=<signature>" in `out` names an address signed for `session`.
void checkSigned(const std::string& out, const proxy::Session& session) {
  const std::string prefix = "/hls/" + session.Token + "/";
  for (std::size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
    const std::size_t q = out.find_first_of("?/\"\n", at + prefix.size());
    FUZZ_CHECK(q != std::string::npos && out.compare(q, 3, "?u=") == 0);
    const std::size_t amp = out.find("&s=", q + 3);
    FUZZ_CHECK(amp != std::string::npos);
    auto target = util::base64UrlDecode(std::string_view(out).substr(q + 3, amp - q - 3));
    FUZZ_CHECK(target.has_value());
    std::size_t end = amp + 3;
    while (end < out.size() && isSignatureChar(out[end])) ++end;
    FUZZ_CHECK(proxy::verifyTarget(session, *target, std::string_view(out).substr(amp + 3, end - amp - 3)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static proxy::Session* session = [] {
    auto* s = new proxy::Session;
    s->Token = "TOKEN";
    s->signingKey = std::string(32, 'k');
    return s;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = proxy::rewritePlaylist(text, "https://cdn.example/v/list.m3u8", *session);
  // A source's own text that spells a proxy path of this session stays as it was in tags and comments.
  if (out && text.find("/hls/" + session->Token) == std::string_view::npos) checkSigned(*out, *session);

  auto duration = proxy::hlsPlaylistDuration(text, "https://cdn.example/v/list.m3u8");
  FUZZ_CHECK(duration.seconds >= 0);
  if (!duration.next.empty()) {
    FUZZ_CHECK(util::startsWithIgnoreCase(duration.next, "http:") ||
               util::startsWithIgnoreCase(duration.next, "https:"));
  }
  for (auto line : proxy::playlistLines(text)) FUZZ_CHECK(line.size() <= proxy::kMaxPlaylistLine);
  return 0;
}
