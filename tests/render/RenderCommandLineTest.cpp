// The renderer's command line as a user meets it: errors with their exit
// codes and messages (and never a partial OUTPUT), the summary and what
// --quiet and --verbose change, presets saved and used, the --plot picture,
// and an interrupted run.

#include <cairo.h>
#include <sndfile.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <ostream>
#include <thread>

#include "RenderTestSupport.h"

namespace rendertest {
namespace {


// One row of the error table. The placeholders are replaced in the message as well as in the
// arguments, because messages quote paths.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;  // {in}, {ir}, {out}, {dir} stand for the fixture's paths
  int exitCode;
  // Part of the line expected on standard error, not the whole of it.
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing row would be shown as the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

// TEST_P needs a class that is both a test fixture and a source of parameters. RenderFiles brings
// the first with its scratch files, WithParamInterface the second.
class RenderErrors : public RenderFiles, public ::testing::WithParamInterface<ErrorCase> {
 protected:
  // Replaces every occurrence of each token. The search goes on behind the inserted value, so the
  // loop ends even if a path happened to contain the token itself.
  std::string expand(std::string text) {
    for (const auto& [token, value] : std::vector<std::pair<std::string, std::string>>{
             {"{in}", input()}, {"{ir}", ir()}, {"{out}", output()}, {"{dir}", scratch.folder()}})
      for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
  }
  // Each argument is expanded on its own and stays one argument, even when the folder's path
  // contains spaces.
  std::vector<std::string> expand(const std::vector<std::string>& args) {
    std::vector<std::string> result;
    for (const std::string& arg : args) result.push_back(expand(arg));
    return result;
  }
};

// Every row makes the whole set of files, whichever of them it uses, so a new row can name any of
// them without extra setup.
TEST_P(RenderErrors, FailsWithOneLineAndItsExitCodeAndWritesNothing) {
  const ErrorCase& p = GetParam();
  // Fixture files some rows need.
  writeSound(scratch.path("three.wav"), {noise(100, 5), noise(100, 6), noise(100, 7)}, kRate);
  // Has content but no sound header, while empty.wav below has no bytes at all. Both must end in
  // the same "cannot read" message.
  writeText(scratch.path("garbage.wav"), std::string(3000, '\x5a') + "not audio at all");
  writeText(scratch.path("empty.wav"), "");
  // A proper sound file with one channel of length zero. It opens, so the IR row that uses it gets
  // past the opening and fails on the missing frames.
  writeSound(scratch.path("noframes.wav"), {std::vector<float>()}, kRate);
  // Half a second of ordinary samples, so the rate of 800 Hz is the only thing to refuse.
  writeSound(scratch.path("slow.wav"), {noise(400, 8)}, 800.0);
  writeText(scratch.path("notaplist.aupreset"), "just some text");
  // A well-formed property list with a preset's keys. It passes the parsing that stops
  // notaplist.aupreset and is refused for belonging to another effect. The row that makes it both
  // preset and output expects exit code 2, so the overwrite check has to come before the preset's
  // content is judged.
  writeText(scratch.path("foreign.aupreset"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
            "<key>type</key><integer>1635083896</integer>\n<key>subtype</key><integer>1</integer>\n"
            "<key>manufacturer</key><integer>2</integer>\n<key>version</key><integer>0</integer>\n"
            "<key>name</key><string>someone else's</string>\n</dict>\n</plist>\n");
  // The ending is a valid output type, so the row gets past the check of the name and fails only
  // because the path is a folder.
  mkdir(scratch.path("folder.wav").c_str(), 0755);
  // Other names of the fixture's files, for the rows about a file written
  // over one that is read (or written) too.
  mkdir(scratch.path("sub").c_str(), 0755);
  symlink("in.wav", scratch.path("link-to-in.wav").c_str());
  // The picture links end in .png because --plot refuses other names first, and the row would then
  // test the wrong error.
  symlink(input().c_str(), scratch.path("in-picture.png").c_str());
  symlink("out.wav", scratch.path("out-picture.png").c_str());
  symlink("hall.wav", scratch.path("link-to-hall.wav").c_str());
  // Named .wav for the same reason: OUTPUT must have a known file type before the comparison with
  // the preset can matter.
  symlink("foreign.aupreset", scratch.path("preset.wav").c_str());
  // A hard link has no target to resolve, so comparing resolved paths would not find the match.
  // Only the file's identity, its device and inode, shows it.
  link(input().c_str(), scratch.path("hard-in.wav").c_str());
  // Inputs whose audio cannot be read to its end: a FLAC file damaged in the
  // middle, with and without the total length in its header, and one cut
  // short; and a float file holding a sample that is not a number.
  const std::string flac = scratch.path("damaged.flac");
  writeSound(flac, {noise(96000, 13)}, kRate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  std::string bytes = readText(flac);
  // Cut from the intact bytes, before the loop below damages them, so this file has only one thing
  // wrong with it.
  writeText(scratch.path("cut.flac"), bytes.substr(0, bytes.size() / 2));
  // XOR with a nonzero value changes every one of the 500 bytes and keeps the file's size. The
  // header at the start stays intact, so the file still opens and the failure comes while
  // decoding.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 500; ++i) bytes[i] ^= 0x55;
  writeText(flac, bytes);
  writeText(scratch.path("damaged-unknown-length.flac"), withoutFlacLength(bytes));
  std::vector<float> withNaN = noise(4800, 14);
  // Index 2400 is sample 2401 counted from one, and 2400 / 48000 is 0.050 s, as the
  // InputNotANumber row expects. The first channel is finite throughout, so a check of that
  // channel alone would miss it.
  withNaN[2400] = std::nanf("");
  writeSound(scratch.path("nan.wav"), {noise(4800, 15), withNaN}, kRate);
  // Taken after the last file is made. Any file created later by the test itself would look like
  // something the run wrote.
  before_ = scratch.entries();

  const RunResult run = runRenderer(expand(p.args));
  EXPECT_EQ(run.exitCode, p.exitCode) << run.err;
  EXPECT_NE(run.err.find(expand(p.message)), std::string::npos) << "standard error: " << run.err;
  // Exactly one line feed, so a usage text or a second message after the error fails the row.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // line begins with the program's name.
  EXPECT_EQ(run.err.rfind("cathedrix-render: ", 0), 0u) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  expectNothingWritten();
}

// The scratch folder exists only while a test runs, so this constant holds the token and each test
// expands it.
const std::string kMissing = "{dir}/missing.wav";

INSTANTIATE_TEST_SUITE_P(
    Rows, RenderErrors,
    ::testing::Values(
        // Usage: exit code 2.
        ErrorCase{"UnknownOption", {"--backwards", "{in}", "{out}"}, 2, "unknown option '--backwards'"},
        ErrorCase{"UnknownShortOption", {"-x", "{in}", "{out}"}, 2, "unknown option '-x'"},
        ErrorCase{"MixAbove100", {"-m", "101", "{in}", "{out}"}, 2, "-m 101: outside 0 to 100 %"},
        ErrorCase{"MixBelow0", {"--mix", "-1", "{in}", "{out}"}, 2, "--mix -1: outside 0 to 100 %"},
        ErrorCase{"MixNotANumber", {"--mix", "lots", "{in}", "{out}"}, 2, "--mix lots: not a number"},
        ErrorCase{"GainBelowMinus40", {"-g", "-40.5", "{in}", "{out}"}, 2, "-g -40.5: outside -40 to 12 dB"},
        ErrorCase{"GainAbove12", {"--gain=13", "{in}", "{out}"}, 2, "--gain 13: outside -40 to 12 dB"},
        ErrorCase{"PreDelayAbove500", {"--predelay", "600", "{in}", "{out}"}, 2, "--predelay 600: outside 0 to 500 ms"},
        ErrorCase{"LowCutBelowOff", {"--lowcut=10", "{in}", "{out}"}, 2, "--lowcut 10: outside 20 to 1000 Hz"},
        ErrorCase{"PeakQNotANumber", {"--peakq", "sharp", "{in}", "{out}"}, 2, "--peakq sharp: not a number"},
        ErrorCase{"BlockZero", {"-b", "0", "{in}", "{out}"}, 2, "-b 0: outside 1 to 8192 frames"},
        ErrorCase{"BlockTooLarge", {"--block", "8193", "{in}", "{out}"}, 2, "--block 8193: outside 1 to 8192 frames"},
        ErrorCase{"BlockFraction", {"--block", "51.2", "{in}", "{out}"}, 2, "--block 51.2: not a whole number"},
        ErrorCase{"UnknownFormat", {"--format", "8", "{in}", "{out}"}, 2, "--format 8: unknown sample format"},
        ErrorCase{"FlacCannotHoldFloat",
                  {"--format", "float", "{in}", "{dir}/out.flac"},
                  2,
                  "FLAC files cannot hold 32-bit float samples"},
        ErrorCase{"UnknownOutputType", {"{in}", "{dir}/out.xyz"}, 2, "unknown file type '.xyz'"},
        ErrorCase{"PlotNotPng", {"--plot", "{dir}/picture.jpg", "{in}", "{out}"}, 2, "name it FILE.png"},
        ErrorCase{"MissingValue", {"{in}", "{out}", "--ir"}, 2, "--ir: missing value"},
        ErrorCase{"NoArguments", {}, 2, "missing INPUT and OUTPUT"},
        ErrorCase{"OnlyInput", {"{in}"}, 2, "missing OUTPUT"},
        ErrorCase{"ThreeArguments", {"{in}", "{out}", "{dir}/more.wav"}, 2, "unexpected argument"},
        // A file written over one that is read or written too: refused by
        // identity, whatever the spelling.
        ErrorCase{"OutputIsTheInput", {"{in}", "{in}"}, 2, "OUTPUT {in} would overwrite INPUT {in} (the same file)"},
        ErrorCase{"OutputIsTheInputSpeltAnotherWay",
                  {"{in}", "{dir}/sub/.././in.wav"},
                  2,
                  "would overwrite INPUT {in} (the same file)"},
        ErrorCase{"OutputIsALinkToTheInput", {"{in}", "{dir}/link-to-in.wav"}, 2, "would overwrite INPUT"},
        ErrorCase{"OutputIsAHardLinkToTheInput", {"{in}", "{dir}/hard-in.wav"}, 2, "would overwrite INPUT"},
        ErrorCase{"OutputIsTheIR",
                  {"-i", "{dir}/./hall.wav", "{in}", "{dir}/link-to-hall.wav"},
                  2,
                  "OUTPUT {dir}/link-to-hall.wav would overwrite the IR {dir}/./hall.wav (the same file)"},
        ErrorCase{"OutputIsThePresetRead",
                  {"--preset", "{dir}/foreign.aupreset", "{in}", "{dir}/preset.wav"},
                  2,
                  "would overwrite the preset {dir}/foreign.aupreset"},
        ErrorCase{"PlotIsTheInput", {"--plot", "{dir}/in-picture.png", "{in}", "{out}"}, 2, "--plot {dir}/in-picture.png would overwrite INPUT"},
        ErrorCase{"PlotIsTheOutput", {"--plot", "{dir}/out-picture.png", "{in}", "{out}"}, 2, "would overwrite OUTPUT {out}"},
        ErrorCase{"SavedPresetIsTheInput", {"--save-preset", "{in}", "{in}", "{out}"}, 2, "--save-preset {in} would overwrite INPUT"},
        ErrorCase{"SavedPresetIsTheIR",
                  {"-i", "{ir}", "--save-preset", "{dir}/link-to-hall.wav", "{in}", "{out}"},
                  2,
                  "would overwrite the IR"},
        ErrorCase{"SavedPresetIsTheOutput", {"--save-preset", "{out}", "{in}", "{out}"}, 2, "would overwrite OUTPUT"},
        ErrorCase{"SavedPresetIsThePlotNotYetWritten",
                  {"--plot", "{dir}/new.png", "--save-preset", "{dir}/sub/../new.png", "{in}", "{out}"},
                  2,
                  "--save-preset {dir}/sub/../new.png would overwrite --plot {dir}/new.png (the same file)"},
        ErrorCase{"ThreeChannelInput",
                  {"{dir}/three.wav", "{out}"},
                  2,
                  "3 channels; the effect renders mono or stereo input only"},
        // Run time: exit code 1.
        ErrorCase{"InputMissing", {kMissing, "{out}"}, 1, "missing.wav: cannot read"},
        ErrorCase{"InputNotAudio", {"{dir}/garbage.wav", "{out}"}, 1, "garbage.wav: cannot read"},
        ErrorCase{"InputEmpty", {"{dir}/empty.wav", "{out}"}, 1, "empty.wav: cannot read"},
        ErrorCase{"InputDamaged",
                  {"{dir}/damaged.flac", "{out}"},
                  1,
                  "damaged.flac: the audio cannot be read past "},
        ErrorCase{"InputDamagedWithoutLength",
                  {"{dir}/damaged-unknown-length.flac", "{out}"},
                  1,
                  "damaged-unknown-length.flac: the audio cannot be read past "},
        ErrorCase{"InputCutShort",
                  {"{dir}/cut.flac", "{out}"},
                  1,
                  "cut.flac: the audio cannot be read past "},
        ErrorCase{"InputNotANumber",
                  {"{dir}/nan.wav", "{out}"},
                  1,
                  "nan.wav: sample 2401 of channel 2 (at 0.050 s) is not a finite number"},
        ErrorCase{"InputRateOutOfRange", {"{dir}/slow.wav", "{out}"}, 1,
                  "slow.wav: a sample rate of 800 Hz is outside what the effect renders"},
        ErrorCase{"IRMissing",
                  {"-i", kMissing, "{in}", "{out}"},
                  1,
                  "missing.wav: the IR failed to load (loading status 1, failed): WARNING, couldn't load stuff. An "
                  "error occurred in FSPathMakeRef"},
        ErrorCase{"IRNotAudio",
                  {"-i", "{dir}/garbage.wav", "{in}", "{out}"},
                  1,
                  "garbage.wav: the IR failed to load (loading status 1, failed): WARNING, couldn't load stuff. An "
                  "error occurred in ExtAudioFileOpen"},
        ErrorCase{"IRWithoutFrames",
                  {"-i", "{dir}/noframes.wav", "{in}", "{out}"},
                  1,
                  "noframes.wav: the IR failed to load (loading status 1, failed): WARNING, couldn't load stuff. The "
                  "file holds no audio frames"},
        ErrorCase{"IRIsAFolder", {"-i", "{dir}", "{in}", "{out}"}, 1, "the IR failed to load (loading status 1"},
        ErrorCase{"OutputFolderMissing", {"{in}", "{dir}/nowhere/out.wav"}, 1, "nowhere/out.wav: cannot write"},
        ErrorCase{"OutputIsAFolder", {"{in}", "{dir}/folder.wav"}, 1, "folder.wav: cannot write: it is a folder"},
        ErrorCase{
            "PlotFolderMissing", {"--plot", "{dir}/nowhere/p.png", "{in}", "{out}"}, 1, "nowhere/p.png: cannot write"},
        ErrorCase{"PresetMissing",
                  {"--preset", "{dir}/none.aupreset", "{in}", "{out}"},
                  1,
                  "none.aupreset: cannot read the preset"},
        ErrorCase{"PresetNotAPropertyList",
                  {"--preset", "{dir}/notaplist.aupreset", "{in}", "{out}"},
                  1,
                  "notaplist.aupreset: cannot read the preset: not a property list"},
        ErrorCase{"PresetOfAnotherEffect",
                  {"--preset", "{dir}/foreign.aupreset", "{in}", "{out}"},
                  1,
                  "foreign.aupreset: not a preset of this effect"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Mode 0555 gives nobody write permission, so creating any file in the folder fails for an
// ordinary user, and the message must carry the system's reason.
TEST_F(RenderFiles, AReadOnlyFolderIsAnOutputThatCannotBeWritten) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const std::string locked = scratch.path("locked");
  mkdir(locked.c_str(), 0555);
  const RunResult run = runRenderer({input(), locked + "/out.wav"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("locked/out.wav: cannot write: Permission denied"), std::string::npos) << run.err;
}

// A disk that fills while the picture is written (here a limit on file
// sizes, its signal ignored, so that writes fail as on a full disk): the
// message names the picture asked for, not the temporary file, and the old
// picture stays.
TEST_F(RenderFiles, APictureOntoAFullDiskIsNamedAndTheOldOneStays) {
  const std::string picture = scratch.path("picture.png"), output = scratch.path("nowhere.wav");
  writeText(picture, "an old picture");
  ASSERT_EQ(symlink("/dev/null", output.c_str()), 0);  // the sound goes nowhere; only the picture meets the limit
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 4096;
  const auto handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const RunResult run = runRenderer({"-q", "--plot", picture, input(), output});
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, handler);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find(picture + ": cannot write the picture"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(".part-"), std::string::npos) << "a temporary file is named: " << run.err;
  EXPECT_EQ(readText(picture), "an old picture");
}

// What replacing a file keeps: its permission bits, and a symbolic link
// stays a link to the file it names, which receives the new content.
TEST_F(RenderFiles, ReplacedFilesKeepTheirPermissionsAndLinksStayLinks) {
  const std::string picture = scratch.path("picture.png"), preset = scratch.path("settings.aupreset");
  writeText(picture, "an old picture");
  writeText(preset, "an old preset");
  // Three different modes, so that files which swapped their bits or got a common default would
  // show. They are set with chmod because the umask does not alter what chmod sets.
  ASSERT_EQ(chmod(output().c_str(), 0604), 0);
  ASSERT_EQ(chmod(picture.c_str(), 0640), 0);
  ASSERT_EQ(chmod(preset.c_str(), 0600), 0);
  RunResult run = runRenderer({"-q", "--plot", picture, "--save-preset", preset, input(), output()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Uses lstat, so a link would be judged by itself and not by its target. A missing file gives
  // -1, which equals no mode. The mask drops the file type and keeps the permission bits.
  auto mode = [](const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  };
  EXPECT_EQ(mode(output()), 0604);
  EXPECT_EQ(mode(picture), 0640);
  EXPECT_EQ(mode(preset), 0600);
  // The input has 4800 frames, and without an IR the run adds a tail of 5.
  EXPECT_EQ(readSound(output()).frames(), 4800u + 5u);

  // A link to an existing file, a link to a file not yet there, and a chain
  // of two links, each relative to its own folder.
  mkdir(scratch.path("real").c_str(), 0755);
  writeText(scratch.path("real/old.wav"), kPrevious);
  // Targets are relative to the folder that holds the link. The chain goes from real/chain.wav to
  // ../to-old.wav and from there to real/old.wav, so resolving against the working directory would
  // miss the file.
  ASSERT_EQ(symlink("real/old.wav", scratch.path("to-old.wav").c_str()), 0);
  // The target does not exist yet. The run has to create real/new.wav and leave the link in place.
  ASSERT_EQ(symlink("real/new.wav", scratch.path("to-new.wav").c_str()), 0);
  ASSERT_EQ(symlink("../to-old.wav", scratch.path("real/chain.wav").c_str()), 0);
  for (const char* link : {"to-old.wav", "to-new.wav", "real/chain.wav"}) {
    SCOPED_TRACE(link);
    run = runRenderer({"-q", input(), scratch.path(link)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    struct stat info {};
    // lstat describes the link itself. stat would follow it and report a regular file even when
    // the link is intact.
    ASSERT_EQ(lstat(scratch.path(link).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
  }
  EXPECT_EQ(readSound(scratch.path("real/old.wav")).frames(), 4800u + 5u);
  EXPECT_EQ(readSound(scratch.path("real/new.wav")).frames(), 4800u + 5u);
  // Both the links' folder and the targets' folder are searched, because a temporary file could
  // have been left in either.
  for (const char* folder : {"", "real/"})
    for (const auto& name : ScratchFolder::entriesOf(scratch.path(folder)))
      EXPECT_EQ(name.find(".part-"), std::string::npos) << folder << name;
}

// Names as long as the file system allows (255 bytes) work for every file
// the renderer writes, though its temporary names add to them.
TEST_F(RenderFiles, OutputNamesAsLongAsTheFileSystemAllowsWork) {
  // 251 letters and a four-character ending make exactly 255 bytes.
  const std::string stem(251, 'x');
  const std::string out = scratch.path(stem + ".wav"), picture = scratch.path(stem + ".png"),
                    preset = scratch.path(stem + ".pre");
  const RunResult run = runRenderer({"-q", "--plot", picture, "--save-preset", preset, input(), out});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readSound(out).frames(), 4800u + 5u);
  EXPECT_TRUE(exists(picture));
  EXPECT_NE(readText(preset).find("<plist"), std::string::npos);
}

// A device is written into, never replaced by a plain file.
TEST_F(RenderFiles, ADeviceAsOutputIsWrittenIntoAndStaysADevice) {
  const std::string device = scratch.path("null.wav");
  // Making a device node usually needs root, so the test is skipped for ordinary users. Major 1,
  // minor 3 is the null device on Linux, which accepts the audio and discards it.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
  const RunResult run = runRenderer({"-q", input(), device});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat info {};
  ASSERT_EQ(lstat(device.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  for (const auto& name : scratch.entries()) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

TEST_F(RenderFiles, ASuccessfulRunReplacesOutputAndSaysWhatItDid) {
  const RunResult run = runRenderer({"-i", ir(), input(), output()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << "no log lines without --verbose, no progress bar off a terminal: " << run.err;
  // The parts below are looked for one by one, so this count is what holds them to a single
  // summary line.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  for (const char* part : {"in.wav -> ", "out.wav: stereo, 48000 Hz, 0.100 s + 0.300 s tail", "32-bit float WAV",
                           "IR hall.wav (Split Stereo, 0.3 seconds)", "mix 70 %, gain 0 dB", "x real time"})
    EXPECT_NE(run.out.find(part), std::string::npos) << "missing '" << part << "' in " << run.out;
  // The 0.3 second IR adds its own length as the tail: 0.3 x 48000 is 14400 frames after the 4800
  // of the input.
  EXPECT_EQ(readSound(output()).frames(), 4800u + 14400u);
  for (const auto& name : scratch.entries()) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

TEST_F(RenderFiles, AnInputShorterThanItsHeaderSaysEndsWhereItsDataEnds) {
  // A 16-bit WAV of 1000 frames whose header promises 100 seconds.
  const std::string cut = scratch.path("cut.wav");
  writeSound(cut, {noise(1000, 12)}, kRate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::string bytes = readText(cut);
  // In a WAV file the four letters "data" are followed by the size of the samples in bytes, as a
  // 32-bit little-endian number.
  const std::size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // One channel of 16-bit samples takes 2 bytes a frame, so 100 seconds at 48000 Hz are 9,600,000
  // bytes. The data really there is 2000 bytes.
  const std::uint32_t promised = 100 * 48000 * 2;
  // Lowest byte first: 9,600,000 is 0x00927C00 and is stored as 00 7C 92 00.
  for (int i = 0; i < 4; ++i) bytes[data + 4 + i] = static_cast<char>((promised >> (8 * i)) & 0xff);
  writeText(cut, bytes);

  const RunResult run = runRenderer({"-m", "100", cut, output()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readSound(output()).frames(), 1000u + 5u);
  // The times come from the frames read, not from the header: 1000 / 48000 rounds to 0.021 s and
  // the 5 tail frames to 0.0001 s.
  EXPECT_NE(run.out.find("0.021 s + 0.0001 s tail"), std::string::npos) << run.out;
}

TEST_F(RenderFiles, QuietPrintsNothingAndVerboseShowsTheEngineOnStandardError) {
  // The run has an IR, so there are engine messages and a summary to suppress, as the verbose run
  // below shows.
  const RunResult quiet = runRenderer({"-q", "-i", ir(), input(), output()});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_TRUE(quiet.out.empty()) << quiet.out;
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;

  const RunResult verbose = runRenderer({"-v", "-i", ir(), input(), output()});
  ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
  // 8192 is also the largest value --block accepts.
  EXPECT_NE(verbose.err.find("Cathedrix::Initialize(): maxFramesPerSlice=8192"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find("IR::IR(): scaling filters by "), std::string::npos) << verbose.err;
  // The engine's messages go to standard error, so a script that reads standard output gets the
  // same single line with or without -v.
  EXPECT_EQ(std::count(verbose.out.begin(), verbose.out.end(), '\n'), 1) << "only the summary: " << verbose.out;
  EXPECT_NE(verbose.out.find("Split Stereo"), std::string::npos);
}

TEST_F(RenderFiles, AProgressBarShowsOnATerminalOnly) {
  // The 4800 input frames and 14400 tail frames make 300 slices of 64 frames, so the bar has many
  // steps to advance through.
  const RunResult terminal = runRendererOnTerminal({"-b", "64", "-i", ir(), input(), output()});
  ASSERT_EQ(terminal.exitCode, 0) << terminal.err;
  EXPECT_NE(terminal.err.find("rendering ["), std::string::npos) << terminal.err;
  EXPECT_NE(terminal.err.find("100%"), std::string::npos) << terminal.err;
  // This escape sequence erases from the cursor to the end of the line.
  EXPECT_NE(terminal.err.find("\033[K"), std::string::npos) << "the bar is cleared at the end";

  // Here standard error is a terminal too, so it is -q alone that keeps the bar away.
  const RunResult quiet = runRendererOnTerminal({"-q", "-i", ir(), input(), output()});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
  // Off a terminal (a pipe, in the other tests) standard error stays empty.
}

TEST_F(RenderFiles, HelpAndVersionAnswerOnStandardOutput) {
  // Neither option needs INPUT or OUTPUT, though a run without any arguments is a usage error.
  const RunResult help = runRenderer({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* part : {"Usage: cathedrix-render [OPTIONS] INPUT OUTPUT", "-i, --ir FILE", "--save-preset FILE",
                           "--plot FILE.png", "--format FORMAT", "Exit status"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  const RunResult version = runRenderer({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Only the beginning is compared, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("cathedrix-render ", 0), 0u) << version.out;
}

// A --plot picture as pixels: three panels (input, IR, output) under a
// heading, whose waveforms are drawn in their own colours.
class Picture {
 public:
  // Cairo returns a surface even when the file is missing or damaged, with the error kept in its
  // status. Callers therefore check loaded() before they trust sizes or pixels, and the destructor
  // can destroy the surface in either case.
  explicit Picture(const std::string& path) : image_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Picture() { cairo_surface_destroy(image_); }
  // A copy would hold the same surface, and both destructors would then destroy it.
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  bool loaded() const { return cairo_surface_status(image_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(image_); }
  int height() const { return cairo_image_surface_get_height(image_); }

  // Pixels of rows [top, bottom) and columns [left, right) whose colour
  // matches(r, g, b).
  template <typename Matches>
  int count(int top, int bottom, Matches matches, int left = 0, int right = 1 << 30) const {
    const unsigned char* data = cairo_image_surface_get_data(image_);
    // A row may take more bytes than width times 4, because Cairo aligns rows, so the stride is
    // what leads from one row to the next.
    const int stride = cairo_image_surface_get_stride(image_);
    int n = 0;
    // Both loops also stop at the picture's own edge, which lets the large default for right mean
    // "to the end of the row". There is no such check at the other side, so top and left must not
    // be negative.
    for (int y = top; y < bottom && y < height(); ++y)
      for (int x = left; x < right && x < width(); ++x) {
        const auto* pixel = data + y * stride + x * 4;  // B, G, R, unused
        // Bytes lie in the order blue, green, red, so the indices run backwards to give matches
        // its r, g, b.
        if (matches(pixel[2], pixel[1], pixel[0])) ++n;
      }
    return n;
  }
  // Rows of panel i (0: input, 1: IR, 2: output).
  static int panelTop(int i) { return kTop + i * kPanel; }
  // The first row after the panel, equal to panelTop(i + 1). Panel 1 takes rows 300 to 559, and
  // its bottom is 560.
  static int panelBottom(int i) { return kTop + (i + 1) * kPanel; }

  // The tests compare channels with each other, so white, grey and black never pass. A pixel of
  // (40, 90, 200) is blue: 200 is above 150, above 40 + 60 and above 90 + 30. Blue, red and green
  // each need their own channel to lead both others, so no pixel counts for two of them.
  static bool blue(int r, int g, int b) { return b > 150 && b > r + 60 && b > g + 30; }
  static bool red(int r, int g, int b) { return r > 150 && r > g + 60 && r > b + 60; }
  static bool green(int r, int g, int b) { return g > 110 && g > r + 40 && g > b + 30; }
  // A sum below 150 means less than 50 a channel on average, which leaves out light backgrounds
  // and pale lines.
  static bool dark(int r, int g, int b) { return r + g + b < 150; }

 private:
  // The heading's height and each panel's height in pixels. They must agree with what the renderer
  // draws, or the counts look at the wrong rows.
  static constexpr int kTop = 40, kPanel = 260;
  cairo_surface_t* image_;
};

TEST_F(RenderFiles, PlotDrawsThreeLabelledWaveforms) {
  const std::string picture = scratch.path("picture.png");
  const RunResult run = runRenderer({"-i", ir(), "--plot", picture, input(), output()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Picture image(picture);
  ASSERT_TRUE(image.loaded());
  EXPECT_EQ(image.width(), 1200);
  // A heading of 40 rows, three panels of 260 and a margin of 10 give 830.
  EXPECT_EQ(image.height(), 40 + 3 * 260 + 10);
  // The counts are lower bounds, not exact numbers, so small changes in how lines are drawn do not
  // fail the test.
  EXPECT_GT(image.count(Picture::panelTop(0), Picture::panelBottom(0), Picture::blue), 2000) << "input waveform";
  EXPECT_GT(image.count(Picture::panelTop(1), Picture::panelBottom(1), Picture::red), 300) << "IR waveform";
  EXPECT_GT(image.count(Picture::panelTop(2), Picture::panelBottom(2), Picture::green), 2000) << "output waveform";
  // Covers the IR and output panels together, rows 300 to 819. A single blue pixel there fails.
  EXPECT_EQ(image.count(Picture::panelTop(1), Picture::panelBottom(2), Picture::blue), 0)
      << "the input's colour stays in its panel";
  // Each panel has a title: dark text pixels in its first rows.
  for (int i = 0; i < 3; ++i)
    EXPECT_GT(image.count(Picture::panelTop(i), Picture::panelTop(i) + 24, Picture::dark), 100)
        << "title of panel " << i;
  EXPECT_NE(run.out.find("picture " + picture), std::string::npos) << run.out;
}

// A FLAC stream whose header gives no length (as a streaming encoder writes
// it) is read to its end; the picture's time axis is its real length.
TEST_F(RenderFiles, AnInputOfUnknownLengthIsReadToItsEnd) {
  const std::string flac = scratch.path("stream.flac"), picture = scratch.path("stream.png");
  writeSound(flac, {noise(48000, 16), noise(48000, 17)}, kRate, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  // The file is rewritten in place with its length removed, while the audio stays whole. That
  // differs from the damaged FLAC among the error rows, which must fail.
  writeText(flac, withoutFlacLength(readText(flac)));
  const RunResult run = runRenderer({"-m", "100", "--plot", picture, flac, output()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("stereo, 48000 Hz, 1.000 s + 0.0001 s tail"), std::string::npos) << run.out;
  const Sound out = readSound(output());
  ASSERT_EQ(out.frames(), 48000u + 5u);
  const Sound in = readSound(flac);
  // Without an IR and at 100 % mix the output follows the input within the tolerance. Steps of 997
  // frames compare 49 places in each channel, spread over the whole second.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 48000; i += 997) EXPECT_NEAR(out.channels[c][i], in.channels[c][i], 2e-3) << i;

  // The input fills its panel from left to right, not one column of it.
  const Picture image(picture);
  ASSERT_TRUE(image.loaded());
  const int top = Picture::panelTop(0), bottom = Picture::panelBottom(0);
  // The picture is 1200 columns wide, so these two ranges lie near its left and right ends. A time
  // axis built on a wrong length would leave at least one of them nearly empty.
  EXPECT_GT(image.count(top, bottom, Picture::blue, 70, 300), 1000);
  EXPECT_GT(image.count(top, bottom, Picture::blue, 900, 1170), 1000);
}

// Samples huge enough to overflow the arithmetic: whatever the engine makes
// of them, a run that reports success wrote finite samples only.
TEST_F(RenderFiles, ARunNeverSucceedsWithSamplesThatAreNotFinite) {
  const std::string huge = scratch.path("huge.wav");
  std::vector<float> samples(4800);
  // The values are finite and just below the largest float, about 3.4e38, so the input itself is
  // valid. A gain of 12 dB multiplies by about 3.98, giving roughly 1.2e39, which a 32-bit float
  // cannot hold.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 7 == 0 ? 3e38f : -3e38f;
  writeSound(huge, {samples}, kRate);
  // The snapshot is taken again so that huge.wav counts as present before the run.
  before_ = scratch.entries();
  const RunResult run = runRenderer({"-m", "100", "-g", "12", huge, output()});
  // Either outcome is accepted, but each has its rule: success means finite samples throughout,
  // and failure means exit code 1, the message and nothing written.
  if (run.exitCode == 0) {
    const Sound out = readSound(output());
    for (std::size_t i = 0; i < out.frames(); ++i)
      ASSERT_TRUE(std::isfinite(out.channels[0][i])) << "sample " << i << " of a successful run";
  } else {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("is not a finite number"), std::string::npos) << run.err;
    expectNothingWritten();
  }
}

TEST_F(RenderFiles, AnIRThatTakesLongerThanTheLoadTimeoutFailsTheRun) {
  // Twenty seconds to resample and measure take the effect far longer than 0.1 s.
  const std::string big = scratch.path("big.wav");
  // Two channels of 882,000 frames at 44100 Hz. The input runs at 48000 Hz, so the IR has to be
  // resampled before use.
  writeSound(big, {decayingNoise(20 * 44100, 7, 5.0, 44100.0), decayingNoise(20 * 44100, 8, 5.0, 44100.0)}, 44100.0);
  before_ = scratch.entries();
  // The clock starts after the big file has been made, so only the run itself is measured.
  const auto started = std::chrono::steady_clock::now();
  const RunResult run = runRenderer({"--load-timeout", "0.1", "-i", big, input(), output()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("big.wav: the IR was still loading after 0.1 seconds; gave up"), std::string::npos) << run.err;
  // The limit is far above the 0.1 s timeout to allow for slow machines, yet a run that hung on
  // the load would still exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the load was cancelled";
  expectNothingWritten();
}

TEST_F(RenderFiles, TheBuiltInExampleIsTheSameEveryTimeAndRendersAsAHall) {
  // Two separate folders, so the second run cannot simply leave the files of the first in place.
  for (const char* folder : {"one", "two"}) {
    mkdir(scratch.path(folder).c_str(), 0755);
    const RunResult made = runProgram(CATHEDRIX_MAKE_EXAMPLE_EXECUTABLE, {scratch.path(folder)});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  // Whole files are compared byte for byte, headers included, so a time stamp or an unseeded
  // random number would show.
  for (const char* name : {"hall.wav", "dry.wav"})
    EXPECT_EQ(readText(scratch.path(std::string("one/") + name)), readText(scratch.path(std::string("two/") + name)))
        << name << " differs between runs";
  const Sound hall = readSound(scratch.path("one/hall.wav"));
  const Sound dry = readSound(scratch.path("one/dry.wav"));
  EXPECT_EQ(hall.channels.size(), 2u);
  // 120,000 frames at 48000 Hz are the 2.5 seconds that the summary below names, and the dry
  // sound's 216,000 frames are 4.5 seconds.
  EXPECT_EQ(hall.frames(), 120000u);
  EXPECT_EQ(dry.channels.size(), 2u);
  EXPECT_EQ(dry.frames(), 216000u);

  const RunResult run = runRenderer({"-i", scratch.path("one/hall.wav"), "--plot", scratch.path("one/wet.png"),
                                     scratch.path("one/dry.wav"), scratch.path("one/wet.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("IR hall.wav (Split Stereo, 2.5 seconds)"), std::string::npos) << run.out;
  // The tail is as long as the hall, so the result has 336,000 frames, or 7 seconds.
  EXPECT_EQ(readSound(scratch.path("one/wet.wav")).frames(), 216000u + 120000u);
}

// Where the program looks for CathedrixEffect.component: beside itself, then
// in ../lib/cathedrix (the installed layout), after CATHEDRIX_BUNDLE_PATH
// when that is set.
TEST_F(RenderFiles, FindsTheEffectInTheInstalledLayoutOrSaysItIsMissing) {
  // The folder of the built renderer, where the effect bundle lies beside it. The link made
  // further down points there.
  const std::string build = rendererPath().substr(0, rendererPath().rfind('/'));
  mkdir(scratch.path("bin").c_str(), 0755);
  mkdir(scratch.path("lib").c_str(), 0755);
  mkdir(scratch.path("lib/cathedrix").c_str(), 0755);
  // A copy: a symbolic link would lead the program back to the build tree.
  const std::string program = scratch.path("bin/cathedrix-render");
  writeText(program, readText(rendererPath()));
  // Writing the bytes does not carry over the permission to execute, and the copy could not be
  // started without it.
  chmod(program.c_str(), 0755);

  // This run has to come before the link below is made. The variable names a folder without the
  // bundle, and bin and lib/cathedrix don't hold it yet either, so each place the program looks is
  // empty.
  const RunResult missing = runProgram(program, {input(), output()}, {"CATHEDRIX_BUNDLE_PATH=" + scratch.folder()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("CathedrixEffect.component: effect not found"), std::string::npos) << missing.err;
  // Failing to find the effect must leave the earlier OUTPUT untouched, as other failures do.
  EXPECT_EQ(readText(output()), kPrevious);

  ASSERT_EQ(symlink((build + "/CathedrixEffect.component").c_str(),
                    scratch.path("lib/cathedrix/CathedrixEffect.component").c_str()),
            0);
  // With -v the program names the bundle it loaded, which proves that it came from the installed
  // layout and not from the build folder.
  const RunResult installed = runProgram(program, {"-v", "-i", ir(), input(), output()}, {"CATHEDRIX_BUNDLE_PATH="});
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_NE(installed.err.find("effect bundle " + scratch.path("lib/cathedrix/CathedrixEffect.component")),
            std::string::npos)
      << installed.err;
  EXPECT_EQ(readSound(output()).frames(), 4800u + 14400u);
}

// With measuring on (the suite switches it off), a run of half a second or so
// ends while the FFT planner measures the transforms of a 3 s IR in the
// background (the largest take the better part of a second each): the run
// ends at once and cleanly (a sanitizer build would report on standard
// error), and leaves the wisdom file whole or not at all.
TEST_F(RenderFiles, ARunEndsCleanlyWhileItsTransformsAreBeingMeasured) {
  writeSound(ir(), {decayingNoise(3 * 48000, 3, 0.5, kRate), decayingNoise(3 * 48000, 4, 0.5, kRate)}, kRate);
  writeSound(input(), {noise(19200, 1), noise(19200, 2)}, kRate);
  const std::string wisdom = scratch.path("cache/fftw-wisdom");
  // Slices of one frame make the run long enough to get into the measuring.
  const RunResult run = runRenderer({"-q", "--no-tail", "-b", "1", "-i", ir(), input(), output()},
                                    {"CATHEDRIX_FFTW_MEASURE=1", "CATHEDRIX_FFTW_WISDOM=" + wisdom});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readSound(output()).frames(), 19200u);
  for (const std::string& name : ScratchFolder::entriesOf(scratch.path("cache"))) {
    EXPECT_EQ(name, "fftw-wisdom");
    EXPECT_EQ(readText(wisdom).rfind("(fftw-3", 0), 0u);
  }
}

TEST_F(RenderFiles, AnInterruptedRunLeavesOutputAsItWas) {
  // Slices of one frame make a long enough run to interrupt.
  writeSound(input(), {noise(8000 * 180, 9)}, 8000.0);
  // Three minutes at 8000 Hz are 1,440,000 frames, and so as many slices.
  const int pid = startRenderer({"-b", "1", input(), output()});
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  kill(pid, SIGINT);
  const int code = waitForExit(pid, 60);
  // A fast machine may finish within the 400 ms. That run was never interrupted, so it can show
  // nothing here.
  if (code == 0) GTEST_SKIP() << "the run ended before the interruption reached it";
  // 128 plus the number of SIGINT, 2, the code shells use for a program ended by that signal.
  EXPECT_EQ(code, 130);
  EXPECT_EQ(readText(output()), kPrevious);
  for (const auto& name : scratch.entries()) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
}

// Waiting on a FIFO: for a writer to come, or for a writer that came and
// stalled. An interruption ends either wait as it ends a render.
TEST_F(RenderFiles, AnInterruptionWhileWaitingOnAFifoEndsTheRunAsInterrupted) {
  // The two turns block the program at different points: without a writer it waits to open the
  // FIFO, and with a stalled one it waits for more data.
  for (const bool writerStalls : {false, true}) {
    SCOPED_TRACE(writerStalls ? "a writer that stalls" : "no writer");
    const std::string fifo = scratch.path("fifo.wav"), errors = scratch.path("errors.txt");
    // Each turn makes the FIFO anew, which works only because the end of the loop removes it.
    // mkfifo fails on a name that exists.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int pid = startRenderer({fifo, output()}, errors);
    ASSERT_GT(pid, 0);
    int writer = -1;
    if (writerStalls) {
      // Opening for reading and writing does not wait for the other end.
      writer = open(fifo.c_str(), O_RDWR);
      ASSERT_GE(writer, 0);
      // These four bytes begin a WAV header. The writer then stays open without sending more, so
      // the reader gets no end of file and keeps waiting.
      ASSERT_EQ(write(writer, "RIFF", 4), 4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
    EXPECT_EQ(waitForExit(pid, 10), 130);
    // The entire standard error is compared, so an additional message about a file that cannot be
    // read would fail the test.
    EXPECT_EQ(readText(errors), "cathedrix-render: interrupted; nothing was written\n");
    EXPECT_EQ(readText(output()), kPrevious);
    // Closed only after the program has ended. Closing sooner would end the input and turn the
    // stall into a short file.
    if (writer >= 0) close(writer);
    unlink(fifo.c_str());
    unlink(errors.c_str());
    for (const auto& name : scratch.entries()) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace rendertest
