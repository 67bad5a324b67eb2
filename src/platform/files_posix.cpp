#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/posix/file_move.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/system.hpp"

namespace marrowlight::platform {

using posix::UniqueFd;
using util::fail;
using util::Result;
using util::Status;

namespace {

std::unexpected<util::Error> failOn(std::string_view what, const std::string& path, int err) {
  return fail(std::string(what) + " " + path + ": " + errnoText(err));
}

Result<UniqueFd> openFd(const std::string& path, int flags, int mode) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd) return fd;
    if (errno != EINTR) return failOn("open", path, errno);
  }
}

// The folder holding `path` ("." for a bare name).
std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Random letters and digits for a unique name: 12 of 36 is about 62 bits.
Result<std::string> randomName() {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto bytes = randomBytes(12);
  if (!bytes) return fail(bytes.error());
  std::string name;
  for (char byte : *bytes) name += kAlphabet[static_cast<unsigned char>(byte) % kAlphabet.size()];
  return name;
}

Status writeWhole(File& file, std::string_view contents) {
  if (auto st = file.setLength(0); !st) return st;
  if (auto st = file.writeAt(0, contents); !st) return st;
  if (auto st = file.sync(); !st) return st;
  return file.close();
}

}  // namespace

File::~File() { (void)close(); }

Result<File> File::openExisting(const std::string& path) {
  auto fd = openFd(path, O_RDWR | O_NOFOLLOW, 0);
  if (!fd) return fail(fd.error());
  return File(fd->release(), path);
}

Result<File> File::openOrCreate(const std::string& path, int mode) {
  // O_NOFOLLOW also refuses a dangling link, which O_CREAT alone would follow to create its target.
  auto fd = openFd(path, O_RDWR | O_CREAT | O_NOFOLLOW, mode);
  if (!fd) return fail(fd.error());
  return File(fd->release(), path);
}

Result<File> File::createNew(const std::string& path, int mode) {
  // With O_EXCL the call fails on any existing name, a link included, without following it.
  UniqueFd fd;
  do fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  while (!fd && errno == EINTR);
  if (fd) return File(fd.release(), path);
  const int err = errno;
  if (err == EEXIST) {
    return fail(util::Error::ofKind(util::ErrorKind::kExists, "create " + path + ": " + errnoText(err)));
  }
  return failOn("create", path, err);
}

Result<File> File::openForReading(const std::string& path) {
  auto fd = openFd(path, O_RDONLY, 0);
  if (!fd) return fail(fd.error());
  return File(fd->release(), path);
}

Result<File> File::createUnique(std::string_view prefix, std::string_view suffix, int mode) {
  // A name that exists already is a rare collision (or a guess by someone else): draw again.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto random = randomName();
    if (!random) return fail(random.error());
    std::string path = std::string(prefix) + *random + std::string(suffix);
    UniqueFd fd;
    do fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    while (!fd && errno == EINTR);
    if (fd) return File(fd.release(), std::move(path));
    if (errno != EEXIST) return failOn("create", path, errno);
  }
  return fail("create " + std::string(prefix) + "*" + std::string(suffix) + ": every name tried exists");
}

bool File::isOpen() const { return handle_ >= 0; }

Status File::writeAt(std::uint64_t offset, std::string_view data) {
  if (handle_ < 0) return failOn("write", path_, EBADF);
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - data.size()) {
      return failOn("write", path_, EFBIG);
    }
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failOn("write", path_, errno);
    }
    if (n == 0) return failOn("write", path_, EIO);  // no progress: never seen, but must not spin
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> File::readAt(std::uint64_t offset, char* buffer, std::size_t size) const {
  if (handle_ < 0) return failOn("read", path_, EBADF);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failOn("read", path_, errno);
  }
}

