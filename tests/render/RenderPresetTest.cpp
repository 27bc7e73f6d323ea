// Presets as a user meets them: saved and used again, with an IR that is
// gone, a relative IR path, values out of range, and names and paths that
// XML cannot hold.

#include <algorithm>
#include <expat.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "RenderTestSupport.h"

namespace rendertest {
namespace {

// A preset of this effect as a property list: the standard keys, the
// parameter records (base64 of scope, element, count, then id and value,
// big-endian) and, unless empty, the IR path.
std::string presetText(const std::string& name, const std::string& data, const std::string& irPath) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
      "<key>version</key><integer>0</integer>\n<key>type</key><integer>1635083896</integer>\n"
      "<key>subtype</key><integer>1130460264</integer>\n<key>manufacturer</key><integer>1366649196</integer>\n"
      "<key>data</key><data>" +
      data + "</data>\n<key>name</key><string>" + name + "</string>\n";
  if (!irPath.empty()) text += "<key>CathedrixIRFilename</key><string>" + irPath + "</string>\n";
  return text + "</dict>\n</plist>\n";
}

// Mix 70 %, gain 0 dB: the defaults.
const std::string kDefaultData = "AAAAAAAAAAAAAAACAAAAAEKMAAAAAAABAAAAAA==";

// Whether an XML parser other than the one the renderer uses takes the text.
::testing::AssertionResult wellFormedXml(const std::string& text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  const std::string reason = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  const auto line = XML_GetCurrentLineNumber(parser);
  XML_ParserFree(parser);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not well-formed XML: " << reason << " at line " << line << ":\n" << text;
}

TEST_F(RenderFiles, APresetSavedAndUsedGivesTheSameOutputBitForBit) {
  const std::string preset = scratch.path("settings.aupreset");
  const RunResult saved =
      runRenderer({"-i", ir(), "-m", "40", "-g", "-3.5", "--save-preset", preset, input(), scratch.path("a.wav")});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  const std::string xml = readText(preset);
  EXPECT_NE(xml.find("<plist"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<key>CathedrixIRFilename</key>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<string>" + ir() + "</string>"), std::string::npos) << "the IR's full path: " << xml;

  const RunResult used = runRenderer({"--preset", preset, input(), scratch.path("b.wav")});
  ASSERT_EQ(used.exitCode, 0) << used.err;
  EXPECT_NE(used.out.find("IR hall.wav (Split Stereo"), std::string::npos) << used.out;
  EXPECT_NE(used.out.find("mix 40 %, gain -3.5 dB"), std::string::npos) << used.out;
  EXPECT_EQ(readText(scratch.path("a.wav")), readText(scratch.path("b.wav"))) << "the files differ";

  // Options given beside a preset win over its values.
  const RunResult overridden = runRenderer({"--preset", preset, "-m", "100", input(), scratch.path("c.wav")});
  ASSERT_EQ(overridden.exitCode, 0) << overridden.err;
  EXPECT_NE(overridden.out.find("mix 100 %, gain -3.5 dB"), std::string::npos) << overridden.out;
  EXPECT_NE(readText(scratch.path("a.wav")), readText(scratch.path("c.wav")));

  // The preset read may be saved over: the settings are updated in place.
  const RunResult updated = runRenderer({"--preset", preset, "-m", "25", "--save-preset", preset, input(), output()});
  ASSERT_EQ(updated.exitCode, 0) << updated.err;
  const RunResult reused = runRenderer({"--preset", preset, input(), output()});
  EXPECT_NE(reused.out.find("mix 25 %, gain -3.5 dB"), std::string::npos) << reused.out;

  // With the unit impulse there is no IR to remember.
  const RunResult plain = runRenderer({"--save-preset", scratch.path("plain.aupreset"), input(), output()});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(readText(scratch.path("plain.aupreset")).find("CathedrixIRFilename"), std::string::npos);
}

TEST_F(RenderFiles, APresetWhoseIRIsGoneFailsAsTheIRDoes) {
  const std::string moved = scratch.path("moved.wav");
  ASSERT_EQ(link(ir().c_str(), moved.c_str()), 0);
  const std::string preset = scratch.path("p.aupreset");
  ASSERT_EQ(runRenderer({"-q", "-i", moved, "--save-preset", preset, input(), scratch.path("a.wav")}).exitCode, 0);
  unlink(moved.c_str());
  before_ = scratch.entries();
  const RunResult run = runRenderer({"--preset", preset, input(), output()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("moved.wav: the IR failed to load (loading status 1, failed)"), std::string::npos) << run.err;
  expectNothingWritten();
}

// A name with characters that XML cannot hold (even as references): saved
// as a file that parses, the characters replaced.
TEST_F(RenderFiles, APresetNameThatXmlCannotHoldIsSavedAsAFileThatParses) {
  const std::string read = scratch.path("odd.aupreset"), saved = scratch.path("saved.aupreset");
  writeText(read, presetText("a&#1;b&#x1B;c", kDefaultData, ""));
  const RunResult run = runRenderer({"-q", "--preset", read, "--save-preset", saved, input(), output()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string text = readText(saved);
  EXPECT_TRUE(wellFormedXml(text));
  EXPECT_NE(text.find("<string>a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c</string>"), std::string::npos) << text;
  EXPECT_EQ(runRenderer({"-q", "--preset", saved, input(), output()}).exitCode, 0);
}

// An IR path is kept exactly or not at all: one that XML cannot hold is
// refused, and nothing is written.
TEST_F(RenderFiles, AnIRPathThatXmlCannotHoldIsNotSavedInAPreset) {
  const std::string odd = scratch.path("hall\x01.wav");
  ASSERT_EQ(link(ir().c_str(), odd.c_str()), 0);
  before_ = scratch.entries();
  const RunResult run =
      runRenderer({"-q", "-i", odd, "--save-preset", scratch.path("saved.aupreset"), input(), output()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("saved.aupreset: cannot save the preset: the IR path holds U+0001, which an XML property "
                         "list cannot hold"),
            std::string::npos)
      << run.err;
  expectNothingWritten();
}

// A relative IR path in a preset is found beside the preset, wherever the
// renderer runs; a preset saved from it names the IR by its full path.
TEST_F(RenderFiles, ARelativeIRPathInAPresetIsFoundBesideThePreset) {
  mkdir(scratch.path("presets").c_str(), 0755);
  mkdir(scratch.path("presets/irs").c_str(), 0755);
  ASSERT_EQ(link(ir().c_str(), scratch.path("presets/irs/room.wav").c_str()), 0);
  const std::string preset = scratch.path("presets/room.aupreset"), saved = scratch.path("saved.aupreset");
  writeText(preset, presetText("Room", kDefaultData, "irs/room.wav"));
  const RunResult run = runRenderer({"--preset", preset, "--save-preset", saved, input(), scratch.path("a.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("IR room.wav (Split Stereo, 0.3 seconds)"), std::string::npos) << run.out;
  EXPECT_NE(readText(saved).find("<string>" + scratch.path("presets/irs/room.wav") + "</string>"), std::string::npos)
      << readText(saved);
  ASSERT_EQ(runRenderer({"-q", "-i", ir(), input(), scratch.path("b.wav")}).exitCode, 0);
  EXPECT_EQ(readText(scratch.path("a.wav")), readText(scratch.path("b.wav")));
}

// The wet path's options act like the mix: rendered, kept in a saved
// preset, and overridden beside it; at their neutral values the output is
// the plain render's, and a pre-delay lengthens the tail.
TEST_F(RenderFiles, TheWetPathOptionsAreRenderedSavedInAPresetAndOverridden) {
  const std::string preset = scratch.path("shaped.aupreset");
  const RunResult shaped = runRenderer({"-q", "-i", ir(), "--predelay", "30", "--width", "50", "--lowcut", "200",
                                        "--highcut", "8000", "--peakfreq", "500", "--peakgain", "6", "--peakq", "2",
                                        "--save-preset", preset, input(), scratch.path("a.wav")});
  ASSERT_EQ(shaped.exitCode, 0) << shaped.err;
  ASSERT_EQ(runRenderer({"-q", "--preset", preset, input(), scratch.path("b.wav")}).exitCode, 0);
  EXPECT_EQ(readText(scratch.path("a.wav")), readText(scratch.path("b.wav"))) << "the preset renders otherwise";
  ASSERT_EQ(runRenderer({"-q", "-i", ir(), input(), scratch.path("c.wav")}).exitCode, 0);
  EXPECT_GT(readText(scratch.path("a.wav")).size(), readText(scratch.path("c.wav")).size()) << "no longer tail";
  const RunResult neutral =
      runRenderer({"-q", "--preset", preset, "--predelay", "0", "--width", "100", "--lowcut", "20", "--highcut",
                   "20000", "--peakgain", "0", input(), scratch.path("d.wav")});
  ASSERT_EQ(neutral.exitCode, 0) << neutral.err;
  EXPECT_EQ(readText(scratch.path("c.wav")), readText(scratch.path("d.wav"))) << "neutral is not the plain render";
}

// The response's shape options likewise: rendered (the IR built with them
// before the first sample), kept in a saved preset and overridden beside it;
// a longer stretch lengthens the tail, a shorter length shortens it, and at
// their neutral values the output is the plain render's.
TEST_F(RenderFiles, TheShapeOptionsAreRenderedSavedInAPresetAndOverridden) {
  const std::string preset = scratch.path("shaped.aupreset");
  const RunResult stretched = runRenderer({"-q", "-i", ir(), "--irstart", "3", "--stretch", "150", "--decay", "60",
                                           "--reverse", "1", "--save-preset", preset, input(), scratch.path("a.wav")});
  ASSERT_EQ(stretched.exitCode, 0) << stretched.err;
  ASSERT_EQ(runRenderer({"-q", "--preset", preset, input(), scratch.path("b.wav")}).exitCode, 0);
  EXPECT_EQ(readText(scratch.path("a.wav")), readText(scratch.path("b.wav"))) << "the preset renders otherwise";
  ASSERT_EQ(runRenderer({"-q", "-i", ir(), input(), scratch.path("c.wav")}).exitCode, 0);
  EXPECT_GT(readText(scratch.path("a.wav")).size(), readText(scratch.path("c.wav")).size()) << "no longer tail";
  ASSERT_EQ(runRenderer({"-q", "-i", ir(), "--irlength", "50", input(), scratch.path("e.wav")}).exitCode, 0);
  EXPECT_LT(readText(scratch.path("e.wav")).size(), readText(scratch.path("c.wav")).size()) << "no shorter tail";
  const RunResult neutral = runRenderer({"-q", "--preset", preset, "--irstart", "0", "--stretch", "100", "--decay",
                                         "100", "--reverse", "0", input(), scratch.path("d.wav")});
  ASSERT_EQ(neutral.exitCode, 0) << neutral.err;
  EXPECT_EQ(readText(scratch.path("c.wav")), readText(scratch.path("d.wav"))) << "neutral is not the plain render";
}

// Values outside the parameters' ranges are rendered as the nearest value in
// range; the summary and a saved preset tell the values rendered.
TEST_F(RenderFiles, OutOfRangeValuesInAPresetAreReportedAndSavedAsRendered) {
  const std::string preset = scratch.path("loud.aupreset"), saved = scratch.path("saved.aupreset");
  // Mix 150 %, gain 20 dB.
  writeText(preset, presetText("Loud", "AAAAAAAAAAAAAAACAAAAAEMWAAAAAAABQaAAAA==", ""));
  const RunResult run = runRenderer({"--preset", preset, "--save-preset", saved, input(), scratch.path("a.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("mix 100 %, gain 12 dB"), std::string::npos) << run.out;
  // Mix 100 %, gain 12 dB; the wet path and the response's shape, which
  // the old preset does not hold, at their defaults (pre-delay 0, width
  // 100, cuts off, peak 1 kHz, 0 dB, Q 1; start 0, length, stretch and
  // decay 100 %, not reversed).
  std::string savedText = readText(saved);  // base64 lines joined
  savedText.erase(std::remove_if(savedText.begin(), savedText.end(), [](char c) { return c == '\n' || c == '\t'; }),
                  savedText.end());
  EXPECT_NE(savedText.find("AAAAAAAAAAAAAAAOAAAAAELIAAAAAAABQUAAAAAAAAIAAAAAAAAAA0LIAAAAAAAEQaAAAAAAAAVGnEAAAAAABkR6AAAAAAAH"
                           "AAAAAAAAAAg/gAAAAAAACQAAAAAAAAAKQsgAAAAAAAtCyAAAAAAADELIAAAAAAANAAAAAA=="),
            std::string::npos)
      << readText(saved);
  ASSERT_EQ(runRenderer({"-q", "-m", "100", "-g", "12", input(), scratch.path("b.wav")}).exitCode, 0);
  EXPECT_EQ(readText(scratch.path("a.wav")), readText(scratch.path("b.wav")));
}

}  // namespace
}  // namespace rendertest
