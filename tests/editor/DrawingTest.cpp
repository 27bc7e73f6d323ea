// The two drawing views on their own: geometry, the meter's course, the
// grid's control point and gestures, and what reaches the pixels (drawn into
// an image surface by the code the window uses).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "editor/QuillMossCathedrix_GraphView.h"
#include "editor/QuillMossCathedrix_SampleView.h"

using cathedrix::editor::Point;
using cathedrix::editor::QuillMossCathedrix_GraphView;
using cathedrix::editor::QuillMossCathedrix_SampleView;
using cathedrix::editor::Rect;

namespace {

// Renders a view into a fresh RGB image; answers the pixels as 0xRRGGBB.
template <typename View>
std::vector<std::uint32_t> Render(View& view, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 1, 0);  // green shows what the view leaves untouched
  cairo_paint(cr);
  view.draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      pixels[static_cast<std::size_t>(y) * width + x] =
          *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffff;
  cairo_surface_destroy(surface);
  return pixels;
}

bool Reddish(std::uint32_t p) {
  const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  return r > g + 30 && r > b + 30;
}

TEST(SampleView, GeometryAndBlocksFollowTheViewSize) {
  QuillMossCathedrix_SampleView view(460, 200, nullptr);
  const Rect& g = view.graphFrame();
  EXPECT_EQ(g.x, 30);
  EXPECT_EQ(g.y, 5);
  EXPECT_EQ(g.width, 400);
  EXPECT_EQ(g.height, 190);
  std::vector<float> samples(48000, 0.5f);
  view.plotData(samples.data(), samples.size());
  // step 360 samples: 134 blocks, all positive, back to the start: 136 points.
  ASSERT_EQ(view.curve().size(), 2u + 134u);
  EXPECT_NEAR(view.curve()[2].x - view.curve()[1].x, 3.0, 1e-9);
  EXPECT_NEAR(view.curve()[1].y, 100 + 0.5 * 95, 1e-9);
  EXPECT_EQ(view.curve().back().x, 30);
  EXPECT_EQ(view.curve().back().y, 100);

  // A resized view plots the same samples over its new frame (a window made
  // larger showed the curve at its old size).
  view.setFrameSize(860, 400);
  ASSERT_EQ(view.graphFrame().width, 800);
  ASSERT_EQ(view.curve().size(), 2u + 267u);  // step 180 at 800 px
  EXPECT_NEAR(view.curve()[2].x - view.curve()[1].x, 3.0, 1e-9);
  EXPECT_NEAR(view.curve()[1].y, 200 + 0.5 * 195, 1e-9);
  EXPECT_GT(view.curve()[267].x, 30 + 795);
}

TEST(SampleView, AnEmptyIRDrawsTheZeroLineOnly) {
  QuillMossCathedrix_SampleView view(460, 200, nullptr);
  view.plotData(nullptr, 0);
  EXPECT_EQ(view.curve().size(), 2u);
  const std::vector<std::uint32_t> pixels = Render(view, 460, 200);
  for (std::uint32_t p : pixels) EXPECT_FALSE(Reddish(p));
}

// y-up geometry drawn once flipped: a positive sample rises above the zero
// line on screen, and samples beyond full scale stay inside the plotting area.
TEST(SampleView, PositiveSamplesRiseOnScreenAndLoudOnesStayInTheirArea) {
  QuillMossCathedrix_SampleView view(460, 200, nullptr);
  std::vector<float> samples(4000, 0.0f);
  for (std::size_t i = 0; i < 2000; ++i) samples[i] = 2.0f;   // first half far above full scale
  for (std::size_t i = 2000; i < 4000; ++i) samples[i] = -3.0f;
  view.plotData(samples.data(), samples.size());
  const std::vector<std::uint32_t> pixels = Render(view, 460, 200);
  auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y) * 460 + x]; };
  EXPECT_TRUE(Reddish(at(100, 60))) << "above the zero line, top-down row 60";
  EXPECT_FALSE(Reddish(at(100, 140))) << "below the zero line in the positive half";
  EXPECT_TRUE(Reddish(at(300, 140))) << "negative half below the line";
  for (int x = 0; x < 460; ++x) {
    for (int y : {0, 1, 2, 197, 198, 199}) EXPECT_FALSE(Reddish(at(x, y))) << x << "," << y;
  }
}

TEST(SampleView, TheMeterRisesAtOnceAndFallsByAtMostAStepPerReading) {
  QuillMossCathedrix_SampleView view(460, 200, nullptr);
  int redraws = 0;
  view.requestRedrawRect = [&](const Rect&) { ++redraws; };
  const float readings[] = {0.5f, 0, 0, 0};
  const float shown[] = {1.0f, 0.85f, 0.70f, 0.55f};
  for (int i = 0; i < 4; ++i) {
    view.setPeak(readings[i]);
    EXPECT_NEAR(view.peak(), shown[i], 1e-6) << "reading " << i;
  }
  EXPECT_EQ(redraws, 4);
  QuillMossCathedrix_SampleView other(460, 200, nullptr);
  other.setPeak(0.03125f);  // sqrt(0.0625) = 0.25
  other.setPeak(0.02f);     // target 0.2: less than a step below
  EXPECT_NEAR(other.peak(), 0.2f, 1e-6);
}

