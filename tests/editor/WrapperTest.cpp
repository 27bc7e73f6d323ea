// The effect's view component ('auvw' 'cdRx' 'Quil'): the editor embedded
// into an X11 window the test makes itself, at the editor's own size, for an
// initialised unit and one that never was; and nothing embedded, with an
// error, when no editor view can be made.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After the test framework: Xlib defines None, Bool and friends as macros.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

#include <string>

#include "effect/CathedrixProperties.h"
#include "platform/AudioUnitCarbonView.h"
#include "tests/editor/EditorTestSupport.h"

using namespace editortest;

namespace {

// Has the view component embed its editor into a plain X11 window and judges the result from
// outside, by that window's children, their size and their pixels. HostWindow owns the window;
// ViewComponent owns the open component and receives the control, which the first test casts to a
// GtkWidget. Both tests declare the unit before the window and the window before the component, so
// destruction runs backwards and the view closes while its window and unit still exist. GTK has to
// be initialised before a HostWindow is made, since it borrows GDK's X display.
class HostWindow {
 public:
  HostWindow() {
    display = gdk_x11_get_default_xdisplay();
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1100, 700, 0, 0,
                                 WhitePixel(display, DefaultScreen(display)));
    XMapWindow(display, window);
    // Waits until the server has handled the create and map requests, so the window exists before
    // its id is handed to the view.
    XSync(display, False);
  }
  ~HostWindow() {
    XDestroyWindow(display, window);
    XSync(display, False);
  }
  std::vector<Window> children() {
    XSync(display, False);
    Window root = 0, parent = 0, *list = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (XQueryTree(display, window, &root, &parent, &list, &count)) {
      // Xlib allocates the list and the caller frees it; a window without children gives a null
      // list and a count of 0, so found stays empty.
      found.assign(list, list + count);
      if (list) XFree(list);
    }
    return found;
  }
  Display* display;
  Window window;
};

class ViewComponent {
 public:
  ViewComponent() {
    ComponentDescription description = {kCathedrixViewComponentType, kCathedrixViewComponentSubType,
                                        kCathedrixComponentManufacturer, 0, 0};
    Component component = FindNextComponent(nullptr, &description);
    // The ASSERT macros return from the function and cannot be used in a constructor, so a missing
    // component is only reported here and view stays null.
    EXPECT_NE(component, nullptr) << "the view component is not registered";
    if (component) {
      EXPECT_EQ(OpenAComponent(component, &view), noErr);
    }
  }
  ~ViewComponent() { close(); }
  // Nulling view allows a second call: the destructor runs after a test's own close() and then
  // only pumps.
  void close() {
    if (view) CloseComponent(view);
    view = nullptr;
    Pump(std::chrono::milliseconds(100));
  }
  OSStatus create(AudioUnit unit, WindowRef window) {
    const Float32Point location = {0, 0}, size = {500, 350};
    return AudioUnitCarbonViewCreate(view, unit, window, nullptr, &location, &size, &control);
  }
  AudioUnitCarbonView view = nullptr;
  ControlRef control = nullptr;
};

class Wrapper : public ::testing::TestWithParam<bool> {
 protected:
  // gtk_init_check returns false where gtk_init would end the process, so a missing display fails
  // the suite instead of stopping the test program.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_P(Wrapper, EmbedsTheEditorAtItsOwnSize) {
  EffectUnit effect(GetParam());
  HostWindow host;
  ViewComponent component;
  ASSERT_EQ(component.create(effect.unit(), host.window), noErr);
  ASSERT_NE(component.control, nullptr);
  // Embedded once the host's window holds the editor's window, mapped.
  GtkWidget* plug = reinterpret_cast<GtkWidget*>(component.control);
  PumpUntil([&] { return host.children().size() == 1u && gtk_widget_get_mapped(plug); });
  Settle();
  WaitForDrawing(plug);
  const std::vector<Window> children = host.children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0], gtk_plug_get_id(GTK_PLUG(component.control)));
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(host.display, children[0], &attributes));
  // The editor's own frame, not the 500 x 350 asked for.
  GtkWidget* pane = reinterpret_cast<GtkWidget*>(component.control);
  GtkWidget* editor = gtk_bin_get_child(GTK_BIN(pane));
  ASSERT_NE(editor, nullptr);
  GtkRequisition natural;
  gtk_widget_get_preferred_size(editor, nullptr, &natural);
  EXPECT_EQ(attributes.width, natural.width);
  EXPECT_EQ(attributes.height, natural.height);
  // Backs up the two checks above: were the natural width 500, they could not tell the editor's
  // size from the requested one.
  EXPECT_NE(attributes.width, 500);
  // What the host's window shows.
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), host.window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(foreign, 0, 0, natural.width, natural.height);
  ASSERT_NE(shot, nullptr);
  // The name depends on the parameter, so the second instance does not overwrite the first one's
  // picture.
  const std::string name = std::string(GetParam() ? "embedded" : "embedded-uninitialised") + ".png";
  gdk_pixbuf_save(shot, (ShotsFolder() + "/" + name).c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  g_object_unref(foreign);
  EXPECT_LT(CompareWithOffscreen(pane, std::string(GetParam() ? "embedded" : "embedded-uninitialised") + "-pane"), 0.005);
  // Closed by hand while the host window still lives, since its children are what shows that the
  // editor has gone.
  component.close();
  PumpUntil([&] { return host.children().empty(); });
  EXPECT_TRUE(host.children().empty()) << "closing the view takes the editor out of the window";
}

INSTANTIATE_TEST_SUITE_P(Editor, Wrapper, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "InitialisedUnit" : "UninitialisedUnit");
                         });

class WrapperWithoutEditor : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_P(WrapperWithoutEditor, ReturnsAnErrorAndEmbedsNothing) {
  EffectUnit effect;
  SpyUnit spy(effect.unit());
  spy.cocoaUIMode = GetParam();
  spy.missingBundleFolder = ScratchFolder("no-editor");
  HostWindow host;
  ViewComponent component;
  EXPECT_NE(component.create(spy.unit(), host.window), noErr);
  EXPECT_EQ(component.control, nullptr);
  // Gives a late embedding 200 ms to show up before the children are counted.
  Pump(std::chrono::milliseconds(200));
  EXPECT_TRUE(host.children().empty());
}

INSTANTIATE_TEST_SUITE_P(Editor, WrapperWithoutEditor, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 1 ? "PropertyRefused" : "BundleMissing");
                         });

}  // namespace
