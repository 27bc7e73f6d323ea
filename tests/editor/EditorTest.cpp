// The editor against the built effect, in real windows on a display of the
// test's own: binding and the synchronisation pass, the parameter controls,
// the file controls (load, cancel, recent menu, description, failure alert),
// the waveform and meter, the grid, teardown, and pictures of each state
// compared with the same widgets drawn off-screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "editor/QuillmossCathedrix_CocoaView.h"
#include "editor/RecentIRs.h"
#include "effect/CathedrixParameters.h"
#include "effect/CathedrixProperties.h"
#include "platform/AUCocoaUIView.h"
#include "platform/CoreFoundation.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

using namespace editortest;
using cathedrix::editor::QuillmossCathedrix_CocoaView;
using cathedrix::editor::RecentIRs;

namespace {

// The description without its gain, for IRs of noise whose gain is no round
// figure: "Split Stereo, 1.5 seconds, -3.1 dB" gives "Split Stereo, 1.5 seconds".
std::string WithoutGain(const std::string& description) {
  // The gain is the last part of the text, so the search runs from the end. Commas between the
  // earlier parts stay where they are.
  const std::string::size_type comma = description.rfind(", ");
  // The size test comes before the subtraction because size() is unsigned: a text of just ", "
  // would otherwise make size() - 3 wrap round. A text with no gain comes back with a marker
  // added, so a comparison with the plain wording fails instead of passing unnoticed.
  if (comma == std::string::npos || description.size() < 3 ||
      description.compare(description.size() - 3, 3, " dB") != 0)
    return description + " (no gain)";
  return description.substr(0, comma);
}

// An editor in a window of its own, at the top left of the display.
class EditorWindow {
 public:
  explicit EditorWindow(AudioUnit unit) {
    view = QuillmossCathedrix_CocoaView::create(unit, EDITOR_RESOURCES);
    if (!view) {
      ADD_FAILURE() << "no editor view";
      return;
    }
    editor = QuillmossCathedrix_CocoaView::fromWidget(view);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Cathedrix");
    gtk_container_add(GTK_CONTAINER(window), view);
    g_object_unref(view);  // the window holds it now
    gtk_widget_show_all(window);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(window); })) << "the editor's window was not mapped";
    // The editor fills its controls through its listeners.
    Settle();
    EXPECT_TRUE(WaitForDrawing(window)) << "the editor's window was not painted";
  }
  ~EditorWindow() { close(); }
  void close() {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    view = nullptr;
    editor = nullptr;
    Pump(std::chrono::milliseconds(50));
  }
  GtkWidget* control(const char* id) { return editor->control(id); }
  std::string entryText(const char* id) { return gtk_entry_get_text(GTK_ENTRY(control(id))); }
  double sliderValue(const char* id) { return gtk_range_get_value(GTK_RANGE(control(id))); }
  std::string label(const char* id) { return gtk_label_get_text(GTK_LABEL(control(id))); }
  std::string buttonLabel() { return gtk_button_get_label(GTK_BUTTON(control("loadIRButton"))); }
  std::vector<std::string> menuItems() {
    std::vector<std::string> items;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(control("recentIRButton")));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
      gchar* text = nullptr;
      gtk_tree_model_get(model, &it, 0, &text, -1);
      items.emplace_back(text ? text : "");
      g_free(text);
    }
    return items;
  }
  // Types text into an entry and presses Enter, as a user does; then the
  // change reaches every listener.
  void type(const char* id, const char* text) {
    GtkWidget* entry = control(id);
    gtk_widget_grab_focus(entry);
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    g_signal_emit_by_name(entry, "activate");
    Settle();
  }

  // The window owns the view once construction has succeeded. The other two are plain pointers
  // into what it holds and are not released on their own.
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  QuillmossCathedrix_CocoaView* editor = nullptr;
};

// ---------------------------------------------------------------- the recent list

struct RecentCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must differ from case to case.
  const char* name;
  // In the order of loading, oldest first, whereas the two lists below are newest first and match
  // each other index by index.
  std::vector<std::string> loads;
  std::vector<std::string> paths;
  std::vector<std::string> titles;
};

class RecentList : public ::testing::TestWithParam<RecentCase> {};

// Adds the paths one at a time to a fresh list and compares only the end state. Loading a, b, c, d
// leaves d, c, b: the newest goes to the front and the fourth drops off the end.
TEST_P(RecentList, KeepsThreeDistinctEntriesWithTitlesThatTellThemApart) {
  RecentIRs recent;
  for (const std::string& path : GetParam().loads) recent.add(path);
  EXPECT_EQ(recent.paths(), GetParam().paths);
  EXPECT_EQ(recent.titles(), GetParam().titles);
}

// A title is the bare file name as long as no other entry shares it. Two hall.wav entries get
// their folder added, "/rooms" for one directly under the root and "big" for /halls/big. If the
// folders are called the same too, more of the path is shown, as in "/b/ir" and "/a/ir". The last
// case also passes an empty path, which adds no entry: three loads leave two.
INSTANTIATE_TEST_SUITE_P(
    Editor, RecentList,
    ::testing::Values(
        RecentCase{"FourFilesLeaveTheLastThreeNewestFirst",
                   {"/ir/a.wav", "/ir/b.wav", "/ir/c.wav", "/ir/d.wav"},
                   {"/ir/d.wav", "/ir/c.wav", "/ir/b.wav"},
                   {"d.wav", "c.wav", "b.wav"}},
        RecentCase{"TheFileFirstAlreadyChangesNothing",
                   {"/ir/a.wav", "/ir/b.wav", "/ir/b.wav"},
                   {"/ir/b.wav", "/ir/a.wav"},
                   {"b.wav", "a.wav"}},
        RecentCase{"AnOlderFileMovesUp", {"/ir/a.wav", "/ir/b.wav", "/ir/a.wav"}, {"/ir/a.wav", "/ir/b.wav"},
                   {"a.wav", "b.wav"}},
        RecentCase{"TwoFilesOfOneNameShowTheirFolders",
                   {"/halls/big/hall.wav", "/rooms/hall.wav", "/x/plate.wav"},
                   {"/x/plate.wav", "/rooms/hall.wav", "/halls/big/hall.wav"},
                   {"plate.wav", "hall.wav (/rooms)", "hall.wav (big)"}},
        RecentCase{"FoldersOfOneNameShowMoreOfThePath",
                   {"/a/ir/hall.wav", "/b/ir/hall.wav"},
                   {"/b/ir/hall.wav", "/a/ir/hall.wav"},
                   {"hall.wav (/b/ir)", "hall.wav (/a/ir)"}},
        RecentCase{"ANameWithoutFolderIsItsOwnTitle", {"hall.wav", "", "/hall.wav"}, {"/hall.wav", "hall.wav"},
                   {"hall.wav (/)", "hall.wav (.)"}}),
    [](const ::testing::TestParamInfo<RecentCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the editor on the effect

class Editor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtk_init_check answers false when no display can be opened, where gtk_init would end the
    // whole program. The suite can then fail with a message.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // A blinking cursor or a running animation would make the pictures depend on the moment they
    // are taken, so both are switched off before any window exists.
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, "gtk-enable-animations", FALSE, nullptr);
  }
  void SetUp() override { folder = ScratchFolder("files"); }
  std::string folder;
};

