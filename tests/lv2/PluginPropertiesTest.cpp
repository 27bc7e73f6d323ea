// What hosts' generic controls learn of the plug-in's properties from its
// Turtle: the IR file is the one writable parameter, three read-only texts
// tell about it, and the editor's own messages (the status code, the IR's
// samples and source, the cancel request) are no parameter at all, so no
// host offers them to the user or to automation. The notify port gives the
// status word beside the editor's code.
#include <gtest/gtest.h>

#include <lilv/lilv.h>
#include <lv2/patch/patch.h>

#include <string>

#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace lv2test {
namespace {

enum class Role { Writable, Readable, None };

struct PropertyCase {
  const char* name;
  const char* uri;
  Role role;
};

void PrintTo(const PropertyCase& c, std::ostream* out) { *out << c.name; }

// lilv reads a plug-in's own file the first time something of it is asked.
void LoadPluginData(const char* plugin) {
  LilvWorld* world = World::get().world();
  LilvNode* node = lilv_new_uri(world, plugin);
  lilv_world_load_resource(world, node);
  lilv_node_free(node);
}

bool Declares(const char* plugin, const char* relation, const char* property) {
  LilvWorld* world = World::get().world();
  LoadPluginData(plugin);
  LilvNode* subject = lilv_new_uri(world, plugin);
  LilvNode* predicate = lilv_new_uri(world, relation);
  LilvNode* object = lilv_new_uri(world, property);
  const bool found = lilv_world_ask(world, subject, predicate, object);
  lilv_node_free(object);
  lilv_node_free(predicate);
  lilv_node_free(subject);
  return found;
}

std::string Value(const char* subject, const char* predicate) {
  LilvWorld* world = World::get().world();
  LoadPluginData(CATHEDRIX_LV2_STEREO_URI);
  LilvNode* s = lilv_new_uri(world, subject);
  LilvNode* p = lilv_new_uri(world, predicate);
  LilvNode* value = lilv_world_get(world, s, p, nullptr);
  std::string text = value ? lilv_node_as_string(value) : "";
  lilv_node_free(value);
  lilv_node_free(p);
  lilv_node_free(s);
  return text;
}

class DeclaredProperty : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(DeclaredProperty, IsWhatGenericControlsShouldOffer) {
  const PropertyCase& c = GetParam();
  for (const char* plugin : {CATHEDRIX_LV2_STEREO_URI, CATHEDRIX_LV2_MONO_URI}) {
    SCOPED_TRACE(plugin);
    ASSERT_NE(nullptr, World::get().plugin(plugin));
    EXPECT_EQ(c.role == Role::Writable, Declares(plugin, LV2_PATCH__writable, c.uri));
    EXPECT_EQ(c.role == Role::Readable, Declares(plugin, LV2_PATCH__readable, c.uri));
  }
  if (c.role == Role::None) return;
  // A host labels the control and knows its type.
  EXPECT_FALSE(Value(c.uri, "http://www.w3.org/2000/01/rdf-schema#label").empty());
  const std::string range = Value(c.uri, "http://www.w3.org/2000/01/rdf-schema#range");
  EXPECT_EQ(c.role == Role::Writable ? LV2_ATOM__Path : LV2_ATOM__String, range);
}

INSTANTIATE_TEST_SUITE_P(
    Properties, DeclaredProperty,
    ::testing::Values(PropertyCase{"TheIRFile", CATHEDRIX_LV2__ir, Role::Writable},
                      PropertyCase{"TheIRsDescription", CATHEDRIX_LV2__irDescription, Role::Readable},
                      PropertyCase{"TheStatusWord", CATHEDRIX_LV2__status, Role::Readable},
                      PropertyCase{"TheLatestError", CATHEDRIX_LV2__error, Role::Readable},
                      PropertyCase{"TheEditorsStatusCode", CATHEDRIX_LV2__loadingStatus, Role::None},
                      PropertyCase{"TheEditorsSamples", CATHEDRIX_LV2__irWaveform, Role::None},
                      PropertyCase{"TheEditorsIRSource", CATHEDRIX_LV2__irSource, Role::None},
                      PropertyCase{"TheEditorsCancel", CATHEDRIX_LV2__cancelLoad, Role::None}),
    [](const ::testing::TestParamInfo<PropertyCase>& info) { return std::string(info.param.name); });

// Every status code the editor hears comes with the word generic controls
// show, in the same cycle.
TEST(StatusWord, FollowsEveryLoadingStatusOnTheNotifyPort) {
  TempDir root;
  const std::string hall = root.file("hall.wav");
  writeSoundFile(hall, 48000, makeIR(2, 4800, 7));
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256);
  ASSERT_TRUE(host.ok());
  host.activate();
  const struct {
    std::string path;
    int status;
    const char* word;
  } loads[] = {{hall, 2, "Loaded"}, {root.file("missing.wav"), 1, "Failed"}};
  for (const auto& load : loads) {
    SCOPED_TRACE(load.path);
    host.clearNotifications();
    host.sendPath(load.path);
    ASSERT_EQ(load.status, host.waitForLoad());
    const Notification* word = host.latest(CATHEDRIX_LV2__status);
    ASSERT_NE(nullptr, word);
    EXPECT_EQ(load.word, word->text);
    // Each code is followed by its word; "Loading" before the end.
    const auto& notes = host.notifications();
    bool loading = false;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (notes[i].property != CATHEDRIX_LV2__loadingStatus) continue;
      ASSERT_LT(i + 1, notes.size());
      EXPECT_EQ(CATHEDRIX_LV2__status, notes[i + 1].property);
      const char* const words[] = {"Loading", "Failed", "Loaded", "Cancelled"};
      const int code = static_cast<int>(notes[i].number);
      ASSERT_TRUE(code >= 0 && code < 4) << code;
      EXPECT_EQ(words[code], notes[i + 1].text);
      loading = loading || code == 0;
    }
    EXPECT_TRUE(loading);
  }
}

}  // namespace
}  // namespace lv2test
