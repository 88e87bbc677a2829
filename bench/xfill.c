/* Fills the screen with the top-level window whose title is argv[1], as a
 * maximized window would (Xvfb has no window manager to maximize it). */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

static Window find(Display* d, Window w, const char* title) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    int same = strcmp(name, title) == 0;
    XFree(name);
    if (same) return w;
  }
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
    if (kids) XFree(kids);
  }
  return found;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  Window w = find(d, DefaultRootWindow(d), argv[1]);
  if (!w) return 1;
  int screen = DefaultScreen(d);
  XMoveResizeWindow(d, w, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen));
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