// Follows the path a host takes: the property gives a bundle location and a class name, the bundle
// gives the entry function of that name, the entry function gives the factory, and the factory
// makes the view for a unit and a preferred size.
TEST_F(Editor, TheFactoryIsFoundThroughTheEffectsPropertyAndMakesABoundView) {
  EffectUnit effect(false);  // property 31 needs no initialisation
  AudioUnitCocoaViewInfo info = {};
  UInt32 size = sizeof info;
  ASSERT_EQ(AudioUnitGetProperty(effect.unit(), kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &info, &size),
            noErr);
  CFBundleRef bundle = CFBundleCreate(nullptr, info.mCocoaAUViewBundleLocation);
  ASSERT_NE(bundle, nullptr);
  auto entry = reinterpret_cast<AUCocoaUIFactoryEntry>(
      CFBundleGetFunctionPointerForName(bundle, info.mCocoaAUViewClass[0]));
  // The caller owns the location and the name that the property handed out. They are released only
  // now because the two lookups above still read them.
  CFRelease(info.mCocoaAUViewBundleLocation);
  CFRelease(info.mCocoaAUViewClass[0]);
  ASSERT_NE(entry, nullptr);
  const AUCocoaUIBase* factory = entry();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->interfaceVersion(), 0u);
  EXPECT_STREQ(factory->description(), "Quillmoss Convolution Reverb");
  auto* view = static_cast<GtkWidget*>(factory->uiViewForAudioUnit(effect.unit(), 500, 350));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(GTK_IS_WIDGET(view));
  // This view was never put in a window, so the test itself still holds the reference it was
  // given. Destroying tears the widget down, and the unref then gives up that reference.
  gtk_widget_destroy(view);
  g_object_unref(view);
}

TEST_F(Editor, AMissingLayoutGivesNoViewAndALogLine) {
  testsupport::LogCapture log;
  EffectUnit effect;
  // The scratch folder is passed as the resource folder and nothing has been written to it, so
  // there is no layout to find. The capture is made first, so that it is already listening when
  // the line is logged.
  EXPECT_EQ(QuillmossCathedrix_CocoaView::create(effect.unit(), folder), nullptr);
  EXPECT_TRUE(log.contains("Unable to load nib for view."));
}

// Opening the editor must not set the parameters: hosts would record
// automation or an undo step each time. Laying out the sliders moves them,
// which is no edit either: nothing tries to set a value then (and fails,
// with no unit bound yet, filling the host's messages).
TEST_F(Editor, BindingFillsTheControlsWithoutSettingAnyParameter) {
  testsupport::LogCapture log;
  EffectUnit effect;
  ASSERT_EQ(AudioUnitSetParameter(effect.unit(), kCathedrixParam_DryWetMix, kAudioUnitScope_Global, 0, 33.3f, 0), noErr);
  SpyUnit spy(effect.unit());
  EditorWindow editor(spy.unit());
  EXPECT_EQ(spy.setParameterCalls.load(), 0);
  EXPECT_FALSE(log.contains("WARNING")) << log.text();
  EXPECT_EQ(editor.entryText("wetdryTextField"), "33.3");
  EXPECT_NEAR(editor.sliderValue("wetdrySlider"), 33.3, 1e-4);
  EXPECT_EQ(editor.entryText("gainTextField"), "0.0");
}

struct EditCase {
  const char* name;
  const char* control;  // a text field
  const char* text;
  // Also decides which slider the test looks at.
  AudioUnitParameterID id;
  float parameter;      // what the effect holds afterwards
  // The field's text after the effect has answered, which can differ from what was typed: "250"
  // turns into "100".
  const char* shown;
};

// Editor is already a gtest fixture without a parameter. WithParamInterface adds only the
// parameter, where TestWithParam would bring in the Test base a second time.
class ParameterEdits : public Editor, public ::testing::WithParamInterface<EditCase> {};

// Typed values reach the effect within the parameter's range, and both
// controls of the row show what the effect holds.
TEST_P(ParameterEdits, ReachTheEffectHeldToTheRange) {
  const EditCase& c = GetParam();
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  editor.type(c.control, c.text);
  EXPECT_FLOAT_EQ(effect.parameter(c.id), c.parameter);
  EXPECT_EQ(editor.entryText(c.control), c.shown);
  std::string slider = c.id == kCathedrixParam_DryWetMix    ? "wetdrySlider"
                       : c.id == kCathedrixParam_OutputGain ? "gainSlider"
                                                            : std::string(cathedrixParameter(c.id).symbol) + "Slider";
  // Frequencies slide on a log scale.
  const bool logarithmic = cathedrixParameter(c.id).flags & kCathedrixFlag_DisplayLogarithmic;
  EXPECT_NEAR(editor.sliderValue(slider.c_str()), logarithmic ? std::log10(c.parameter) : c.parameter, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Editor, ParameterEdits,
    ::testing::Values(EditCase{"MixInRange", "wetdryTextField", "42.5", kCathedrixParam_DryWetMix, 42.5f, "42.5"},
                      EditCase{"MixAboveTheRange", "wetdryTextField", "250", kCathedrixParam_DryWetMix, 100.0f, "100.0"},
                      EditCase{"GainBelowTheRange", "gainTextField", "-99", kCathedrixParam_OutputGain, -40.0f, "-40.0"},
                      EditCase{"GainNotANumber", "gainTextField", "loud", kCathedrixParam_OutputGain, 0.0f, "0.0"},
                      // The wet path's rows: as many decimals as the unit needs.
                      EditCase{"PreDelay", "predelayTextField", "12.345", kCathedrixParam_PreDelay, 12.345f, "12.3"},
                      EditCase{"WidthAboveTheRange", "widthTextField", "300", kCathedrixParam_Width, 200.0f, "200.0"},
                      EditCase{"LowCut", "lowcutTextField", "150.4", kCathedrixParam_LowCut, 150.4f, "150"},
                      EditCase{"HighCutBelowTheRange", "highcutTextField", "5", kCathedrixParam_HighCut, 1000.0f, "1000"},
                      EditCase{"PeakFrequency", "peakfreqTextField", "2500", kCathedrixParam_PeakFrequency, 2500.0f, "2500"},
                      EditCase{"PeakGain", "peakgainTextField", "-7.25", kCathedrixParam_PeakGain, -7.25f, "-7.2"},
                      EditCase{"PeakQ", "peakqTextField", "3.333", kCathedrixParam_PeakQ, 3.333f, "3.33"},
                      EditCase{"GainNegative", "gainTextField", "-3.5", kCathedrixParam_OutputGain, -3.5f, "-3.5"},
                      // The response's rows.
                      EditCase{"IRStart", "irstartTextField", "12.345", kCathedrixParam_Start, 12.345f, "12.3"},
                      EditCase{"IRLengthBelowTheRange", "irlengthTextField", "0", kCathedrixParam_Length, 1.0f, "1.0"},
                      EditCase{"StretchAboveTheRange", "stretchTextField", "500", kCathedrixParam_Stretch, 200.0f,
                               "200.0"},
                      EditCase{"Decay", "decayTextField", "42.26", kCathedrixParam_Decay, 42.26f, "42.3"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

TEST_F(Editor, MovingTheGainSliderSetsTheParameterAndTheTextOnly) {
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  gtk_range_set_value(GTK_RANGE(editor.control("gainSlider")), -12.0);
  Settle();
  EXPECT_FLOAT_EQ(effect.parameter(kCathedrixParam_OutputGain), -12.0f);
  EXPECT_EQ(editor.entryText("gainTextField"), "-12.0");
  EXPECT_EQ(editor.entryText("wetdryTextField"), "70.0");
}

// ---------------------------------------------------------------- the wet path, by the mouse

// Where a point of a widget is on the screen (the test's windows have no
// frame: the root origin of the widget's window plus its allocation).
void ScreenPoint(GtkWidget* widget, double x, double y, int* sx, int* sy) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int wx = 0, wy = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, top, static_cast<int>(x), static_cast<int>(y), &wx, &wy);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  *sx = ox + wx;
  *sy = oy + wy;
}

int Xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()); }

