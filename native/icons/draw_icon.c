/* Draws the Qox Util icon at every size the program and the desktop use.
 * Regenerate with:
 *   cc draw_icon.c $(pkg-config --cflags --libs cairo) -lm -o /tmp/draw_icon && /tmp/draw_icon .
 */
#include <cairo.h>
#include <math.h>
#include <stdio.h>

static void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

static void draw(int size, const char* path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, size / 256.0, size / 256.0);

  /* tile */
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 256, 256);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.16, 0.20, 0.30);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.05, 0.07, 0.11);
  rounded(cr, 8, 8, 240, 240, 52);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);

  /* the Q: a ring with a tail, in the accent colour */
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_source_rgb(cr, 0.33, 0.85, 0.66);
  cairo_set_line_width(cr, size <= 24 ? 34 : 28);
  cairo_arc(cr, 122, 120, 64, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, 164, 162);
  cairo_line_to(cr, 202, 200);
  cairo_stroke(cr);

  /* a small terminal prompt inside, dropped at tiny sizes */
  if (size >= 32) {
    cairo_set_source_rgb(cr, 0.93, 0.95, 0.97);
    cairo_set_line_width(cr, 12);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 100, 100);
    cairo_line_to(cr, 120, 120);
    cairo_line_to(cr, 100, 140);
    cairo_stroke(cr);
    cairo_move_to(cr, 128, 140);
    cairo_line_to(cr, 146, 140);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path);
  cairo_surface_destroy(s);
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : ".";
  static const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  char path[4096];
  for (unsigned i = 0; i < sizeof sizes / sizeof *sizes; ++i) {
    snprintf(path, sizeof path, "%s/qox-util-%d.png", dir, sizes[i]);
    draw(sizes[i], path);
  }
  return 0;
}
