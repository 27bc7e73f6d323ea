/*
 * Draws a grid of level against logarithmic frequency with one draggable control point, and
 * converts between positions and values. A resize goes through recomputeGeometry, which sets the
 * frame before anything converts coordinates and discards the cached background. mouseDown and
 * mouseDragged update mEditPoint, mFreq and mRes together, tell the callbacks and ask for a
 * redraw. draw rebuilds the background only when the cache is gone, copies it, then adds the
 * control point on top, so a drag does not redraw labels or grid lines.
 */
#include "editor/QuillMossCathedrix_GraphView.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cathedrix::editor {

namespace {
constexpr double kLowestFrequency = 12.0;
// Lies inside the last octave, since 12 * 2^11 is 24576 Hz, so the plotted width stops short of
// the frame's right edge.
constexpr double kHighestShown = 22050.0;
constexpr double kLabelPixels = 9.0;  // the labels' font size

// The integral rectangle, as the platform's frame calls draw it: a one-pixel
// outline inside (x, y, w, h).
void FrameRect(cairo_t* cr, double x, double y, double w, double h) {
  // Crosshair arms arrive with a zero or negative length when the point is near an edge: at e.x =
  // x0 + 2 the left arm would be -1 wide.
  if (w <= 0 || h <= 0) return;
  x = std::floor(x);
  y = std::floor(y);
  w = std::floor(w);
  h = std::floor(h);
  // The half-pixel shift centres the pen on a pixel row and column. A size of 7 gives a path of 6
  // whose stroke covers 7 pixels; a size of 1 collapses to a line.
  cairo_rectangle(cr, x + 0.5, y + 0.5, std::max(w - 1, 0.0), std::max(h - 1, 0.0));
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
}
}  // namespace

QuillMossCathedrix_GraphView::QuillMossCathedrix_GraphView(double width, double height)
    : width_(width), height_(height) {
  recomputeGeometry();
}

QuillMossCathedrix_GraphView::~QuillMossCathedrix_GraphView() {
  if (mBackgroundCache) cairo_surface_destroy(mBackgroundCache);
}

double QuillMossCathedrix_GraphView::locationForDBValue(double db) const {
  // The 40 dB range fills the frame, so 1 dB is 1/40 of its height: with y = 17 and a height of
  // 228, 0 dB lands at 17 + 20 * 5.7 = 131.
  return mGraphFrame.y + (db + 20) * (0.025 * mGraphFrame.height);
}
double QuillMossCathedrix_GraphView::dbValueForLocation(double y) const {
  return (y - mGraphFrame.y) / (0.025 * mGraphFrame.height) - 20;
}
double QuillMossCathedrix_GraphView::locationForFrequencyValue(double f) const {
  const double octave = static_cast<float>(mGraphFrame.width * (1.0f / 11.0f));
  // f must be above zero for the logarithm. The result snaps to a pixel centre: in a frame 355
  // wide an octave is about 32.27 pixels, and 1000 Hz gives 240.93, hence 240.5.
  return std::floor(octave * std::log2(f / kLowestFrequency) + mGraphFrame.x) + 0.5;
}
double QuillMossCathedrix_GraphView::freqValueForLocation(double x) const {
  const double octave = static_cast<float>(mGraphFrame.width * (1.0f / 11.0f));
  // Inverse only up to that snapping: 240.5 comes back as about 980 Hz, not 1000, so mFreq and not
  // the position is the value to keep across a resize.
  return kLowestFrequency * std::pow(2.0, (x - mGraphFrame.x - 0.5) / octave);
}

std::string QuillMossCathedrix_GraphView::stringForValue(double value) {
  // The factor of 1000 is dropped silently; the caller adds the K.
  if (value >= 1000) value /= 1000;
  // Cut to two decimals before the whole-number test, so 3.004 prints as 3. 1536 becomes 1.536,
  // then 1.53, and prints as 1.5.
  value = std::floor(100 * value) / 100;
  char text[32];
  std::snprintf(text, sizeof text, std::floor(value) == value ? "%.0f" : "%.1f", value);
  return text;
}