void Shoot(GtkWidget* window, const std::string& name) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
  const std::string crop = std::to_string(gtk_widget_get_allocated_width(window)) + "x" +
                           std::to_string(gtk_widget_get_allocated_height(window)) + "+" + std::to_string(ox) + "+" +
                           std::to_string(oy);
  EXPECT_EQ(std::system(("import -window root -crop " + crop + " '" + ShotsFolder() + "/" + name + "'").c_str()), 0);
}

// Begin and end gestures the editor tells the unit's listeners about.
struct GestureLog {
  AUEventListenerRef listener = nullptr;
  std::vector<std::pair<AudioUnitEventType, AudioUnitParameterID>> seen;
  explicit GestureLog(AudioUnit unit) {
    AUEventListenerCreate(
        +[](void* self, void*, const AudioUnitEvent* event, UInt64, Float32) {
          static_cast<GestureLog*>(self)->seen.emplace_back(event->mEventType, event->mArgument.mParameter.mParameterID);
        },
        this, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0.0f, 0.0f, &listener);
    for (AudioUnitParameterID id = 0; id < kCathedrixParameterCount; ++id)
      for (AudioUnitEventType type : {kAudioUnitEvent_BeginParameterChangeGesture, kAudioUnitEvent_EndParameterChangeGesture}) {
        AudioUnitEvent event = {};
        event.mEventType = type;
        event.mArgument.mParameter = {unit, id, kAudioUnitScope_Global, 0};
        AUEventListenerAddEventType(listener, this, &event);
      }
  }
  ~GestureLog() {
    if (listener) AUListenerDispose(listener);
  }
  bool has(AudioUnitEventType type, AudioUnitParameterID id) const {
    return std::find(seen.begin(), seen.end(), std::make_pair(type, id)) != seen.end();
  }
};

// The graph's point is the peaking band: a drag sets its frequency and gain
// (between begin and end gestures), the wheel on it its Q.
TEST_F(Editor, TheGraphPointDragsThePeakBandAndTheWheelSetsItsQ) {
  EffectUnit effect;
  // A response to draw under the curve (its head cut, its tail shortened),
  // and a low cut to see in it.
  ASSERT_EQ(AudioUnitSetParameter(effect.unit(), kCathedrixParam_Start, kAudioUnitScope_Global, 0, 120.0f, 0), noErr);
  ASSERT_EQ(AudioUnitSetParameter(effect.unit(), kCathedrixParam_Length, kAudioUnitScope_Global, 0, 75.0f, 0), noErr);
  ASSERT_EQ(effect.setPath(WriteIR(folder + "/hall.wav", 2, 1.5)), noErr);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Loaded);
  ASSERT_EQ(AudioUnitSetParameter(effect.unit(), kCathedrixParam_LowCut, kAudioUnitScope_Global, 0, 80.0f, 0), noErr);
  EditorWindow editor(effect.unit());
  GestureLog gestures(effect.unit());
  GtkWidget* graph = editor.control("graphView");
  auto& model = editor.editor->graphModel();
  const double height = gtk_widget_get_allocated_height(graph);
  int fromX = 0, fromY = 0, toX = 0, toY = 0;
  ScreenPoint(graph, model.locationForFrequencyValue(1000), height - model.locationForDBValue(0), &fromX, &fromY);
  ScreenPoint(graph, model.locationForFrequencyValue(250), height - model.locationForDBValue(10), &toX, &toY);
  const int midX = (fromX + toX) / 2, midY = (fromY + toY) / 2;
  ASSERT_EQ(Xdotool("mousemove " + std::to_string(fromX) + " " + std::to_string(fromY) + " mousedown 1 mousemove " +
                    std::to_string(midX) + " " + std::to_string(midY) + " mousemove " + std::to_string(toX) + " " +
                    std::to_string(toY)),
            0);
  Pump(std::chrono::milliseconds(5000), [&] { return effect.parameter(kCathedrixParam_PeakGain) > 9.0f; });
  Shoot(editor.window, "editor-graph-drag.png");
  ASSERT_EQ(Xdotool("mouseup 1"), 0);
  Pump(std::chrono::milliseconds(5000),
       [&] { return gestures.has(kAudioUnitEvent_EndParameterChangeGesture, kCathedrixParam_PeakGain); });
  EXPECT_NEAR(effect.parameter(kCathedrixParam_PeakFrequency), 250.0f, 20.0f);
  EXPECT_NEAR(effect.parameter(kCathedrixParam_PeakGain), 10.0f, 0.6f);
  for (AudioUnitParameterID id : {kCathedrixParam_PeakFrequency, kCathedrixParam_PeakGain}) {
    EXPECT_TRUE(gestures.has(kAudioUnitEvent_BeginParameterChangeGesture, id)) << id;
    EXPECT_TRUE(gestures.has(kAudioUnitEvent_EndParameterChangeGesture, id)) << id;
  }
  // Hertz without decimals, as the effect holds them.
  EXPECT_EQ(editor.entryText("peakfreqTextField"),
            std::to_string(static_cast<int>(std::lround(effect.parameter(kCathedrixParam_PeakFrequency)))));
  // Two steps of the wheel up: a narrower band.
  ASSERT_EQ(Xdotool("mousemove " + std::to_string(toX) + " " + std::to_string(toY) + " click 4 click 4"), 0);
  Pump(std::chrono::milliseconds(5000), [&] { return effect.parameter(kCathedrixParam_PeakQ) > 1.3f; });
  EXPECT_NEAR(effect.parameter(kCathedrixParam_PeakQ), 1.15f * 1.15f, 1e-3f);
  EXPECT_EQ(editor.entryText("peakqTextField"), "1.32");
  Shoot(editor.window, "editor-graph-q.png");
}

