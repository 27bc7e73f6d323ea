// A frequency-response grid: a logarithmic frequency axis from 12 Hz over
// eleven octaves, a level axis from -20 dB to +20 dB, labelled grid lines,
// the loaded response's magnitude (smoothed to a third of an octave and
// centred on 0 dB), the wet equaliser's curve over it, and one control
// point, the equaliser's peaking band: dragged, it reports its frequency and
// level through the callbacks below; the mouse wheel on it reports a new Q.
//
// Geometry is y-up (origin at the bottom left) and flipped once for cairo;
// labels are drawn upright with Pango. Main thread.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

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
  // The wheel over the graph: steps up (> 0) or down.
  std::function<void(int steps)> onWheel;

  // The equaliser as the unit has it (the point follows the peak band
  // unless it is being dragged).
  void setEqualiser(double lowCutHz, double highCutHz, double peakHz, double peakDb, double peakQ);
  // The response in use (channel 0) at its sample rate; empty: none.
  void setResponse(const std::vector<float>& samples, double rate);
  // The level of the equaliser's curve at f (dB), and of the response (NaN
  // where there is none).
  double equaliserDb(double f) const;
  double responseDb(double f) const;

  void setFrameSize(double width, double height);
  void handleBeginGesture();
  void handleEndGesture();
  // Mouse events at a point in y-up view coordinates.
  void mouseDown(Point p);
  void mouseDragged(Point p);
  void mouseUp();

  void draw(cairo_t* cr);
  // Dark colours for a dark theme (light by default).
  void setDark(bool dark);
  bool dark() const { return mDark; }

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
  void drawCurves(cairo_t* cr);
  // Text centred or right-aligned in a y-up rectangle, drawn upright.
  void drawLabel(cairo_t* cr, const std::string& text, const Rect& r, bool alignRight);

  double width_, height_;
  Rect mGraphFrame{44, 17, 0, 0};
  double mActiveWidth = 0;
  Point mEditPoint{0, 0};
  bool mMouseDown = false;
  cairo_surface_t* mBackgroundCache = nullptr;
  // The control point starts at 1 kHz, 0 dB.
  double mRes = 0.0;
  double mFreq = 1000.0;
  bool mDark = false;
  double mLowCut = 20.0, mHighCut = 20000.0, mQ = 1.0, mRate = 48000.0;
  // The response's smoothed level, kResponsePoints per octave from 12 Hz.
  std::vector<double> mResponseDb;
};

}  // namespace cathedrix::editor
