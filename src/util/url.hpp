// RFC 3986 reference resolution on top of Boost.URL.
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>

namespace marrowlight::util {

// Resolves `reference` against `base` into `dest`, as RFC 3986 section 5.2 says. Boost.URL 1.81 keeps ".."
// segments that climb above the root ("http://a/../g"); the RFC drops them ("http://a/g"), and so does this.
// False when the reference cannot be resolved (a base without a scheme).
bool resolveReference(const boost::urls::url_view_base& base, const boost::urls::url_view_base& reference,
                      boost::urls::url& dest);

}  // namespace marrowlight::util
