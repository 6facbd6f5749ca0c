#pragma once

#include <string>
#include <vector>

// The test's hands and eyes on the X display named by DISPLAY, kept apart from Qt's headers
// (Xlib's macros clash with them).
namespace tw::e2e::x11 {

struct Window {
  unsigned long id = 0;                     // the X window
  int x = 0, y = 0, width = 0, height = 0;  // root coordinates
  std::string resName, title;               // WM_CLASS instance name, WM_NAME
  bool overrideRedirect = false;            // menus and pop-ups
};

// Moves the pointer to (x, y) and presses and releases `button` there through XTest, `times`
// times in one go (two: a double click).
void click(int x, int y, unsigned button, int times = 1);

// Every mapped window on the display, parents before children.
std::vector<Window> viewableWindows();

// Whether some program owns the display's clipboard (the CLIPBOARD selection).
bool clipboardOwned();

// The window that has the keyboard focus (0: none, or the display cannot be opened).
unsigned long inputFocus();

}  // namespace tw::e2e::x11