// The logo is the meter: drawn at the peak's opacity, never below 0.3, in the
// bottom-left corner at three quarters of its size.
TEST(SampleView, TheLogoShowsThePeakAsItsOpacity) {
  cairo_surface_t* logo = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 20);
  cairo_t* cr = cairo_create(logo);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  QuillMossCathedrix_SampleView view(460, 200, logo);
  cairo_surface_destroy(logo);
  auto logoPixel = [&] {
    const std::vector<std::uint32_t> pixels = Render(view, 460, 200);
    return static_cast<int>(pixels[static_cast<std::size_t>(195) * 460 + 10] & 0xff);  // blue of a grey
  };
  const int quiet = logoPixel();
  EXPECT_NEAR(quiet, 255 * 0.7, 2) << "black at opacity 0.3 over white";
  view.setPeak(0.5f);  // meter at 1.0
  EXPECT_LE(logoPixel(), 1);
  for (int i = 0; i < 3; ++i) view.setPeak(0);  // 0.85, 0.70, 0.55
  EXPECT_NEAR(logoPixel(), 255 * 0.45, 2);
  // Outside the logo's three-quarter rectangle nothing of it shows.
  const std::vector<std::uint32_t> pixels = Render(view, 460, 200);
  EXPECT_EQ(pixels[static_cast<std::size_t>(199 - 16) * 460 + 10] & 0xffffff, 0xffffffu);
}

TEST(GraphView, GeometryOfA400By250View) {
  QuillMossCathedrix_GraphView view(400, 250);
  const Rect& g = view.graphFrame();
  // Room on the left for the level labels ("+20 dB").
  EXPECT_EQ(g.x, 44);
  EXPECT_EQ(g.y, 17);
  EXPECT_EQ(g.width, 346);
  EXPECT_EQ(g.height, 228);
  EXPECT_EQ(view.locationForFrequencyValue(22050), 385.5);
  // The grid reaches 24 kHz, the peak band's highest frequency.
  EXPECT_EQ(view.activeWidth(), 344);
}

// The control point starts at 1 kHz and 0 dB, a finite place inside the grid.
TEST(GraphView, TheControlPointStartsAtOneKilohertzAndZeroDecibels) {
  QuillMossCathedrix_GraphView view(400, 250);
  EXPECT_EQ(view.freq(), 1000);
  EXPECT_EQ(view.res(), 0);
  const Point e = view.editPoint();
  EXPECT_TRUE(std::isfinite(e.x) && std::isfinite(e.y));
  EXPECT_EQ(e.x, std::floor(view.locationForFrequencyValue(1000)));
  EXPECT_EQ(e.y, std::floor(view.locationForDBValue(0)));
  view.setFrameSize(500, 300);
  EXPECT_TRUE(std::isfinite(view.editPoint().x));
}

// Dragging redraws and reports through our own gesture callbacks.
TEST(GraphView, DraggingThePointRedrawsAndReportsTheGesture) {
  QuillMossCathedrix_GraphView view(400, 250);
  int redraws = 0, begins = 0, changes = 0, ends = 0;
  view.requestRedrawRect = [&](const Rect&) { ++redraws; };
  view.onBeginGesture = [&] { ++begins; };
  view.onDataChanged = [&](double, double) { ++changes; };
  view.onEndGesture = [&] { ++ends; };
  view.mouseDown({100, 100});
  const int afterDown = redraws;
  view.mouseDragged({150, 120});
  EXPECT_GT(redraws, afterDown) << "a drag shows the point where it is";
  EXPECT_EQ(view.editPoint().x, 150);
  EXPECT_TRUE(view.mouseIsDown());
  view.mouseUp();
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(view.mouseIsDown());
  // Above the grid: the point stays, the gesture is still reported.
  view.mouseDown({150, 249});
  view.mouseUp();
  EXPECT_EQ(view.editPoint().y, 120);
  EXPECT_EQ(begins, 2);
  // Less than a pixel above the bottom line: -20 dB.
  view.mouseDown({150, 17.5});
  EXPECT_EQ(view.res(), -20);
}

TEST(GraphView, LabelsReadAsTheirFrequencies) {
  const double values[] = {12, 24, 48, 96, 192, 384, 768, 1536, 3072, 6144, 12288, 22050};
  const char* texts[] = {"12", "24", "48", "96", "192", "384", "768", "1.5", "3.1", "6.1", "12.3", "22.1"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(QuillMossCathedrix_GraphView::stringForValue(values[i]), texts[i]);
}

TEST(GraphView, TheGridIsDrawnInsideItsFrameAndTheBoxIsBlue) {
  QuillMossCathedrix_GraphView view(400, 250);
  const std::vector<std::uint32_t> pixels = Render(view, 400, 250);
  auto at = [&](int x, int yUp) { return pixels[static_cast<std::size_t>(249 - yUp) * 400 + x]; };
  EXPECT_EQ(at(100, 60), 0xe6e6e6u) << "grid fill (0.9 white)";
  const Point e = view.editPoint();
  EXPECT_EQ(at(static_cast<int>(e.x) - 3, static_cast<int>(e.y)), 0x0000ffu) << "left edge of the box";
  EXPECT_EQ(at(395, 60), 0x00ff00u) << "right margin left untouched";
}

}  // namespace
