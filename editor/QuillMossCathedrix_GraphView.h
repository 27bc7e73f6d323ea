// A frequency-response grid: a logarithmic frequency axis from 12 Hz over
// eleven octaves, a level axis from -20 dB to +20 dB, labelled grid lines, and
// one control point the user can drag. No response curve is given to it; its
// gestures are reported through the three callbacks below, which nothing in
// the editor needs.
//
// Geometry is y-up (origin at the bottom left) and flipped once for cairo;
// labels are drawn upright with Pango. Main thread.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>

#include "editor/QuillMossCathedrix_SampleView.h"

namespace cathedrix::editor {

class QuillMossCathedrix_GraphView {
 public:
  QuillMossCathedrix_GraphView(double width, double height);
  ~QuillMossCathedrix_GraphView();
  QuillMossCathedrix_GraphView(const QuillMossCathedrix_GraphView&) = delete;
  QuillMossCathedrix_GraphView& operator=(const QuillMossCathedrix_GraphView&) = delete;

  std::function<void()> requestRedraw;
  std::function<void(const Rect&)> requestRedrawRect;
  // Our own gesture notifications (with the control point's frequency and level).
  std::function<void()> onBeginGesture;
  std::function<void(double freq, double db)> onDataChanged;
  std::function<void()> onEndGesture;

  void setFrameSize(double width, double height);
  void handleBeginGesture();
  void handleEndGesture();
  // Mouse events at a point in y-up view coordinates.
  void mouseDown(Point p);
  void mouseDragged(Point p);
  void mouseUp();

  void draw(cairo_t* cr);

  double locationForDBValue(double db) const;
  double dbValueForLocation(double y) const;
  double locationForFrequencyValue(double f) const;
  double freqValueForLocation(double x) const;
  static std::string stringForValue(double value);

  const Rect& graphFrame() const { return mGraphFrame; }
  double activeWidth() const { return mActiveWidth; }
  Point editPoint() const { return mEditPoint; }
  double freq() const { return mFreq; }
  double res() const { return mRes; }
  bool mouseIsDown() const { return mMouseDown; }

 private:
  void recomputeGeometry();
  void handleMouseEventAtLocation(Point p);
  void drawDBScale(cairo_t* cr);
  void drawMajorGridLines(cairo_t* cr);
  void drawControlPoint(cairo_t* cr);
  // Text centred or right-aligned in a y-up rectangle, drawn upright.
  void drawLabel(cairo_t* cr, const std::string& text, const Rect& r, bool alignRight);

  double width_, height_;
  Rect mGraphFrame{35, 17, 0, 0};
  double mActiveWidth = 0;
  Point mEditPoint{0, 0};
  bool mMouseDown = false;
  cairo_surface_t* mBackgroundCache = nullptr;
  // The control point starts at 1 kHz, 0 dB.
  double mRes = 0.0;
  double mFreq = 1000.0;
};

}  // namespace cathedrix::editor
