/*
 * Keeps one task list on disk shared between processes, and tells living hosts from dead ones by
 * trying their lock files. A round takes lock(), calls read(true), merges and then calls write().
 * In between, last_ carries the file's signature from one call to the next, so that a later read
 * can skip an unchanged file. The lock, the hosts folder and the files set aside take their names
 * from target(), so processes that reach the list through a link and directly meet at the same
 * locks.
 */
#include "download/state_file.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "util/utf8.hpp"

namespace marrowlight::download {

namespace fs = std::filesystem;

namespace {

// Host IDs come from state files, which anyone may have edited: only the characters of randomID make a name.
bool isHostID(const std::string& id) {
  // An ID becomes part of a file name in hostLockPath, so "../x" must fail here: neither '.' nor
  // '/' is in the accepted set.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

void say(const std::string& text) {
  std::fprintf(stderr, "[Marrowlight] %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

StateFile::StateFile(std::string path) : path_(std::move(path)) {}

StateFile::~StateFile() {
  // hostID_ is set before the lock is tried, so it does not prove ownership. Without this test, a
  // registration refused as "in use" would delete the other process's lock file.
  if (!hostLock_.held()) return;
  // Removed while still locked: a host that opened it meanwhile finds the lock free and the host gone.
  std::error_code ignored;
  fs::remove(platform::utf8Path(hostLockPath(hostID_)), ignored);
  hostLock_.release();
}

util::Status StateFile::registerHost(const std::string& hostID) {
  // Set before anything can fail: alive() then answers true for this process's own ID even when
  // the registration did not succeed.
  hostID_ = hostID;
  const fs::path folder = platform::utf8Path(target() + ".hosts");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", platform::utf8String(folder), ec.message()));
  auto lock = platform::FileLock::tryAcquire(hostLockPath(hostID));
  // The result has two layers: an error means the lock could not be tried, an empty value means
  // another holder has it.
  if (!lock) return util::fail(lock.error());
  if (!*lock) return util::fail("host ID " + hostID + " is in use");
  hostLock_ = std::move(**lock);
  return {};
}

util::Result<platform::FileLock> StateFile::lock() {
  const std::string file = target();
  std::error_code ec;
  const fs::path folder = platform::utf8Path(file).parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
  return platform::FileLock::acquire(file + ".lock", kStateLockWait);
}

std::string StateFile::target() const {
  std::error_code ec;
  const fs::path configured = platform::utf8Path(path_);
  // symlink_status looks at the link itself, where status would follow it. A path that is missing
  // or cannot be examined counts as no link and is used as configured.
  if (!fs::is_symlink(fs::symlink_status(configured, ec))) return path_;
  // A chain of links ends at one file; a dangling link names the file to create.
  const fs::path resolved = fs::weakly_canonical(configured, ec);
  return ec ? path_ : platform::utf8String(resolved);
}

std::optional<StateFile::Signature> StateFile::signature(const std::string& file) const {
  std::error_code ec;
  const fs::path p = platform::utf8Path(file);
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return Signature{size, static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

std::string StateFile::hostLockPath(const std::string& hostID) const {
  return platform::utf8String(platform::utf8Path(target() + ".hosts") / platform::utf8Path(hostID + ".lock"));
}

StateFile::Reading StateFile::read(bool locked, bool onlyWhenChanged) {
  const std::string file = target();
  // Taken before the text is read. If another process replaces the file in between, last_ keeps
  // the older signature and the next read looks again; taken afterwards, it would mark the new
  // version as seen.
  const auto before = signature(file);
  if (onlyWhenChanged && before && last_ && *before == *last_) return Reading{{}, false};
  auto text = platform::readRegularFile(file, kMaxStateFileBytes);
  if (!text) {
    // Forgotten so that the next onlyWhenChanged read tries the file again instead of reporting it
    // unchanged.
    last_.reset();
    if (text.error().is(util::ErrorKind::kNotFound)) return {};
    // A refused file is treated as broken and may be moved away. Other errors leave the tasks
    // unknown, so the file stays where it is and `failed` is set.
    if (!text.error().is(util::ErrorKind::kRefused)) return Reading{{}, true, false, true};
    if (locked) setAside(file, text.error().text(), false);
    return Reading{{}, true, true};
  }
  last_ = before;
  auto reading = readTaskList(*text);
  if (!reading) {
    last_.reset();
    if (locked) setAside(file, reading.error().text(), false);
    return Reading{{}, true, true};
  }
  const bool rewrite = reading->unreadable > 0;
  // copied_ keeps repeated locked reads of one version from making a copy each: with 2 bad entries
  // out of 10, the first read copies the file, the next finds the same signature and just asks for
  // the rewrite again.
  if (rewrite && locked && !(before && copied_ && *before == *copied_)) {
    setAside(file, fmt::format("{} of its entries are not readable tasks", reading->unreadable), true);
    copied_ = before;
  }
  return Reading{std::move(reading->tasks), true, rewrite};
}

util::Status StateFile::write(const std::vector<Task>& tasks) {
  const std::string file = target();
  auto written = platform::replaceFile(file, encodeTaskList(tasks), {.tempPath = std::nullopt, .mode = 0600});
  // Remembers this process's own version, so that its next onlyWhenChanged read does not take it
  // for another host's change. After a failed write the earlier signature stays.
  if (written) last_ = signature(file);
  return written;
}

bool StateFile::alive(const std::string& hostID) {
  if (hostID == hostID_) return true;
  if (!isHostID(hostID)) return false;
  const std::string lockPath = hostLockPath(hostID);
  // A host's lock file goes only when the host ends or a start-up finds it stale: without one, none lives.
  if (platform::entryKind(lockPath) != platform::EntryKind::kFile) return false;
  auto lock = platform::FileLock::tryAcquire(lockPath);
  if (!lock) return true;  // cannot be told: the task is left alone
  // An empty value means that another process holds the lock, so its host lives. Getting the lock
  // here shows that nobody held it.
  return !*lock;
}

void StateFile::removeStaleHosts() {
  std::error_code ec;
  // Names are collected first and removed afterwards, because the standard leaves open whether a
  // directory iterator sees changes made while it runs.
  std::vector<std::string> hosts;
  for (fs::directory_iterator it(platform::utf8Path(target() + ".hosts"), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = platform::utf8String(it->path().filename());
    if (name.ends_with(".lock")) hosts.push_back(name.substr(0, name.size() - 5));
  }
  for (const std::string& host : hosts) {
    // Names that are not host IDs are left alone, whoever put them in the folder.
    if (host == hostID_ || !isHostID(host)) continue;
    const std::string lockPath = hostLockPath(host);
    auto lock = platform::FileLock::tryAcquire(lockPath);
    if (!lock || !*lock) continue;
    // Removed while locked here: a host that opened it meanwhile still finds its lock free and the host gone.
    std::error_code ignored;
    fs::remove(platform::utf8Path(lockPath), ignored);
  }
}

void StateFile::setAside(const std::string& file, const std::string& reason, bool copyOnly) {
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
  for (int n = 1; n < 100; ++n) {
    const std::string aside =
        n == 1 ? fmt::format("{}.unreadable-{}", file, stamp) : fmt::format("{}.unreadable-{}-{}", file, stamp, n);
    std::error_code ec;
    if (copyOnly) {
      if (!fs::copy_file(platform::utf8Path(file), platform::utf8Path(aside), fs::copy_options::none, ec)) {
        // With copy_options::none an existing target is an error, never overwritten: a taken name
        // leads to the next number, while other errors are reported and end the attempt.
        if (ec == std::errc::file_exists) continue;
        say(fmt::format("the download list {} is partly unreadable ({}) and could not be copied aside: {}",
                        file, reason, ec.message()));
        return;
      }
      say(fmt::format("the download list {} is partly unreadable ({}); its readable tasks are kept and the "
                      "file as it was is copied to {}",
                      file, reason, aside));
      return;
    }
    auto moved = platform::moveNoReplace(file, aside);
    // Success with a false value means that the name was taken and nothing moved.
    if (moved && !*moved) continue;
    if (!moved) {
      say(fmt::format("the download list {} is unreadable ({}) and could not be set aside: {}", file, reason,
                      moved.error().text()));
      return;
    }
    say(fmt::format("the download list {} is unreadable ({}); it was set aside as {} and a new list begins",
                    file, reason, aside));
    return;
  }
}

}  // namespace marrowlight::download
