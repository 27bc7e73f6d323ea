// FFTW's plans across processes: a size without wisdom is measured in the
// background, swapped in under the FFT objects already made, and kept in the
// machine's wisdom file for the processes after. Each step runs
// fftw_plans_probe, a process of its own with a wisdom file in a temporary
// folder and measuring switched on (the suite switches it off for every other
// test). Sizes are ones no system wisdom is likely to hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFiles.h"

extern char** environ;

namespace {

struct ProbeRun {
  int status = -1;  // exit status; -1 when it did not end normally
  std::string out, err;
  bool has(const std::string& line) const { return ("\n" + out).find("\n" + line + "\n") != std::string::npos; }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the probe with the wisdom file `wisdom` and CATHEDRIX_FFTW_MEASURE set
// to `measure`, the rest of the environment as the test's. Fails the test
// when the probe does not end within a minute (it is then killed). It
// measures at the normal priority: at the idle one, a busy machine leaves
// the planner no time before a measuring's limit, and FFTW's wisdom of a
// measuring cut short serves no later process.
ProbeRun probe(const testsupport::TempDir& folder, const std::vector<std::string>& args, const std::string& wisdom,
               const std::string& measure = "normal") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("CATHEDRIX_FFTW_", 0) != 0 && entry.rfind("CATHEDRIX_LOG=", 0) != 0) env.push_back(entry);
  }
  env.push_back("CATHEDRIX_FFTW_WISDOM=" + wisdom);
  env.push_back("CATHEDRIX_FFTW_MACHINE_WISDOM=");  // none: what the machine has installed plays no part
  env.push_back("CATHEDRIX_FFTW_MEASURE=" + measure);
  std::vector<std::string> argv{FFTW_PLANS_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvPointers, envPointers;
  for (std::string& a : argv) argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);
  for (std::string& e : env) envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  const std::string outFile = folder.file("probe.out"), errFile = folder.file("probe.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ProbeRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the probe did not end within a minute";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = readFile(outFile);
  run.err = readFile(errFile);
  std::filesystem::remove(outFile);
  std::filesystem::remove(errFile);
  return run;
}

std::string describe(const ProbeRun& run) { return "status " + std::to_string(run.status) + "\n" + run.out + run.err; }

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool isSinglePrecisionWisdom(const std::string& text) {
  return text.rfind("(fftw-3", 0) == 0 && text.find(" fftwf_wisdom") != std::string::npos;
}

TEST(FFTWPlans, ASizeIsMeasuredOnceAndLaterProcessesPlanItFromTheWisdomFile) {
  testsupport::TempDir folder("cathedrix-fftw");
  // Folders that do not exist yet, as on a new machine.
  const std::string wisdom = folder.file("cache/cathedrix/fftw-wisdom");

  const ProbeRun first = probe(folder, {"sizes", "1470", "2646"}, wisdom);
  ASSERT_EQ(first.status, 0) << describe(first);
  EXPECT_TRUE(first.has("1470 estimated") && first.has("2646 estimated")) << describe(first);
  EXPECT_TRUE(first.has("measured here: 2")) << describe(first);
  EXPECT_TRUE(first.has("1470 measured") && first.has("2646 measured")) << describe(first);
  EXPECT_TRUE(isSinglePrecisionWisdom(readFile(wisdom))) << readFile(wisdom);
  // Written through a temporary file that was renamed into place.
  EXPECT_EQ(namesIn(folder.file("cache/cathedrix")), std::vector<std::string>{"fftw-wisdom"});

  const ProbeRun second = probe(folder, {"sizes", "1470", "2646"}, wisdom);
  ASSERT_EQ(second.status, 0) << describe(second);
  EXPECT_FALSE(second.has("1470 estimated") || second.has("2646 estimated")) << describe(second);
  EXPECT_TRUE(second.has("measured here: 0")) << describe(second);

  // A new size is added to the file; the sizes already there stay.
  const ProbeRun third = probe(folder, {"sizes", "1470", "4410"}, wisdom);
  ASSERT_EQ(third.status, 0) << describe(third);
  EXPECT_TRUE(third.has("4410 estimated") && third.has("measured here: 1")) << describe(third);
  const ProbeRun fourth = probe(folder, {"sizes", "1470", "2646", "4410"}, wisdom, "0");
  ASSERT_EQ(fourth.status, 0) << describe(fourth);
  EXPECT_EQ(fourth.out,
            "1470 measured\n2646 measured\n4410 measured\nmeasured here: 0\n"
            "1470 measured\n2646 measured\n4410 measured\n");
}

