/*
 * Drives the pointer through XTest and reads windows, clipboard owner and focus back from the X
 * server. The functions share the one connection display() opens on first use; if that fails,
 * click() does nothing and the others return an empty list, false or 0. Static state without a
 * lock of its own means callers should keep to one thread.
 */
#include "support/x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace tw::e2e::x11 {
namespace {

Display* display() {
  // A failed opening is kept as well: later calls get the same null and do not try again.
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

// Adds a window before it descends, which gives the parents-first order. A window that is not
// viewable is left out, but its children are still visited.
void collect(Display* d, ::Window w, std::vector<Window>& out) {
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
    Window found;
    found.id = w;
    ::Window child;
    // The attributes' x and y are relative to the parent, so the window's own corner (0, 0) is
    // translated to root coordinates.
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &found.x, &found.y, &child);
    found.width = a.width;
    found.height = a.height;
    found.overrideRedirect = a.override_redirect;
    XClassHint hint;
    if (XGetClassHint(d, w, &hint)) {
      found.resName = hint.res_name ? hint.res_name : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      found.title = name;
      XFree(name);
    }
    out.push_back(found);
  }
  ::Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) collect(d, children[i], out);
  if (children) XFree(children);
}

}  // namespace

void click(int x, int y, unsigned button, int times) {
  Display* d = display();
  if (d == nullptr) return;
  XTestFakeMotionEvent(d, -1, x, y, 0);
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(d, button, True, 0);
    XTestFakeButtonEvent(d, button, False, 0);
  }
  // Sends the buffered events but does not wait for any program to react to them.
  XFlush(d);
}

std::vector<Window> viewableWindows() {
  std::vector<Window> out;
  Display* d = display();
  if (d == nullptr) return out;
  // Waits until the server has processed this connection's earlier requests, such as a click's
  // events.
  XSync(d, False);
  collect(d, DefaultRootWindow(d), out);
  return out;
}

bool clipboardOwned() {
  Display* d = display();
  if (d == nullptr) return false;
  return XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) != None;
}

unsigned long inputFocus() {
  Display* d = display();
  if (d == nullptr) return 0;
  ::Window focus = None;
  int revert = 0;
  // X may also report PointerRoot (1), which is no window's id: the focus then follows the
  // pointer.
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

}  // namespace tw::e2e::x11
