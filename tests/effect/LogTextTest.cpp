// The effect's own log lines, word for word: construction, initialising,
// loading (in the background, from the cache, failing, cancelled) and
// presets. The engine's lines, which fall in between, have their own table
// (tests/engine/LogTextTest.cpp) and are left out here.
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/effect/TestHost.h"

namespace effecttest {
namespace {

// Lines written by the effect itself (not by the engine inside it).
bool isEffectLine(const std::string& line) {
  // Trailing spaces and the leading tab belong to the prefixes. A new kind of effect line that
  // starts with none of these is dropped before the comparison, so no row would notice it.
  static const char* const prefixes[] = {"Cathedrix::", "THREAD: ", "LoadIR() ", "\t loading IR: ", "error ",
                                         "WARNING"};
  // With a start position of 0, rfind can match only at the first character, which makes this a
  // starts-with test. A line with "error " further along is not kept.
  for (const char* prefix : prefixes)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// What the effect logs from a mark on, with the temporary folder written
// as {dir}. The effect's log reaches the output a little later than it is
// written, so a mark is set once the line that ends what came before is out.
class EffectLog {
 public:
  // Keeps its own copy of the folder's path. The path must not be empty, because the replace loop
  // in lines() would then find a match at every pass and not end.
  explicit EffectLog(const TempDir& dir) : dir_(dir.path()) {}
  // Waits for line (after the current mark), then marks the end of the log.
  void markAfter(const std::string& line) {
    // A timeout is reported but does not stop the row: the mark still moves, and the comparison at
    // the end then shows what was missing.
    EXPECT_TRUE(waitFor(line)) << line;
    // The mark goes to the end of everything captured so far, not to the end of the matched line.
    // The awaited line should therefore be the last one of the setup, or later setup lines could
    // fall behind the mark and be compared.
    mark();
  }
  // The mark is an offset into the captured text, which waitFor() and lines() both start from.
  void mark() { start_ = capture_.text().size(); }
  // Waits for text to appear after the mark.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    // Rows write {dir} in the text they wait for, while the raw log holds the real folder, so the
    // placeholder is filled in before searching.
    const std::string wanted = substitute(text);
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The text is fetched anew on each round because it grows while other threads log. The search
    // starts at the mark, so an equal line from the setup cannot end the wait.
    while (capture_.text().find(wanted, start_) == std::string::npos) {
      // Checked after the search, so even a zero timeout looks at the log once.
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Cuts the text after the mark into lines, puts {dir} back for the folder and keeps the effect's
  // lines in the order they came. Engine lines are dropped here only, so waitFor() can still wait
  // for one.
  std::vector<std::string> lines() {
    std::istringstream in(capture_.text().substr(start_));
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) {
      // Each pass replaces one occurrence and searches again from the start, so a line that names
      // the folder twice is handled too.
      for (std::size_t at = line.find(dir_); at != std::string::npos; at = line.find(dir_))
        line.replace(at, dir_.size(), "{dir}");
      if (isEffectLine(line)) kept.push_back(line);
    }
    return kept;
  }

 private:
  // The reverse of what lines() does: "{dir}/hall.wav" becomes the full path of hall.wav in the
  // temporary folder. The 5 is the length of "{dir}".
  std::string substitute(std::string text) const {
    for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
      text.replace(at, 5, dir_);
    return text;
  }
  // Output is captured for as long as this object lives, so an EffectLog has to exist before the
  // unit whose lines are wanted.
  OutputCapture capture_;
  std::string dir_;
  // Without a mark, everything since the capture began counts.
  std::size_t start_ = 0;
};

// Files the rows use: a stereo hall of 2205 frames, and on demand a long
// one (ten seconds) whose load can be caught midway.
struct Files {
  // Has to stay the first member: members are initialised in order of declaration, and hall asks
  // dir for its path.
  TempDir dir;
  std::string hall = dir.file("hall.wav");
  // 2205 frames at 44100 Hz last 0.05 seconds, the tail time the rows expect once this file is
  // loaded. Changing the length or the rate means changing those lines and "file has 2205samples".
  Files() { writeSoundFile(hall, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100.0, makeIR(2, 2205)); }
  // Writes the file at each call, so only the rows that need it pay for its 441000 frames.
  std::string longIR() {
    const std::string path = dir.file("long.wav");
    writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100.0, makeIR(2, 441000, 5));
    return path;
  }
};

// One case of the table: what to do and which effect lines must come out of it.
struct Row {
  // Names the case in failure messages and, through rowName(), in the test's own name, so it must
  // differ from row to row in its letters and digits.
  const char* what;
  // Runs the case; marks the log where the lines of interest begin and
  // waits for them to end.
  std::function<void(Files&, EffectLog&)> action;
  // The exact lines in their exact order; an extra line fails the row as much as a missing one.
  std::vector<std::string> lines;
  // Lines of another thread that may fall anywhere among the others: once each.
  std::vector<std::string> anywhere = {};
};
// GoogleTest finds this overload by the argument's type and prints the description in place of the
// bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

class EffectLogText : public ::testing::TestWithParam<Row> {};

// Runs one row. A failed ASSERT inside an action leaves only that lambda, so the lines are
// compared even then and the failure message shows how far the effect came.
TEST_P(EffectLogText, IsWordForWord) {
  Files files;
  EffectLog log(files.dir);
  GetParam().action(files, log);
  // Units made in the action are destroyed by now, so effect lines captured during their
  // destruction would be compared as well.
  std::vector<std::string> lines = log.lines();
  // Lines whose place depends on thread timing are checked by count and then taken out, so that
  // the rest can be compared in strict order. A count of 0 or 2 fails alike.
  for (const std::string& line : GetParam().anywhere) {
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), line)) << line;
    lines.erase(std::remove(lines.begin(), lines.end(), line), lines.end());
  }
  // On failure the lines really logged are shown quoted and with commas, in the shape of the
  // table, though a tab appears as a tab and not as \t.
  std::string all;
  for (const std::string& line : lines) all += "\n  \"" + line + "\",";
  EXPECT_EQ(GetParam().lines, lines) << all;
}