TEST(FFTWPlans, WithMeasuringOffNothingIsMeasuredOrWritten) {
  testsupport::TempDir folder("cathedrix-fftw");
  const std::string wisdom = folder.file("cache/fftw-wisdom");
  const ProbeRun off = probe(folder, {"sizes", "1470", "2646"}, wisdom, "0");
  ASSERT_EQ(off.status, 0) << describe(off);
  EXPECT_EQ(off.out, "1470 estimated\n2646 estimated\nmeasured here: 0\n1470 estimated\n2646 estimated\n");
  EXPECT_EQ(off.err, "");
  EXPECT_FALSE(std::filesystem::exists(folder.file("cache")));
}

// What FFTW cannot take as wisdom, and places the file cannot be written to:
// the process plans, measures and runs as without a file, and logs one line.
TEST(FFTWPlans, AWisdomFileThatCannotBeReadOrWrittenIsLoggedOnceAndChangesNothingElse) {
  testsupport::TempDir folder("cathedrix-fftw");
  // Real wisdom to spoil.
  const std::string good = folder.file("good");
  ASSERT_EQ(probe(folder, {"sizes", "1470"}, good).status, 0);
  const std::string wisdom = readFile(good);
  ASSERT_TRUE(isSinglePrecisionWisdom(wisdom)) << wisdom;
  std::string doublePrecision = wisdom;
  doublePrecision.replace(doublePrecision.find(" fftwf_wisdom"), 13, " fftw_wisdom");
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 2654435761u) >> 13);

  struct Case {
    const char* name;
    std::string content;  // of the wisdom file
    const char* logged;   // part of the line it logs
  };
  const std::vector<Case> unreadable = {
      {"empty", "", "not FFTW single-precision wisdom"},
      {"cut short", wisdom.substr(0, wisdom.size() / 2), "not FFTW single-precision wisdom"},
      {"of double precision", doublePrecision, "not FFTW single-precision wisdom"},
      {"binary noise", noise, "not FFTW single-precision wisdom"},
      {"another program's text", "[settings]\nfft=fast\n", "not FFTW single-precision wisdom"},
  };
  for (const Case& c : unreadable) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.file("spoilt");
    std::ofstream(file, std::ios::binary) << c.content;
    const ProbeRun run = probe(folder, {"sizes", "1470"}, file);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "1470 estimated\nmeasured here: 1\n1470 measured\n");
    EXPECT_NE(run.err.find(c.logged), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Replaced by the wisdom measured.
    EXPECT_TRUE(isSinglePrecisionWisdom(readFile(file)));
  }

  // A folder in the file's place, and a file in its folder's place.
  std::filesystem::create_directories(folder.file("a folder/inside"));
  std::ofstream(folder.file("a file")) << "text\n";
  const std::vector<Case> unwritable = {
      {"a folder", folder.file("a folder"), "FFT: "},
      {"under a file", folder.file("a file/fftw-wisdom"), "cannot make the folder"},
  };
  for (const Case& c : unwritable) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = probe(folder, {"sizes", "1470", "2646"}, c.content);
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "1470 estimated\n2646 estimated\nmeasured here: 2\n1470 measured\n2646 measured\n");
    EXPECT_NE(run.err.find(c.logged), std::string::npos) << run.err;
    EXPECT_LE(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;  // one for reading, one for writing
  }
  EXPECT_EQ(namesIn(folder.file("a folder")), std::vector<std::string>{"inside"});
  // No temporary file left where the writes failed.
  EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"a file", "a folder", "good", "spoilt"}));
  EXPECT_EQ(readFile(folder.file("a file")), "text\n");
}

