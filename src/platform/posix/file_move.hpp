// The portable way of moving a file without replacing another, on its own so that it can be tested where
// the system's own no-replace rename is available.
#pragma once

#include <string>

#include "util/error.hpp"

namespace marrowlight::platform::posix {

// Moves `from` to `to` by a hard link to the new name and removing the old one: true when moved; false,
// with nothing changed, when `to` exists. The fallback of moveNoReplace (files.hpp) where the file system
// refuses a rename that must not replace; it needs a file system with hard links.
util::Result<bool> moveByLink(const std::string& from, const std::string& to);

}  // namespace marrowlight::platform::posix
