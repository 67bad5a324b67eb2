#include "util/url.hpp"

#include <string>

#include <boost/url/url_view.hpp>

namespace marrowlight::util {

bool resolveReference(const boost::urls::url_view_base& base, const boost::urls::url_view_base& reference,
                      boost::urls::url& dest) {
  if (!boost::urls::resolve(base, reference, dest)) return false;
  if (!dest.has_authority()) return true;
  std::string path(dest.encoded_path());
  bool changed = false;
  for (;;) {
    if (path.starts_with("/../")) {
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

}  // namespace marrowlight::util
