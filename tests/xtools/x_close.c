/* Asks every top-level window with the given title to close, the way a
 * window manager does when the user clicks the close button (a
 * WM_DELETE_WINDOW client message). Usage: x_close TITLE. Exit 0 when at
 * least one window was asked. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: x_close TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 3;
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(d), r, p, *kids = NULL;
  unsigned int n = 0;
  int asked = 0;
  if (XQueryTree(d, root, &r, &p, &kids, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      char* name = NULL;
      if (XFetchName(d, kids[i], &name) && name) {
        if (strcmp(name, argv[1]) == 0) {
          XEvent ev;
          memset(&ev, 0, sizeof ev);
          ev.xclient.type = ClientMessage;
          ev.xclient.window = kids[i];
          ev.xclient.message_type = protocols;
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = (long)del;
          ev.xclient.data.l[1] = CurrentTime;
          XSendEvent(d, kids[i], False, NoEventMask, &ev);
          asked = 1;
        }
        XFree(name);
      }
    }
    if (kids) XFree(kids);
  }
  XFlush(d);
  XCloseDisplay(d);
  return asked ? 0 : 1;
}
