// A ResponseWriter that records what a proxy handler sets and sends, instead of writing to a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/http_server.hpp"

namespace marrowlight::testing {

class RecordingResponse : public proxy::ResponseWriter {
 public:
  util::HeaderSet& headers() override { return headers_; }
  util::Status writeHeader(int status) override {
    if (status_ == 0) status_ = status;
    ++headerWrites;
    return {};
  }
  util::Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes_ += static_cast<std::int64_t>(data.size());
    body += data;
    return {};
  }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  std::int64_t bytesWritten() const override { return bytes_; }

  int headerWrites = 0;
  std::string body;

 private:
  util::HeaderSet headers_;
  int status_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace marrowlight::testing
