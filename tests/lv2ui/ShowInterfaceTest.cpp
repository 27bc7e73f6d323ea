// ui:showInterface of the UI object, called as a host does, on a display of
// its own: with no parent window the editor gets a window of its own that
// show maps and hide unmaps, and closing it makes the idle call ask the
// host to hide it; embedded in a parent, show and hide map and unmap the
// editor's window there.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/lv2/PluginURIs.h"

namespace {

using namespace std::chrono_literals;

std::map<std::string, LV2_URID> uris;

LV2_URID Map(LV2_URID_Map_Handle, const char* uri) {
  auto found = uris.find(uri);
  if (found != uris.end()) return found->second;
  const LV2_URID id = static_cast<LV2_URID>(uris.size() + 1);
  uris[uri] = id;
  return id;
}

void Write(LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {}

// This process's children (the editor program).
std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

class ShowInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    library_ = ::dlopen(CATHEDRIX_LV2_DIR "/cathedrix_ui.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    auto entry = reinterpret_cast<const LV2UI_Descriptor* (*)(uint32_t)>(::dlsym(library_, "lv2ui_descriptor"));
    ASSERT_NE(entry, nullptr);
    descriptor_ = entry(0);
    ASSERT_NE(descriptor_, nullptr);
    idle_ = static_cast<const LV2UI_Idle_Interface*>(descriptor_->extension_data(LV2_UI__idleInterface));
    show_ = static_cast<const LV2UI_Show_Interface*>(descriptor_->extension_data(LV2_UI__showInterface));
    ASSERT_NE(idle_, nullptr);
    ASSERT_NE(show_, nullptr) << "no ui:showInterface";
  }
  void TearDown() override {
    if (handle_) descriptor_->cleanup(handle_);
    if (library_) ::dlclose(library_);
    if (display_) XCloseDisplay(display_);
  }

  // Instantiates the UI as a host does, in parent (or none).
  void Instantiate(void* parent) {
    const LV2_Feature mapFeature = {LV2_URID__map, &map_};
    const LV2_Feature idleFeature = {LV2_UI__idleInterface, nullptr};
    const LV2_Feature parentFeature = {LV2_UI__parent, parent};  // jalv passes it with no window too
    const LV2_Feature* features[] = {&mapFeature, &idleFeature, &parentFeature, nullptr};
    LV2UI_Widget widget = nullptr;
    handle_ = descriptor_->instantiate(descriptor_, CATHEDRIX_LV2_STEREO_URI, CATHEDRIX_LV2_DIR, Write, nullptr,
                                       &widget, features);
    ASSERT_NE(handle_, nullptr);
    window_ = static_cast<Window>(reinterpret_cast<std::uintptr_t>(widget));
    ASSERT_NE(window_, 0u);
  }

  int MapState() {
    XWindowAttributes attributes;
    XSync(display_, False);
    if (!XGetWindowAttributes(display_, window_, &attributes)) return -1;
    return attributes.map_state;
  }
  // Calls idle as hosts do until the window's map state is `state`; the last
  // idle answer in *closed.
  // The limit is what a loaded two-core machine may need to start the
  // editor's process.
  bool AwaitMapState(int state, int* closed = nullptr) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      const int answer = idle_->idle(handle_);
      if (closed) *closed = answer;
      if (MapState() == state) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  Display* display_ = nullptr;
  void* library_ = nullptr;
  const LV2UI_Descriptor* descriptor_ = nullptr;
  const LV2UI_Idle_Interface* idle_ = nullptr;
  const LV2UI_Show_Interface* show_ = nullptr;
  LV2_URID_Map map_ = {nullptr, Map};
  LV2UI_Handle handle_ = nullptr;
  Window window_ = 0;
};

TEST_F(ShowInterface, WithoutAParentTheEditorsOwnWindowShowsHidesAndClosesForTheHost) {
  Instantiate(nullptr);
  EXPECT_EQ(MapState(), IsUnmapped) << "shown before the host asked";
  ASSERT_EQ(show_->show(handle_), 0);
  ASSERT_TRUE(AwaitMapState(IsViewable)) << "show did not map the editor's window";
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, window_, &attributes);
  EXPECT_GE(attributes.width, 800);
  EXPECT_GE(attributes.height, 300);

  ASSERT_EQ(show_->hide(handle_), 0);
  ASSERT_TRUE(AwaitMapState(IsUnmapped)) << "hide did not unmap it";
  ASSERT_EQ(show_->show(handle_), 0);
  ASSERT_TRUE(AwaitMapState(IsViewable)) << "a second show did not map it";

  // The user closes it (what a window manager sends): it goes, and idle
  // asks the host to hide the UI; a later show brings it back.
  XEvent close = {};
  close.xclient.type = ClientMessage;
  close.xclient.window = window_;
  close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window_, False, NoEventMask, &close);
  XFlush(display_);
  int closed = 0;
  ASSERT_TRUE(AwaitMapState(IsUnmapped, &closed)) << "closing did not remove the window";
  for (const auto limit = std::chrono::steady_clock::now() + 60s; !closed && std::chrono::steady_clock::now() < limit;) {
    closed = idle_->idle(handle_);
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_NE(closed, 0) << "idle did not tell the host the window was closed";
  ASSERT_EQ(show_->show(handle_), 0);
  ASSERT_TRUE(AwaitMapState(IsViewable, &closed));
  EXPECT_EQ(idle_->idle(handle_), 0);

  const std::vector<pid_t> editors = Children();
  ASSERT_EQ(editors.size(), 1u);
  descriptor_->cleanup(handle_);
  handle_ = nullptr;
  EXPECT_NE(::kill(editors[0], 0), 0) << "the editor outlived cleanup";
}

TEST_F(ShowInterface, EmbeddedShowAndHideMapAndUnmapTheEditorInItsParent) {
  const Window parent = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 900, 400, 0, 0, 0);
  XMapWindow(display_, parent);
  XSync(display_, False);
  Instantiate(reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent)));
  ASSERT_TRUE(AwaitMapState(IsViewable)) << "the embedded editor is not shown";
  ASSERT_EQ(show_->hide(handle_), 0);
  ASSERT_TRUE(AwaitMapState(IsUnmapped)) << "hide did not unmap the embedded editor";
  ASSERT_EQ(show_->show(handle_), 0);
  ASSERT_TRUE(AwaitMapState(IsViewable)) << "show did not map it again";
  descriptor_->cleanup(handle_);
  handle_ = nullptr;
  XDestroyWindow(display_, parent);
}

}  // namespace
