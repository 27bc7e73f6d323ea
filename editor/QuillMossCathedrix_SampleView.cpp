/*
 * Draws an impulse response as a filled outline, with two draggable markers for the part in use
 * and a logo whose opacity follows a peak level. The samples are copied and reduced to a path,
 * which is plotted again when the size or the span changes and is then rendered into a cached
 * surface. Background, markers and logo are painted afresh in each draw. Marker drags are only
 * reported through callbacks in milliseconds; a line moves once setMarkers brings the new position
 * back.
 */
#include "editor/QuillMossCathedrix_SampleView.h"

#include <algorithm>
#include <cmath>

namespace cathedrix::editor {

QuillMossCathedrix_SampleView::QuillMossCathedrix_SampleView(double width, double height, cairo_surface_t* logo)
    : width_(width), height_(height) {
  setGraphFrameSize(width, height);
  // The view takes its own reference, released in the destructor, so the caller may drop its own.
  // A surface in an error state is treated as no logo.
  if (logo && cairo_surface_status(logo) == CAIRO_STATUS_SUCCESS) {
    quillmossLogo = cairo_surface_reference(logo);
    quillmossLogoRect = {0, 0, static_cast<double>(cairo_image_surface_get_width(logo)),
                         static_cast<double>(cairo_image_surface_get_height(logo))};
  }
}

QuillMossCathedrix_SampleView::~QuillMossCathedrix_SampleView() {
  dropCache();
  if (quillmossLogo) cairo_surface_destroy(quillmossLogo);
}

void QuillMossCathedrix_SampleView::setGraphFrameSize(double width, double height) {
  mGraphFrame.width = width - 60;
  mGraphFrame.height = height - 10;
}

void QuillMossCathedrix_SampleView::dropCache() {
  if (mSampleCurveCache) cairo_surface_destroy(mSampleCurveCache);
  mSampleCurveCache = nullptr;
}

void QuillMossCathedrix_SampleView::setFrameSize(double width, double height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  setGraphFrameSize(width, height);
  // The path holds pixel positions, so it must be rebuilt for the new frame. The cache is dropped
  // even without a curve, since its centre line also depends on the size.
  if (mHasCurve) plotSamples();
  dropCache();
  if (requestRedraw) requestRedraw();
}

void QuillMossCathedrix_SampleView::plotData(const float* samples, std::size_t count) {
  // Kept, so that a resized view plots them again at its new size.
  mSamples.assign(samples, samples + count);
  plotSamples();
}

// Builds one closed outline: along the maxima from left to right, then back along the minima.
// Without samples the path holds just its two equal end points. It ends by dropping the cache, so
// callers need not do that for the curve.
void QuillMossCathedrix_SampleView::plotSamples() {
  const float* samples = mSamples.data();
  const std::size_t count = mSamples.size();
  // The whole frame, or the part of the file the samples were built from.
  const double x0 = hasSpan() ? locationForMs(mSpan.builtStartMs) : mGraphFrame.x;
  const double halfH = mGraphFrame.height / 2;
  const double y0 = mGraphFrame.y + halfH;
  // At least one pixel wide, so that a very short part of a long file still shows and the division
  // below stays valid.
  const double W = hasSpan() ? std::max(locationForMs(mSpan.builtEndMs) - x0, 1.0) : mGraphFrame.width;
  const double dx = count ? W / static_cast<double>(count) : 0.0;
  mCurvePath.clear();
  mCurvePath.push_back({x0, y0});
  mHasCurve = true;
  // Groups samples into blocks about three pixels wide: 48000 samples over 600 pixels give blocks
  // of 240. With few samples the quotient truncates to 0, and a step of 0 would never end the loop
  // below, hence the minimum of 1.
  std::size_t step = W > 0 ? static_cast<std::size_t>(static_cast<double>(count) / W * 3.0) : 0;
  if (step == 0) step = 1;
  // A sample beyond full scale is held to the plotting area.
  auto level = [](float v) { return std::isfinite(v) ? std::clamp(static_cast<double>(v), -1.0, 1.0) : 0.0; };
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < count; i += step) starts.push_back(i);
  for (std::size_t i : starts) {
    const float m = *std::max_element(samples + i, samples + std::min(i + step, count));
    // A block that lies wholly below zero adds no upper point, and one wholly above adds no lower
    // point in the second pass, so the upper edge never dips under the centre line and the lower
    // never rises over it.
    if (m >= 0) mCurvePath.push_back({x0 + static_cast<double>(i) * dx, y0 + level(m) * halfH});
  }
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    const std::size_t i = *it;
    const float m = *std::min_element(samples + i, samples + std::min(i + step, count));
    if (m <= 0) mCurvePath.push_back({x0 + static_cast<double>(i) * dx, y0 + level(m) * halfH});
  }
  mCurvePath.push_back({x0, y0});
  dropCache();
  if (requestRedraw) requestRedraw();
}

