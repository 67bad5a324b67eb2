/*
 * Checks that is() and hasCode() search through an error's causes, while code() answers for the
 * outermost layer alone.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace marrowlight::util {
namespace {

TEST(Error, TextFormIsMessageAloneAndKindsWalkTheCauseChain) {
  Error app = Error::app("INVALID_DEVICE", "DLNA 设备信息无效", Json{{"status", 500}});
  EXPECT_EQ(app.text(), "DLNA 设备信息无效");
  EXPECT_TRUE(app.isApp());
  ASSERT_NE(app.details(), nullptr);
  EXPECT_EQ((*app.details())["status"], 500);

  Error wrapped = Error::wrap("probe: context canceled", canceledError());
  EXPECT_FALSE(wrapped.isApp());
  EXPECT_TRUE(wrapped.is(ErrorKind::kCanceled));
  EXPECT_FALSE(wrapped.is(ErrorKind::kEndOfInput));
  Error twice = Error::wrap("outer", Error::wrap("inner", app));
  EXPECT_TRUE(twice.hasCode("INVALID_DEVICE"));
  // The outer wrap carries no code of its own, although hasCode() has just found INVALID_DEVICE
  // two levels further down.
  EXPECT_EQ(twice.code(), "");
}

}  // namespace
}  // namespace marrowlight::util
