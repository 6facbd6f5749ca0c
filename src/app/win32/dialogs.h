#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "access/consent_prompt.h"
#include "app/tray_icon.h"
#include "presence/sel_ip.h"

namespace tw {

// The notification-area icon: icon 128, tip "Tidewhisper", its messages to the main window
// (WM_APP + 0x60). Added once at start-up and removed when the window ends; never modified.
class Win32TrayIcon : public TrayIcon {
 public:
  explicit Win32TrayIcon(std::function<HWND()> window) : window_(std::move(window)) {}
  ~Win32TrayIcon() override;

  void add() override;
  void remove() override;
  bool shown() const { return shown_; }  // added, and the shell took it

  // The menu of a right click, at the cursor: Restore, Status, Trusted devices..., a separator,
  // Exit. The choice arrives as a WM_COMMAND to the window.
  void showMenu();

 private:
  std::function<HWND()> window_;
  HICON icon_ = nullptr;
  bool shown_ = false;
};

// Dialog 100, "About Tidewhisper", modal over `owner`.
void runAboutDialog(HWND owner);

// Dialog 132, "Status": the two texts as given when it opens, modal over `owner`.
void runStatusDialog(HWND owner, const std::string& hostText, const std::string& clientText);

// "%d.%d.%d.%d" of an address in network byte order, the first octet in the lowest byte.
std::string dottedAddress(uint32_t address);

// Dialog 129, "Select network adapter": one line per adapter, line 0 current when it opens, every
// change stored at once through SelIP; OK, Escape and the close box keep the last line chosen.
class Win32AdapterChooser : public AdapterChooser {
 public:
  explicit Win32AdapterChooser(std::function<HWND()> owner) : owner_(std::move(owner)) {}
  void runModal(SelIP& logic) override;

 private:
  std::function<HWND()> owner_;
};

// The trusted-client list with Forget, modal over `owner`; the file is read when it opens and
// after each change.
void runTrustedDevicesDialog(HWND owner);

// The consent prompt: a window of its own (dialog 140), on top of the others, with the question,
// the time left to answer, and one button per answer; Deny is the default button, and Escape or
// the close box are Deny as well. Made on the user-interface thread; ask() and withdraw() come
// from the control server thread and reach the window through posted tasks.
class Win32ConsentPrompt : public ConsentPrompt {
 public:
  // The answers offered, in the order of their buttons, with the buttons' texts.
  struct Choice {
    ConsentAnswer answer;
    const wchar_t* text;
    int width;  // of its button, in dialog units
  };
  static const Choice kChoices[];
  static const size_t kChoiceCount;

  // `post` runs a task on the user-interface thread.
  explicit Win32ConsentPrompt(std::function<void(std::function<void()>)> post);
  ~Win32ConsentPrompt() override;

  bool available() override { return window_ != nullptr; }
  void ask(const ConsentRequest& request, std::function<void(ConsentAnswer)> onAnswer) override;
  void withdraw() override;

  HWND handle() const { return window_; }  // for the loop's keyboard navigation

 private:
  static INT_PTR CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR handle(UINT message, WPARAM wParam, LPARAM lParam);
  void answer(uint64_t question, ConsentAnswer given);  // user-interface thread
  void showTimeLeft();

  std::function<void(std::function<void()>)> post_;
  HWND window_ = nullptr;
  int secondsLeft_ = 0;
  std::mutex lock_;
  uint64_t question_ = 0;  // the question now asked; 0: none
  uint64_t last_ = 0;
  std::function<void(ConsentAnswer)> onAnswer_;
};

}  // namespace tw
