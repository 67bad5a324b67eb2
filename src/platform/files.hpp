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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace marrowlight::platform {

class File {
 public:
  // Opens an existing file for reading and writing, neither creating nor truncating it.
  static util::Result<File> openExisting(const std::string& path);
  // Opens the file for reading and writing, creating it with `mode` when it does not exist; never truncates.
  static util::Result<File> openOrCreate(const std::string& path, int mode = 0644);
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
  std::optional<std::string> tempPath;  // where the contents are written first; "<path>.new" when absent
  int mode = 0644;                      // of the new file
};

// Replaces the file at `path` (or creates it) with `contents` so that a reader, or the disk after a crash,
// sees either the old file whole or the new one whole: writes the temporary file, syncs it, renames it over
// `path` and syncs the folder. On failure the temporary file is removed and `path` is left as it was. Two
// replaces of one path must not run at once (they would share the temporary file).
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
