// nativeHost: the host's state for one run of the request loop, and the action dispatch.
//
// `handle` looks the request's action up in the action table (exact, case-sensitive match) and runs it; an
// unknown action answers "UNKNOWN_ACTION". Only the loop's thread touches a NativeHost, so it has no lock;
// the services it holds guard their own state.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "protocol/messages.hpp"
#include "util/error.hpp"

namespace marrowlight::host {

using util::Json;

inline constexpr const char* kVersion = "0.7.0";

class NativeHost {
 public:
  NativeHost();
  NativeHost(const NativeHost&) = delete;
  NativeHost& operator=(const NativeHost&) = delete;
  ~NativeHost();

  // Runs the request's action. Exactly one of the value and the error is meaningful.
  util::Result<Json> handle(protocol::NativeRequest request);

  // Ends the host's services (closes the media proxy). Idempotent; also run by the destructor.
  void shutdown();

  // The action names in table order.
  std::vector<std::string> actions() const;

 private:
  using Action = util::Result<Json> (NativeHost::*)(const protocol::NativeRequest&);
  util::Result<Json> ping(const protocol::NativeRequest& request);

  std::map<std::string, Action, std::less<>> table_;
  bool shutDown_ = false;
};

// The fixed capability list of "ping", in order.
const std::vector<std::string>& capabilities();

}  // namespace marrowlight::host
