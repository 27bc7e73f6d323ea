/*
 * Turns mouse positions into a frequency and a level, and draws the grid, the two curves and the
 * control point from the same four axis conversions, so what is shown and what is reported stay in
 * step. A size change goes through recomputeGeometry, which refits the frame and the point and
 * discards the cached grid. setResponse stores a smoothed spectrum and the sample rate, which the
 * equaliser's curve also uses. The draw call paints the grid from its cache, then the curves, then
 * the point. While mMouseDown is set, the pointer and not setEqualiser decides where the point is.
 */
#include "editor/QuillMossCathedrix_GraphView.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>

#include "effect/WetPathFilters.h"

namespace cathedrix::editor {

namespace {
constexpr double kLowestFrequency = 12.0;
// Eleven octaves above 12 Hz end at 24576 Hz, so this limit lies just short of the frame's right
// edge; mActiveWidth is measured to it.
constexpr double kHighestShown = 24000.0;  // the peak band's highest frequency
constexpr int kResponsePoints = 12;        // per octave
constexpr double kLabelPixels = 9.0;  // the labels' font size

// The integral rectangle, as the platform's frame calls draw it: a one-pixel
// outline inside (x, y, w, h).
void FrameRect(cairo_t* cr, double x, double y, double w, double h) {
  // An empty or negative size draws nothing. drawControlPoint relies on this when the point is so
  // near an edge that an arm of its cross has no length left.
  if (w <= 0 || h <= 0) return;
  x = std::floor(x);
  y = std::floor(y);
  w = std::floor(w);
  h = std::floor(h);
  // The half-pixel offset puts a one-pixel stroke on whole pixels. A width or height of 1 becomes
  // 0 here, which turns the outline into a single line.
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

// The 40 dB range fills the frame's height: with a frame 200 high each dB takes 5 pixels, so 0 dB
// lies 100 above the frame's bottom.
double QuillMossCathedrix_GraphView::locationForDBValue(double db) const {
  return mGraphFrame.y + (db + 20) * (0.025 * mGraphFrame.height);
}
double QuillMossCathedrix_GraphView::dbValueForLocation(double y) const {
  return (y - mGraphFrame.y) / (0.025 * mGraphFrame.height) - 20;
}
// The result sits on a pixel centre so that grid lines are sharp. With a frame 550 wide at x = 44
// an octave is 50 pixels, and 24 Hz gives 94.5.
double QuillMossCathedrix_GraphView::locationForFrequencyValue(double f) const {
  const double octave = static_cast<float>(mGraphFrame.width * (1.0f / 11.0f));
  return std::floor(octave * std::log2(f / kLowestFrequency) + mGraphFrame.x) + 0.5;
}
// Takes off the half pixel that locationForFrequencyValue adds. The floor there is not
// recoverable, so a round trip can come back lower by up to a pixel's worth of frequency. At the
// frame's very left edge the result is slightly below 12 Hz.
double QuillMossCathedrix_GraphView::freqValueForLocation(double x) const {
  const double octave = static_cast<float>(mGraphFrame.width * (1.0f / 11.0f));
  return kLowestFrequency * std::pow(2.0, (x - mGraphFrame.x - 0.5) / octave);
}

// Gives the number without its unit, which the caller must add, since 1536 and 1.536 both read
// "1.5". Cutting to two decimals first makes near-whole values print whole: 3004 becomes 3.00 and
// then "3".
std::string QuillMossCathedrix_GraphView::stringForValue(double value) {
  if (value >= 1000) value /= 1000;
  value = std::floor(100 * value) / 100;
  char text[32];
  std::snprintf(text, sizeof text, std::floor(value) == value ? "%.0f" : "%.1f", value);
  return text;
}

// The frame's size must be set first, because both conversions read it. The point is placed again
// from mFreq and mRes, so a resize keeps its values and moves only its position. With a frame 550
// wide mActiveWidth comes to 548.
void QuillMossCathedrix_GraphView::recomputeGeometry() {
  mGraphFrame.width = width_ - 54;  // room for "+20 dB" on the left
  mGraphFrame.height = height_ - 22;
  mEditPoint = {std::floor(locationForFrequencyValue(mFreq)), std::floor(locationForDBValue(mRes))};
  mActiveWidth = locationForFrequencyValue(kHighestShown) - mGraphFrame.x - 0.5;
  if (mBackgroundCache) cairo_surface_destroy(mBackgroundCache);
  mBackgroundCache = nullptr;
}

void QuillMossCathedrix_GraphView::setFrameSize(double width, double height) {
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

// The flag is set before the callbacks run, so a setEqualiser call made from inside them cannot
// pull the point away. The gesture opens before the first onDataChanged, and it opens even if the
// press lies outside the grid; mouseUp closes it in either case.
void QuillMossCathedrix_GraphView::mouseDown(Point p) {
  mMouseDown = true;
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

// A position outside the grid is ignored, not clamped: the point keeps its last values until the
// pointer returns. The 2.5 pixels allowed on the right make the highest frequency easy to reach.
void QuillMossCathedrix_GraphView::handleMouseEventAtLocation(Point p) {
  const Rect& g = mGraphFrame;
  const bool inside = p.x >= g.x && p.x < g.x + mActiveWidth + 2.5 && p.y >= g.y && p.y < g.y + g.height;
  if (!inside) return;
  mEditPoint = p;
  // Both ends need the clamp: the left edge converts to just under 12 Hz, and the extra pixels on
  // the right to more than 24000 Hz.
  mFreq = std::clamp(freqValueForLocation(p.x), kLowestFrequency, kHighestShown);
  // The lowest pixel row counts as exactly -20 dB, so the bottom of the range can be reached
  // without hitting the edge precisely.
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
  // An absolute size is in device units, not points, so the labels do not grow with the font
  // resolution and still fit the fixed rectangles their callers pass.
  pango_font_description_set_absolute_size(font, kLabelPixels * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), -1);
  pango_layout_set_width(layout, static_cast<int>(r.width * PANGO_SCALE));
  pango_layout_set_alignment(layout, alignRight ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_CENTER);
  int textWidth = 0, textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  cairo_save(cr);
  // Upright text whose top sits at the rectangle's top (y-up: y + height).
  cairo_translate(cr, r.x, r.y + r.height);
  // The caller's context is y-up, which would mirror the glyphs. After this second flip y runs
  // downwards from the rectangle's top, as Pango expects.
  cairo_scale(cr, 1, -1);
  if (mDark)
    cairo_set_source_rgba(cr, 0.85, 0.85, 0.85, 1.0);
  else
    cairo_set_source_rgba(cr, 0.1, 0.1, 0.1, 1.0);
  // Centres the text vertically; text taller than the rectangle starts at its top instead of above
  // it.
  cairo_move_to(cr, 0, std::max(0.0, (r.height - textHeight) / 2));
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

void QuillMossCathedrix_GraphView::drawDBScale(cairo_t* cr) {
  const double x0 = mGraphFrame.x;
  for (int d = -20; d <= 20; d += 5) {
    const double y = std::floor(locationForDBValue(d)) + 0.5;
    // The two ends get a label but no line, since draw has already painted the frame's bottom and
    // top edges.
    if (d != -20 && d != 20) {
      if (d == 0)
        cairo_set_source_rgba(cr, mDark ? 0.8 : 0.2, mDark ? 0.8 : 0.2, mDark ? 0.8 : 0.2, 0.3);
      else if (mDark)
        cairo_set_source_rgba(cr, 0.33, 0.33, 0.34, 1);
      else
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
      cairo_set_line_width(cr, 1.0);
      cairo_move_to(cr, x0, y);
      cairo_line_to(cr, x0 + mActiveWidth, y);
      cairo_stroke(cr);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%+d dB", d);
    if (d == 0) std::snprintf(text, sizeof text, "0 dB");
    drawLabel(cr, text, {0, y - 4, x0 - 4, 11}, true);
  }
}

void QuillMossCathedrix_GraphView::drawMajorGridLines(cairo_t* cr) {
  const double x0 = mGraphFrame.x, y0 = mGraphFrame.y, h = mGraphFrame.height;
  const double lw = x0 - 2;
  // A narrow graph labels every other octave, so that no two labels meet
  // (the ends keep theirs).
  const bool sparse =
      locationForFrequencyValue(2 * kLowestFrequency) - locationForFrequencyValue(kLowestFrequency) < 44;
  for (int i = 0; i <= 11; ++i) {
    const double f = kLowestFrequency * std::pow(2.0, i);
    const double x = locationForFrequencyValue(f);
    if (i == 0) {
      drawLabel(cr, stringForValue(kLowestFrequency) + " Hz", {x - lw / 2, 0, lw, 12}, false);
    } else if (i == 11) {
      // The label is placed by the 24576 Hz mark but names 24000 Hz, the highest frequency the
      // point can take. It is shifted left and made wider to hold the longer text.
      drawLabel(cr, stringForValue(kHighestShown) + " kHz", {x - lw / 2 - 12, 0, lw + 10, 12}, false);
    } else {
      cairo_set_source_rgba(cr, 1, 0, 0, 0.15);
      cairo_set_line_width(cr, 1.0);
      cairo_move_to(cr, x, y0);
      cairo_line_to(cr, x, std::floor(y0 + h - 2) + 0.5);
      cairo_stroke(cr);
      // Hertz below a kilohertz, "k" for kilohertz from there on; the
      // units in full at the two ends.
      std::string label = stringForValue(f) + (f >= 1000 ? "k" : "");
      // When sparse, the odd octaves keep their labels: 24, 96, 384, 1536 and 6144 Hz. The grid
      // lines are drawn either way.
      if (!sparse || i % 2 == 1) drawLabel(cr, label, {x - lw / 2 - 3, 0, lw, 12}, false);
    }
  }
}

void QuillMossCathedrix_GraphView::drawControlPoint(cairo_t* cr) {
  const Point e = mEditPoint;
  const double x0 = mGraphFrame.x, y0 = mGraphFrame.y, h = mGraphFrame.height;
  cairo_set_source_rgb(cr, 0, 0, 1);
  FrameRect(cr, e.x - 3, e.y - 3, 7, 7);
  // The small square stays blue, while the four arms of the cross are blue only during a press.
  // Each arm stops short of the square so that its inside stays clear.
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
  // Grid and labels change only with the size or the theme, so they are drawn once and kept.
  // Anything new drawn in this block that depends on other state must also drop the cache when
  // that state changes, as recomputeGeometry and setDark do.
  if (!mBackgroundCache) {
    mBackgroundCache = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR_ALPHA,
                                                    static_cast<int>(std::ceil(width_)),
                                                    static_cast<int>(std::ceil(height_)));
    cairo_t* c = cairo_create(mBackgroundCache);
    cairo_translate(c, 0, height_);
    cairo_scale(c, 1, -1);
    const double x0 = mGraphFrame.x, y0 = mGraphFrame.y, h = mGraphFrame.height;
    if (mDark)
      cairo_set_source_rgb(c, 0.22, 0.22, 0.23);
    else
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
  // The cached surface is already the right way up in device rows, so the outer flip is undone for
  // the copy; otherwise the grid would appear upside down.
  cairo_translate(cr, 0, height_);
  cairo_scale(cr, 1, -1);
  cairo_set_source_surface(cr, mBackgroundCache, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  drawCurves(cr);
  drawControlPoint(cr);
  cairo_restore(cr);
}

void QuillMossCathedrix_GraphView::setDark(bool dark) {
  if (dark == mDark) return;
  mDark = dark;
  if (mBackgroundCache) cairo_surface_destroy(mBackgroundCache);
  mBackgroundCache = nullptr;
  if (requestRedraw) requestRedraw();
}

void QuillMossCathedrix_GraphView::setEqualiser(double lowCutHz, double highCutHz, double peakHz, double peakDb,
                                                double peakQ) {
  mLowCut = lowCutHz;
  mHighCut = highCutHz;
  mQ = peakQ;
  // During a drag only the cuts and the Q are taken over. Accepting the peak's frequency and level
  // as well would let a late value from outside move the point under the pointer.
  if (!mMouseDown) {
    mFreq = peakHz;
    mRes = std::clamp(peakDb, -20.0, 20.0);
    mEditPoint = {std::floor(locationForFrequencyValue(mFreq)), std::floor(locationForDBValue(mRes))};
  }
  if (requestRedraw) requestRedraw();
}

namespace {
// In-place radix-2 transform (size a power of two).
void Transform(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // Puts the elements in bit-reversed order, which the butterflies below need to work in place.
  // For n = 8, index 1 (001) trades with 4 (100); the i < j test keeps a pair from being swapped
  // back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Joins transforms of half the length into longer ones until one spans the array. The result is
  // not scaled by n, which setResponse can ignore because it removes the mean level.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * 3.14159265358979323846 / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> t = 1;
      for (std::size_t k = 0; k < len / 2; ++k, t *= w) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * t;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}
}  // namespace

// The old curve is cleared at once, so fewer than two samples mean no response. The rate is kept
// even then, because equaliserDb designs its filters for it.
void QuillMossCathedrix_GraphView::setResponse(const std::vector<float>& samples, double rate) {
  mResponseDb.clear();
  mRate = rate > 0 ? rate : 48000.0;
  // A few seconds of the response tell its colour; longer ones are cut.
  const std::size_t used = std::min<std::size_t>(samples.size(), std::size_t(1) << 18);
  if (used < 2) {
    if (requestRedraw) requestRedraw();
    return;
  }
  // The transform needs a power of two; the places past the samples stay zero. 3 samples give n =
  // 4.
  std::size_t n = 1;
  while (n < used) n <<= 1;
  std::vector<std::complex<double>> bins(n);
  for (std::size_t j = 0; j < used; ++j) bins[j] = samples[j];
  Transform(bins);
  // Power per third of an octave around each point, then in dB.
  const int points = 11 * kResponsePoints + 1;
  std::vector<double> level(points, std::numeric_limits<double>::quiet_NaN());
  double sum = 0;
  int counted = 0;
  for (int i = 0; i < points; ++i) {
    const double f = kLowestFrequency * std::pow(2.0, static_cast<double>(i) / kResponsePoints);
    const double low = f * std::pow(2.0, -1.0 / 6), high = f * std::pow(2.0, 1.0 / 6);
    // A band that reaches half the sample rate has no full set of bins, so this point and those
    // above it stay NaN. At 48000 Hz the last three of the 133 points are left out.
    if (high >= mRate / 2) break;
    std::size_t first = static_cast<std::size_t>(low / mRate * static_cast<double>(n));
    std::size_t last = static_cast<std::size_t>(high / mRate * static_cast<double>(n));
    // Low bands of a short response can be narrower than a bin, so at least one is used. With n =
    // 1024 at 48000 Hz the 12 Hz band has first = 0 and last = 0, which becomes 1. With n = 262144
    // it averages bins 58 to 72.
    last = std::max(last, first + 1);
    double power = 0;
    for (std::size_t k = first; k < last && k <= n / 2; ++k) power += std::norm(bins[k]);
    power /= static_cast<double>(last - first);
    // Silence has no level in dB; the point stays NaN and does not count towards the mean.
    if (power <= 0) continue;
    level[i] = 10 * std::log10(power);
    sum += level[i];
    ++counted;
  }
  if (counted == 0) return;
  // Taking off the mean of the valid points leaves only the response's shape, so a louder
  // recording of the same response draws the same curve.
  const double mean = sum / counted;
  for (double& l : level)
    if (!std::isnan(l)) l -= mean;
  mResponseDb = std::move(level);
  if (requestRedraw) requestRedraw();
}

// Multiplies the linear gains of the sections in use, which adds their dB. Frequencies are held to
// highestFrequency for the current rate, and a peak of 0 dB is skipped as it changes nothing. The
// floor of 1e-6 keeps the logarithm finite, at -120 dB.
double QuillMossCathedrix_GraphView::equaliserDb(double f) const {
  using namespace cathedrix_filters;
  double gain = 1;
  if (lowCutIn(static_cast<float>(mLowCut)))
    gain *= lowCut(std::min(mLowCut, highestFrequency(mRate)), mRate).magnitude(f, mRate);
  if (highCutIn(static_cast<float>(mHighCut), mRate))
    gain *= highCut(std::min(mHighCut, highestFrequency(mRate)), mRate).magnitude(f, mRate);
  if (mRes != 0) gain *= peak(std::min(mFreq, highestFrequency(mRate)), mRes, mQ, mRate).magnitude(f, mRate);
  return 20 * std::log10(std::max(gain, 1e-6));
}

// Interpolates between neighbouring points in dB. 1000 Hz falls at about 76.57, so it takes 43% of
// point 76 and 57% of point 77. If either is NaN so is the result, which drawCurves takes as a
// gap.
double QuillMossCathedrix_GraphView::responseDb(double f) const {
  if (mResponseDb.empty() || f < kLowestFrequency) return std::numeric_limits<double>::quiet_NaN();
  const double at = std::log2(f / kLowestFrequency) * kResponsePoints;
  const std::size_t i = static_cast<std::size_t>(at);
  if (i + 1 >= mResponseDb.size()) return std::numeric_limits<double>::quiet_NaN();
  const double t = at - static_cast<double>(i);
  return mResponseDb[i] * (1 - t) + mResponseDb[i + 1] * t;
}

void QuillMossCathedrix_GraphView::drawCurves(cairo_t* cr) {
  const Rect& g = mGraphFrame;
  cairo_save(cr);
  cairo_rectangle(cr, g.x, g.y, mActiveWidth, g.height);
  cairo_clip(cr);
  auto stroke = [&](auto levelAt, double r, double gr, double b, double a, double width) {
    bool drawing = false;
    for (double x = g.x; x <= g.x + mActiveWidth; x += 1) {
      const double f = freqValueForLocation(x);
      const double db = levelAt(f);
      // A gap lifts the pen, so the next valid column starts a new piece instead of being joined
      // across it.
      if (std::isnan(db)) {
        drawing = false;
        continue;
      }
      // The limit is 1 dB beyond the axis, so a curve that leaves the range is carried outside the
      // clip rather than drawn along the frame's edge.
      const double y = locationForDBValue(std::clamp(db, -21.0, 21.0));
      if (drawing)
        cairo_line_to(cr, x, y);
      else
        cairo_move_to(cr, x, y);
      drawing = true;
    }
    cairo_set_source_rgba(cr, r, gr, b, a);
    cairo_set_line_width(cr, width);
    cairo_stroke(cr);
  };
  // The response as the equaliser leaves it, faint; the equaliser's own curve over it.
  if (!mResponseDb.empty())
    stroke([this](double f) { return responseDb(f) + equaliserDb(f); }, mDark ? 0.95 : 0.5, mDark ? 0.5 : 0.1,
           mDark ? 0.5 : 0.1, 0.55, 1.0);
  stroke([this](double f) { return equaliserDb(f); }, mDark ? 0.45 : 0.1, mDark ? 0.65 : 0.3, 1.0, 0.9, 2.0);
  cairo_restore(cr);
}

}  // namespace cathedrix::editor
