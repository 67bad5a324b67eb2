/*
 * Turns button presses, close requests and installation events into a new state, an updated view
 * and a command for the face. pressInstall gives kStartInstall when an attempt begins, and from
 * then on only finished leaves kInstalling. A caller that gets that command must therefore report
 * an outcome, or the buttons stay disabled and closing stays refused. Outside kInstalling,
 * progress and finished change nothing.
 */
#include "setup/installer.hpp"

#include <utility>

namespace marrowlight::setup {

InstallerMachine::InstallerMachine(installerCopy copy, bool preview)
    : copy_(std::move(copy)), preview_(preview) {
  // Reads copy_ and not the parameter, which has been moved from by now.
  view_.title = copy_.windowTitle;
  view_.status = copy_.ready;
  view_.installButton = copy_.install;
  view_.cancelButton = copy_.cancel;
}

InstallerCommand InstallerMachine::pressInstall() {
  switch (state_) {
    case InstallerState::kInstalling:
      return InstallerCommand::kNone;
    case InstallerState::kInstalled:
    case InstallerState::kPreviewDone:
      return InstallerCommand::kClose;
    case InstallerState::kReady:
    case InstallerState::kFailed:
      break;
  }
  // Comes after the switch, so a second press in preview closes, and preview never reaches
  // kStartInstall.
  if (preview_) {
    state_ = InstallerState::kPreviewDone;
    view_.title = copy_.previewTitle;
    view_.status = copy_.previewStatus;
    view_.installButton = copy_.done;
    view_.cancelVisible = false;
    return InstallerCommand::kNone;
  }
  state_ = InstallerState::kInstalling;
  view_.installEnabled = false;
  view_.cancelEnabled = false;
  view_.progressVisible = true;
  view_.status = copy_.installing;
  return InstallerCommand::kStartInstall;
}

InstallerCommand InstallerMachine::pressCancel() {
  return state_ == InstallerState::kInstalling ? InstallerCommand::kNone : InstallerCommand::kClose;
}

InstallerCommand InstallerMachine::requestClose() {
  if (state_ != InstallerState::kInstalling) return InstallerCommand::kClose;
  // Stays until a progress text or the outcome replaces it. pressCancel refuses too, but leaves
  // the status alone.
  view_.status = copy_.installingWait;
  return InstallerCommand::kNone;
}

void InstallerMachine::progress(const std::string& text) {
  if (state_ == InstallerState::kInstalling) view_.status = copy_.progress(text);
}

void InstallerMachine::finished(const util::Result<Result>& outcome) {
  if (state_ != InstallerState::kInstalling) return;
  view_.installEnabled = true;
  view_.cancelEnabled = true;
  view_.progressVisible = false;
  if (!outcome) {
    state_ = InstallerState::kFailed;
    view_.title = copy_.failedTitle;
    view_.status = copy_.failedStatus;
    view_.installButton = copy_.retry;
    view_.cancelButton = copy_.close;
    return;
  }
  state_ = InstallerState::kInstalled;
  view_.title = copy_.installedTitle;
  view_.status = outcome->Warning.empty() ? copy_.success : copy_.compatibilityWarning;
  view_.installButton = copy_.done;
  view_.cancelVisible = false;
}

}  // namespace marrowlight::setup
