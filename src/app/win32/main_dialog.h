#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/dialog.h"

namespace tw {

// Dialog 102, the main window, from the program's resources: the controls are the template's,
// reached by their identifiers through the dialog interface. The user's actions go to the
// handlers; the window never acts on its own beyond its frame:
//  - Enter clicks "Exit" (the default button) unless the focus is on another push button;
//  - Escape, the close box and a WM_CLOSE go to `close`; the window stays until the front end
//    destroys it;
//  - minimising hides the window (off the screen and the taskbar) while the tray icon is there to
//    bring it back (restore()); without one it stays minimised on the taskbar;
//  - the About item of the system menu, and the tray's messages, go to their handlers.
//
// Message boxes may be raised on any thread: each thread shows its own box and only it waits.
// abandonMessageBoxes() closes the boxes of other threads once the run has ended.
class Win32MainDialog : public Dialog {
 public:
  struct Handlers {
    std::function<int()> initDialog;  // WM_INITDIALOG: the start-up sequence
    std::function<void()> exit, close, startStop, loopbackMode, deviceMode, recordToFile,
        deviceSelectionChanged, browse, about, trayMenu;
    std::function<void(int)> command;  // a tray menu command (its identifier)
  };
  // The tray icon's callback message.
  static constexpr UINT kTrayMessage = WM_APP + 0x60;

  Win32MainDialog() = default;
  ~Win32MainDialog() override;
  Win32MainDialog(const Win32MainDialog&) = delete;
  Win32MainDialog& operator=(const Win32MainDialog&) = delete;

  void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // Whether the tray icon is on screen now, asked at each minimise; unset: never.
  void setTrayIconShown(std::function<bool()> shown) { trayIconShown_ = std::move(shown); }

  // Makes the window from its template, hidden; its WM_INITDIALOG runs the start-up handler.
  bool create();
  void destroy();
  HWND handle() const { return window_; }
  bool visible() const { return window_ != nullptr && ::IsWindowVisible(window_) != FALSE; }

  void show();     // shown for the first time, centred, in the foreground
  void restore();  // the tray's Restore: shown again in its former size and place
  void abandonMessageBoxes();

  // Dialog.
  void setText(int id, std::string_view text) override;
  std::string text(int id) const override;
  void setEnabled(int id, bool enabled) override;
  bool isEnabled(int id) const override;
  void setChecked(int id, bool checked) override;
  bool isChecked(int id) const override;
  void listReset(int id) override;
  void listAdd(int id, std::string_view line) override;
  int listCount(int id) const override;
  std::string listText(int id, int index) const override;
  void listSetSelection(int id, int index) override;
  int listSelection(int id) const override;
  void messageBox(std::string_view text, std::string_view caption = {}) override;
  void appendAboutMenuItem(std::string_view text) override;

 private:
  static INT_PTR CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
  void onCommand(int id, int code);
  HWND item(int id) const { return ::GetDlgItem(window_, id); }
  static void call(const std::function<void()>& handler) {
    if (handler) handler();
  }

  HWND window_ = nullptr;
  DWORD thread_ = 0;  // the user-interface thread, which made the window
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  Handlers handlers_;
  std::function<bool()> trayIconShown_;
  std::atomic<bool> abandoned_{false};
  std::mutex boxesLock_;
  std::set<DWORD> boxThreads_;  // other threads showing a box now
};

}  // namespace tw
