/*
 * Serves descriptors 0, 1 and 2 as unbuffered byte streams; the wrappers borrow the descriptors
 * and never close them, so destroying one leaves the stream open.
 */
#include <errno.h>
#include <unistd.h>

#include <string>

#include "platform/error_text.hpp"
#include "platform/stdio.hpp"
#include "platform/system.hpp"

namespace marrowlight::platform {

namespace {

class FdReader : public util::ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  util::Result<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      // May be fewer bytes than asked for; 0 means end of input when size is not 0.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return util::fail("read |0: " + errnoText(errno));
    }
  }

 private:
  int fd_;
};

class FdWriter : public util::ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) { ignoreSigpipe(); }
  util::Status write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // The signal came before any byte was written, so repeating the call duplicates nothing.
        if (errno == EINTR) continue;
        return util::fail("write |" + std::to_string(fd_) + ": " + errnoText(errno));
      }
      // A pipe may take only part: 4096 of 10000 bytes leaves 5904 for the next round.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<util::ByteReader> standardInput() { return std::make_unique<FdReader>(0); }
std::unique_ptr<util::ByteWriter> standardOutput() { return std::make_unique<FdWriter>(1); }
std::unique_ptr<util::ByteWriter> standardError() { return std::make_unique<FdWriter>(2); }

}  // namespace marrowlight::platform
