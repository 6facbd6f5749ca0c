// A plain X client that watches its own window, which covers the screen and holds the keyboard
// focus, and writes one line per input event that reaches it, stamped with CLOCK_MONOTONIC:
//   ready
//   motion X Y @NS
//   button-press N @NS | button-release N @NS
//   key-press KEYCODE KEYSYM @NS | key-release KEYCODE KEYSYM @NS
// Runs until it is ended by a signal.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <ctime>

namespace {

long long now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x11_observer: no display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                                      static_cast<unsigned>(DisplayWidth(display, screen)),
                                      static_cast<unsigned>(DisplayHeight(display, screen)), 0,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
  XSelectInput(display, window,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask);
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  // No window manager: take the focus ourselves, and put the pointer where motion is seen.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XWarpPointer(display, None, window, 0, 0, 0, 0, DisplayWidth(display, screen) / 2,
               DisplayHeight(display, screen) / 2);
  XSync(display, False);
  // The warp's own motion is not an event of the test.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MotionNotify:
        std::printf("motion %d %d @%lld\n", event.xmotion.x_root, event.xmotion.y_root, now());
        break;
      case ButtonPress:
      case ButtonRelease:
        std::printf("button-%s %u @%lld\n", event.type == ButtonPress ? "press" : "release",
                    event.xbutton.button, now());
        break;
      case KeyPress:
      case KeyRelease: {
        // The server's map as it stands, asked for each event: Xlib's own copy may lag behind
        // the spare keycodes that the input layer maps for characters.
        int perKeycode = 0;
        KeySym* map =
            XGetKeyboardMapping(display, static_cast<KeyCode>(event.xkey.keycode), 1, &perKeycode);
        KeySym keysym = map != nullptr && perKeycode > 0 ? map[0] : NoSymbol;
        if (map != nullptr) XFree(map);
        std::printf("key-%s %u 0x%lx @%lld\n", event.type == KeyPress ? "press" : "release",
                    event.xkey.keycode, keysym, now());
        break;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
}