void QuillMossCathedrix_GraphView::recomputeGeometry() {
  mGraphFrame.width = width_ - 45;
  mGraphFrame.height = height_ - 22;
  // Needs the frame size set just above. The point keeps its frequency and level and moves to
  // where they now lie.
  mEditPoint = {std::floor(locationForFrequencyValue(mFreq)), std::floor(locationForDBValue(mRes))};
  // In a view 400 wide, 22050 Hz sits at 384.5, which leaves 349 active pixels of the frame's 355.
  mActiveWidth = locationForFrequencyValue(kHighestShown) - mGraphFrame.x - 0.5;
  if (mBackgroundCache) cairo_surface_destroy(mBackgroundCache);
  mBackgroundCache = nullptr;
}

void QuillMossCathedrix_GraphView::setFrameSize(double width, double height) {
  // The widget's draw handler calls this before drawing; without the early return every draw would
  // request another.
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  recomputeGeometry();
  if (requestRedraw) requestRedraw();
}

void QuillMossCathedrix_GraphView::handleBeginGesture() {
  mMouseDown = true;
  if (requestRedraw) requestRedraw();
}

void QuillMossCathedrix_GraphView::handleEndGesture() {
  mMouseDown = false;
  if (requestRedraw) requestRedraw();
}

void QuillMossCathedrix_GraphView::mouseDown(Point p) {
  mMouseDown = true;
  // Reported before the first data change, and also for a press outside the grid, so it pairs with
  // the end that mouseUp reports.
  if (onBeginGesture) onBeginGesture();
  handleMouseEventAtLocation(p);
  if (requestRedrawRect) requestRedrawRect(mGraphFrame);
}

void QuillMossCathedrix_GraphView::mouseDragged(Point p) {
  mMouseDown = true;
  handleMouseEventAtLocation(p);
  // The point moved: show it where it is now.
  if (requestRedrawRect) requestRedrawRect(mGraphFrame);
}

void QuillMossCathedrix_GraphView::mouseUp() {
  mMouseDown = false;
  if (onEndGesture) onEndGesture();
  if (requestRedrawRect) requestRedrawRect(mGraphFrame);
}

void QuillMossCathedrix_GraphView::handleMouseEventAtLocation(Point p) {
  const Rect& g = mGraphFrame;
  // The 2.5 extra pixels on the right are accepted and clamped to 22050 Hz below. Outside the area
  // the point and its values stay as they were and nothing is reported.
  const bool inside = p.x >= g.x && p.x < g.x + mActiveWidth + 2.5 && p.y >= g.y && p.y < g.y + g.height;
  if (!inside) return;
  mEditPoint = p;
  // The lower bound matters as well: at the frame's left edge the half-pixel offset gives about
  // 11.9 Hz.
  mFreq = std::clamp(freqValueForLocation(p.x), kLowestFrequency, kHighestShown);
  if (p.y < g.y + 1)
    mRes = -20;
  else if (p.y == g.y + g.height)
    mRes = 20;
  else
    mRes = dbValueForLocation(p.y);
  if (onDataChanged) onDataChanged(mFreq, mRes);
}

void QuillMossCathedrix_GraphView::drawLabel(cairo_t* cr, const std::string& text, const Rect& r, bool alignRight) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(font, kLabelPixels * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  // The layout keeps its own copy of the description.
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), -1);
  pango_layout_set_width(layout, static_cast<int>(r.width * PANGO_SCALE));
  pango_layout_set_alignment(layout, alignRight ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_CENTER);
  int textWidth = 0, textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  cairo_save(cr);
  // Upright text whose top sits at the rectangle's top (y-up: y + height).
  cairo_translate(cr, r.x, r.y + r.height);
  cairo_scale(cr, 1, -1);
  cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 1.0);
  // Text taller than the rectangle starts at its top rather than above it.
  cairo_move_to(cr, 0, std::max(0.0, (r.height - textHeight) / 2));
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