TEST(FFTWPlans, ObjectsMadeOnEstimatedPlansRunTheMeasuredOnesOnceSwappedInWithinFloatRounding) {
  testsupport::TempDir folder("cathedrix-fftw");
  for (const char* size : {"4410", "8190"}) {
    SCOPED_TRACE(size);
    const ProbeRun run = probe(folder, {"swap", size}, folder.file(std::string("wisdom-") + size));
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << describe(run);
    EXPECT_EQ(run.out.find("SKIP"), std::string::npos) << describe(run);
  }
}

// Measuring costs at most a tenth of the CPU time the rest of the process
// used: a process that does nothing else measures nothing (and keeps the
// estimated plans), one that works gets its size measured once it has
// earned it; "now" measures at once.
TEST(FFTWPlans, MeasuringWaitsUntilTheRestOfTheProcessHasUsedTenTimesItsCost) {
  testsupport::TempDir folder("cathedrix-fftw");
  const ProbeRun idle = probe(folder, {"idle", "130"}, folder.file("idle"));
  ASSERT_EQ(idle.status, 0) << describe(idle);
  EXPECT_EQ(idle.out, "130 waits\n");
  EXPECT_FALSE(std::filesystem::exists(folder.file("idle")));

  const ProbeRun now = probe(folder, {"idle", "130"}, folder.file("now"), "now");
  ASSERT_EQ(now.status, 0) << describe(now);
  EXPECT_EQ(now.out, "130 measured\n");

  const ProbeRun busy = probe(folder, {"busy", "130"}, folder.file("busy"));
  ASSERT_EQ(busy.status, 0) << describe(busy);
  double work = 0.0, measuring = 0.0;
  ASSERT_EQ(std::sscanf(busy.out.c_str(), "work %lf measuring %lf", &work, &measuring), 2) << describe(busy);
  EXPECT_GT(measuring, 0.0);
  // The share is a tenth; the expected cost of a plan is a guess.
  EXPECT_LE(measuring, 0.2 * work) << describe(busy);
  EXPECT_TRUE(isSinglePrecisionWisdom(readFile(folder.file("busy"))));
}

// The process ends while the planner thread measures (as a short offline
// render does): no hang, no crash, no sanitizer report, and no temporary
// file left beside the wisdom file.
TEST(FFTWPlans, AProcessEndsCleanlyWhileItsSizesAreBeingMeasured) {
  testsupport::TempDir folder("cathedrix-fftw");
  const std::string wisdom = folder.file("cache/fftw-wisdom");
  const ProbeRun run = probe(folder, {"exit", "65536", "32768"}, wisdom, "now");
  EXPECT_EQ(run.status, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> names = namesIn(folder.file("cache"));
  EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"fftw-wisdom"}) << names.size();
  if (!names.empty()) {
    EXPECT_TRUE(isSinglePrecisionWisdom(readFile(wisdom)));
  }
  // The next process plans from what was left.
  const ProbeRun next = probe(folder, {"sizes", "65536", "32768"}, wisdom, "0");
  EXPECT_EQ(next.status, 0) << describe(next);
}

// A new size asked for while the planner measures a huge one (over ten
// seconds unbounded) waits only for the planner's limit on one measuring:
// a host's Initialize would otherwise stall that long.
TEST(FFTWPlans, ANewSizeWaitsOnlyBrieflyForTheMeasuringOfAHugeOne) {
  testsupport::TempDir folder("cathedrix-fftw");
  const ProbeRun run = probe(folder, {"ask", "2097152", "1470"}, folder.file("wisdom"), "now");
  ASSERT_EQ(run.status, 0) << describe(run);
  if (run.out.rfind("SKIP", 0) == 0) GTEST_SKIP() << run.out;
  double waited = -1.0;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "waited %lf s for 1470", &waited), 1) << describe(run);
  // The limit is 2 s; the rest is room for a loaded machine.
  EXPECT_LT(waited, 6.0) << describe(run);
}

}  // namespace
