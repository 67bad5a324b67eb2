// The installer window (Windows): a small fixed-size Win32 window driven by the installer's state machine.
// Everything is built on user32, gdi32 and comctl32 directly (no dialog resource, no UI framework). The
// window thread owns the window and the machine; the installation runs on a thread of its own and hands its
// progress texts and its outcome over through two private messages, never by touching the window.
// clang-format off
#include "platform/windows/win32.hpp"
#include <commctrl.h>
// clang-format on

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/windows/error_text.hpp"
#include "platform/windows/wide.hpp"
#include "setup/installer.hpp"

namespace marrowlight::setup {

namespace {

// Both messages are posted without parameters: the worker stores the data in a field under mutex_
// first, then posts, and the window thread picks it up from there.
constexpr UINT kInstallProgressMessage = WM_APP + 1;
constexpr UINT kInstallFinishedMessage = WM_APP + 2;
constexpr int kInstallButton = 1001;
constexpr int kCancelButton = 1002;
constexpr int kIconResource = 101;
constexpr int kWidth = 580;
constexpr int kHeight = 430;
constexpr wchar_t kWindowClass[] = L"MarrowlightInstallerWindow";

void setWindowText(HWND window, const std::string& text) {
  ::SetWindowTextW(window, platform::windows::widen(text).c_str());
}

// A negative height makes GDI match the character height instead of the cell height, so 25 means
// 25-unit characters. The caller owns the font and must delete it.
HFONT createFont(int height, int weight) {
  return ::CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       L"Microsoft YaHei UI");
}

class installerUI;
// Set before the window is created, because CreateWindowExW already sends messages to the window
// procedure.
installerUI* current = nullptr;  // the one installer window of the process

LRESULT CALLBACK installerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Ties the controls to the state machine: each input goes to machine_, apply() carries out the
// returned command, and show() copies the resulting view to the controls. The worker thread calls
// no control function; it reads machine_'s texts and leaves its results in progressText_ and
// outcome_.
class installerUI {
 public:
  installerUI(const std::vector<std::string>& ids, bool preview)
      : extensionIDs_(ids), machine_(installerCopyForLanguage(userInstallerLanguage()), preview) {}

  ~installerUI() {
    // The thread captures `this`, so it must end before the members go. Destroying a joinable
    // std::thread would also terminate the process. This waits as long as Install still runs.
    if (worker_.joinable()) worker_.join();
    releaseFonts();
  }