// Each slider of the wet path and of the response (the rows from the
// pre-delay to the decay), dragged, sets its parameter (between gestures)
// and shows it with the decimals of its unit; Reverse is a check button,
// each click a gesture.
TEST_F(Editor, EveryWetPathAndResponseControlDraggedOrClickedReachesTheEffect) {
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  GestureLog gestures(effect.unit());
  for (AudioUnitParameterID id = kCathedrixParam_PreDelay; id <= kCathedrixParam_Decay; ++id) {
    const CathedrixParameter& row = cathedrixParameter(id);
    SCOPED_TRACE(row.name);
    GtkWidget* slider = editor.control((std::string(row.symbol) + "Slider").c_str());
    ASSERT_NE(slider, nullptr);
    const int width = gtk_widget_get_allocated_width(slider), height = gtk_widget_get_allocated_height(slider);
    int x0 = 0, y = 0, x1 = 0, unused = 0;
    ScreenPoint(slider, width * 0.3, height / 2.0, &x0, &y);
    ScreenPoint(slider, width * 0.7, height / 2.0, &x1, &unused);
    ASSERT_EQ(Xdotool("mousemove " + std::to_string(x0) + " " + std::to_string(y) + " mousedown 1 mousemove " +
                      std::to_string((x0 + x1) / 2) + " " + std::to_string(y) + " mousemove " + std::to_string(x1) +
                      " " + std::to_string(y) + " mouseup 1"),
              0);
    Pump(std::chrono::milliseconds(5000),
         [&] { return gestures.has(kAudioUnitEvent_EndParameterChangeGesture, id); });
    const float value = effect.parameter(id);
    EXPECT_NE(value, row.defaultValue);
    EXPECT_GT(value, row.minimum);
    EXPECT_LT(value, row.maximum);
    EXPECT_TRUE(gestures.has(kAudioUnitEvent_BeginParameterChangeGesture, id));
    const std::string shown = editor.entryText((std::string(row.symbol) + "TextField").c_str());
    const std::string::size_type point = shown.find('.');
    EXPECT_EQ(row.decimals == 0 ? std::string::npos : shown.size() - point - 1,
              row.decimals == 0 ? point : static_cast<std::string::size_type>(row.decimals))
        << shown;
  }
  GtkWidget* reverse = editor.control("reverseToggle");
  ASSERT_NE(reverse, nullptr);
  for (float expected : {1.0f, 0.0f}) {
    int x = 0, y = 0;
    ScreenPoint(reverse, gtk_widget_get_allocated_width(reverse) / 2.0, gtk_widget_get_allocated_height(reverse) / 2.0,
                &x, &y);
    gestures.seen.clear();
    ASSERT_EQ(Xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"), 0);
    Pump(std::chrono::milliseconds(5000),
         [&] { return gestures.has(kAudioUnitEvent_EndParameterChangeGesture, kCathedrixParam_Reverse); });
    EXPECT_EQ(effect.parameter(kCathedrixParam_Reverse), expected);
    EXPECT_TRUE(gestures.has(kAudioUnitEvent_BeginParameterChangeGesture, kCathedrixParam_Reverse));
    EXPECT_EQ(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(reverse)), expected == 1.0f);
    if (expected == 1.0f) Shoot(editor.window, "editor-wet-path.png");
  }
  // Set elsewhere, it shows too.
  const AudioUnitParameter parameter = {effect.unit(), kCathedrixParam_Reverse, kAudioUnitScope_Global, 0};
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &parameter, 1.0f, 0), noErr);
  Settle();
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(reverse)));
}