Status File::setLength(std::uint64_t length) {
  if (handle_ < 0) return failOn("set length of", path_, EBADF);
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return failOn("set length of", path_, EFBIG);
  }
  int rc;
  do rc = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return failOn("set length of", path_, errno);
  return {};
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) {
    return failOn("size of", path_, handle_ < 0 ? EBADF : errno);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::sync() {
  if (handle_ < 0) return failOn("flush", path_, EBADF);
  int rc;
#if defined(__APPLE__)
  do rc = ::fsync(static_cast<int>(handle_));
#else
  do rc = ::fdatasync(static_cast<int>(handle_));
#endif
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return failOn("flush", path_, errno);
  return {};
}

Status File::close() {
  if (handle_ < 0) return {};
  UniqueFd fd(static_cast<int>(std::exchange(handle_, -1)));
  if (auto st = fd.closeChecked(); !st) return fail("close " + path_ + ": " + st.error().text());
  return {};
}

std::filesystem::path utf8Path(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

bool fileNamesLimitedInBytes() {
  return true;
}

std::string utf8String(const std::filesystem::path& path) {
  return path.string();
}

Result<std::string> readRegularFile(const std::string& path, std::uint64_t maxBytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd;
  do fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  while (!fd && errno == EINTR);
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) {
      return fail(util::Error::ofKind(util::ErrorKind::kNotFound, "open " + path + ": " + errnoText(err)));
    }
    return failOn("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failOn("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return fail(util::Error::ofKind(util::ErrorKind::kRefused, "read " + path + ": not a regular file"));
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return fail(util::Error::ofKind(util::ErrorKind::kRefused,
                                    "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A file that grows meanwhile is read up to the size it had; one that shrinks, up to its end.
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failOn("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

EntryKind entryKind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::kMissing;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

void removeTree(const std::string& path) {
  // libstdc++'s remove_all removes a link as itself and does not descend through links.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void FileLock::release() {
  // Closing the only descriptor of the open file ends its flock lock.
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Result<std::optional<FileLock>> FileLock::tryAcquire(const std::string& path) {
  auto fd = openFd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fail(fd.error());
  // flock locks belong to the open file: a second open in this process conflicts like another process.
  int rc;
  do rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::optional<FileLock>(FileLock(fd->release()));
  if (errno == EWOULDBLOCK) return std::optional<FileLock>();
  return failOn("lock", path, errno);
}

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  // Polled rather than blocking, so that a holder that hangs (stopped, say) delays the caller by `wait` at
  // most. Holders keep the lock for one file write, so the first tries nearly always succeed.
  const auto until = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto lock = tryAcquire(path);
    if (!lock) return fail(lock.error());
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= until) return fail("lock " + path + ": held by another process");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Status syncFolder(const std::string& dir) {
  auto fd = openFd(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return fail(fd.error());
  int rc;
  do rc = ::fsync(fd->get());
  while (rc != 0 && errno == EINTR);
  // EINVAL: a file system that has nothing to sync for a folder says so.
  if (rc != 0 && errno != EINVAL) return failOn("flush folder", dir, errno);
  return fd->closeChecked();
}

Status replaceFile(const std::string& path, std::string_view contents, const ReplaceOptions& options) {
  auto file = options.tempPath ? File::openOrCreate(*options.tempPath, options.mode)
                               : File::createUnique(path + ".", ".new", options.mode);
  if (!file) return fail(file.error());
  const std::string temp = file->path();
  auto written = writeWhole(*file, contents);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = failOn("rename " + temp + " to", path, errno);
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  return syncFolder(folderOf(path));
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failOn("rename " + from + " to", to, errno);
  return {};
}

Status setMode(const std::string& path, int mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return failOn("chmod", path, errno);
  return {};
}

Result<bool> moveNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL/ENOSYS: a file system or kernel without the flag; linking refuses an existing name as well.
  if (errno != EINVAL && errno != ENOSYS) return failOn("move " + from + " to", to, errno);
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != ENOTSUP) return failOn("move " + from + " to", to, errno);
#endif
  return posix::moveByLink(from, to);
}

namespace posix {

Result<bool> moveByLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return failOn("move " + from + " to", to, errno);
  }
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    // Undo, so that the file is not left under two names.
    ::unlink(to.c_str());
    return failOn("move " + from + " to", to, err);
  }
  return true;
}

}  // namespace posix

}  // namespace marrowlight::platform
