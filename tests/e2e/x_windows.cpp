// Looks at the top-level windows of an X session, the way a desktop sees
// them, and closes one the way its close button would:
//   qd_x_windows list         one line per managed window:
//                             id <TAB> pid <TAB> class <TAB> type <TAB> icon sizes <TAB> title
//   qd_x_windows close ID     sends WM_DELETE_WINDOW to the window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A property as a vector of 32-bit items (longs on the client side).
std::vector<unsigned long> cardinals(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length limit counts 32-bit units, but Xlib hands format 32 items back as longs, hence the
  // cast below. A missing property gives format 0 and a property of another type gives zero items;
  // both end as an empty vector.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 24, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  // Xlib may allocate data even when the format is not the wanted one, so it is freed outside the
  // check.
  if (data) XFree(data);
  return out;
}

std::string text_property(Display* d, Window w, const char* name, Atom type) {
  std::string out;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // 4096 counts 32-bit units, so at most 16384 bytes are read and a longer text is cut there.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

// Tabs and line feeds separate the fields and rows that list prints, so neither may stay inside a
// value.
std::string clean(std::string s) {
  for (auto& c : s) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return s;
}

int list(Display* d) {
  Window root = DefaultRootWindow(d);
  // The window manager keeps this property on the root window; where it is absent, nothing is
  // printed and the result is still 0.
  for (unsigned long w : cardinals(d, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto pid = cardinals(d, w, "_NET_WM_PID", XA_CARDINAL);
    std::string title = text_property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    if (title.empty()) title = text_property(d, w, "WM_NAME", XA_STRING);
    std::string klass = text_property(d, w, "WM_CLASS", XA_STRING);
    // WM_CLASS holds two strings, each ended by a NUL: "xterm\0XTerm\0" turns into "xterm.XTerm."
    // and then loses its last dot.
    for (auto& c : klass) {
      if (c == '\0') c = '.';
    }
    if (!klass.empty() && klass.back() == '.') klass.pop_back();
    std::string type;
    for (unsigned long a : cardinals(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
      char* n = XGetAtomName(d, a);
      if (n) {
        if (!type.empty()) type += ',';
        type += n;
        XFree(n);
      }
    }
    std::string icons;
    auto icon = cardinals(d, w, "_NET_WM_ICON", XA_CARDINAL);
    // The property is a run of icons, each a width, a height and then width times height pixels. A
    // 16x16 icon takes 258 items, so the next one starts at index 258. A zero side or a block
    // longer than the remaining items ends the walk, keeping the sizes found so far.
    for (size_t i = 0; i + 2 <= icon.size();) {
      unsigned long iw = icon[i], ih = icon[i + 1];
      if (iw == 0 || ih == 0 || i + 2 + iw * ih > icon.size()) break;
      if (!icons.empty()) icons += ',';
      icons += std::to_string(iw) + "x" + std::to_string(ih);
      i += 2 + iw * ih;
    }
    std::printf("0x%lx\t%lu\t%s\t%s\t%s\t%s\n", w, pid.empty() ? 0ul : pid[0], clean(klass).c_str(),
                type.empty() ? "-" : type.c_str(), icons.empty() ? "-" : icons.c_str(), clean(title).c_str());
  }
  return 0;
}

int close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // That client decides whether to close, so the 0 returned below does not mean the window is
  // gone.
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "close") == 0 && argc != 3)) {
    std::fprintf(stderr, "usage: qd_x_windows list | close ID\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  // Base 0 lets strtoul read the 0x form that list prints as well as decimal. Any first argument
  // other than "close" lists the windows.
  int rc = std::strcmp(argv[1], "close") == 0 ? close_window(d, std::strtoul(argv[2], nullptr, 0)) : list(d);
  XCloseDisplay(d);
  return rc;
}