// The waveform is the response as the effect plays it (shaped), placed in
// the file it was cut from, with a start and an end marker. Dragging the
// start sets IR Start and keeps the end where it is (IR Length follows);
// dragging the end sets IR Length; both are held to their ranges, and the
// markers follow the parameters when they are set elsewhere.
TEST_F(Editor, TheMarkersCutTheShapedResponseAndFollowTheParameters) {
  EffectUnit effect;
  ASSERT_EQ(effect.setPath(WriteIR(folder + "/hall.wav", 2, 1.5)), noErr);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Loaded);
  EditorWindow editor(effect.unit());
  GestureLog gestures(effect.unit());
  auto& model = editor.editor->sampleModel();
  ASSERT_TRUE(model.hasSpan());
  EXPECT_NEAR(model.span().fileMs, 1500.0, 0.1);
  EXPECT_NEAR(model.span().startMs, 0.0, 1e-9);
  EXPECT_NEAR(model.span().endMs, 1500.0, 0.1);
  GtkWidget* area = editor.control("sampleView");
  const double height = gtk_widget_get_allocated_height(area);
  const double msPerPixel = model.span().fileMs / model.graphFrame().width;
  const double tolerance = 1.5 * msPerPixel;
  // Presses a marker at fromMs and lets it go at toX (view x), moving
  // through a point between; waits for the end of the drag's gestures.
  auto drag = [&](double fromMs, double toX, AudioUnitParameterID last) {
    int x0 = 0, y = 0, x1 = 0, unused = 0;
    ScreenPoint(area, model.locationForMs(fromMs), height / 2, &x0, &y);
    ScreenPoint(area, toX, height / 2, &x1, &unused);
    gestures.seen.clear();
    EXPECT_EQ(Xdotool("mousemove " + std::to_string(x0) + " " + std::to_string(y) + " mousedown 1 mousemove " +
                      std::to_string((x0 + x1) / 2) + " " + std::to_string(y) + " mousemove " + std::to_string(x1) +
                      " " + std::to_string(y) + " mouseup 1"),
              0);
    EXPECT_TRUE(PumpUntil([&] { return gestures.has(kAudioUnitEvent_EndParameterChangeGesture, last); }));
    Settle();
  };
  auto start = [&] { return static_cast<double>(effect.parameter(kCathedrixParam_Start)); };
  auto length = [&] { return static_cast<double>(effect.parameter(kCathedrixParam_Length)); };
  // Waits until the response in use is the one built for the effect's
  // shape now: its length is what is kept of the file (1.5 s at 48 kHz).
  auto rebuilt = [&] {
    const double left = 72000 - std::round(std::min(start(), 1500.0) * 48);
    const double frames = std::max(1.0, std::round(length() / 100 * left));
    EXPECT_TRUE(PumpUntil([&] { return std::fabs(static_cast<double>(model.samples().size()) - frames) <= 1.0; }))
        << model.samples().size() << " frames, not " << frames;
  };
  // The start marker to 300 ms: the end stays at the end of the file.
  drag(0, model.locationForMs(300), kCathedrixParam_Start);
  EXPECT_NEAR(start(), 300.0, tolerance);
  EXPECT_EQ(length(), 100.0);
  EXPECT_TRUE(gestures.has(kAudioUnitEvent_BeginParameterChangeGesture, kCathedrixParam_Start));
  EXPECT_EQ(editor.entryText("irstartTextField").find('.'), editor.entryText("irstartTextField").size() - 2);
  rebuilt();
  EXPECT_NEAR(model.span().builtStartMs, start(), 1e-3);
  EXPECT_NEAR(model.span().fileMs, 1500.0, 15.0);  // the file, estimated again from the shaped response
  Shoot(editor.window, "editor-markers-start.png");

  // The end marker to 900 ms: half of what remains after the start.
  const double startMs = start();
  drag(model.span().endMs, model.locationForMs(900), kCathedrixParam_Length);
  EXPECT_FALSE(gestures.has(kAudioUnitEvent_BeginParameterChangeGesture, kCathedrixParam_Start));
  EXPECT_EQ(start(), startMs);
  EXPECT_NEAR(length(), (900 - startMs) / (model.span().fileMs - startMs) * 100, tolerance / 12);
  EXPECT_NEAR(model.span().endMs, 900.0, tolerance);
  rebuilt();
  EXPECT_NEAR(model.span().builtEndMs, model.span().endMs, 1.0);

  // The start marker to 600 ms: the end marker stays at 900 ms.
  const double endMs = model.span().endMs;
  drag(startMs, model.locationForMs(600), kCathedrixParam_Length);
  EXPECT_NEAR(start(), 600.0, tolerance);
  EXPECT_NEAR(model.span().endMs, endMs, 1.0);
  EXPECT_NEAR(length(), (endMs - start()) / (model.span().fileMs - start()) * 100, 0.1);
  rebuilt();
  Shoot(editor.window, "editor-markers-both.png");

  // Beyond the view: the end marker held to the file's end (100 %), the
  // start marker to 1000 ms; past the start, the end held to 1 %.
  const cathedrix::editor::Rect& frame = model.graphFrame();
  drag(model.span().endMs, frame.x + frame.width + 30, kCathedrixParam_Length);
  EXPECT_EQ(length(), 100.0);
  drag(start(), frame.x + frame.width + 30, kCathedrixParam_Length);
  EXPECT_EQ(start(), 1000.0);
  EXPECT_EQ(length(), 100.0);
  rebuilt();
  drag(model.span().endMs, frame.x - 30, kCathedrixParam_Length);
  EXPECT_EQ(length(), 1.0);
  EXPECT_EQ(start(), 1000.0);

  // Set elsewhere (automation, a preset): the markers follow.
  for (auto [id, value] : {std::pair{kCathedrixParam_Start, 100.0f}, std::pair{kCathedrixParam_Length, 50.0f}}) {
    const AudioUnitParameter parameter = {effect.unit(), id, kAudioUnitScope_Global, 0};
    ASSERT_EQ(AUParameterSet(nullptr, nullptr, &parameter, value, 0), noErr);
  }
  Settle();
  EXPECT_NEAR(model.span().startMs, 100.0, 1e-3);
  EXPECT_NEAR(model.span().endMs, 100.0 + (model.span().fileMs - 100.0) * 0.5, 1e-3);
  EXPECT_EQ(editor.entryText("irstartTextField"), "100.0");
  EXPECT_EQ(editor.entryText("irlengthTextField"), "50.0");
  rebuilt();
  // Reversed, the response is still what is kept between the markers, backwards:
  // its loud head now at the end marker.
  const AudioUnitParameter reverse = {effect.unit(), kCathedrixParam_Reverse, kAudioUnitScope_Global, 0};
  const float headBefore = std::fabs(model.samples().front());
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &reverse, 1.0f, 0), noErr);
  EXPECT_TRUE(PumpUntil([&] {
    const auto& samples = model.samples();
    return !samples.empty() && std::fabs(samples.back()) > 0 && std::fabs(samples.front()) < headBefore;
  }));
  EXPECT_NEAR(model.span().startMs, 100.0, 1e-3);
  Shoot(editor.window, "editor-markers-reversed.png");
}

