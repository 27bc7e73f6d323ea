// The impulse-response waveform and the output level meter: a filled
// envelope around a zero line, and the logo in the bottom-left corner drawn
// more or less opaque with the output peak.
//
// With a span set, the axis is the time of the file the response was cut
// from: the response as the effect plays it (shaped) fills the part of the
// file it was built from, the start and end markers stand where the shape
// cuts the file now, and what lies outside them is greyed. The markers can
// be dragged: mouseDown on one begins a drag that reports the time under
// the pointer until mouseUp.
//
// Geometry is kept y-up (origin at the bottom left) and flipped once when
// drawing into cairo. Drawing needs only cairo, so a test can render the view
// into an image surface with exactly the code the window uses. Main thread.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace cathedrix::editor {

struct Point {
  double x, y;
};

struct Rect {
  double x, y, width, height;
};

class QuillMossCathedrix_SampleView {
 public:
  // logo: the meter's image (may be NULL; a reference is taken).
  QuillMossCathedrix_SampleView(double width, double height, cairo_surface_t* logo);
  ~QuillMossCathedrix_SampleView();
  QuillMossCathedrix_SampleView(const QuillMossCathedrix_SampleView&) = delete;
  QuillMossCathedrix_SampleView& operator=(const QuillMossCathedrix_SampleView&) = delete;

  // Called when the whole view or a part of it (y-up view coordinates) must
  // be drawn again.
  std::function<void()> requestRedraw;
  std::function<void(const Rect&)> requestRedrawRect;

  void setFrameSize(double width, double height);
  void plotData(const float* samples, std::size_t count);
  void disableGraphCurve();
  void setPeak(float value);

  // Where the response sits in its file, in ms of the file: the file's
  // length, the part the plotted samples were built from, and the markers.
  struct Span {
    double fileMs = 0;
    double builtStartMs = 0, builtEndMs = 0;
    double startMs = 0, endMs = 0;
  };
  // Sets the span (a fileMs of 0 or less: none, the samples fill the view).
  void setSpan(const Span& span);
  // Moves the markers only (the plotted part stays where it was built).
  void setMarkers(double startMs, double endMs);
  const Span& span() const { return mSpan; }
  bool hasSpan() const { return mSpan.fileMs > 0; }
  // x of a time of the file and back (view coordinates; the graph frame).
  double locationForMs(double ms) const;
  double msForLocation(double x) const;

  enum class Marker { Neither, Start, End };
  // The marker within grabbing distance of p (Neither when there is no span).
  Marker markerAt(Point p) const;
  Marker draggedMarker() const { return mDragged; }
  std::function<void(Marker)> onBeginMarkerDrag;
  std::function<void(Marker, double ms)> onMarkerDragged;
  std::function<void(Marker)> onEndMarkerDrag;
  // Mouse events at a point in y-up view coordinates.
  void mouseDown(Point p);
  void mouseDragged(Point p);
  void mouseUp();

  // Draws the whole view into cr (device origin at the view's top left).
  void draw(cairo_t* cr);
  // Dark colours for a dark theme (light by default).
  void setDark(bool dark);
  bool dark() const { return dark_; }

  const Rect& graphFrame() const { return mGraphFrame; }
  const std::vector<Point>& curve() const { return mCurvePath; }
  const std::vector<float>& samples() const { return mSamples; }
  bool hasCurve() const { return mHasCurve; }
  float peak() const { return peak_; }
  float lastPeak() const { return lastPeak_; }
  const Rect& logoRect() const { return quillmossLogoRect; }
  double width() const { return width_; }
  double height() const { return height_; }

 private:
  void setGraphFrameSize(double width, double height);
  // The curve of mSamples in the frame as it is now.
  void plotSamples();
  void dropCache();
  bool dark_ = false;
  void drawBackground(cairo_t* cr);
  void drawQuillmossLogo(cairo_t* cr);
  void drawSampleCurve(cairo_t* cr);
  void drawMarkers(cairo_t* cr);

  double width_, height_;
  Rect mGraphFrame{30, 5, 0, 0};
  cairo_surface_t* mSampleCurveCache = nullptr;
  cairo_surface_t* quillmossLogo = nullptr;
  Rect quillmossLogoRect{0, 0, 0, 0};
  float lastPeak_ = 0.0f;
  std::vector<Point> mCurvePath;
  std::vector<float> mSamples;  // what plotData was given
  bool mHasCurve = false;
  float peak_ = 0.0f;
  Span mSpan;
  Marker mDragged = Marker::Neither;
};

}  // namespace cathedrix::editor