// The span goes too, so the markers vanish together with the curve; a later response needs setSpan
// again to get them back.
void QuillMossCathedrix_SampleView::disableGraphCurve() {
  mCurvePath.clear();
  mSamples.clear();
  mHasCurve = false;
  mSpan = Span{};
  dropCache();
  if (requestRedraw) requestRedraw();
}

// The square root lifts quiet levels: 0.02 gives 0.2, and 0.5 or more gives 1. A rise shows at
// once, while a fall is limited to 0.15 a call, so from 1 to silence it goes 0.85, 0.7 and so on.
void QuillMossCathedrix_SampleView::setPeak(float value) {
  const float target = std::min(std::sqrt(2.0f * std::max(value, 0.0f)), 1.0f);
  if (peak_ >= target && peak_ - target >= 0.15f)
    peak_ -= 0.15f;
  else
    peak_ = target;
  // Compared with the level at the last redraw request, not the previous call, so many small
  // changes still add up to a redraw.
  if (std::fabs(peak_ - lastPeak_) > 0.05f) {
    lastPeak_ = peak_;
    if (requestRedrawRect) requestRedrawRect(quillmossLogoRect);
  }
}

void QuillMossCathedrix_SampleView::draw(cairo_t* cr) {
  cairo_save(cr);
  // The one flip: from here on y grows upwards from the bottom edge.
  cairo_translate(cr, 0, height_);
  cairo_scale(cr, 1, -1);
  drawBackground(cr);
  // The logo over the waveform, so that a loud IR does not hide it.
  drawSampleCurve(cr);
  drawMarkers(cr);
  drawQuillmossLogo(cr);
  cairo_restore(cr);
}

// A file length of zero or less clears the span. The curve is plotted again because the built
// part's place in the frame depends on it.
void QuillMossCathedrix_SampleView::setSpan(const Span& span) {
  mSpan = span.fileMs > 0 ? span : Span{};
  if (mHasCurve) plotSamples();
  if (requestRedraw) requestRedraw();
}

// Needs no new plot: the markers are drawn over the cached curve, and the part of the file that
// was built stays the same.
void QuillMossCathedrix_SampleView::setMarkers(double startMs, double endMs) {
  if (!hasSpan() || (startMs == mSpan.startMs && endMs == mSpan.endMs)) return;
  mSpan.startMs = startMs;
  mSpan.endMs = endMs;
  if (requestRedraw) requestRedraw();
}

// Positions outside the file are held to the frame's edges. In a 2000 ms file with a frame 400
// wide, 500 ms lies 100 pixels from the left edge; msForLocation does the reverse with the same
// limits.
double QuillMossCathedrix_SampleView::locationForMs(double ms) const {
  if (!hasSpan()) return mGraphFrame.x;
  return mGraphFrame.x + std::clamp(ms / mSpan.fileMs, 0.0, 1.0) * mGraphFrame.width;
}

