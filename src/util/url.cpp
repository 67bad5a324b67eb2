/*
 * Resolves URL references and reads or writes form-encoded query parameters with Boost.URL;
 * queryValue splits the raw query before it decodes, so an escaped "&" or "=" stays part of its
 * key or value.
 */
#include "util/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>
#include <string>

#include "util/strings.hpp"

namespace marrowlight::util {

bool resolveReference(const boost::urls::url_view_base& base, const boost::urls::url_view_base& reference,
                      boost::urls::url& dest) {
  if (!boost::urls::resolve(base, reference, dest)) return false;
  if (!dest.has_authority()) return true;
  std::string path(dest.encoded_path());
  bool changed = false;
  for (;;) {
    if (path.starts_with("/../")) {
      // Three characters go, not four, so that the slash of the next segment stays: "/../../g"
      // becomes "/../g" and then "/g".
      path.erase(0, 3);
    } else if (path == "/..") {
      path = "/";
    } else {
      break;
    }
    changed = true;
  }
  if (changed) dest.set_encoded_path(path);
  return true;
}

std::optional<std::string> decodeQueryComponent(std::string_view text) {
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return escaped->decode(options);
}

std::string encodeQueryComponent(std::string_view text) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, options);
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  for (std::string_view pair : split(rawQuery, '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    // Without a "=", eq is npos and substr(0, npos) is the whole pair, which is then the key.
    auto key = decodeQueryComponent(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value =
        decodeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value with a broken escape does not end the search; a later pair of the same name can
    // still answer.
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace marrowlight::util
