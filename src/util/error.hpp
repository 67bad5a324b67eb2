// Error and Result: the error value of the whole program.
//
// An Error is either
//   - an application error: a non-empty upper-case code, a message for the user and optional JSON details;
//     the extension tells these apart by code;
//   - a plain error: an empty code and a message (its text form);
// and it may carry a kind (cancellation, end of input, ...) and a wrapped cause. Kinds are never compared by
// text: `is(kind)` walks the cause chain. The text form of every error is its message alone.
//
// Result<T> = std::expected<T, Error>; Status = Result<void>. Errors are cheap to copy (shared cause chain).
// Thread safety: an Error is an immutable value; copies may be used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace marrowlight::util {

using Json = nlohmann::ordered_json;

enum class ErrorKind {
  kNone,
  kCanceled,          // the operation's context was cancelled
  kDeadlineExceeded,  // the operation's context passed its deadline
  kEndOfInput,        // the input ended cleanly before the first byte of a unit
  kUnexpectedEnd,     // the input ended inside a unit
  kFFmpegFallback,    // a step asks its caller to fall back to FFmpeg
  kNotFound,          // a looked-up thing does not exist
  kTimedOut,          // an outside party did not answer in time
  kExists,            // a name that had to be new is taken
  kRefused,           // the thing is there but not of a form the call accepts (a folder for a file, too large)
};

class Error {
 public:
  Error() = default;

  // A plain error with the given text.
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error plain(std::string message) { return Error(std::move(message)); }
  // An application error with a code for the extension.
  static Error app(std::string code, std::string message);
  static Error app(std::string code, std::string message, Json details);
  // A plain error of a kind.
  static Error ofKind(ErrorKind kind, std::string message);
  // A new plain error with `message` as its text that keeps `cause` inspectable (the "%w" of a wrapper).
  static Error wrap(std::string message, Error cause);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The text form: the message alone.
  const std::string& text() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool isApp() const { return !code_.empty(); }
  // Details of an application error, or nullptr.
  const Json* details() const { return details_.get(); }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of `kind`.
  bool is(ErrorKind kind) const;
  // True when this error or any error it wraps has the application code `code`.
  bool hasCode(std::string_view code) const;

 private:
  std::string code_;
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Json> details_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Common errors.
Error canceledError();
Error deadlineError();

}  // namespace marrowlight::util
