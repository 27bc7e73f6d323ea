// State through lilv, as hosts save sessions: save, move or rearrange the
// folders, restore into a new instance, and hear the same thing. A file that
// is gone is looked for by fingerprint and name; one that cannot be found is
// reported and its references survive the next save. No save or restore
// touches the user's file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hosts/lv2/PluginURIs.h"
#include "tests/lv2/OfflineHost.h"
#include "tests/lv2/PluginSignals.h"

namespace fs = std::filesystem;

namespace lv2test {
namespace {

const std::vector<std::uint32_t> kBlocks{256};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the IR lives relative to the session, and what happens before the
// restore.
enum class Layout {
  InsideSession,        // session/impulses/hall.wav; the session folder is moved
  OutsideSession,       // library/hall.wav; the session folder is moved
  MovedToUserFolder,    // library/hall.wav moved into the user's IR folder
  RenamedInItsFolder,   // library/hall.wav renamed to library/renamed.wav
  CopiedIntoSession,    // library/hall.wav gone, a copy in the moved session
};

struct StateCase {
  const char* name;
  Layout layout;
};

class PluginStateRoundTrip : public ::testing::TestWithParam<StateCase> {};

TEST_P(PluginStateRoundTrip, RestoresTheSameSoundAfterTheFoldersMoved) {
  const StateCase& c = GetParam();
  TempDir root;
  const std::string session = root.file("session");
  const std::string library = root.file("library");
  const std::string userFolder = root.file("data/cathedrix/impulses");
  fs::create_directories(session + "/impulses");
  fs::create_directories(library);
  fs::create_directories(userFolder);
  setenv("XDG_DATA_HOME", root.file("data").c_str(), 1);

  const Signal ir = makeIR(2, 12000, 21);
  const std::string irFile = c.layout == Layout::InsideSession ? session + "/impulses/hall.wav" : library + "/hall.wav";
  writeSoundFile(irFile, 48000, ir);
  const auto bytes = fs::file_size(irFile);

  const Signal input = makeNoise(2, 4800, 2);
  Signal before;
  {
    OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256, 256);
    ASSERT_TRUE(host.ok());
    host.activate();
    host.setControl("mix", 80.0f);
    host.setControl("gain", -3.0f);
    host.sendPath(irFile);
    ASSERT_EQ(2, host.waitForLoad());
    ASSERT_TRUE(host.saveState(session));
    ASSERT_TRUE(host.saveState(session));  // twice: saving again must not lose the file
    EXPECT_TRUE(fs::is_regular_file(irFile));
    EXPECT_EQ(bytes, fs::file_size(irFile));
    before = host.process(input, kBlocks, ir[0].size());
  }

  const std::string moved = root.file("moved-session");
  fs::rename(session, moved);
  std::string expectedPath;
  switch (c.layout) {
    case Layout::InsideSession: expectedPath = moved + "/impulses/hall.wav"; break;
    case Layout::OutsideSession: expectedPath = irFile; break;
    case Layout::MovedToUserFolder:
      expectedPath = userFolder + "/hall.wav";
      fs::rename(irFile, expectedPath);
      break;
    case Layout::RenamedInItsFolder:
      expectedPath = library + "/renamed.wav";
      fs::rename(irFile, expectedPath);
      break;
    case Layout::CopiedIntoSession:
      expectedPath = moved + "/impulses/hall-copy.wav";
      fs::copy_file(irFile, expectedPath);
      fs::remove(irFile);
      break;
  }

  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256, 256);
  ASSERT_TRUE(host.ok());
  host.activate();
  ASSERT_TRUE(host.restoreState(moved));
  ASSERT_EQ(2, host.waitForLoad()) << readText(moved + "/state.ttl");
  const Notification* path = host.latest(CATHEDRIX_LV2__ir);
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(fs::canonical(expectedPath).string(), fs::canonical(path->text).string());
  EXPECT_FLOAT_EQ(80.0f, host.control("mix"));
  EXPECT_FLOAT_EQ(-3.0f, host.control("gain"));
  const Signal after = host.process(input, kBlocks, ir[0].size());
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t ch = 0; ch < before.size(); ++ch) EXPECT_EQ(before[ch], after[ch]) << "channel " << ch;
  EXPECT_TRUE(fs::is_regular_file(expectedPath));
  unsetenv("XDG_DATA_HOME");
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginStateRoundTrip,
                         ::testing::Values(StateCase{"IRInsideTheSession", Layout::InsideSession},
                                           StateCase{"IROutsideTheSession", Layout::OutsideSession},
                                           StateCase{"IRMovedToTheUserFolder", Layout::MovedToUserFolder},
                                           StateCase{"IRRenamedInItsFolder", Layout::RenamedInItsFolder},
                                           StateCase{"IRCopiedIntoTheSession", Layout::CopiedIntoSession}),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST(PluginState, AnIRThatIsNowhereIsReportedAndItsReferencesAreSavedAgain) {
  TempDir root;
  setenv("XDG_DATA_HOME", root.file("data").c_str(), 1);
  const std::string library = root.file("library");
  fs::create_directories(library);
  const std::string irFile = library + "/cathedral.wav";
  writeSoundFile(irFile, 48000, makeIR(2, 6000, 4));
  {
    OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256);
    ASSERT_TRUE(host.ok());
    host.sendPath(irFile);
    ASSERT_EQ(2, host.waitForLoad());
    ASSERT_TRUE(host.saveState(root.file("first")));
  }
  fs::remove_all(library);
  // A symlink lilv made to the file now points nowhere.
  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256);
  ASSERT_TRUE(host.ok());
  host.activate();
  ASSERT_TRUE(host.restoreState(root.file("first")));
  for (int i = 0; i < 5; ++i) host.idle();
  const Notification* error = host.latest(CATHEDRIX_LV2__error);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("IR missing: cathedral.wav", error->text);

  // Still running: the IR the instance started with, the factory hall.
  host.setControl("mix", 100.0f);
  const Signal input = makeNoise(2, 1024, 3);
  const Signal hall = readAtRate(bundlePath() + "/impulses/hall.wav", 48000);
  const Signal output = host.process(input, kBlocks, hall[0].size());
  EXPECT_TRUE(compareScaled(output, expectedWet(input, hall, 2)).ok());

  // Saved again, the state names the same file with the same fingerprint.
  ASSERT_TRUE(host.saveState(root.file("second")));
  const std::string first = readText(root.file("first/state.ttl"));
  const std::string second = readText(root.file("second/state.ttl"));
  for (const char* key : {"#irAbsolutePath", "#irFingerprint", "#irName"}) {
    const std::size_t a = first.find(key), b = second.find(key);
    ASSERT_NE(std::string::npos, a) << key << " in\n" << first;
    ASSERT_NE(std::string::npos, b) << key << " in\n" << second;
    EXPECT_EQ(first.substr(a, first.find('\n', a) - a), second.substr(b, second.find('\n', b) - b));
  }
  EXPECT_NE(std::string::npos, second.find("cathedral.wav"));
  unsetenv("XDG_DATA_HOME");
}

