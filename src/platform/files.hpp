// Files on disk as a download needs them: an owned open file written at positions, its length set ahead,
// its data flushed to the disk; and the steps that put a finished file in place safely: an atomic replace,
// a move that never replaces an existing file, a new file under a name nobody else has.
//
// Every error names the path and gives the system's reason ("write /x/y.part: No space left on device").
// Modes are POSIX permission bits (0644, 0600); the process's umask applies as for any new file. Windows
// will ignore them.
// Thread safety: File::writeAt may be called from several threads at once (each write is positioned); close,
// move and assignment must not race with anything else on the same object. The free functions are
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::platform {

// Files the program writes are never opened through a symbolic link (or, on Windows, another reparse point)
// at the last element of their path: openExisting, openOrCreate and createNew refuse one, so that a link
// planted where a temporary file will be cannot redirect the program's writes elsewhere.
class File {
 public:
  // Opens an existing file for reading and writing, neither creating nor truncating it.
  static util::Result<File> openExisting(const std::string& path);
  // Opens the file for reading and writing, creating it with `mode` when it does not exist; never truncates.
  static util::Result<File> openOrCreate(const std::string& path, int mode = 0644);
  // Creates the file, which must not exist: when anything (a dangling link included) has the name, the error
  // is of kind kExists and nothing is changed. The name is then this caller's alone (exclusive creation).
  static util::Result<File> createNew(const std::string& path, int mode = 0600);
  // Opens an existing file for reading only (readAt; writes fail).
  static util::Result<File> openForReading(const std::string& path);
  // Creates a new file named `prefix` + random letters + `suffix` that did not exist before (exclusive
  // creation: a name another process made at the same moment is never taken over), e.g.
  // createUnique("/dl/video.mp4.", ".part", 0644) -> "/dl/video.mp4.k3v9q0z7x2ma.part". path() gives the name.
  static util::Result<File> createUnique(std::string_view prefix, std::string_view suffix, int mode = 0600);

  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file; a close error is lost (call close() to see it).
  ~File();

  const std::string& path() const { return path_; }
  bool isOpen() const;

  // Writes all of `data` at `offset`, whatever the current length (a gap reads as zeros).
  util::Status writeAt(std::uint64_t offset, std::string_view data);
  // Reads up to `size` bytes at `offset` into `buffer`; 0 at or past the end of the file.
  util::Result<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t size) const;
  // Sets the length: cuts the file or extends it with zeros.
  util::Status setLength(std::uint64_t length);
  // The current length in bytes.
  util::Result<std::uint64_t> size() const;
  // Makes the data written so far and the length durable on the disk (fdatasync, or fsync where the system
  // has none). The name in its folder is not covered: see syncFolder.
  util::Status sync();
  // Closes the file and reports a close error (some file systems report a failed delayed write only here).
  // Idempotent: closing a closed file succeeds.
  util::Status close();

 private:
  File(std::intptr_t handle, std::string path);
  std::intptr_t handle_ = -1;  // a descriptor here, a HANDLE on Windows
  std::string path_;
};

// The whole contents of the regular file at `path` (a link to one is followed), opened without blocking (a
// FIFO or a device at the path is refused, never waited on). Errors: kind kNotFound when nothing is there;
// kind kRefused when it is not a regular file or holds more than `maxBytes` (refused before anything is
// read); a plain error when it cannot be opened or read (permissions, too many open files, I/O).
util::Result<std::string> readRegularFile(const std::string& path, std::uint64_t maxBytes);

// An exclusive advisory lock on a lock file, shared by every process of the user: held until release() or
// the destructor, and released by the system when the holding process ends in any way. The lock file is
// created (0600) when missing and never removed by the lock. Locks of one file exclude each other also
// within one process (each acquire opens the file anew).
// Thread safety: one FileLock must not be used from two threads at once.
class FileLock {
 public:
  // Waits until the lock is held, at most `wait`; a plain error when it stays held elsewhere that long or
  // the lock file cannot be opened.
  static util::Result<FileLock> acquire(const std::string& path, std::chrono::milliseconds wait);
  // Takes the lock only when it is free now; nullopt when another holds it.
  static util::Result<std::optional<FileLock>> tryAcquire(const std::string& path);

  FileLock() = default;
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return handle_ != -1; }
  void release();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor here, a HANDLE on Windows
};

// What is at `path` itself, a link never followed (on Windows a reparse point, a junction among them, counts
// as a link).
enum class EntryKind { kMissing, kFile, kDirectory, kLink, kOther };
EntryKind entryKind(const std::string& path);

// Removes `path` and, when it is a folder, everything in it; a link (anywhere in the tree) is removed itself,
// never followed. Errors are ignored: what cannot be removed stays.
void removeTree(const std::string& path);

// Makes the names in the folder `dir` durable: after a create, rename or remove in it returned, a crash no
// longer undoes that change. File systems that cannot sync a folder count as done.
util::Status syncFolder(const std::string& dir);

// Our strings hold UTF-8, but std::filesystem reads and writes narrow strings in the system's code page on
// Windows, where "视频.mp4" would turn into another name. Paths are made from text with utf8Path and turned
// back into text with utf8String (plain copies on the other systems).
std::filesystem::path utf8Path(std::string_view text);
std::string utf8String(const std::filesystem::path& path);

// Whether file names are limited in bytes of their UTF-8 text (255 on the usual POSIX file systems), rather
// than in UTF-16 units (Windows).
bool fileNamesLimitedInBytes();

struct ReplaceOptions {
  // Where the contents are written first. When absent: a new file "<path>.<random>.new" created
  // exclusively beside `path`, so that two writers never share it and a planted link is never written
  // through.
  std::optional<std::string> tempPath;
  int mode = 0644;                      // of the new file
};

// Replaces the file at `path` (or creates it) with `contents` so that a reader, or the disk after a crash,
// sees either the old file whole or the new one whole: writes the temporary file, syncs it, renames it over
// `path` and syncs the folder. On failure the temporary file is removed and `path` is left as it was. A
// link at `path` is replaced by the file, not followed.
util::Status replaceFile(const std::string& path, std::string_view contents, const ReplaceOptions& options = {});

// Renames `from` to `to` on the same file system, replacing an existing file `to` in one step: a reader, or the
// disk after a crash, finds either the old `to` or the new one, never no file. The folder is not synced.
util::Status renameReplacing(const std::string& from, const std::string& to);

// Sets the permission bits of `path` exactly (0755, 0644), whatever the umask was when it was created. Windows
// has no such bits: nothing is done there.
util::Status setMode(const std::string& path, int mode);

// Moves (renames) the file `from` to `to` on the same file system, never replacing an existing `to`: true
// when moved; false, with nothing changed, when `to` exists. The folder is not synced (see syncFolder).
util::Result<bool> moveNoReplace(const std::string& from, const std::string& to);

}  // namespace marrowlight::platform
