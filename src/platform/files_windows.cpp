#include <algorithm>
#include <limits>
#include <utility>

#include "platform/files.hpp"
#include "platform/system.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace marrowlight::platform {

using util::fail;
using util::Result;
using util::Status;
using windows::UniqueHandle;
using windows::widen;

namespace {

// One ReadFile or WriteFile moves at most this much; larger requests loop.
constexpr DWORD kMaxTransfer = 1u << 30;

std::unexpected<util::Error> failOn(std::string_view what, const std::string& path, DWORD err) {
  return fail(std::string(what) + " " + path + ": " + windows::systemErrorText(err));
}

HANDLE asHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Other handles may read, write, rename and delete an open file meanwhile, as on POSIX (a finished download
// is renamed while a reader still has it open).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `path` with `access` and `disposition`. The handle is not inherited by child processes.
Result<UniqueHandle> openHandle(const std::string& path, DWORD access, DWORD disposition) {
  UniqueHandle handle(::CreateFileW(widen(path).c_str(), access, kShareAll, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return failOn("open", path, ::GetLastError());
  return handle;
}

// The same for a file the program writes: a reparse point (a symbolic link, a junction) at `path` is opened
// as itself rather than followed, and refused.
Result<UniqueHandle> openOwnHandle(const std::string& path, DWORD access, DWORD disposition) {
  UniqueHandle handle(::CreateFileW(widen(path).c_str(), access, kShareAll, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return failOn("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return failOn("open", path, ::GetLastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return failOn("open", path, ERROR_CANT_ACCESS_FILE);
  }
  return handle;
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

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// MoveFileExW with the write-through flag: it returns once the rename is on the disk.
bool move(const std::string& from, const std::string& to, bool replace) {
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return ::MoveFileExW(widen(from).c_str(), widen(to).c_str(), flags) != 0;
}

// move() over an existing file. While another program has that file open without sharing its deletion (a
// reader, a virus scanner, the search indexer), Windows refuses to replace it: such opens are short, so the
// rename is tried again for up to about half a second before the refusal counts.
bool moveReplacing(const std::string& from, const std::string& to) {
  for (int attempt = 0;; ++attempt) {
    if (move(from, to, true)) return true;
    const DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 50) {
      ::SetLastError(err);
      return false;
    }
    ::Sleep(10);
  }
}

}  // namespace

File::~File() {
  (void)close();
}

Result<File> File::openExisting(const std::string& path) {
  auto handle = openOwnHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (!handle) return fail(handle.error());
  return File(reinterpret_cast<std::intptr_t>(handle->release()), path);
}

// Windows has no permission bits: `mode` has nothing to set.
Result<File> File::openOrCreate(const std::string& path, int /*mode*/) {
  auto handle = openOwnHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!handle) return fail(handle.error());
  return File(reinterpret_cast<std::intptr_t>(handle->release()), path);
}

Result<File> File::createNew(const std::string& path, int /*mode*/) {
  // CREATE_NEW fails on any existing name, a link included.
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return File(reinterpret_cast<std::intptr_t>(handle), path);
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
    return fail(util::Error::ofKind(util::ErrorKind::kExists,
                                    "create " + path + ": " + windows::systemErrorText(err)));
  }
  return failOn("create", path, err);
}

Result<File> File::openForReading(const std::string& path) {
  auto handle = openHandle(path, GENERIC_READ, OPEN_EXISTING);
  if (!handle) return fail(handle.error());
  return File(reinterpret_cast<std::intptr_t>(handle->release()), path);
}

Result<File> File::createUnique(std::string_view prefix, std::string_view suffix, int /*mode*/) {
  // A name that exists already is a rare collision (or a guess by someone else): draw again.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto random = randomName();
    if (!random) return fail(random.error());
    std::string path = std::string(prefix) + *random + std::string(suffix);
    // CREATE_NEW fails when the name exists: the creation is exclusive.
    HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return File(reinterpret_cast<std::intptr_t>(handle), std::move(path));
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return failOn("create", path, err);
  }
  return fail("create " + std::string(prefix) + "*" + std::string(suffix) + ": every name tried exists");
}

bool File::isOpen() const {
  return handle_ != -1;
}

Status File::writeAt(std::uint64_t offset, std::string_view data) {
  if (handle_ == -1) return failOn("write", path_, ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - data.size()) {
      return failOn("write", path_, ERROR_FILE_TOO_LARGE);
    }
    // The position goes with each call, so writes from several threads never share a file pointer.
    OVERLAPPED position = at(offset);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), kMaxTransfer));
    DWORD written = 0;
    if (!::WriteFile(asHandle(handle_), data.data(), chunk, &written, &position)) {
      return failOn("write", path_, ::GetLastError());
    }
    if (written == 0) return failOn("write", path_, ERROR_WRITE_FAULT);  // no progress: must not spin
    data.remove_prefix(written);
    offset += written;
  }
  return {};
}

Result<std::size_t> File::readAt(std::uint64_t offset, char* buffer, std::size_t size) const {
  if (handle_ == -1) return failOn("read", path_, ERROR_INVALID_HANDLE);
  if (size == 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::size_t{0};
  }
  OVERLAPPED position = at(offset);
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kMaxTransfer));
  if (!::ReadFile(asHandle(handle_), buffer, chunk, &got, &position)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};  // at or past the end
    return failOn("read", path_, err);
  }
  return static_cast<std::size_t>(got);
}

