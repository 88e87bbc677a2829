#pragma once
// The program's icon, compiled in from native/icons/.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qox::gui {

/// The window icons at every embedded size (a list of GdkPixbuf, owned by the
/// caller), or nullptr when none decodes.
GList* icon_list();

/// One size as ARGB32 in network byte order, the StatusNotifierItem form.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

/// The tray pixmaps (16 to 64 pixels); empty when none decodes.
std::vector<IconPixmap> tray_pixmaps();

}  // namespace qox::gui
