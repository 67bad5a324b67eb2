// StateFile: the download list on disk, shared by every host process of the user.
//
// The browser starts one host per connection, so several hosts (two browsers, a one-shot message, the
// terminal client) read and write one state file at once. The file is only ever replaced whole (a new file
// renamed over it), under a lock that works across processes, by a writer that has read the file just
// before under the same lock and merged its own changes into it (the Manager does the merging). Readers never
// need the lock: they see one whole version or the next.
//
// Each host registers itself under a host ID: it holds the lock of its own file in the hosts folder for as
// long as its process lives. Another host tells whether the owner of a running task still lives by trying
// that lock: the system releases it when a process ends in any way, kill -9 included.
//
// A state file that cannot be read (not a regular file, too large, not a JSON array, a read error) is set
// aside under a new name, never deleted, and the host says so on stderr; one with unreadable elements keeps
// its readable tasks and is copied aside as it was. A state file that is a symbolic link is read through it
// and replaced at the link's target, so the link stays.
//
// Files: "<state file>.lock" (the lock), "<state file>.hosts/<host ID>.lock" (one per living host).
// Thread safety: none; the Manager calls it under its own lock. Processes serialise their read-merge-write
// rounds with lock().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/task.hpp"
#include "platform/files.hpp"
#include "util/error.hpp"

namespace marrowlight::download {

// A state file larger than this is refused unread (about 40,000 tasks).
inline constexpr std::uint64_t kMaxStateFileBytes = 64ull * 1024 * 1024;
// How long a round waits for another process's round to end before it gives up.
inline constexpr std::chrono::milliseconds kStateLockWait{10'000};

class StateFile {
 public:
  // `path` is the state file's path as configured; nothing is touched yet.
  explicit StateFile(std::string path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The configured path, and where the file really is (a link's target, resolved anew on every write).
  const std::string& path() const { return path_; }

  // Registers this process under `hostID` (its host lock held until the StateFile is destroyed). Fails
  // when the hosts folder cannot be made; other hosts then take this one's tasks for a dead host's.
  // REQUIRES: the state file's lock held (so that no other host's removeStaleHosts meets a registration
  // half made).
  util::Status registerHost(const std::string& hostID);

  // The lock of one read-merge-write round (kStateLockWait at most).
  util::Result<platform::FileLock> lock();

  struct Reading {
    std::vector<Task> tasks;
    bool changedOnDisk = true;  // false when the file is the one read or written last (tasks then empty)
    bool rewrite = false;       // the file is broken (set aside when `locked`) or partly: write it anew
    // The file could not be read for a reason that may pass (permissions, too many open files, I/O): the
    // tasks are unknown, and the round neither merges nor writes.
    bool failed = false;
  };
  // The tasks on disk, in file order: none when there is no file, or when it is broken. With `locked` (the
  // state file's lock held) a broken file is set aside, a partly readable one copied aside; without, a
  // broken file only asks for a round (rewrite). With `onlyWhenChanged`, a file unchanged since the last
  // read or write is not read again.
  Reading read(bool locked, bool onlyWhenChanged = false);
  // Replaces the file with `tasks` (encodeTaskList); errors leave the old file.
  util::Status write(const std::vector<Task>& tasks);

  // Removes the lock files of hosts that are gone (a host killed leaves its own behind).
  // REQUIRES: the state file's lock held.
  void removeStaleHosts();

  // Whether the host `hostID` still lives: true for this process's own ID and when it cannot be told; false
  // when its lock is free or it has no lock file.
  bool alive(const std::string& hostID);

 private:
  struct Signature {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const Signature&) const = default;
  };
  // The file to read and replace: the final target when `path_` is a link.
  std::string target() const;
  std::optional<Signature> signature(const std::string& file) const;
  std::string hostLockPath(const std::string& hostID) const;
  // Renames the unreadable file aside and reports it on stderr.
  void setAside(const std::string& file, const std::string& reason, bool copyOnly);

  const std::string path_;
  std::string hostID_;
  platform::FileLock hostLock_;
  std::optional<Signature> last_;  // of the file as last read or written
  std::optional<Signature> copied_;  // of the partly unreadable file last copied aside
};

}  // namespace marrowlight::download
