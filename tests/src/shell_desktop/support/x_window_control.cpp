// Acts on a top-level window of the X display in $DISPLAY as a window manager
// and a keyboard would, for tests on a virtual display without either:
//   x_window_control <title> exists        exit 0 when a window has <title>
//   x_window_control <title> close         asks it to close (WM_DELETE_WINDOW)
//   x_window_control <title> keys K...     gives it the input focus and types
//                                          each K, e.g. "alt+s" or "Return"
// Exit codes: 0 done, 1 no such window, 2 usage or display error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The first shown window below `root` (depth first) named `title`.
Window FindWindowNamed(Display* display, Window root, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, root, &name) != 0 && name != nullptr) {
    const bool same = title == name;
    XFree(name);
    XWindowAttributes attributes{};
    if (same && XGetWindowAttributes(display, root, &attributes) != 0 &&
        attributes.map_state == IsViewable)
      return root;
  }
  Window parent = 0, unused = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &unused, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i)
    found = FindWindowNamed(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

void SendDeleteWindow(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// Presses "mod+mod+key" (modifiers: alt, ctrl, shift) and releases it.
bool TypeChord(Display* display, const std::string& chord) {
  std::vector<KeyCode> codes;
  size_t start = 0;
  while (start <= chord.size()) {
    const size_t plus = chord.find('+', start);
    std::string part =
        chord.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (part == "alt") part = "Alt_L";
    if (part == "ctrl") part = "Control_L";
    if (part == "shift") part = "Shift_L";
    const KeySym sym = XStringToKeysym(part.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      std::fprintf(stderr, "x_window_control: unknown key %s\n", part.c_str());
      return false;
    }
    codes.push_back(code);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  usleep(100 * 1000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_window_control <title> exists|close|keys K...\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_window_control: cannot open the display\n");
    return 2;
  }
  const std::string command = argv[2];
  const Window window = FindWindowNamed(display, DefaultRootWindow(display), argv[1]);
  int code = 0;
  if (window == 0) {
    code = 1;
  } else if (command == "close") {
    SendDeleteWindow(display, window);
  } else if (command == "keys") {
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    usleep(200 * 1000);
    for (int i = 3; i < argc && code == 0; ++i) code = TypeChord(display, argv[i]) ? 0 : 2;
  } else if (command != "exists") {
    code = 2;
  }
  XCloseDisplay(display);
  return code;
}