double QuillMossCathedrix_SampleView::msForLocation(double x) const {
  if (!hasSpan() || mGraphFrame.width <= 0) return 0.0;
  return std::clamp((x - mGraphFrame.x) / mGraphFrame.width, 0.0, 1.0) * mSpan.fileMs;
}

namespace {
// How far from a marker (in pixels) a press still grabs it.
constexpr double kGrabDistance = 8.0;
}  // namespace

// Only the horizontal distance counts, so a marker can be grabbed at any height and not just by
// its tab.
QuillMossCathedrix_SampleView::Marker QuillMossCathedrix_SampleView::markerAt(Point p) const {
  if (!hasSpan()) return Marker::Neither;
  const double start = std::fabs(p.x - locationForMs(mSpan.startMs));
  const double end = std::fabs(p.x - locationForMs(mSpan.endMs));
  if (std::min(start, end) > kGrabDistance) return Marker::Neither;
  // Markers on top of each other: the end one can only go right, the start one left.
  if (start == end) return p.x > locationForMs(mSpan.endMs) ? Marker::End : Marker::Start;
  return start < end ? Marker::Start : Marker::End;
}

void QuillMossCathedrix_SampleView::mouseDown(Point p) {
  mDragged = markerAt(p);
  if (mDragged == Marker::Neither) return;
  if (onBeginMarkerDrag) onBeginMarkerDrag(mDragged);
  // The press itself is reported as a first drag, so the marker goes to the pointer even if the
  // mouse never moves. This must follow onBeginMarkerDrag, so that the change falls inside the
  // gesture.
  mouseDragged(p);
}

void QuillMossCathedrix_SampleView::mouseDragged(Point p) {
  if (mDragged == Marker::Neither) return;
  if (onMarkerDragged) onMarkerDragged(mDragged, msForLocation(p.x));
}

void QuillMossCathedrix_SampleView::mouseUp() {
  // The drag is cleared before the callback, so code called from there already finds the view
  // idle. The redraw then returns the marker to its thin line.
  const Marker ended = mDragged;
  mDragged = Marker::Neither;
  if (ended != Marker::Neither && onEndMarkerDrag) onEndMarkerDrag(ended);
  if (requestRedraw) requestRedraw();
}

// What the shape cuts away greyed, and each marker a line with a tab at
// the top (the dragged one bolder).
void QuillMossCathedrix_SampleView::drawMarkers(cairo_t* cr) {
  if (!hasSpan()) return;
  const Rect& g = mGraphFrame;
  const double start = locationForMs(mSpan.startMs);
  const double end = locationForMs(mSpan.endMs);
  cairo_save(cr);
  // Greyed, over the background and what of the response lies there.
  if (dark_)
    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.45);
  else
    cairo_set_source_rgba(cr, 0.55, 0.55, 0.58, 0.3);
  // Both grey areas reach one pixel past the frame, matching the clip of the curve, so no bright
  // rim is left around the part cut away.
  cairo_rectangle(cr, g.x - 1, g.y - 1, start - g.x + 1, g.height + 2);
  cairo_rectangle(cr, end, g.y - 1, g.x + g.width + 1 - end, g.height + 2);
  cairo_fill(cr);
  for (Marker marker : {Marker::Start, Marker::End}) {
    const double x = std::round(marker == Marker::Start ? start : end) + 0.5;
    if (dark_)
      cairo_set_source_rgba(cr, 0.45, 0.7, 1.0, 1);
    else
      cairo_set_source_rgba(cr, 0.1, 0.3, 0.75, 1);
    cairo_set_line_width(cr, mDragged == marker ? 2.5 : 1.5);
    cairo_move_to(cr, x, g.y);
    cairo_line_to(cr, x, g.y + g.height);
    cairo_stroke(cr);
    // The tab points into the part that is kept.
    const double top = g.y + g.height;
    // Start's tab extends to the right and End's to the left.
    const double toward = marker == Marker::Start ? 1.0 : -1.0;
    cairo_move_to(cr, x, top);
    cairo_line_to(cr, x + toward * 9, top);
    cairo_line_to(cr, x, top - 12);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

void QuillMossCathedrix_SampleView::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  // The curve's colours are baked into the cache, so it has to be rendered again; background and
  // markers read dark_ at each draw.
  if (mSampleCurveCache) cairo_surface_destroy(mSampleCurveCache);
  mSampleCurveCache = nullptr;
  if (requestRedraw) requestRedraw();
}