// The IR at the saved place is not the one saved (another file of the same
// name, or the same file cut short): it still loads, since it is the
// user's file where the state says, but the notify port and the
// description say it changed.
struct ChangedCase {
  const char* name;
  // Changes the file at `path` (saved as 2 channels of 6000 frames).
  void (*change)(const std::string& path);
};

class PluginStateChangedIR : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(PluginStateChangedIR, LoadsWithAWarningThatItsSamplesDiffer) {
  TempDir root;
  setenv("XDG_DATA_HOME", root.file("data").c_str(), 1);
  const std::string library = root.file("library");
  fs::create_directories(library);
  const std::string irFile = library + "/cathedral.wav";
  writeSoundFile(irFile, 48000, makeIR(2, 6000, 4));
  {
    OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256);
    ASSERT_TRUE(host.ok());
    host.sendPath(irFile);
    ASSERT_EQ(2, host.waitForLoad());
    ASSERT_TRUE(host.saveState(root.file("saved")));
  }
  GetParam().change(irFile);

  OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 256);
  ASSERT_TRUE(host.ok());
  host.activate();
  ASSERT_TRUE(host.restoreState(root.file("saved")));
  ASSERT_EQ(2, host.waitForLoad());
  const Notification* error = host.latest(CATHEDRIX_LV2__error);
  ASSERT_NE(nullptr, error);
  EXPECT_NE(std::string::npos, error->text.find("IR changed since the state was saved")) << error->text;
  EXPECT_NE(std::string::npos, error->text.find("cathedral.wav")) << error->text;
  const Notification* description = host.latest(CATHEDRIX_LV2__irDescription);
  ASSERT_NE(nullptr, description);
  EXPECT_NE(std::string::npos, description->text.find("changed since the state was saved")) << description->text;

  // A file chosen afterwards is the user's new choice: no warning.
  const std::string other = library + "/other.wav";
  writeSoundFile(other, 48000, makeIR(2, 3000, 9));
  host.clearNotifications();
  host.sendPath(other);
  ASSERT_EQ(2, host.waitForLoad());
  ASSERT_NE(nullptr, host.latest(CATHEDRIX_LV2__error));
  EXPECT_EQ("", host.latest(CATHEDRIX_LV2__error)->text);
  unsetenv("XDG_DATA_HOME");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginStateChangedIR,
    ::testing::Values(ChangedCase{"ReplacedByAnotherOfTheSameName",
                                  [](const std::string& path) { writeSoundFile(path, 48000, makeIR(2, 6000, 77)); }},
                      ChangedCase{"CutShort",
                                  [](const std::string& path) {
                                    // Half of its sample data gone; the header still promises it all.
                                    fs::resize_file(path, fs::file_size(path) - 6000 * 2 * 2);
                                  }}),
    [](const ::testing::TestParamInfo<ChangedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lv2test