// The window can be resized: the waveform and the graph grow with it, and
// the markers keep their place in the file; the smallest size still shows
// every control. In dark colours, as a dark host shows it.
TEST_F(Editor, TheWindowResizesAndTheDisplaysGrowWithIt) {
  EffectUnit effect;
  const std::string path = WriteIR(folder + "/hall.wav", 2, 1.5);
  ASSERT_EQ(AudioUnitSetParameter(effect.unit(), kCathedrixParam_Start, kAudioUnitScope_Global, 0, 150.0f, 0), noErr);
  ASSERT_EQ(AudioUnitSetParameter(effect.unit(), kCathedrixParam_Length, kAudioUnitScope_Global, 0, 60.0f, 0), noErr);
  ASSERT_EQ(effect.setPath(path), noErr);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Loaded);
  EditorWindow editor(effect.unit());
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(editor.control("darkToggle")), TRUE);
  GtkWidget* graph = editor.control("graphView");
  GtkWidget* samples = editor.control("sampleView");
  auto& model = editor.editor->sampleModel();
  ASSERT_TRUE(model.hasSpan());
  // Where the markers stand, as shares of the waveform's frame.
  auto shares = [&] {
    const auto& frame = model.graphFrame();
    return std::pair{(model.locationForMs(model.span().startMs) - frame.x) / frame.width,
                     (model.locationForMs(model.span().endMs) - frame.x) / frame.width};
  };
  const auto placed = shares();
  EXPECT_NEAR(placed.first, 0.1, 0.002);
  EXPECT_NEAR(placed.second, 0.1 + 0.9 * 0.6, 0.002);
  // The smallest the window goes: every panel still in it.
  gtk_window_resize(GTK_WINDOW(editor.window), 1, 1);
  Settle();
  EXPECT_TRUE(WaitForDrawing(editor.window));
  GtkWidget* reverse = editor.control("reverseToggle");
  int x = 0, y = 0;
  ASSERT_TRUE(gtk_widget_translate_coordinates(reverse, editor.window, 0, 0, &x, &y));
  EXPECT_LE(y + gtk_widget_get_allocated_height(reverse), gtk_widget_get_allocated_height(editor.window));
  Shoot(editor.window, "editor-before-resize.png");
  const int graphWidth = gtk_widget_get_allocated_width(graph), graphHeight = gtk_widget_get_allocated_height(graph);
  const int samplesWidth = gtk_widget_get_allocated_width(samples);
  gtk_window_resize(GTK_WINDOW(editor.window), gtk_widget_get_allocated_width(editor.window) + 400,
                    gtk_widget_get_allocated_height(editor.window) + 200);
  Pump(std::chrono::milliseconds(5000), [&] { return gtk_widget_get_allocated_height(graph) > graphHeight + 100; });
  EXPECT_GT(gtk_widget_get_allocated_width(graph), graphWidth + 100);
  EXPECT_GT(gtk_widget_get_allocated_height(graph), graphHeight + 100);
  EXPECT_GT(gtk_widget_get_allocated_width(samples), samplesWidth + 100);
  EXPECT_TRUE(WaitForDrawing(editor.window));
  EXPECT_NEAR(shares().first, placed.first, 1e-9);
  EXPECT_NEAR(shares().second, placed.second, 1e-9);
  Shoot(editor.window, "editor-resized.png");
}

TEST_F(Editor, AChangeMadeElsewhereReachesBothControls) {
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  const AudioUnitParameter mix = {effect.unit(), kCathedrixParam_DryWetMix, kAudioUnitScope_Global, 0};
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &mix, 12.5f, 0), noErr);
  Settle();
  EXPECT_EQ(editor.entryText("wetdryTextField"), "12.5");
  EXPECT_NEAR(editor.sliderValue("wetdrySlider"), 12.5, 1e-4);
}

TEST_F(Editor, AStereoIRIsDrawnDescribedAndListed) {
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  EXPECT_EQ(editor.label("fileInfoTextField"), "No impulse response: click Load IR... or drop a file here");
  const std::string path = WriteIR(folder + "/hall.wav", 2, 1.5);
  ASSERT_EQ(effect.setPath(path), noErr);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Loaded);
  PumpUntil([&] { return editor.menuItems() == std::vector<std::string>{"hall.wav"}; });
  EXPECT_EQ(WithoutGain(editor.label("fileInfoTextField")), "Split Stereo, 1.5 seconds");
  EXPECT_EQ(editor.menuItems(), std::vector<std::string>{"hall.wav"});
  EXPECT_EQ(editor.buttonLabel(), "Load IR...");
  EXPECT_GT(editor.editor->sampleModel().curve().size(), 100u);
  const double differing = CompareWithOffscreen(editor.window, "loaded-stereo-ir");
  EXPECT_LT(differing, 0.005);
}

// The description names the file's rate when the effect
// resampled it, and the gain it normalised by in dB ("normalised by -6.0 dB"): 1 / a for an impulse of
// amplitude a at the unit's rate (48 kHz); a resampled impulse measures
// differently, so there the figure is the effect's own (66807).
struct DescriptionCase {
  const char* name;
  // Also sets the wording expected: one channel reads "Mono", two "Split Stereo" and four "True
  // Stereo".
  int channels;
  // The file's rate. Any rate other than the unit's 48000 makes the effect resample, and the
  // description then names the file's rate.
  double rate;
  float amplitude;
  const char* text;  // without the gain when gain is null
  // Null for the resampled cases, where the expected figure is worked out from the gain the effect
  // reports.
  const char* gain;
};

class EditorDescription : public Editor, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(EditorDescription, TellsTheFilesRateWhenResampledAndTheGain) {
  const DescriptionCase& c = GetParam();
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  std::vector<std::vector<float>> samples(static_cast<std::size_t>(c.channels),
                                          std::vector<float>(static_cast<std::size_t>(c.rate / 10), 0.0f));
  for (auto& channel : samples) channel[100] = c.amplitude;
  const std::string path = folder + "/impulse.wav";
  ASSERT_TRUE(testsupport::writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.rate, samples));
  ASSERT_EQ(effect.setPath(path), noErr);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Loaded);
  std::string expected = std::string(c.text) + ", normalised by ";
  if (c.gain) {
    expected += c.gain;
  } else {
    IRSource source = {};
    UInt32 size = sizeof source;
    ASSERT_EQ(AudioUnitGetProperty(effect.unit(), kCathedrixProperty_IRSource, kAudioUnitScope_Global, 0, &source,
                                   &size),
              noErr);
    char figure[32];
    std::snprintf(figure, sizeof figure, "%+.1f dB", 20.0 * std::log10(source.normalisationGain));
    expected += figure;
  }
  PumpUntil([&] { return editor.label("fileInfoTextField") == expected; });
  EXPECT_EQ(editor.label("fileInfoTextField"), expected);
}

// The quiet case has amplitude 0.25, so the gain is 1 / 0.25 = 4, and 20 * log10(4) = 12.04 reads
// "+12.0 dB". Full scale has gain 1 and reads "+0.0 dB". Rates appear in kHz without trailing
// zeros: 44100 as "44.1" and 22050 as "22.05".
INSTANTIATE_TEST_SUITE_P(
    IRs, EditorDescription,
    ::testing::Values(
        DescriptionCase{"QuietMonoAtTheUnitsRate", 1, 48000.0, 0.25f, "Mono, 0.1 seconds", "+12.0 dB"},
        DescriptionCase{"FullScaleFourChannels", 4, 48000.0, 1.0f, "True Stereo, 0.1 seconds", "+0.0 dB"},
        DescriptionCase{"LoudStereoResampled", 2, 44100.0, 2.0f, "Split Stereo, 0.1 seconds, 44.1 kHz file", nullptr},
        DescriptionCase{"QuietMonoResampled", 1, 22050.0, 0.5f, "Mono, 0.1 seconds, 22.05 kHz file", nullptr}),
    [](const ::testing::TestParamInfo<DescriptionCase>& info) { return std::string(info.param.name); });

