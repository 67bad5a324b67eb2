// The commands of marrowlight-cli, read from its arguments or from a line of its shell and checked before
// anything is sent to the host: unknown commands and options, missing or extra arguments, option values
// without their option and numbers that are not numbers (or are out of range) are usage errors.
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace marrowlight::cli {

// Where a command comes from: the one-shot command line takes the renderer as --device and the discovery
// time as --timeout; the shell keeps the chosen renderer and takes "discover [MS]".
enum class CommandSource { kArguments, kShell };

// One checked command.
struct Command {
  std::string name;    // "ping", "discover", "cast", "seek", "download", "record", "capture", ...
  std::string device;  // --device of a one-shot renderer command (never empty there)
  double number = 0;   // discover: milliseconds; seek: seconds; volume: 0 to 100; capture: --duration in
                       // seconds (above 0), 0 when not given
  util::Json media;    // cast, download, record, capture: the media record for the host
  int threads = 0;     // download: connections (1 to 16), 0 for the host's default
  std::string taskId;  // cancel, remove, open: the download task
  std::string file;    // record: the recording to send (a file, or a pipe read to its end); capture: the
                       // recording to upload (a regular file)
  std::vector<std::string> requests;  // raw (one-shot): the requests as given
};

// True for the commands that act on one renderer (they need --device on the command line, a chosen
// renderer in the shell).
bool drivesRenderer(const std::string& name);

// Checks the words after `name` (the command line's, or a shell line's after its first word) and builds the
// command. The shell's "device", "raw" and "quit" lines are read by the shell itself. The error text is the
// usage message to show, naming the command ("volume: \"abc\" is not a whole number from 0 to 100").
util::Result<Command> parseCommand(const std::string& name, const std::vector<std::string>& words,
                                   CommandSource source);

}  // namespace marrowlight::cli