void QuillMossCathedrix_GraphView::drawDBScale(cairo_t* cr) {
  const double x0 = mGraphFrame.x;
  for (int d = -20; d <= 20; d += 5) {
    const double y = std::floor(locationForDBValue(d)) + 0.5;
    // The end levels get a label but no line here; draw() paints the frame's edges.
    if (d != -20 && d != 20) {
      if (d == 0)
        cairo_set_source_rgba(cr, 0.2, 0.2, 0.2, 0.3);
      else
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
      cairo_set_line_width(cr, 1.0);
      cairo_move_to(cr, x0, y);
      cairo_line_to(cr, x0 + mActiveWidth, y);
      cairo_stroke(cr);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%d db", d);
    drawLabel(cr, text, {0, y - 4, x0 - 4, 11}, true);
  }
}

void QuillMossCathedrix_GraphView::drawMajorGridLines(cairo_t* cr) {
  const double x0 = mGraphFrame.x, y0 = mGraphFrame.y, h = mGraphFrame.height;
  const double lw = x0 - 2;
  bool kiloShown = false;
  for (int i = 0; i <= 11; ++i) {
    const double f = kLowestFrequency * std::pow(2.0, i);
    const double x = locationForFrequencyValue(f);
    if (i == 0) {
      drawLabel(cr, stringForValue(kLowestFrequency) + "Hz", {x - lw / 2, 0, lw, 12}, false);
    } else if (i == 11) {
      // This octave would be 24576 Hz, beyond the axis, so the label names the highest frequency
      // shown and moves 12 pixels left towards it.
      drawLabel(cr, stringForValue(kHighestShown) + "K", {x - lw / 2 - 12, 0, lw + 10, 12}, false);
    } else {
      cairo_set_source_rgba(cr, 1, 0, 0, 0.15);
      cairo_set_line_width(cr, 1.0);
      cairo_move_to(cr, x, y0);
      cairo_line_to(cr, x, std::floor(y0 + h - 2) + 0.5);
      cairo_stroke(cr);
      std::string label = stringForValue(f);
      // Only the first label from 1000 up carries the K: 768, 1.5K, 3.1, 6.1, 12.3.
      if (f >= 1000 && !kiloShown) {
        label += "K";
        kiloShown = true;
      }
      drawLabel(cr, label, {x - lw / 2 - 3, 0, lw, 12}, false);
    }
  }
}

void QuillMossCathedrix_GraphView::drawControlPoint(cairo_t* cr) {
  const Point e = mEditPoint;
  const double x0 = mGraphFrame.x, y0 = mGraphFrame.y, h = mGraphFrame.height;
  cairo_set_source_rgb(cr, 0, 0, 1);
  FrameRect(cr, e.x - 3, e.y - 3, 7, 7);
  // While the button is down the arms keep the blue of the box.
  if (!mMouseDown) cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
  FrameRect(cr, x0, e.y, e.x - x0 - 3, 1);
  FrameRect(cr, e.x + 4, e.y, x0 + mActiveWidth - 1 - (e.x + 4), 1);
  FrameRect(cr, e.x, y0, 1, e.y - y0 - 3);
  FrameRect(cr, e.x, e.y + 4, 1, y0 + h - 1 - (e.y + 4));
}

void QuillMossCathedrix_GraphView::draw(cairo_t* cr) {
  cairo_save(cr);
  cairo_translate(cr, 0, height_);
  cairo_scale(cr, 1, -1);
  if (!mBackgroundCache) {
    mBackgroundCache = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR_ALPHA,
                                                    static_cast<int>(std::ceil(width_)),
                                                    static_cast<int>(std::ceil(height_)));
    cairo_t* c = cairo_create(mBackgroundCache);
    cairo_translate(c, 0, height_);
    cairo_scale(c, 1, -1);
    const double x0 = mGraphFrame.x, y0 = mGraphFrame.y, h = mGraphFrame.height;
    cairo_set_source_rgb(c, 0.9, 0.9, 0.9);
    cairo_rectangle(c, x0, y0, mActiveWidth, h);
    cairo_fill(c);
    cairo_set_source_rgb(c, 1, 1, 1);
    cairo_rectangle(c, x0, y0 - 1, mActiveWidth, 1);
    cairo_fill(c);
    cairo_set_source_rgb(c, 0.46, 0.46, 0.46);
    cairo_rectangle(c, x0, y0 + h - 1, mActiveWidth, 1);
    cairo_fill(c);
    cairo_set_source_rgb(c, 0.75, 0.75, 0.75);
    cairo_rectangle(c, x0, y0 + h - 2, mActiveWidth, 1);
    cairo_fill(c);
    drawDBScale(c);
    drawMajorGridLines(c);
    cairo_destroy(c);
  }
  cairo_save(cr);
  // The surface's rows run top down, so a second flip cancels the first for the copy; the restore
  // brings y-up back for the control point.
  cairo_translate(cr, 0, height_);
  cairo_scale(cr, 1, -1);
  cairo_set_source_surface(cr, mBackgroundCache, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  drawControlPoint(cr);
  cairo_restore(cr);
}

}  // namespace cathedrix::editor