TEST_F(Editor, TheEmptyStateLooksAsDrawn) {
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  EXPECT_LT(CompareWithOffscreen(editor.window, "empty"), 0.005);
}

// One menu item per list entry: with two files of one name, a choice in the
// menu loads the file it names.
TEST_F(Editor, TheRecentMenuStaysInStepWithItsListWhenNamesRepeat) {
  EffectUnit effect;
  SpyUnit spy(effect.unit());
  EditorWindow editor(spy.unit());
  ::mkdir((folder + "/a").c_str(), 0755);
  ::mkdir((folder + "/b").c_str(), 0755);
  const std::string first = WriteIR(folder + "/a/hall.wav", 1, 0.2);
  const std::string second = WriteIR(folder + "/b/hall.wav", 2, 0.3);
  const std::string third = WriteIR(folder + "/plate.wav", 1, 0.1);
  for (const std::string& path : {first, second, third}) {
    ASSERT_EQ(effect.setPath(path), noErr);
    ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Loaded);
  }
  const std::vector<std::string> expected = {"plate.wav", "hall.wav (b)", "hall.wav (a)"};
  PumpUntil([&] { return editor.menuItems() == expected; });
  EXPECT_EQ(editor.menuItems(), expected);
  EXPECT_LT(CompareWithOffscreen(editor.window, "recent-menu"), 0.005);
  // The menu open: its own window, pictured the same way.
  GtkComboBox* combo = GTK_COMBO_BOX(editor.control("recentIRButton"));
  gtk_combo_box_popup(combo);
  GtkWidget* popup = nullptr;
  PumpUntil([&] {
    for (GtkWidget* w : VisibleToplevels(GTK_TYPE_WINDOW))
      if (gtk_window_get_window_type(GTK_WINDOW(w)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(w)) popup = w;
    return popup != nullptr;
  });
  ASSERT_NE(popup, nullptr);
  EXPECT_LT(CompareWithOffscreen(popup, "recent-menu-open"), 0.01);
  gtk_combo_box_popdown(combo);
  PumpUntil([&] { return !gtk_widget_get_mapped(popup); });

  spy.pathWrites.clear();
  gtk_combo_box_set_active(GTK_COMBO_BOX(editor.control("recentIRButton")), 2);
  ASSERT_EQ(spy.pathWrites.size(), 1u);
  EXPECT_EQ(spy.pathWrites[0], first);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Loaded);
  PumpUntil([&] { return WithoutGain(editor.label("fileInfoTextField")) == "Mono, 0.2 seconds"; });
  EXPECT_EQ(WithoutGain(editor.label("fileInfoTextField")), "Mono, 0.2 seconds");
}

TEST_F(Editor, AFileNameReadWithoutATerminatingZeroIsTakenWhole) {
  EffectUnit effect;
  SpyUnit spy(effect.unit());
  // Must be set before the editor is made, because the synchronisation pass during construction
  // already reads the path.
  spy.forcedPath = "/some/where/exact.wav";
  EditorWindow editor(spy.unit());
  EXPECT_EQ(editor.menuItems(), std::vector<std::string>{"exact.wav"});
  // The menu shows only the last part, while the list keeps the full path, which is what a later
  // choice has to load.
  EXPECT_EQ(editor.editor->recentIRs().pathAt(0), "/some/where/exact.wav");
}

TEST_F(Editor, LoadingShowsCancelAndTheSpinnerAndCancelWritesAClearRecord) {
  EffectUnit effect;
  SpyUnit spy(effect.unit());
  // The spy reports a load in progress although the effect has none. The state therefore holds
  // still for the picture, and it must be in place before the editor reads the status.
  spy.forcedStatus = kIRLoadingStatus_Loading;
  EditorWindow editor(spy.unit());
  EXPECT_EQ(editor.buttonLabel(), "Cancel");
  EXPECT_TRUE(editor.editor->loadIRButtonCancels());
  gboolean spinning = FALSE;
  g_object_get(editor.control("loadIRProgressIndicator"), "active", &spinning, nullptr);
  EXPECT_TRUE(spinning);
  EXPECT_LT(CompareWithOffscreen(editor.window, "loading"), 0.005);

  gtk_button_clicked(GTK_BUTTON(editor.control("loadIRButton")));
  // Checked before the copy below, which reads a whole record out of the captured bytes.
  ASSERT_EQ(spy.lastStatusWrite.size(), sizeof(IRLoadingStatus));
  IRLoadingStatus record;
  std::memcpy(&record, spy.lastStatusWrite.data(), sizeof record);
  EXPECT_EQ(record.status, kIRLoadingStatus_CancelRequested);
  // Looks at the whole path array and not just its first character, so bytes left over behind a
  // terminating zero would be noticed too.
  EXPECT_TRUE(std::all_of(record.path, record.path + sizeof record.path, [](char c) { return c == 0; }));
  // The spy still answers that a load is running, so the click alone must not change the button
  // back.
  EXPECT_EQ(editor.buttonLabel(), "Cancel") << "until the effect reports the cancel";
}

TEST_F(Editor, TheOpenPanelChoosesOneFileAndFoldersAreNotLoaded) {
  EffectUnit effect;
  SpyUnit spy(effect.unit());
  EditorWindow editor(spy.unit());
  gtk_button_clicked(GTK_BUTTON(editor.control("loadIRButton")));
  PumpUntil([&] { return editor.editor->openPanel() != nullptr; });
  GtkNativeDialog* panel = editor.editor->openPanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(panel)));
  gtk_native_dialog_hide(panel);
  EXPECT_FALSE(editor.editor->loadFile(folder));
  EXPECT_TRUE(spy.pathWrites.empty());
  const std::string file = WriteIR(folder + "/dropped.wav", 1, 0.1);
  EXPECT_TRUE(editor.editor->loadFile(file));
  ASSERT_EQ(spy.pathWrites.size(), 1u);
  EXPECT_EQ(spy.pathWrites[0], file);
}

// Drag sources deliver drops to top-level windows only: the load button
// promises them in a window of the editor's own, not in a plug inside a
// host's window (the host's window keeps every drop); moved from one to the
// other, it says what holds there.
struct DropCase {
  const char* name;
  bool plug;
  bool promised;
};

