/*
 * Chooses among three fixed content-features strings by cast mode; the returned view points at
 * constant data, so it stays valid for the whole run.
 */
#include "model/delivery_plan.hpp"

#include "model/content_features.hpp"

namespace marrowlight::model {

std::string_view contentFeaturesForMode(std::string_view mode) {
  if (mode == "capture") return liveContentFeatures;
  if (mode == "split" || mode == "hls-transcode" || mode == "subtitle-transcode" ||
      mode == "capture-seekable") {
    return transcodedContentFeatures;
  }
  return directContentFeatures;
}

}  // namespace marrowlight::model
