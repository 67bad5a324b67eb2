// The command line of a new process: Windows hands a child one string, which the child's C runtime (or
// CommandLineToArgvW) splits into argv again. These functions quote each argument so that it comes back
// exactly as it was. For process_windows.cpp; kept apart so that the quoting can be tested on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marrowlight::platform::windows {

// Appends a space and `arg`: as it is when it has no blank or quote and is not empty; otherwise in quotes,
// with a quote inside escaped by a backslash and the backslashes doubled that come before a quote or the
// closing quote (the only places where backslashes escape anything).
inline void appendArgument(std::wstring& line, std::wstring_view arg) {
  line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The whole command line: the program, then each argument. The program name is read by other rules (up to
// the next quote when it starts with one, else up to a blank; a backslash escapes nothing); a path cannot
// hold a quote, so plain quotes around one with blanks are enough.
inline std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line;
  if (program.empty() || program.find_first_of(L" \t") != std::wstring_view::npos) {
    line += L'"';
    line += program;
    line += L'"';
  } else {
    line += program;
  }
  for (const std::wstring& arg : args) appendArgument(line, arg);
  return line;
}

}  // namespace marrowlight::platform::windows