class DropPromise : public Editor, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropPromise, TheLoadButtonPromisesDropsOnlyWhereTheyArrive) {
  EffectUnit effect;
  GtkWidget* view = QuillmossCathedrix_CocoaView::create(effect.unit(), EDITOR_RESOURCES);
  ASSERT_NE(view, nullptr);
  GtkWidget* button = QuillmossCathedrix_CocoaView::fromWidget(view)->control("loadIRButton");
  auto tooltip = [button] {
    gchar* text = gtk_widget_get_tooltip_text(button);
    const std::string copy = text ? text : "";
    g_free(text);
    return copy;
  };
  const auto makeToplevel = [](bool plug) { return plug ? gtk_plug_new(0) : gtk_window_new(GTK_WINDOW_TOPLEVEL); };
  GtkWidget* first = makeToplevel(GetParam().plug);
  gtk_container_add(GTK_CONTAINER(first), view);
  g_object_unref(view);  // the window holds it
  EXPECT_EQ(GetParam().promised, tooltip().find("drop") != std::string::npos) << tooltip();
  EXPECT_EQ(0u, tooltip().rfind("Choose an impulse response file", 0)) << tooltip();

  GtkWidget* second = makeToplevel(!GetParam().plug);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(first), view);
  gtk_container_add(GTK_CONTAINER(second), view);
  g_object_unref(view);
  EXPECT_EQ(!GetParam().promised, tooltip().find("drop") != std::string::npos) << tooltip();
  gtk_widget_destroy(first);
  gtk_widget_destroy(second);
  Pump(std::chrono::milliseconds(50));
}

INSTANTIATE_TEST_SUITE_P(Toplevels, DropPromise,
                         ::testing::Values(DropCase{"AWindowOfItsOwn", false, true},
                                           DropCase{"APlugInAHostsWindow", true, false}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// The failure alert is not modal, there is one at a time, and the path is
// shown as it is, whatever it contains.
TEST_F(Editor, AFailedLoadShowsOneNonModalAlertWithThePathAsGiven) {
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  const std::string bad = folder + "/100%s%n broken.wav";
  { std::ofstream(bad) << "not audio at all"; }
  ASSERT_EQ(effect.setPath(bad), noErr);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Failed);
  ASSERT_EQ(effect.setPath(bad), noErr);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Failed);
  PumpUntil([&] { return !VisibleToplevels(GTK_TYPE_MESSAGE_DIALOG).empty(); });
  const std::vector<GtkWidget*> alerts = VisibleToplevels(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], editor.editor->failureAlert());
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(alerts[0])));
  gchar* secondary = nullptr;
  g_object_get(alerts[0], "secondary-text", &secondary, nullptr);
  ASSERT_NE(secondary, nullptr);
  EXPECT_EQ(std::string(secondary),
            "Failed to load an impulse response from file " + bad + ". Is it a valid WAV/AIFF/SDIR file?");
  g_free(secondary);
  EXPECT_EQ(editor.buttonLabel(), "Load IR...");
  gtk_window_move(GTK_WINDOW(alerts[0]), 0, 0);
  PumpUntil([&] {
    gint x = -1, y = -1;
    gtk_window_get_position(GTK_WINDOW(alerts[0]), &x, &y);
    return gtk_widget_get_mapped(alerts[0]) && x == 0 && y == 0;
  });
  EXPECT_LT(CompareWithOffscreen(alerts[0], "failure-alert"), 0.005);
  // The editor goes on working while the alert is up.
  editor.type("gainTextField", "-6");
  EXPECT_FLOAT_EQ(effect.parameter(kCathedrixParam_OutputGain), -6.0f);
}

TEST_F(Editor, AnUninitialisedUnitGivesAWorkingEditorAndWarningsOnly) {
  testsupport::LogCapture log;
  EffectUnit effect(false);
  EditorWindow editor(effect.unit());
  EXPECT_TRUE(log.contains("[CocoaView updateSamples]: ERROR, audio unit uninitialized"));
  EXPECT_TRUE(log.contains("WARNING: [QuillmossCathedrix_CocoaView updateFileInfoTextField] AudioUnitGetProperty() failed"));
  EXPECT_FALSE(editor.editor->sampleModel().hasCurve());
  ASSERT_EQ(AudioUnitInitialize(effect.unit()), noErr);
  const std::string path = WriteIR(folder + "/later.wav", 1, 0.5);
  ASSERT_EQ(effect.setPath(path), noErr);
  ASSERT_EQ(effect.waitForLoad(), kIRLoadingStatus_Loaded);
  PumpUntil([&] { return editor.editor->sampleModel().hasCurve(); });
  EXPECT_TRUE(editor.editor->sampleModel().hasCurve());
  EXPECT_EQ(WithoutGain(editor.label("fileInfoTextField")), "Mono, 0.5 seconds");
}

TEST_F(Editor, TheMeterRisesWhileAudioPlaysAndFallsAfter) {
  EffectUnit effect;
  EditorWindow editor(effect.unit());
  EXPECT_FLOAT_EQ(editor.editor->sampleModel().peak(), 0.0f);
  effect.startPlaying();
  PumpUntil([&] { return editor.editor->sampleModel().peak() > 0.5f; });
  const float playing = editor.editor->sampleModel().peak();
  EXPECT_GT(playing, 0.5f);
  effect.stopPlaying();
  PumpUntil([&] { return editor.editor->sampleModel().peak() < 0.1f; });
  EXPECT_LT(editor.editor->sampleModel().peak(), 0.1f);
}

// At teardown the peak timer stops and the listeners go: nothing reaches the
// unit or the editor afterwards.
TEST_F(Editor, TeardownStopsThePeakTimerAndTheListeners) {
  EffectUnit effect;
  SpyUnit spy(effect.unit());
  {
    EditorWindow editor(spy.unit());
    PumpUntil([&] { return spy.peakReads.load() > 1; });
    EXPECT_GT(spy.peakReads.load(), 1);
    EXPECT_TRUE(editor.editor->peakTimerRunning());
  }
  const int reads = spy.peakReads.load();
  const AudioUnitParameter mix = {spy.unit(), kCathedrixParam_DryWetMix, kAudioUnitScope_Global, 0};
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &mix, 10.0f, 0), noErr);
  const std::string path = WriteIR(folder + "/after.wav", 1, 0.1);
  ASSERT_EQ(effect.setPath(path), noErr);
  effect.waitForLoad();
  Pump(std::chrono::milliseconds(300));
  EXPECT_EQ(spy.peakReads.load(), reads);
}

TEST_F(Editor, TwoEditorsOnTwoUnitsEachMoveOnlyTheirOwn) {
  EffectUnit first, second;
  EditorWindow one(first.unit()), two(second.unit());
  one.type("wetdryTextField", "20");
  EXPECT_FLOAT_EQ(first.parameter(kCathedrixParam_DryWetMix), 20.0f);
  EXPECT_FLOAT_EQ(second.parameter(kCathedrixParam_DryWetMix), 70.0f);
  EXPECT_EQ(two.entryText("wetdryTextField"), "70.0");
}

}  // namespace
