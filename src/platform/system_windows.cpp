#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/charset.hpp"
#include "platform/system.hpp"
#include "platform/windows/error_text.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

// clang-format off: after windows.h, whose types it uses
#include <bcrypt.h>
#include <shellapi.h>
// clang-format on

namespace marrowlight::platform {

using util::Error;
using util::fail;
using util::Result;
using windows::lastErrorText;
using windows::narrow;
using windows::widen;

namespace {

// The value of an environment variable; empty when unset.
std::string env(std::string_view name) {
  return environmentValue(name).value_or(std::string());
}

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Absolute in Windows' sense: a drive and a separator ("C:\"), or a UNC or device path ("\\server\share").
// "C:foo" and "\foo" depend on the current drive's folder and count as relative.
bool isAbsolute(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && isSeparator(path[2])) {
    return (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
  }
  return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

bool isRegularFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<std::string> environmentValue(std::string_view name) {
  // A name holding '=' or a NUL can never be set.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::wstring wideName = widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // An empty value also gives 0: only ERROR_ENVVAR_NOT_FOUND set by this very call means "not set".
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: n is the size needed, terminator included. Another thread may grow the value meanwhile.
    if (n >= buffer.size()) {
      buffer.resize(n + 1);
      continue;
    }
    return narrow(std::wstring_view(buffer.data(), n));
  }
}

// Windows has no SIGPIPE: a write whose reader has gone fails with ERROR_NO_DATA or ERROR_BROKEN_PIPE.
void ignoreSigpipe() {}

std::string platformName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "windows/amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "windows/arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "windows/386";
#else
#error "unknown CPU architecture"
#endif
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string executableFileName(std::string_view base) {
  return std::string(base) + ".exe";
}

Result<std::string> executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail("find own executable: " + lastErrorText());
    // A full buffer means a cut-off path: try again with more room (long paths reach 32767 characters).
    if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
    if (buffer.size() >= 32768) return fail("find own executable: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::string tempDir() {
  wchar_t buffer[MAX_PATH + 2] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring_view dir(buffer, n);
  // GetTempPathW ends the folder with a separator; a drive's root ("C:\") keeps it.
  if (dir.size() > 3 && isSeparator(dir.back())) dir.remove_suffix(1);
  return narrow(dir);
}

Result<std::string> homeDir() {
  std::string profile = env("USERPROFILE");
  if (!profile.empty()) return profile;
  const std::string drive = env("HOMEDRIVE");
  const std::string path = env("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  return fail("find home folder: USERPROFILE is not set");
}

Result<std::string> localAppDataDir() {
  // A relative folder ("AppData", "C:AppData", "\AppData") would depend on the current folder or drive: it
  // counts as unset.
  std::string local = env("LOCALAPPDATA");
  if (!local.empty() && isAbsolute(widen(local))) return local;
  return fail("find application data folder: LOCALAPPDATA is not set");
}

Result<std::string> lookPath(std::string_view file) {
  if (file.empty()) return fail("look up program: empty name");
  if (file.find_first_of("/\\:") != std::string_view::npos) {
    return fail("look up " + std::string(file) + ": the name holds a path separator");
  }
  const std::wstring name = widen(file);
  const std::wstring path = widen(env("PATH"));
  for (std::size_t start = 0; start <= path.size();) {
    // Entries end at a ';' outside quotes: a folder with ';' in its name is written quoted.
    std::wstring dir;
    bool quoted = false;
    std::size_t i = start;
    for (; i < path.size() && (quoted || path[i] != L';'); ++i) {
      if (path[i] == L'"') {
        quoted = !quoted;
      } else {
        dir += path[i];
      }
    }
    start = i + 1;
    // Empty and relative entries would mean the current folder: never search it.
    if (dir.empty() || !isAbsolute(dir)) continue;
    if (!isSeparator(dir.back())) dir += L'\\';
    std::wstring candidate = dir + name;
    if (isRegularFile(candidate)) return narrow(candidate);
  }
  return fail(
      Error::ofKind(util::ErrorKind::kNotFound, std::string(file) + ": executable file not found in %PATH%"));
}

Result<std::string> randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t filled = 0; filled < size;) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size - filled, ULONG_MAX));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + filled), chunk,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0)
      return fail(
          fmt::format("read random bytes: BCryptGenRandom status {:#010x}", static_cast<ULONG>(status)));
    filled += chunk;
  }
  return bytes;
}

