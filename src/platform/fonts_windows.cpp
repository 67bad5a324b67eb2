#include "platform/fonts.hpp"

namespace marrowlight::platform {

// Microsoft YaHei has shipped with every Windows since Vista and covers Latin as well as Chinese text.
std::string subtitleFontFamily() {
  return "Microsoft YaHei";
}

}  // namespace marrowlight::platform
