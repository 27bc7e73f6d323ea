// Draws the editor's logo (the meter's image) into a PNG file: three pointed
// arches over a floor line and the product name. Build time only.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdio>

namespace {

// A pointed (two-centred) arch standing on (x, base), width w, springing at height h.
void Arch(cairo_t* cr, double x, double base, double w, double h) {
  const double r = w;  // equilateral arch
  const double spring = base - h;
  cairo_move_to(cr, x, base);
  cairo_line_to(cr, x, spring);
  const double angle = std::acos(0.5);
  cairo_arc(cr, x + r, spring, r, M_PI + 0.0, M_PI + angle);
  cairo_arc(cr, x, spring, r, -angle, 0.0);
  cairo_line_to(cr, x + w, base);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_logo OUTPUT.png\n");
    return 2;
  }
  const int width = 160, height = 80;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);

  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_set_source_rgb(cr, 0.35, 0.12, 0.10);
  cairo_set_line_width(cr, 3.0);
  Arch(cr, 12, 56, 22, 18);
  cairo_stroke(cr);
  Arch(cr, 40, 56, 30, 26);
  cairo_stroke(cr);
  Arch(cr, 76, 56, 22, 18);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 2.0);
  cairo_move_to(cr, 6, 58);
  cairo_line_to(cr, 104, 58);
  cairo_stroke(cr);
  // A rose window over the middle arch.
  cairo_arc(cr, 55, 20, 5, 0, 2 * M_PI);
  cairo_stroke(cr);

  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 15);
  cairo_move_to(cr, 8, 75);
  cairo_show_text(cr, "CATHEDRIX");

  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  // The text left a font face and fontconfig's configuration in static
  // caches; let go of them, so that a leak checker sees nothing at exit.
  cairo_debug_reset_static_data();
  FcFini();
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "make_logo: cannot write %s: %s\n", argv[1], cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