void QuillMossCathedrix_SampleView::drawBackground(cairo_t* cr) {
  if (dark_)
    cairo_set_source_rgba(cr, 0.17, 0.17, 0.18, 1);
  else
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
  cairo_paint(cr);
}

void QuillMossCathedrix_SampleView::drawQuillmossLogo(cairo_t* cr) {
  if (!quillmossLogo) return;
  cairo_save(cr);
  // The scale comes first, so the shift by the logo's height is scaled as well, and the logo keeps
  // its lower left corner at the view's.
  cairo_scale(cr, 0.75, 0.75);
  // The image's rows run top to bottom: flip it back within its rectangle.
  cairo_translate(cr, 0, quillmossLogoRect.height);
  cairo_scale(cr, 1, -1);
  cairo_set_source_surface(cr, quillmossLogo, 0, 0);
  // Never fainter than 0.3, so the logo stays visible in silence.
  cairo_paint_with_alpha(cr, std::max(peak_, 0.3f));
  cairo_restore(cr);
}

void QuillMossCathedrix_SampleView::drawSampleCurve(cairo_t* cr) {
  if (!mSampleCurveCache) {
    // In the cache's own y-up coordinates as well (flipped once there too).
    mSampleCurveCache = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR_ALPHA,
                                                     static_cast<int>(std::ceil(width_)),
                                                     static_cast<int>(std::ceil(height_)));
    cairo_t* c = cairo_create(mSampleCurveCache);
    cairo_translate(c, 0, height_);
    cairo_scale(c, 1, -1);
    cairo_set_line_width(c, 1.0);
    if (dark_)
      cairo_set_source_rgba(c, 1, 1, 1, 0.5);
    else
      cairo_set_source_rgba(c, 0, 0, 0, 0.5);
    // The centre line is part of the cache and is drawn even when there is no curve.
    const double middle = std::floor(height_ / 2) + 0.5;
    cairo_move_to(c, 0, middle);
    cairo_line_to(c, width_, middle);
    cairo_stroke(c);
    if (mHasCurve && mCurvePath.size() > 1) {
      // One pixel wider than the frame on each side, so the outline of a full-scale peak is not
      // cut off at the edge.
      cairo_rectangle(c, mGraphFrame.x - 1, mGraphFrame.y - 1, mGraphFrame.width + 2, mGraphFrame.height + 2);
      cairo_clip(c);
      cairo_move_to(c, mCurvePath[0].x, mCurvePath[0].y);
      for (std::size_t i = 1; i < mCurvePath.size(); ++i) cairo_line_to(c, mCurvePath[i].x, mCurvePath[i].y);
      cairo_close_path(c);
      cairo_set_line_width(c, 2.0);
      if (dark_)
        cairo_set_source_rgba(c, 0.9, 0.45, 0.45, 0.9);
      else
        cairo_set_source_rgba(c, 0.5, 0, 0, 0.8);
      // The path is kept for the fill, which then covers the inner half of the two-pixel outline
      // and leaves the outer half at full strength.
      cairo_stroke_preserve(c);
      if (dark_)
        cairo_set_source_rgba(c, 0.55, 0.25, 0.25, 0.8);
      else
        cairo_set_source_rgba(c, 0.8, 0.6, 0.6, 0.8);
      cairo_fill(c);
    }
    cairo_destroy(c);
  }
  // The cache holds device rows top to bottom: undo the flip for the copy.
  cairo_save(cr);
  cairo_translate(cr, 0, height_);
  cairo_scale(cr, 1, -1);
  cairo_set_source_surface(cr, mSampleCurveCache, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace cathedrix::editor