  util::Status create() {
    // Per-monitor DPI awareness comes from the application manifest; this call covers systems that read
    // only the API (shcore.dll is absent before Windows 8.1, hence the lookup by name).
    if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
      using SetAwareness = HRESULT(WINAPI*)(int);
      // The result is ignored: if the manifest has already set the awareness, the call is refused
      // and the setting stays. It has to come before the first window is created.
      if (auto set = reinterpret_cast<SetAwareness>(
              reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
        (void)set(1);
      }
    }
    // Registers the progress bar's window class, without which createControls could not create
    // progress_.
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    HICON icon = ::LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = installerWindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = icon;
    windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // A class background may be a system colour index plus one in place of a real brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    windowClass.lpszClassName = kWindowClass;
    windowClass.hIconSm = icon;
    if (::RegisterClassExW(&windowClass) == 0) {
      return util::fail("create installer window class: " + platform::windows::lastErrorText());
    }
    // Centres the window on the primary screen: a width of 1920 gives x = (1920 - 580) / 2 = 670.
    const int x = (::GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2;
    const int y = (::GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2;
    // Messages reach handle() while this call is still running and window_ is still null, which is
    // why handle() works with the window it is passed.
    window_ =
        ::CreateWindowExW(0, kWindowClass, platform::windows::widen(machine_.copy().windowTitle).c_str(),
                          0x00CA0000, x, y, kWidth, kHeight, nullptr, nullptr, instance, nullptr);
    if (window_ == nullptr)
      return util::fail("create installer window: " + platform::windows::lastErrorText());
    // The controls exist before the window is shown, so its first painting is complete.
    createControls(instance);
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::UpdateWindow(window_);
    return {};
  }

  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      case WM_CLOSE:
        // DefWindowProcW would destroy the window on WM_CLOSE. Asking the machine instead lets it
        // refuse while an installation runs.
        apply(machine_.requestClose());
        return 0;
      case WM_COMMAND:
        if (LOWORD(wParam) == kInstallButton) apply(machine_.pressInstall());
        if (LOWORD(wParam) == kCancelButton) apply(machine_.pressCancel());
        return 0;
      case WM_CTLCOLORSTATIC:
        ::SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        // Labels are painted on the window's own background colour. The brush belongs to the
        // system and must not be deleted.
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
      case kInstallProgressMessage: {
        std::string text;
        {
          // The lock covers only the copy, so the worker is not held up by the control updates.
          // Only the latest text is kept: if two reports arrive before the first message is
          // handled, both messages show the second text.
          std::lock_guard lock(mutex_);
          text = progressText_;
        }
        machine_.progress(text);
        show();
        return 0;
      }
      case kInstallFinishedMessage:
        finishInstall();
        return 0;
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

 private:
  // WM_SETFONT does not hand over the font, so it must outlive the control.
  HWND staticControl(HINSTANCE instance, const std::string& text, int x, int y, int w, int h, HFONT font,
                     DWORD extra = 0) {
    HWND control =
        ::CreateWindowExW(0, L"STATIC", platform::windows::widen(text).c_str(), WS_CHILD | WS_VISIBLE | extra,
                          x, y, w, h, window_, nullptr, instance, nullptr);
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return control;
  }

  // For a child window the menu parameter carries the control ID, which comes back in the low word
  // of WM_COMMAND's wParam.
  HWND button(HINSTANCE instance, const std::string& text, int id, int x, int y, int w, int h, DWORD style) {
    HWND control =
        ::CreateWindowExW(0, L"BUTTON", platform::windows::widen(text).c_str(), style, x, y, w, h, window_,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(bodyFont_), TRUE);
    return control;
  }

  // The fonts come first because the controls are given them on creation. Handles are kept just
  // for controls that show() changes; the others are destroyed with their parent window.
  void createControls(HINSTANCE instance) {
    titleFont_ = createFont(25, 700);
    bodyFont_ = createFont(15, 500);
    smallFont_ = createFont(13, 400);
    const installerCopy& t = machine_.copy();
    title_ = staticControl(instance, t.windowTitle, 30, 24, 510, 38, titleFont_);
    staticControl(instance, t.introduction, 32, 68, 510, 48, bodyFont_);
    staticControl(instance, "", 30, 120, 510, 2, smallFont_, SS_ETCHEDHORZ);
    staticControl(instance, t.installLocation, 32, 143, 200, 25, bodyFont_);
    staticControl(instance, installFolderText(), 32, 172, 510, 25, smallFont_);
    staticControl(instance, t.howToUninstall, 32, 211, 200, 25, bodyFont_);
    staticControl(instance, t.uninstallGuide, 32, 240, 510, 42, smallFont_);
    status_ = staticControl(instance, t.ready, 32, 289, 510, 38, bodyFont_);
    // Created without WS_VISIBLE; show() reveals it when the view asks for it.
    progress_ = ::CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | PBS_MARQUEE, 32, 325, 510, 9,
                                  window_, nullptr, instance, nullptr);
    ::ShowWindow(progress_, SW_HIDE);
    cancel_ = button(instance, t.cancel, kCancelButton, 312, 343, 100, 42, 0x50010000);
    install_ = button(instance, t.install, kInstallButton, 422, 343, 120, 42, 0x50010001);
  }

  // Carries out what the machine asks and shows its view.
  void apply(InstallerCommand command) {
    // Returns without show(), since DestroyWindow has destroyed the controls too. It also sends
    // WM_DESTROY, which ends the message loop.
    if (command == InstallerCommand::kClose) {
      ::DestroyWindow(window_);
      return;
    }
    if (command == InstallerCommand::kStartInstall) startInstall();
    show();
  }

  void startInstall() {
    ::SendMessageW(progress_, PBM_SETMARQUEE, 1, 28);
    // On a retry the previous thread has finished but is still joinable, and assigning to a
    // joinable std::thread would terminate the process.
    if (worker_.joinable()) worker_.join();
    HWND window = window_;
    worker_ = std::thread([this, window] {
      auto outcome = Install(extensionIDs_, true, [this, window](const std::string& text) {
        {
          std::lock_guard lock(mutex_);
          // Translated here on the worker, so the window thread receives text that is ready to
          // show.
          progressText_ = machine_.copy().progress(text);
        }
        ::PostMessageW(window, kInstallProgressMessage, 0, 0);
      });
      {
        std::lock_guard lock(mutex_);
        // Stored before the message is posted, so that finishInstall() finds it.
        outcome_ = std::move(outcome);
      }
      ::PostMessageW(window, kInstallFinishedMessage, 0, 0);
    });
  }

  void finishInstall() {
    std::optional<util::Result<Result>> outcome;
    {
      std::lock_guard lock(mutex_);
      // Taking the outcome out leaves outcome_ empty for the next attempt; a message that finds
      // nothing stored is ignored.
      outcome.swap(outcome_);
    }
    if (!outcome) return;
    ::SendMessageW(progress_, PBM_SETMARQUEE, 0, 0);
    machine_.finished(*outcome);
    show();
  }

  // The machine's view on the controls.
  void show() {
    // Every control is set from the view each time, so no caller needs to know what changed.
    const InstallerView& view = machine_.view();
    setWindowText(title_, view.title);
    setWindowText(status_, view.status);
    setWindowText(install_, view.installButton);
    setWindowText(cancel_, view.cancelButton);
    ::EnableWindow(install_, view.installEnabled ? TRUE : FALSE);
    ::EnableWindow(cancel_, view.cancelEnabled ? TRUE : FALSE);
    ::ShowWindow(cancel_, view.cancelVisible ? SW_SHOW : SW_HIDE);
    ::ShowWindow(progress_, view.progressVisible ? SW_SHOW : SW_HIDE);
  }

  // Handles are reset to null after deletion, so a second call does nothing.
  void releaseFonts() {
    for (HFONT* font : {&titleFont_, &bodyFont_, &smallFont_}) {
      if (*font != nullptr) ::DeleteObject(*font);
      *font = nullptr;
    }
  }

  // Guards progressText_ and outcome_, the two fields through which the worker passes data.
  std::mutex mutex_;
  std::vector<std::string> extensionIDs_;
  InstallerMachine machine_;
  HWND window_ = nullptr;
  HWND title_ = nullptr;
  HWND status_ = nullptr;
  HWND progress_ = nullptr;
  HWND install_ = nullptr;
  HWND cancel_ = nullptr;
  HFONT titleFont_ = nullptr;
  HFONT bodyFont_ = nullptr;
  HFONT smallFont_ = nullptr;
  std::string progressText_;                     // under mutex_
  std::optional<util::Result<Result>> outcome_;  // under mutex_
  std::thread worker_;
};

LRESULT CALLBACK installerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Covers messages that arrive outside the lifetime of RunInstallUI's window object.
  if (current == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  return current->handle(window, message, wParam, lParam);
}

}  // namespace

util::Status RunInstallUI(const std::vector<std::string>& extensionIDs, bool preview) {
  // The window and its message loop live on this thread for the whole call.
  installerUI ui(extensionIDs, preview);
  current = &ui;
  // Declared after `ui` and therefore destroyed before it: on every return `current` is null
  // before the destructor of `ui` starts.
  struct Reset {
    ~Reset() { current = nullptr; }
  } reset;
  if (auto st = ui.create(); !st) return st;
  MSG message{};
  for (;;) {
    // GetMessageW gives -1 on error, 0 for WM_QUIT and a nonzero value otherwise. The -1 has to be
    // tested on its own, because as a plain truth value it would look like a message.
    BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) return util::fail("installer window: " + platform::windows::lastErrorText());
    if (got == 0) return {};
    // Enter presses the default button and Esc the close box, as in a dialog.
    if (message.message == WM_KEYDOWN && (message.wParam == VK_RETURN || message.wParam == VK_ESCAPE)) {
      ::SendMessageW(message.hwnd == nullptr ? nullptr : ::GetAncestor(message.hwnd, GA_ROOT),
                     message.wParam == VK_RETURN ? WM_COMMAND : WM_CLOSE,
                     message.wParam == VK_RETURN ? kInstallButton : 0, 0);
      // Skips dispatching, so the focused control does not handle the same key as well.
      continue;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace marrowlight::setup
