/*
 * Builds error values and searches their cause chains. The factories start from a plain message
 * and fill in one more attribute, while wrap moves the old error into a shared immutable node
 * below the new one. Kind and code stay on the wrapped error, so is and hasCode walk from the
 * outermost link down.
 */
#include "util/error.hpp"

#include <nlohmann/json.hpp>

namespace marrowlight::util {

Error Error::app(std::string code, std::string message) {
  Error e(std::move(message));
  e.code_ = std::move(code);
  return e;
}

Error Error::app(std::string code, std::string message, Json details) {
  Error e = app(std::move(code), std::move(message));
  e.details_ = std::make_shared<const Json>(std::move(details));
  return e;
}

Error Error::ofKind(ErrorKind kind, std::string message) {
  Error e(std::move(message));
  e.kind_ = kind;
  return e;
}

Error Error::wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// kNone is the default kind, so asking for it succeeds at the first link without one.
bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::hasCode(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

Error canceledError() { return Error::ofKind(ErrorKind::kCanceled, "context canceled"); }
Error deadlineError() { return Error::ofKind(ErrorKind::kDeadlineExceeded, "context deadline exceeded"); }

}  // namespace marrowlight::util
