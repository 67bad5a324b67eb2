#include "platform/system.hpp"
#include "platform/charset.hpp"
#include "platform/error_text.hpp"

#include <iconv.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) || defined(__FreeBSD__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace marrowlight::platform {

using util::Error;
using util::fail;
using util::Result;

namespace {

// The value of an environment variable; empty when unset.
std::string env(std::string_view name) { return environmentValue(name).value_or(std::string()); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> environmentValue(std::string_view name) {
  // getenv wants a terminated name; one holding '=' or a NUL can never be set.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
    // A handler the program installed itself is its own choice.
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

std::string platformName() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#else
#error "unknown operating system"
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#elif defined(__arm__)
  const char* arch = "arm";
#else
#error "unknown CPU architecture"
#endif
  return os + "/" + arch;
}

std::string executableFileName(std::string_view base) { return std::string(base); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

Result<std::string> executablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail("find own executable: " + errnoText(errno));
    // A full buffer may mean a cut-off path: try again with more room.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= (1u << 16)) return fail("find own executable: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::string tempDir() {
  std::string dir = env("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<std::string> homeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0) return fail("find home folder: " + errnoText(err));
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return fail("find home folder: HOME is not set and the user has no home folder");
    }
    return std::string(found->pw_dir);
  }
}

Result<std::string> localAppDataDir() {
  // A relative folder would name a different place in every working folder: LOCALAPPDATA and XDG_DATA_HOME
  // count only when absolute, and are ignored like unset ones otherwise.
  std::string local = env("LOCALAPPDATA");
  if (!local.empty() && local.front() == '/') return local;
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  auto home = homeDir();
  if (!home) return fail(Error::wrap("find application data folder: " + home.error().text(), home.error()));
  return *home + "/.local/share";
}

Result<std::string> lookPath(std::string_view file) {
  if (file.empty()) return fail("look up program: empty name");
  if (file.find('/') != std::string_view::npos) {
    return fail("look up " + std::string(file) + ": the name holds a path separator");
  }
  const std::string path = env("PATH");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t colon = std::min(path.find(':', start), path.size());
    std::string_view dir = std::string_view(path).substr(start, colon - start);
    start = colon + 1;
    // Empty and relative entries would mean the current directory: never search it.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += file;
    if (isExecutableFile(candidate)) return candidate;
  }
  return fail(Error::ofKind(util::ErrorKind::kNotFound, std::string(file) + ": executable file not found in PATH"));
}

Result<std::string> randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
#if defined(__linux__) || defined(__FreeBSD__)
    ssize_t n = ::getrandom(bytes.data() + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read random bytes: " + errnoText(errno));
    }
    filled += static_cast<std::size_t>(n);
#else
    std::size_t chunk = std::min<std::size_t>(size - filled, 256);  // getentropy's limit
    if (::getentropy(bytes.data() + filled, chunk) != 0) return fail("read random bytes: " + errnoText(errno));
    filled += chunk;
#endif
  }
  return bytes;
}

// Character sets through iconv (platform/charset.hpp). It lives here rather than in a file of its own so
// that the build's per-system source lists need no new entry.
namespace {

bool plausibleCharsetName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  // Letters, digits and the punctuation of IANA names and aliases only: a '/' would reach iconv's
  // "//TRANSLIT"-style suffixes, and the name comes from a document off the network.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(".:_-+()").find(c) != std::string_view::npos;
  });
}

}  // namespace

Result<std::string> convertCharsetToUTF8(std::string_view charset, std::string_view bytes) {
  const std::string name(charset);
  if (!plausibleCharsetName(name)) return fail("unknown character set \"" + name + "\"");
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return fail("unknown character set \"" + name + "\"");
  struct Closer {
    iconv_t cd;
    ~Closer() { ::iconv_close(cd); }
  } closer{cd};

  // Twice the input holds the double-byte sets (two bytes become at most three); single-byte sets can need
  // three bytes per byte, and the loop grows the buffer on E2BIG for those.
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is only read
  std::size_t inLeft = bytes.size();
  std::size_t written = 0;
  while (inLeft > 0) {
    char* to = out.data() + written;
    std::size_t outLeft = out.size() - written;
    const std::size_t r = ::iconv(cd, &in, &inLeft, &to, &outLeft);
    written = out.size() - outLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ: an invalid sequence; EINVAL: the text ends inside one.
    return fail("text is not valid " + name);
  }
  // A stateful set (ISO-2022-JP) may still hold a shift state: the final call writes out what it owes.
  for (;;) {
    char* to = out.data() + written;
    std::size_t outLeft = out.size() - written;
    const std::size_t r = ::iconv(cd, nullptr, nullptr, &to, &outLeft);
    written = out.size() - outLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno != E2BIG) return fail("text is not valid " + name);
    out.resize(out.size() * 2);
  }
  out.resize(written);
  return out;
}

}  // namespace marrowlight::platform
