// The native messaging records: one request from the extension, one response, and the wire form of an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/device.hpp"
#include "model/media.hpp"
#include "util/error.hpp"

namespace marrowlight::protocol {

using util::Json;

struct NativeRequest {
  std::string RequestID;
  std::string Action;
  std::string Data;        // recorded media chunk, standard Base64
  std::int64_t Timeout = 0;  // milliseconds
  std::string TaskID;
  std::string CaptureID;
  std::int64_t Threads = 0;
  std::string Command;
  double Position = 0;
  double Volume = 0;
  model::Device Device;
  model::Media Media;
};

struct NativeError {
  std::string Code;
  std::string Message;
  std::optional<Json> Details;  // left out when absent
};

struct NativeResponse {
  std::string RequestID;
  bool OK = false;
  std::optional<Json> Result;  // left out when absent
  std::optional<NativeError> Error;  // left out when absent
};

// Strict decoding of a request body that is already parsed: an object or null; a known key with a value of
// the wrong type is an error; unknown keys are ignored.
util::Result<NativeRequest> requestFromJson(const Json& value);
// The request's JSON form (used by clients that build requests; the host never encodes one).
Json toJson(const NativeRequest& request);

Json toJson(const NativeError& error);
Json toJson(const NativeResponse& response);
util::Result<NativeResponse> responseFromJson(const Json& value);

// The wire form of any error: an application error (the outermost error only) keeps its code, message and
// details; every other error becomes "NATIVE_ERROR" with the error's text and no details.
NativeError serializeError(const util::Error& error);

}  // namespace marrowlight::protocol
