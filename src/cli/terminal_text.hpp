// Text from outside (renderers on the network, the host's answers) made safe to print on a terminal.
//
// A device can name itself "\x1b]0;title\x07" or "\x1b[2J": printed raw, such text retitles, clears or
// reprograms the user's terminal. Everything marrowlight-cli prints that it did not write itself goes
// through one of these functions. Printable UTF-8 (accents, Chinese names) passes unchanged.
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

namespace marrowlight::cli {

// `text` for a terminal line: a tab becomes one space; every other C0 control (including ESC, CR and LF),
// DEL and every C1 control (U+0080 to U+009F) becomes a visible "\xNN" with its code in hexadecimal, and so
// does each byte that does not start a well-formed UTF-8 sequence.
std::string forTerminal(std::string_view text);

// A JSON document for a terminal, with the same meaning when it is valid JSON: inside strings every control
// character (C0, DEL, C1) becomes a \u00NN escape and every byte that does not start a well-formed UTF-8
// sequence becomes \ufffd; outside strings tab, line feed and carriage return (JSON white space) stay and any
// other such character or byte is written the same way. JSON encoders escape C0 controls themselves, but
// leave DEL and C1 controls as they are.
std::string jsonForTerminal(std::string_view json);

}  // namespace marrowlight::cli
