// URL helpers on top of Boost.URL: reference resolution, and the form encoding of query parameters.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace marrowlight::util {

// Resolves `reference` against `base` into `dest`, as RFC 3986 section 5.2 says. Boost.URL 1.81 keeps ".."
// segments that climb above the root ("http://a/../g"); the RFC drops them ("http://a/g"), and so does this.
// False when the reference cannot be resolved (a base without a scheme).
bool resolveReference(const boost::urls::url_view_base& base, const boost::urls::url_view_base& reference,
                      boost::urls::url& dest);

// Percent-decoding of one query key or value in form encoding ("%XX" escapes, "+" a space). Nullopt when an
// escape is broken ("%", "%4", "%zz").
std::optional<std::string> decodeQueryComponent(std::string_view text);
// Form encoding of one query key or value: everything but A-Z a-z 0-9 - _ . ~ escaped (upper-case hex),
// spaces as "+".
std::string encodeQueryComponent(std::string_view text);
// The first value of `name` in a raw query string, decoded as above. Pairs that do not decode, or hold a
// ";", are skipped; a key without "=" has the empty value.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace marrowlight::util
