// The installer as one state machine, shown by two faces: the Windows window and the terminal front end.
// The machine holds what the user sees (title, status, the two buttons, the progress indicator) and what
// each user action leads to; the face draws the view, passes the user's actions and the installation's
// events in, and carries out the command it gets back (start the installation, close).
//
//   state        title           status                              Install button   Cancel button
//   ready        windowTitle     ready                               install          cancel
//   installing   (unchanged)     installing, then progress texts      disabled         disabled
//   failed       failedTitle     failedStatus                        retry (again)    close
//   installed    installedTitle  success, or compatibilityWarning    done (closes)    hidden
//   previewDone  previewTitle    previewStatus                       done (closes)    hidden
//
// Closing while installing is refused (the status says installingWait); every other close closes.
// Thread safety: none; the face calls it from one thread (the installation's events are handed over).
#pragma once

#include <string>

#include "setup/install.hpp"
#include "setup/installer_text.hpp"

namespace marrowlight::setup {

enum class InstallerState { kReady, kInstalling, kFailed, kInstalled, kPreviewDone };

// What the face shows.
struct InstallerView {
  std::string title;
  std::string status;
  std::string installButton;
  std::string cancelButton;
  bool installEnabled = true;
  bool cancelEnabled = true;
  bool cancelVisible = true;
  bool progressVisible = false;  // the marquee while installing
};

// What the face must do after an action.
enum class InstallerCommand { kNone, kStartInstall, kClose };

class InstallerMachine {
 public:
  // In preview mode Install only shows the preview texts; nothing is installed.
  InstallerMachine(installerCopy copy, bool preview);

  InstallerState state() const { return state_; }
  const InstallerView& view() const { return view_; }
  const installerCopy& copy() const { return copy_; }

  // The Install (Retry, Done) button, or Enter.
  InstallerCommand pressInstall();
  // The Cancel (Close) button.
  InstallerCommand pressCancel();
  // The close box, q or Esc.
  InstallerCommand requestClose();
  // A progress text from Install (translated here).
  void progress(const std::string& text);
  // Install returned.
  void finished(const util::Result<Result>& outcome);

 private:
  installerCopy copy_;
  bool preview_;
  InstallerState state_ = InstallerState::kReady;
  InstallerView view_;
};

// Runs the installer until the user closes it: the window on Windows, the terminal front end elsewhere.
// With a terminal on standard input it shows the texts and takes Enter to install (again after a failure)
// and q or Esc to close. Without one (a script, a pipe) it installs once, printing each state as a line, and
// gives the installation's error when it failed, so that a caller can exit non-zero. Errors otherwise only
// when the face itself cannot run.
util::Status RunInstallUI(const std::vector<std::string>& extensionIDs, bool preview);

}  // namespace marrowlight::setup