// Character sets through the Windows code pages (platform/charset.hpp). It lives here rather than in a file
// of its own so that the build's per-system source lists need no new entry.
namespace {

struct NamedCodePage {
  std::string_view name;
  UINT codePage;
};

// IANA names and the aliases documents use, lower case. GB2312's names map to 936 (GBK), the code page
// Windows itself uses for them.
constexpr NamedCodePage kCodePages[] = {
    {"gbk", 936},          {"gb2312", 936},         {"gb_2312", 936},       {"gb_2312-80", 936},
    {"csgb2312", 936},     {"euc-cn", 936},         {"x-gbk", 936},         {"cp936", 936},
    {"ms936", 936},        {"windows-936", 936},    {"chinese", 936},       {"iso-ir-58", 936},
    {"gb18030", 54936},    {"big5", 950},           {"big5-hkscs", 950},    {"cn-big5", 950},
    {"csbig5", 950},       {"x-x-big5", 950},       {"cp950", 950},         {"shift_jis", 932},
    {"shift-jis", 932},    {"sjis", 932},           {"x-sjis", 932},        {"ms_kanji", 932},
    {"csshiftjis", 932},   {"windows-31j", 932},    {"cp932", 932},         {"ms932", 932},
    {"euc-jp", 20932},     {"x-euc-jp", 20932},     {"euc-kr", 949},        {"ks_c_5601-1987", 949},
    {"ksc5601", 949},      {"korean", 949},         {"cp949", 949},         {"windows-949", 949},
    {"uhc", 949},          {"koi8-r", 20866},       {"koi8-u", 21866},      {"tis-620", 874},
    {"windows-874", 874},  {"iso-8859-11", 874},    {"ibm866", 866},        {"cp866", 866},
    {"macintosh", 10000},  {"mac", 10000},          {"x-mac-roman", 10000}, {"us-ascii", 20127},
    {"ascii", 20127},      {"iso-8859-1", 28591},   {"latin1", 28591},      {"iso-8859-2", 28592},
    {"latin2", 28592},     {"iso-8859-3", 28593},   {"iso-8859-4", 28594},  {"iso-8859-5", 28595},
    {"iso-8859-6", 28596}, {"iso-8859-7", 28597},   {"iso-8859-8", 28598},  {"iso-8859-9", 28599},
    {"latin5", 28599},     {"iso-8859-13", 28603},  {"iso-8859-15", 28605}, {"latin-9", 28605},
};

// The numbered forms: "windows-1252", "cp1252", "ibm437"; 0 for anything else.
UINT numberedCodePage(std::string_view name) {
  for (std::string_view prefix : {"windows-", "cp", "ibm"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 5) return 0;
    UINT value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<UINT>(c - '0');
    }
    return value;
  }
  return 0;
}

UINT codePageOf(std::string_view charset) {
  if (charset.empty() || charset.size() > 40) return 0;
  std::string name;
  for (char c : charset) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view(".:_-+()").find(c) != std::string_view::npos;
    if (!allowed) return 0;
    name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // "ISO_8859-2", "iso8859-2" and "ISO-8859-2" name one set.
  if (name.starts_with("iso8859-") || name.starts_with("iso_8859-")) {
    name = "iso-8859-" + name.substr(name.find('-') + 1);
  }
  for (const NamedCodePage& entry : kCodePages) {
    if (entry.name == name) return entry.codePage;
  }
  const UINT numbered = numberedCodePage(name);
  // UTF-7, UTF-8 and the UTF-16 pages are not single- or multi-byte sets for this purpose.
  if (numbered == 0 || numbered == CP_UTF7 || numbered == CP_UTF8 || numbered == 1200 || numbered == 1201) {
    return 0;
  }
  return ::IsValidCodePage(numbered) ? numbered : 0;
}

}  // namespace

Result<std::string> convertCharsetToUTF8(std::string_view charset, std::string_view bytes) {
  const UINT codePage = codePageOf(charset);
  if (codePage == 0 || !::IsValidCodePage(codePage)) {
    return fail("unknown character set \"" + std::string(charset) + "\"");
  }
  if (bytes.empty()) return std::string();
  const std::string invalid = "text is not valid " + std::string(charset);
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail(invalid);
  const int length = static_cast<int>(bytes.size());
  // MB_ERR_INVALID_CHARS: fail on an invalid sequence instead of writing the code page's default character.
  const DWORD flags = MB_ERR_INVALID_CHARS;
  const int needed = ::MultiByteToWideChar(codePage, flags, bytes.data(), length, nullptr, 0);
  if (needed <= 0) return fail(invalid);
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(codePage, flags, bytes.data(), length, wide.data(), needed) != needed) {
    return fail(invalid);
  }
  return narrow(wide);
}

}  // namespace marrowlight::platform