// A preset of a unit that has loaded path.
CFPropertyListRef presetNaming(const std::string& path) {
  // This unit writes into the same log as the row's own unit, so a row that uses the preset first
  // marks after the SaveState() line that ends this part.
  TestUnit source;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(noErr, source.initialize());
  EXPECT_EQ(noErr, source.setPath(path));
  EXPECT_EQ(kIRLoadingStatus_Loaded, source.waitForLoad());
  // The caller owns the preset and releases it; it outlives the unit it came from.
  return source.saveState();
}

// A failed ASSERT here returns from this helper only; the row that called it goes on.
void initialised(TestUnit& unit) { ASSERT_EQ(noErr, unit.initialize()); }

// Waits for the status, not for the loader's last log line. Rows that go on to mark or compare the
// log wait for "THREAD: exiting" themselves.
void loaded(TestUnit& unit, const std::string& path) {
  ASSERT_EQ(noErr, unit.setPath(path));
  ASSERT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
}

// Most rows follow one pattern: set up a unit, mark after the last line of the setup, do the one
// thing under test, then wait for the last expected line. Results of the final waitFor() are
// ignored, since a line that never came shows up in the comparison.
const Row rows[] = {
    {"construction",
     [](Files&, EffectLog& log) {
       // Marked before the unit exists, because its constructor writes the lines under test.
       log.mark();
       TestUnit unit;
       log.waitFor("Cathedrix::Cathedrix(): initializing with 2 channels");
     },
     {"Cathedrix::Cathedrix()",
      "Cathedrix::Cathedrix(): initializing with 2 channels"}},
    {"first initialisation",
     [](Files&, EffectLog& log) {
       TestUnit unit;
       log.markAfter("Cathedrix::Cathedrix(): initializing with 2 channels");
       initialised(unit);
       log.waitFor("Cathedrix::Initialize(): done");
     },
     {"Cathedrix::Initialize(): maxFramesPerSlice=512, sampleRate=44100",
      "Cathedrix::LoadUnitIR()",
      "Cathedrix::LoadIR(): changing tail time to 0.000113379 seconds.",
      "Cathedrix::LoadUnitIR(): done",
      "Cathedrix::Initialize(): done"}},
    {"initialisation with a remembered file",
     [](Files& files, EffectLog& log) {
       // A complete second unit loads and saves here, and the mark on the next line puts all of
       // its lines out of view.
       CFPropertyListRef preset = presetNaming(files.hall);
       log.markAfter("Cathedrix::SaveState(): saving ir filename {dir}/hall.wav");
       TestUnit unit;
       // Restored before initialising, so the unit only remembers the path. Initialize() then
       // installs the unit impulse first, hence the short tail time, and starts the thread for the
       // file after it.
       ASSERT_EQ(noErr, unit.restoreState(preset));
       CFRelease(preset);
       log.markAfter("Cathedrix::RestoreState(): not initialized yet, caching filename");
       initialised(unit);
       EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
       log.waitFor("THREAD: exiting");
     },
     {"Cathedrix::Initialize(): maxFramesPerSlice=512, sampleRate=44100",
      "Cathedrix::Initialize(): loading IR Filename {dir}/hall.wav",
      "Cathedrix::LoadUnitIR()",
      "Cathedrix::LoadIR(): changing tail time to 0.000113379 seconds.",
      "Cathedrix::LoadUnitIR(): done",
      "Cathedrix::LoadIR(inbackground=true): starting thread",
      "LoadIR() default priority is 0",
      "LoadIR() MIN PRIORITY IS 0",
      "THREAD: loadImpulseResponse()\t filename is: {dir}/hall.wav",
      "Cathedrix::LoadIR(inbackground=false) {",
      "\t loading IR: {dir}/hall.wav",
      "Cathedrix::LoadIR(): file has 2205samples",
      "Cathedrix::LoadIR(): changing tail time to 0.05 seconds.",
      "Cathedrix::LoadIR(): exiting",
      "THREAD: exiting"},
     // The host goes on while the loader starts.
     {"Cathedrix::Initialize(): done"}},
    {"background load",
     [](Files& files, EffectLog& log) {
       TestUnit unit;
       initialised(unit);
       log.markAfter("Cathedrix::Initialize(): done");
       loaded(unit, files.hall);
       log.waitFor("THREAD: exiting");
     },
     {"Cathedrix::LoadIR(inbackground=true): starting thread",
      "LoadIR() default priority is 0",
      "LoadIR() MIN PRIORITY IS 0",
      "THREAD: loadImpulseResponse()\t filename is: {dir}/hall.wav",
      "Cathedrix::LoadIR(inbackground=false) {",
      "\t loading IR: {dir}/hall.wav",
      "Cathedrix::LoadIR(): file has 2205samples",
      "Cathedrix::LoadIR(): changing tail time to 0.05 seconds.",
      "Cathedrix::LoadIR(): exiting",
      "THREAD: exiting"}},
    {"load from the cache",
     [](Files& files, EffectLog& log) {
       TestUnit unit;
       initialised(unit);
       loaded(unit, files.hall);
       // Each load has to log its end before the next begins. Since the mark moves on here, the
       // second wait below can be met only by the long file's thread.
       log.markAfter("THREAD: exiting");
       loaded(unit, files.longIR());
       log.markAfter("THREAD: exiting");
       // The long file has taken the hall's place by now, so this is a real change of file. The
       // expected lines hold no thread start: the hall comes from the cache.
       loaded(unit, files.hall);
       log.waitFor("changing tail time to");
     },
     {"Cathedrix::LoadIR(): {dir}/hall.wavfound in cache, loading",
      "Cathedrix::LoadIR(): changing tail time to 0.05 seconds."}},
    {"failing load",
     [](Files& files, EffectLog& log) {
       TestUnit unit;
       initialised(unit);
       log.markAfter("Cathedrix::Initialize(): done");
       // Setting a path that no file was written to still succeeds, because the file is opened
       // later, on the loader's thread. The failure arrives as a status.
       ASSERT_EQ(noErr, unit.setPath(files.dir.file("nowhere.wav")));
       EXPECT_EQ(kIRLoadingStatus_Failed, unit.waitForLoad());
       log.waitFor("THREAD: exiting");
     },
     {"Cathedrix::LoadIR(inbackground=true): starting thread",
      "LoadIR() default priority is 0",
      "LoadIR() MIN PRIORITY IS 0",
      "THREAD: loadImpulseResponse()\t filename is: {dir}/nowhere.wav",
      "Cathedrix::LoadIR(inbackground=false) {",
      "\t loading IR: {dir}/nowhere.wav",
      "error -43: FSPathMakeRef",
      "Cathedrix::Initialize(): WARNING, couldn't load stuff. An error occurred in FSPathMakeRef",
      "THREAD: exiting"}},
    {"cancelled load",
     [](Files& files, EffectLog& log) {
       TestUnit unit;
       initialised(unit);
       log.markAfter("Cathedrix::Initialize(): done");
       ASSERT_EQ(noErr, unit.setPath(files.longIR()));
       // The loader is measuring the IR's gain now.
       ASSERT_TRUE(log.waitFor("IR::IR(): 2 channels of 441000 samples"));
       ASSERT_EQ(noErr, unit.requestCancel());
       EXPECT_EQ(kIRLoadingStatus_Cancelled, unit.waitForLoad());
       log.waitFor("THREAD: exiting");
     },
     {"Cathedrix::LoadIR(inbackground=true): starting thread",
      "LoadIR() default priority is 0",
      "LoadIR() MIN PRIORITY IS 0",
      "THREAD: loadImpulseResponse()\t filename is: {dir}/long.wav",
      "Cathedrix::LoadIR(inbackground=false) {",
      "\t loading IR: {dir}/long.wav",
      "Cathedrix::LoadIR(): file has 441000samples",
      "Cathedrix::SetProperty(IRLoadingStatus): cancelling background thread",
      "Cathedrix::LoadIR(): cancelled",
      "THREAD: exiting"}},
    {"file name of the unit impulse read back",
     [](Files&, EffectLog& log) {
       TestUnit unit;
       initialised(unit);
       log.markAfter("Cathedrix::Initialize(): done");
       // Called for its log line alone; the path itself is not looked at.
       unit.path();
       log.waitFor("returning null");
     },
     {"Cathedrix::GetProperty(): no fileName, returning null for unit impulse"}},
    {"file name read back",
     [](Files& files, EffectLog& log) {
       TestUnit unit;
       initialised(unit);
       loaded(unit, files.hall);
       log.markAfter("THREAD: exiting");
       unit.path();
       log.waitFor("returning fileName");
     },
     {"Cathedrix::GetProperty(): returning fileName {dir}/hall.wav"}},
    {"preset saved with a file",
     [](Files& files, EffectLog& log) {
       TestUnit unit;
       initialised(unit);
       loaded(unit, files.hall);
       log.markAfter("THREAD: exiting");
       // The saved state belongs to the caller, so it is released although only the log matters.
       CFRelease(unit.saveState());
       log.waitFor("saving ir filename");
     },
     {"Cathedrix::SateState()",
      "Cathedrix::SaveState(): saving ir filename {dir}/hall.wav"}},
    {"preset saved without a file",
     [](Files&, EffectLog& log) {
       TestUnit unit;
       initialised(unit);
       log.markAfter("Cathedrix::Initialize(): done");
       CFRelease(unit.saveState());
       log.waitFor("skipping");
     },
     {"Cathedrix::SateState()",
      "Cathedrix::SaveState(): no filename to save, skipping"}},
    {"preset restored into an initialised unit",
     [](Files& files, EffectLog& log) {
       CFPropertyListRef preset = presetNaming(files.hall);
       log.markAfter("Cathedrix::SaveState(): saving ir filename {dir}/hall.wav");
       TestUnit unit;
       // Initialised before the restore, so RestoreState() starts the load itself instead of
       // keeping the name for later.
       initialised(unit);
       log.markAfter("Cathedrix::Initialize(): done");
       ASSERT_EQ(noErr, unit.restoreState(preset));
       // Released while the loader may still be running: after the restore the unit has to manage
       // without the preset.
       CFRelease(preset);
       EXPECT_EQ(kIRLoadingStatus_Loaded, unit.waitForLoad());
       log.waitFor("THREAD: exiting");
     },
     {"Cathedrix::RestoreState()",
      "Cathedrix::RestoreState(): found IR filename {dir}/hall.wav",
      "Cathedrix::RestoreState(): initialized already, loading file",
      "Cathedrix::LoadIR(inbackground=true): starting thread",
      "LoadIR() default priority is 0",
      "LoadIR() MIN PRIORITY IS 0",
      "THREAD: loadImpulseResponse()\t filename is: {dir}/hall.wav",
      "Cathedrix::LoadIR(inbackground=false) {",
      "\t loading IR: {dir}/hall.wav",
      "Cathedrix::LoadIR(): file has 2205samples",
      "Cathedrix::LoadIR(): changing tail time to 0.05 seconds.",
      "Cathedrix::LoadIR(): exiting",
      "THREAD: exiting"}},
    {"preset restored before initialisation",
     [](Files& files, EffectLog& log) {
       CFPropertyListRef preset = presetNaming(files.hall);
       log.markAfter("Cathedrix::SaveState(): saving ir filename {dir}/hall.wav");
       TestUnit unit;
       // Ends the constructor's lines; the row then expects three lines and no loading, as the
       // unit is never initialised.
       log.markAfter("Cathedrix::Cathedrix(): initializing with 2 channels");
       ASSERT_EQ(noErr, unit.restoreState(preset));
       CFRelease(preset);
       log.waitFor("caching filename");
     },
     {"Cathedrix::RestoreState()",
      "Cathedrix::RestoreState(): found IR filename {dir}/hall.wav",
      "Cathedrix::RestoreState(): not initialized yet, caching filename"}},
    {"preset without a file restored",
     [](Files&, EffectLog& log) {
       TestUnit source;
       initialised(source);
       CFPropertyListRef preset = source.saveState();
       // Without this mark the wait for "Initialize(): done" below could be met by the source
       // unit's line and set the next mark too early.
       log.markAfter("Cathedrix::SaveState(): no filename to save, skipping");
       TestUnit unit;
       initialised(unit);
       log.markAfter("Cathedrix::Initialize(): done");
       ASSERT_EQ(noErr, unit.restoreState(preset));
       CFRelease(preset);
       log.waitFor("didn't find an IR filename to restore");
     },
     {"Cathedrix::RestoreState()",
      "Cathedrix::RestoreState(): didn't find an IR filename to restore"}},
};

// "preset saved with a file" -> PresetSavedWithAFile
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  // GoogleTest accepts no spaces in test names, so each word is joined to the one before with a
  // capital first letter. Descriptions that differ only in spaces or punctuation could end up with
  // the same name, which GoogleTest refuses.
  std::string name;
  bool upper = true;
  for (const char* c = info.param.what; *c; ++c) {
    // The cast matters because isalnum and toupper are undefined for negative values, which a
    // plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(*c))) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

// Makes one test of each row, named like Rows/EffectLogText.IsWordForWord/BackgroundLoad.
INSTANTIATE_TEST_SUITE_P(Rows, EffectLogText, ::testing::ValuesIn(rows), rowName);

}  // namespace
}  // namespace effecttest
