// The terminal face of the installer (every system but Windows, which shows a window).
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/terminal.hpp"
#include "setup/installer.hpp"

namespace marrowlight::setup {

namespace {

void print(const std::string& text) {
  // Flushed at once, because stdout may be buffered and the text has to show before a wait for a
  // key or a long installation step.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The fixed part of the screen: what is installed, where, and how to remove it again.
std::string header(const installerCopy& copy) {
  return copy.introduction + "\n\n" + copy.installLocation + ": " + installFolderText() + "\n" +
         copy.howToUninstall + ": " + copy.uninstallGuide + "\n";
}

std::string stateLine(const InstallerView& view) {
  return view.title + ": " + view.status + "\n";
}

// Without a terminal: install once, a line per state, and the installation's error when it failed.
util::Status runUnattended(InstallerMachine& machine, const std::vector<std::string>& ids) {
  print(machine.view().title + "\n" + header(machine.copy()) + "\n" + stateLine(machine.view()));
  if (machine.pressInstall() != InstallerCommand::kStartInstall) {
    print(stateLine(machine.view()));  // preview: nothing is installed
    return {};
  }
  print(stateLine(machine.view()));
  // Starts as the installing text just printed. A progress text that translates to the same words,
  // as kProgressInstalling does, prints no second line.
  std::string shown = machine.view().status;
  auto outcome = Install(ids, true, [&](const std::string& text) {
    machine.progress(text);
    if (machine.view().status != shown) {
      shown = machine.view().status;
      print(stateLine(machine.view()));
    }
  });
  machine.finished(outcome);
  print(stateLine(machine.view()));
  if (!outcome) return util::fail(outcome.error());
  if (!outcome->Warning.empty()) print(outcome->Warning + "\n");
  return {};
}

// Events the installation thread hands to the terminal thread.
struct ProgressEvent {
  // As Install gave it; the machine translates it when drainEvents passes it on.
  std::string text;
};
using InstallEvent = std::variant<ProgressEvent, util::Result<Result>>;

// Splits the work over two threads. The worker runs Install and touches only ids_, mutex_ and
// events_; the machine, the screen and warning_ belong to the terminal thread, so they need no
// lock. Both referenced objects must outlive this one.
class Interactive {
 public:
  Interactive(InstallerMachine& machine, const std::vector<std::string>& ids)
      : machine_(machine), ids_(ids) {}
  ~Interactive() {
    // Destroying a std::thread that is still joinable ends the process, and the worker uses mutex_
    // and events_, so it must be done before the members go.
    if (worker_.joinable()) worker_.join();
  }

  void run() {
    // Static, so that the address given to catchInterrupt stays valid after run returns.
    static volatile std::sig_atomic_t interrupted = 0;
    platform::catchInterrupt(&interrupted);
    platform::KeyInput keys;
    render();
    bool closing = false;
    for (;;) {
      // Drained before the closing test and the key, so that both see the state the worker's
      // latest events lead to.
      bool changed = drainEvents();
      if (closing && machine_.state() != InstallerState::kInstalling) break;
      auto key = keys.read(100);
      // An interrupt takes the place of any key just read and counts as q: it closes, except
      // during an installation, where requestClose refuses it.
      if (interrupted) {
        interrupted = 0;
        key = 'q';
      }
      if (key) {
        InstallerCommand command = InstallerCommand::kNone;
        if (*key == '\r' || *key == '\n') {
          command = machine_.pressInstall();
        } else if (*key == 'q' || *key == 'Q' || *key == '\x1b') {
          command = machine_.requestClose();
        } else if (*key == '\x04') {
          // The input ended: close as soon as an installation under way has finished.
          closing = true;
          command = machine_.requestClose();
        }
        if (command == InstallerCommand::kClose) break;
        if (command == InstallerCommand::kStartInstall) start();
        changed = true;
      }
      if (changed) render();
    }
    print("\n");
  }

 private:
  void start() {
    // On a retry the previous thread has ended its work but is still joinable, and assigning over
    // it would end the process. The wait is short, since the machine allows a new start only after
    // the last outcome was drained.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this] {
      auto outcome = Install(ids_, true, [this](const std::string& text) { push(ProgressEvent{text}); });
      // Pushed last, so once the outcome is drained no progress text of this attempt can follow
      // it.
      push(std::move(outcome));
    });
  }

  void push(InstallEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  bool drainEvents() {
    std::deque<InstallEvent> events;
    {
      std::lock_guard lock(mutex_);
      // Takes the whole queue under the lock and handles it outside, so the worker can push
      // meanwhile. The order is kept: progress texts first, then the outcome.
      events.swap(events_);
    }
    for (auto& event : events) {
      if (auto* progress = std::get_if<ProgressEvent>(&event)) {
        machine_.progress(progress->text);
      } else {
        auto& outcome = std::get<util::Result<Result>>(event);
        machine_.finished(outcome);
        // A failed attempt clears the warning.
        warning_ = outcome ? outcome->Warning : "";
      }
    }
    return !events.empty();
  }

  void render() {
    const InstallerView& view = machine_.view();
    std::string screen = "\x1b[H\x1b[2J";  // home, clear
    screen += "\x1b[1m" + view.title + "\x1b[0m\n\n" + header(machine_.copy()) + "\n" + view.status + "\n";
    if (!warning_.empty() && machine_.state() == InstallerState::kInstalled) screen += warning_ + "\n";
    if (view.progressVisible) screen += "…\n";
    screen += "\n";
    // During an installation both buttons are disabled, so neither key hint is shown.
    if (view.installEnabled) screen += "[Enter] " + view.installButton;
    if (view.cancelVisible && view.cancelEnabled) screen += "   [q] " + view.cancelButton;
    print(screen + "\n");
  }

  InstallerMachine& machine_;
  const std::vector<std::string>& ids_;
  std::thread worker_;
  std::mutex mutex_;
  std::deque<InstallEvent> events_;
  std::string warning_;
};

}  // namespace

util::Status RunInstallUI(const std::vector<std::string>& extensionIDs, bool preview) {
  InstallerMachine machine(installerCopyForLanguage(userInstallerLanguage()), preview);
  if (!platform::inputIsTerminal()) return runUnattended(machine, extensionIDs);
  // The temporary is destroyed at the end of this statement, which joins the worker while machine
  // still exists. A failed installation is shown on the screen only; runUnattended is the path
  // that returns its error.
  Interactive(machine, extensionIDs).run();
  return {};
}

}  // namespace marrowlight::setup
