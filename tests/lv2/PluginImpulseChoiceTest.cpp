// The Impulse choice in saved states: what a state names comes back in a new
// instance (a factory IR, the unit impulse, a file), and a state saved before
// the choice existed sounds as it did then (its file, or the unit impulse).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace lv2test {
namespace {

constexpr double kRate = 48000;
constexpr std::size_t kInputFrames = 2400;
const std::vector<std::uint32_t> kBlocks{512};

Signal factoryIR(const char* id) { return readAtRate(bundlePath() + "/impulses/" + id + ".wav", kRate); }

// Renders until the output is the reference convolution with `ir` (a cached
// IR swaps in without a "loading" status to wait for). Each render ends in
// silence beyond the longest IR, on a multiple of the largest partition.
Match renderUntilExact(OfflineHost& host, const Signal& ir,
                       std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const Signal input = makeNoise(2, kInputFrames, 5);
  const auto expected = expectedWet(input, ir, 2);
  const std::size_t unit = 65536;
  const std::size_t tail = (factoryIR("hall")[0].size() + kInputFrames + unit) / unit * unit - kInputFrames;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Match m;
  do {
    host.idle();
    m = compareScaled(host.process(input, kBlocks, tail), expected);
    if (m.ok()) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return m;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A state as the plug-in wrote it before the Impulse choice: the mix and
// gain, and the IR's path when one was chosen.
void writeOldState(const std::string& folder, const std::string& irPath) {
  std::ofstream out(folder + "/state.ttl");
  out << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
         "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
         "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
         "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
         "<> a pset:Preset ;\n  lv2:appliesTo <" CATHEDRIX_LV2_STEREO_URI "> ;\n"
         "  lv2:port [ lv2:symbol \"mix\" ; pset:value 100.0 ] ;\n"
         "  state:state [\n"
         "    <" CATHEDRIX_LV2__mix "> \"100\"^^xsd:float ;\n"
         "    <" CATHEDRIX_LV2__gain "> \"0\"^^xsd:float";
  if (!irPath.empty()) out << " ;\n    <" CATHEDRIX_LV2__ir "> \"" << irPath << "\"^^atom:Path";
  out << "\n  ] .\n";
}

enum class Source { OldStateWithFile, OldStateWithoutFile, SavedFactory, SavedUnit, SavedFile };

struct ChoiceCase {
  const char* name;
  Source source;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class PluginImpulseChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PluginImpulseChoice, ARestoredStatePlaysWhatItNames) {
  const ChoiceCase& c = GetParam();
  TempDir dir;
  const Signal file = makeIR(2, 9000, 6);
  writeSoundFile(dir.file("mine.wav"), kRate, file);
  const std::string folder = dir.file("state");
  std::filesystem::create_directories(folder);
  Signal expected;
  int savedChoice = -1;
  switch (c.source) {
    case Source::OldStateWithFile:
      writeOldState(folder, dir.file("mine.wav"));
      expected = file;
      break;
    case Source::OldStateWithoutFile:
      writeOldState(folder, "");
      expected = Signal(1, std::vector<float>{1.0f});
      break;
    case Source::SavedFactory:
    case Source::SavedUnit:
    case Source::SavedFile: {
      OfflineHost first(CATHEDRIX_LV2_STEREO_URI, kRate, 512, 512);
      ASSERT_TRUE(first.ok());
      first.activate();
      first.setControl("mix", 100.0f);
      if (c.source == Source::SavedFile) {
        // The port left at another choice (an editor chose the file): the
        // file still wins on restore.
        first.setControl("impulse", cathedrix_lv2::kImpulseUnit);
        ASSERT_EQ(2, first.waitForLoad());
        first.sendPath(dir.file("mine.wav"));
        expected = file;
        savedChoice = cathedrix_lv2::kImpulseFile;
      } else if (c.source == Source::SavedUnit) {
        first.setControl("impulse", cathedrix_lv2::kImpulseUnit);
        expected = Signal(1, std::vector<float>{1.0f});
        savedChoice = cathedrix_lv2::kImpulseUnit;
      } else {
        first.setControl("impulse", cathedrix_lv2::factoryChoice(2));
        expected = factoryIR(cathedrix_lv2::kFactoryIRs[2].id);
        savedChoice = cathedrix_lv2::factoryChoice(2);
      }
      ASSERT_EQ(2, first.waitForLoad());
      ASSERT_TRUE(first.saveState(folder));
      EXPECT_NE(std::string::npos, readText(folder + "/state.ttl").find("#impulse> \"" + std::to_string(savedChoice) + "\"^^xsd:int"))
          << readText(folder + "/state.ttl");
      break;
    }
  }
  // A new instance (the hall), as a host reopening a session.
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, kRate, 512, 512);
  ASSERT_TRUE(host.ok());
  host.activate();
  ASSERT_TRUE(host.restoreState(folder));
  host.setControl("mix", 100.0f);
  Match m = renderUntilExact(host, expected);
  EXPECT_TRUE(m.ok()) << m.describe();
  // And it stays: nothing the host restored beside it replaces it later.
  for (int i = 0; i < 20; ++i) {
    host.idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m = renderUntilExact(host, expected, std::chrono::seconds(0));
  EXPECT_TRUE(m.ok()) << "later: " << m.describe();
  host.deactivate();
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginImpulseChoice,
                         ::testing::Values(ChoiceCase{"OldStateWithFile", Source::OldStateWithFile},
                                           ChoiceCase{"OldStateWithoutFile", Source::OldStateWithoutFile},
                                           ChoiceCase{"SavedFactoryIR", Source::SavedFactory},
                                           ChoiceCase{"SavedUnitImpulse", Source::SavedUnit},
                                           ChoiceCase{"SavedFile", Source::SavedFile}),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// A state saved as hosts save it (lilv, as jalv and Ardour do) validates
// against the LV2 specifications and the bundle's own Turtle, which defines
// every key of the plug-in's state.
TEST(PluginSavedState, ValidatesAgainstTheSpecificationsAndTheBundle) {
  TempDir dir;
  writeSoundFile(dir.file("mine.wav"), kRate, makeIR(2, 4800, 2));
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, kRate, 512, 512);
  ASSERT_TRUE(host.ok());
  host.sendPath(dir.file("mine.wav"));
  ASSERT_EQ(2, host.waitForLoad());
  const std::string folder = dir.file("state");
  ASSERT_TRUE(host.saveState(folder));

  std::string command = "'" SORD_VALIDATE_PROGRAM "'";
  for (const char* spec : {"schemas", "atom", "buf-size", "core", "data-access", "event", "instance-access", "log",
                           "midi", "options", "parameters", "patch", "port-groups", "port-props", "presets",
                           "resize-port", "state", "time", "ui", "units", "urid", "worker"})
    for (const auto& entry : std::filesystem::directory_iterator(std::string("/usr/lib/lv2/") + spec + ".lv2"))
      if (entry.path().extension() == ".ttl") command += " '" + entry.path().string() + "'";
  for (const std::string& f : {bundlePath() + "/manifest.ttl", bundlePath() + "/cathedrix.ttl"})
    command += " '" + f + "'";
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".ttl") command += " '" + entry.path().string() + "'";
  command += " > '" + dir.file("validate.txt") + "' 2>&1";
  std::system(command.c_str());
  const std::string verdict = readText(dir.file("validate.txt"));
  // Its exit status is 0 for some errors: the verdict is this line.
  EXPECT_NE(std::string::npos, verdict.find("Found 0 errors")) << verdict << "\n" << readText(folder + "/state.ttl");
}

}  // namespace
}  // namespace lv2test
