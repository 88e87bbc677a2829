/*
 * Turns the embedded PNG images into the two forms the desktop needs: a GLib list of pixbufs for
 * the window and raw ARGB bytes for the tray. Both paths decode through one helper and leave out
 * an image that fails, so a bad size shortens the result instead of ending it.
 */
#include "gui/icons.h"

#include <string_view>

// These sit outside the namespace, and their definitions need external linkage too, since a const
// at namespace scope is otherwise private to its source file.
extern const std::string_view qox_icon_png_16;
extern const std::string_view qox_icon_png_24;
extern const std::string_view qox_icon_png_32;
extern const std::string_view qox_icon_png_48;
extern const std::string_view qox_icon_png_64;
extern const std::string_view qox_icon_png_128;
extern const std::string_view qox_icon_png_256;

namespace qox::gui {
namespace {

GdkPixbuf* decode(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf; this extra reference keeps it alive past the unref below and
    // passes to the caller.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

GList* icon_list() {
  GList* list = nullptr;
  for (auto png : {qox_icon_png_16, qox_icon_png_24, qox_icon_png_32, qox_icon_png_48, qox_icon_png_64,
                   qox_icon_png_128, qox_icon_png_256}) {
    if (GdkPixbuf* p = decode(png)) list = g_list_append(list, p);
  }
  return list;
}

std::vector<IconPixmap> tray_pixmaps() {
  std::vector<IconPixmap> out;
  for (auto png : {qox_icon_png_16, qox_icon_png_24, qox_icon_png_32, qox_icon_png_48, qox_icon_png_64}) {
    GdkPixbuf* p = decode(png);
    if (!p) continue;
    // Either branch yields a reference of our own, so both unrefs below are needed. The loop
    // relies on four bytes a pixel.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(p) ? GDK_PIXBUF(g_object_ref(p)) : gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);
    IconPixmap pm;
    pm.width = gdk_pixbuf_get_width(rgba);
    pm.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
    pm.argb.reserve(static_cast<size_t>(pm.width) * pm.height * 4);
    for (int y = 0; y < pm.height; ++y) {
      // Rows may be padded, so each starts at a multiple of the stride, not of width * 4.
      const guchar* row = pixels + static_cast<size_t>(y) * stride;
      for (int x = 0; x < pm.width; ++x) {
        const guchar* px = row + x * 4;  // R, G, B, A
        // Alpha moves to the front: opaque red, 255 0 0 255, becomes 255 255 0 0.
        pm.argb.insert(pm.argb.end(), {px[3], px[0], px[1], px[2]});
      }
    }
    g_object_unref(rgba);
    g_object_unref(p);
    out.push_back(std::move(pm));
  }
  return out;
}

}  // namespace qox::gui
