#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "platform/stdio.hpp"
#include "platform/system.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/win32.hpp"

namespace marrowlight::platform {

namespace {

// The C runtime opens the standard streams in text mode, which turns "\n" into "\r\n" on output and ends
// input at a Ctrl-Z byte: either would corrupt the native messaging frames. Binary mode for anyone who
// reaches these streams through the C runtime too; the readers and writers here use the handles directly.
void useBinaryMode() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::_setmode(::_fileno(stdin), _O_BINARY);
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
    (void)::_setmode(::_fileno(stderr), _O_BINARY);
  });
}

constexpr DWORD kMaxTransfer = 1u << 20;

class HandleReader : public util::ByteReader {
 public:
  explicit HandleReader(DWORD which) : which_(which) { useBinaryMode(); }
  util::Result<std::size_t> read(char* buffer, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kMaxTransfer));
    if (::ReadFile(::GetStdHandle(which_), buffer, chunk, &got, nullptr))
      return static_cast<std::size_t>(got);
    const DWORD err = ::GetLastError();
    // The writer closed its end of the pipe: the end of the stream, not a failure.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
    return util::fail("read |0: " + windows::systemErrorText(err));
  }

 private:
  DWORD which_;
};

class HandleWriter : public util::ByteWriter {
 public:
  HandleWriter(DWORD which, int number) : which_(which), number_(number) {
    useBinaryMode();
    ignoreSigpipe();
  }
  util::Status write(std::string_view data) override {
    const HANDLE handle = ::GetStdHandle(which_);
    while (!data.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), kMaxTransfer));
      if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) {
        return util::fail("write |" + std::to_string(number_) + ": " + windows::lastErrorText());
      }
      if (written == 0) return util::fail("write |" + std::to_string(number_) + ": no progress");
      data.remove_prefix(written);
    }
    return {};
  }

 private:
  DWORD which_;
  int number_;
};

}  // namespace

std::unique_ptr<util::ByteReader> standardInput() {
  return std::make_unique<HandleReader>(STD_INPUT_HANDLE);
}
std::unique_ptr<util::ByteWriter> standardOutput() {
  return std::make_unique<HandleWriter>(STD_OUTPUT_HANDLE, 1);
}
std::unique_ptr<util::ByteWriter> standardError() {
  return std::make_unique<HandleWriter>(STD_ERROR_HANDLE, 2);
}

}  // namespace marrowlight::platform
