// What the UI object makes of the editor's messages, with a stand-in editor
// (StandInEditor.cpp) in a bundle folder of the test's own: a drag's begin
// and end reach the host as ui:touch when it gives that feature (and
// nothing breaks when it does not), and a file chosen in the editor sets
// the Impulse port to File unless the host already has it there.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lv2/atom/atom.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "effect/CathedrixProperties.h"
#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/PluginURIs.h"

namespace {

using namespace std::chrono_literals;
using cathedrix_lv2::portIndex;

std::map<std::string, LV2_URID> uris;

LV2_URID Map(LV2_URID_Map_Handle, const char* uri) {
  auto found = uris.find(uri);
  if (found != uris.end()) return found->second;
  const LV2_URID id = static_cast<LV2_URID>(uris.size() + 1);
  uris[uri] = id;
  return id;
}

struct Host {
  std::vector<std::pair<std::uint32_t, float>> controls;  // (port, value) written
  std::vector<std::uint32_t> events;                      // ports that got an atom
  std::vector<std::pair<std::uint32_t, bool>> touches;
};

void Write(LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
  auto* host = static_cast<Host*>(controller);
  if (format == 0 && size == sizeof(float)) {
    float value;
    std::memcpy(&value, buffer, sizeof value);
    host->controls.push_back({port, value});
  } else {
    host->events.push_back(port);
  }
}

void Touch(LV2UI_Feature_Handle handle, uint32_t port, bool grabbed) {
  static_cast<Host*>(handle)->touches.push_back({port, grabbed});
}

struct RelayCase {
  const char* name;
  bool touchGiven;
  float impulseTold;  // what the host said of the Impulse port before (-1: nothing)
  bool impulseSetToFile;
};

class UIRelay : public ::testing::TestWithParam<RelayCase> {
 protected:
  void SetUp() override {
    library_ = ::dlopen(CATHEDRIX_LV2_DIR "/cathedrix_ui.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    auto entry = reinterpret_cast<const LV2UI_Descriptor* (*)(uint32_t)>(::dlsym(library_, "lv2ui_descriptor"));
    ASSERT_NE(entry, nullptr);
    descriptor_ = entry(0);
    idle_ = static_cast<const LV2UI_Idle_Interface*>(descriptor_->extension_data(LV2_UI__idleInterface));
    ASSERT_NE(idle_, nullptr);
  }
  void TearDown() override {
    if (handle_) descriptor_->cleanup(handle_);
    if (library_) ::dlclose(library_);
  }

  void* library_ = nullptr;
  const LV2UI_Descriptor* descriptor_ = nullptr;
  const LV2UI_Idle_Interface* idle_ = nullptr;
  LV2UI_Handle handle_ = nullptr;
};

TEST_P(UIRelay, GesturesBecomeTouchAndAChosenFileSetsImpulseToFile) {
  const RelayCase& c = GetParam();
  Host host;
  LV2_URID_Map map = {nullptr, Map};
  LV2UI_Touch touch = {&host, Touch};
  const LV2_Feature mapFeature = {LV2_URID__map, &map};
  const LV2_Feature touchFeature = {LV2_UI__touch, &touch};
  std::vector<const LV2_Feature*> features = {&mapFeature};
  if (c.touchGiven) features.push_back(&touchFeature);
  features.push_back(nullptr);
  LV2UI_Widget widget = nullptr;
  handle_ = descriptor_->instantiate(descriptor_, CATHEDRIX_LV2_STEREO_URI, STAND_IN_BUNDLE, Write, &host, &widget,
                                     features.data());
  ASSERT_NE(handle_, nullptr);
  const unsigned impulsePort = portIndex(cathedrix_lv2::kImpulse, 2);
  if (c.impulseTold >= 0) descriptor_->port_event(handle_, impulsePort, sizeof(float), 0, &c.impulseTold);
  // Mix told last: the stand-in acts once it hears of it.
  const float mix = 40.0f;
  descriptor_->port_event(handle_, portIndex(cathedrix_lv2::kMix, 2), sizeof mix, 0, &mix);

  // The stand-in's messages come in through the idle calls (a loaded
  // machine may start it late).
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (host.events.empty() || (c.touchGiven && host.touches.size() < 3)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the stand-in editor's messages did not arrive";
    ASSERT_EQ(idle_->idle(handle_), 0);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(host.events, std::vector<std::uint32_t>{portIndex(cathedrix_lv2::kControl, 2)});  // the patch:Set
  std::vector<std::pair<std::uint32_t, float>> expected;
  if (c.impulseSetToFile) expected.push_back({impulsePort, static_cast<float>(cathedrix_lv2::kImpulseFile)});
  EXPECT_EQ(host.controls, expected);
  if (c.touchGiven) {
    const unsigned mix = cathedrix_lv2::parameterPort(kCathedrixParam_DryWetMix, 2);
    const unsigned width = cathedrix_lv2::parameterPort(kCathedrixParam_Width, 2);
    const std::vector<std::pair<std::uint32_t, bool>> touches = {{mix, true}, {mix, false}, {width, true}};
    EXPECT_EQ(host.touches, touches);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, UIRelay,
    ::testing::Values(RelayCase{"TouchAndAFactoryImpulse", true, 2.0f, true},
                      RelayCase{"TouchAndImpulseNotTold", true, -1.0f, true},
                      RelayCase{"NoTouchAndImpulseAlreadyFile", false, 0.0f, false}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

}  // namespace
