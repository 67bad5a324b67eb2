// Addresses from outside: the extension's media and page URLs, playlist references resolved against their
// playlist, and query components of the proxy's own addresses.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "proxy/session.hpp"
#include "util/url.hpp"

using namespace marrowlight;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "base\0reference" or a reference against a fixed base.
  std::string_view baseText = "https://cdn.example/a/b/list.m3u8?x=1";
  std::string_view refText = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    baseText = input.substr(0, nul);
    refText = input.substr(nul + 1);
  }

  auto base = boost::urls::parse_uri_reference(baseText);
  auto ref = boost::urls::parse_uri_reference(refText);
  if (base && ref) {
    boost::urls::url dest;
    if (util::resolveReference(*base, *ref, dest)) {
      FUZZ_CHECK(dest.has_scheme());
      // With an authority and a path from the root no ".." climbs above the root. (Boost.URL 1.81 also reads
      // some broken authorities, "http://h:./x", as a host with a rootless path; such a result stands.)
      if (dest.has_authority() && dest.encoded_path().starts_with('/')) {
        for (auto segment : dest.encoded_segments()) FUZZ_CHECK(segment != "..");
      }
    }
  }

  if (auto decoded = util::decodeQueryComponent(input)) {
    (void)util::encodeQueryComponent(*decoded);
  }
  auto back = util::decodeQueryComponent(util::encodeQueryComponent(input));
  FUZZ_CHECK(back && *back == input);
  (void)util::queryValue(input, "u");

  if (auto http = proxy::parseHTTPURL(input)) {
    FUZZ_CHECK(http->starts_with("http://") || http->starts_with("https://"));
    auto again = proxy::parseHTTPURL(*http);
    FUZZ_CHECK(again && *again == *http);
  }
  (void)proxy::urlHost(input);
  return 0;
}