Status File::setLength(std::uint64_t length) {
  if (handle_ == -1) return failOn("set length of", path_, ERROR_INVALID_HANDLE);
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return failOn("set length of", path_, ERROR_FILE_TOO_LARGE);
  }
  // By handle information rather than SetFilePointerEx + SetEndOfFile: the file pointer, which positioned
  // writes move too, is left alone. The gap reads as zeros.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return failOn("set length of", path_, ::GetLastError());
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (handle_ == -1) return failOn("size of", path_, ERROR_INVALID_HANDLE);
  if (!::GetFileSizeEx(asHandle(handle_), &size)) return failOn("size of", path_, ::GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status File::sync() {
  if (handle_ == -1) return failOn("flush", path_, ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(asHandle(handle_))) return failOn("flush", path_, ::GetLastError());
  return {};
}

Status File::close() {
  if (handle_ == -1) return {};
  if (!::CloseHandle(asHandle(std::exchange(handle_, -1)))) return failOn("close", path_, ::GetLastError());
  return {};
}

std::filesystem::path utf8Path(std::string_view text) {
  return std::filesystem::path(widen(text));
}

bool fileNamesLimitedInBytes() {
  return false;
}

std::string utf8String(const std::filesystem::path& path) {
  return windows::narrow(path.native());
}

Result<std::string> readRegularFile(const std::string& path, std::uint64_t maxBytes) {
  // A folder does not open without backup semantics: tell it apart from a file that cannot be opened.
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(util::Error::ofKind(util::ErrorKind::kRefused, "read " + path + ": not a regular file"));
  }
  UniqueHandle opened(::CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!opened) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return fail(util::Error::ofKind(util::ErrorKind::kNotFound,
                                      "open " + path + ": " + windows::systemErrorText(err)));
    }
    return failOn("open", path, err);
  }
  UniqueHandle* handle = &opened;
  // Pipes and devices have other types; a folder does not open without backup semantics at all.
  if (::GetFileType(handle->get()) != FILE_TYPE_DISK) {
    return fail(util::Error::ofKind(util::ErrorKind::kRefused, "read " + path + ": not a regular file"));
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle->get(), &size)) return failOn("size of", path, ::GetLastError());
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
    return fail(util::Error::ofKind(util::ErrorKind::kRefused,
                                    "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
  }
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - got, kMaxTransfer));
    if (!::ReadFile(handle->get(), text.data() + got, chunk, &n, nullptr)) {
      return failOn("read", path, ::GetLastError());
    }
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

EntryKind entryKind(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kMissing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kDirectory;
  return EntryKind::kFile;
}

// std::filesystem of MinGW's libstdc++ takes every reparse point for what it points at, so a junction in
// the tree would be descended into: the walk is done here, and a reparse point is removed as itself.
void removeTree(const std::string& path) {
  const std::wstring wide = widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !folder) {
    if (folder) {
      ::RemoveDirectoryW(wide.c_str());  // a junction or folder link: the link goes, its target stays
    } else {
      ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(wide.c_str());
    }
    return;
  }
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW((wide + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      removeTree(windows::narrow(wide + L"\\" + name));
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(wide.c_str());
}

void FileLock::release() {
  // Closing the handle ends its lock.
  if (handle_ != -1) ::CloseHandle(asHandle(std::exchange(handle_, -1)));
}

Result<std::optional<FileLock>> FileLock::tryAcquire(const std::string& path) {
  auto handle = openOwnHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!handle) return fail(handle.error());
  // LockFileEx locks belong to the handle: a second handle in this process conflicts like another process.
  OVERLAPPED whole{};
  if (::LockFileEx(handle->get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(handle->release())));
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
  return failOn("lock", path, err);
}

Result<FileLock> FileLock::acquire(const std::string& path, std::chrono::milliseconds wait) {
  // Polled rather than blocking, so that a holder that hangs delays the caller by `wait` at most.
  const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  DWORD pause = 1;
  for (;;) {
    auto lock = tryAcquire(path);
    if (!lock) return fail(lock.error());
    if (*lock) return std::move(**lock);
    if (::GetTickCount64() >= until) return fail("lock " + path + ": held by another process");
    ::Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 20);
  }
}

// NTFS keeps its folder entries in its journal, and a write-through rename (below) is on the disk when it
// returns: there is nothing left to flush, and no handle of a folder could be flushed without
// administrator rights anyway. The path still has to be a folder.
Status syncFolder(const std::string& dir) {
  const DWORD attributes = ::GetFileAttributesW(widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failOn("open", dir, ::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failOn("open", dir, ERROR_DIRECTORY);
  return {};
}

Status replaceFile(const std::string& path, std::string_view contents, const ReplaceOptions& options) {
  // A temporary file an earlier attempt left at a fixed name goes first, so the new one starts empty.
  if (options.tempPath) ::DeleteFileW(widen(*options.tempPath).c_str());
  auto file = options.tempPath ? File::openOrCreate(*options.tempPath, options.mode)
                               : File::createUnique(path + ".", ".new", options.mode);
  if (!file) return fail(file.error());
  const std::string temp = file->path();
  Status done = file->writeAt(0, contents);
  if (done) done = file->sync();
  if (done) done = file->close();
  if (done && !moveReplacing(temp, path)) {
    const DWORD err = ::GetLastError();
    done = failOn("rename " + temp + " to", path, err);
  }
  if (!done) {
    (void)file->close();
    ::DeleteFileW(widen(temp).c_str());
  }
  return done;
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (!moveReplacing(from, to)) {
    const DWORD err = ::GetLastError();
    return failOn("rename " + from + " to", to, err);
  }
  return {};
}

// Windows has no permission bits; who may read a file follows from the folder's access control list.
Status setMode(const std::string& /*path*/, int /*mode*/) {
  return {};
}

Result<bool> moveNoReplace(const std::string& from, const std::string& to) {
  if (move(from, to, false)) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return failOn("move " + from + " to", to, err);
}

}  // namespace marrowlight::platform
