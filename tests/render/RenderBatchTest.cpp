// Batches: many inputs into a folder, or the jobs of a manifest, rendered by
// worker processes. Each output must be the very file a single run writes; a
// failing job must not stop the others, and nothing is ever half-written.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "RenderTestSupport.h"

namespace rendertest {
namespace {

class RenderBatch : public RenderFiles {
 protected:
  // Inputs of different lengths and channel counts, and a file that is no
  // audio at all.
  void writeInputs() {
    writeSound(scratch.path("a.wav"), {noise(3000, 11), noise(3000, 12)}, kRate);
    writeSound(scratch.path("b.wav"), {noise(7000, 13)}, kRate);
    writeSound(scratch.path("c d.wav"), {noise(500, 14), noise(500, 15)}, kRate);
    writeText(scratch.path("garbage.wav"), std::string(3000, '\x5a') + "not audio at all");
  }
  // What a single run writes for the same job.
  std::string single(const std::vector<std::string>& options, const std::string& input) {
    const std::string output = scratch.path("single-" + std::to_string(singles_++) + ".wav");
    std::vector<std::string> args = options;
    args.insert(args.end(), {input, output});
    const RunResult run = runRenderer(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return readText(output);
  }
  int singles_ = 0;
};

TEST_F(RenderBatch, EveryInputIsRenderedIntoTheFolderAsASingleRunRendersIt) {
  writeInputs();
  const std::vector<std::string> options = {"--ir", ir(), "--mix", "55"};
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-j", "2", "-o", scratch.path("wet"), scratch.path("a.wav"), scratch.path("b.wav"),
                           scratch.path("c d.wav")});
  const RunResult run = runRenderer(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "3 jobs: 3 done, 0 skipped, 0 failed\n");
  EXPECT_EQ(run.err, "");
  for (const char* name : {"a.wav", "b.wav", "c d.wav"})
    EXPECT_EQ(readText(scratch.path("wet/") + name), single(options, scratch.path(name))) << name;
  EXPECT_EQ(ScratchFolder::entriesOf(scratch.path("wet")).size(), 3u) << "only the outputs";
}

TEST_F(RenderBatch, AFailingJobDoesNotStopTheOthersAndTheSummaryTellsWhy) {
  writeInputs();
  // One worker: the jobs after the failing one run after it failed.
  const RunResult run = runRenderer({"-j", "1", "--ir", ir(), "-o", scratch.path("wet"), scratch.path("a.wav"),
                                     scratch.path("garbage.wav"), scratch.path("missing.wav"), scratch.path("b.wav")});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, "4 jobs: 2 done, 0 skipped, 2 failed\n");
  EXPECT_NE(run.err.find("cathedrix-render: failed: " + scratch.path("garbage.wav") + " -> " +
                         scratch.path("wet/garbage.wav") + ": "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("failed: " + scratch.path("missing.wav") + " -> " + scratch.path("wet/missing.wav") +
                         ": " + scratch.path("missing.wav")),
            std::string::npos)
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  std::vector<std::string> written = ScratchFolder::entriesOf(scratch.path("wet"));
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"a.wav", "b.wav"})) << "no part of a failed job's output";
}

TEST_F(RenderBatch, KeepExistingSkipsTheJobsWhoseOutputIsThere) {
  writeInputs();
  mkdir(scratch.path("wet").c_str(), 0755);
  writeText(scratch.path("wet/a.wav"), kPrevious);
  const std::vector<std::string> args = {"--keep-existing", "-o", scratch.path("wet"), scratch.path("a.wav"),
                                         scratch.path("b.wav")};
  RunResult run = runRenderer(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "2 jobs: 1 done, 1 skipped, 0 failed\n");
  EXPECT_EQ(readText(scratch.path("wet/a.wav")), kPrevious);
  EXPECT_EQ(readText(scratch.path("wet/b.wav")), single({}, scratch.path("b.wav")));
  // Without it, every output is rendered again.
  run = runRenderer({"-o", scratch.path("wet"), scratch.path("a.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readText(scratch.path("wet/a.wav")), single({}, scratch.path("a.wav")));
}

TEST_F(RenderBatch, AManifestGivesEachJobItsOwnSettingsWithPathsFromItsFolder) {
  writeInputs();
  mkdir(scratch.path("jobs").c_str(), 0755);
  // Relative paths are the manifest's folder's, whatever the current folder.
  writeText(scratch.path("jobs/manifest"),
            "# input output options\n"
            "../a.wav out/a.wav --mix 0\n"
            "\n"
            "'../c d.wav' \"out/c d.wav\" -m 100 --ir ../hall.wav -g -6   # a comment\n"
            "../b.wav out/b.flac --format 16 --no-tail\n");
  mkdir(scratch.path("jobs/out").c_str(), 0755);
  const RunResult run = runRenderer({"--ir", ir(), "--manifest", scratch.path("jobs/manifest")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "3 jobs: 3 done, 0 skipped, 0 failed\n");
  EXPECT_EQ(readText(scratch.path("jobs/out/a.wav")), single({"--ir", ir(), "--mix", "0"}, scratch.path("a.wav")));
  EXPECT_EQ(readText(scratch.path("jobs/out/c d.wav")),
            single({"-m", "100", "--ir", ir(), "-g", "-6"}, scratch.path("c d.wav")));
  const Sound flac = readSound(scratch.path("jobs/out/b.flac"));
  EXPECT_EQ(flac.frames(), 7000u) << "--no-tail";
}

// Interrupted while two workers wait on their inputs (FIFOs whose writer
// has written nothing yet): the workers end, no job starts after, and no
// file is left in the folder.
TEST_F(RenderBatch, AnInterruptedBatchEndsItsWorkersAndLeavesNoPartOfAnOutput) {
  writeInputs();
  const std::string one = scratch.path("one.wav"), two = scratch.path("two.wav");
  ASSERT_EQ(mkfifo(one.c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(two.c_str(), 0644), 0);
  const std::string errors = scratch.path("errors.txt");
  const int pid = startRenderer({"-j", "2", "-o", scratch.path("wet"), one, two, scratch.path("a.wav")}, errors);
  ASSERT_GT(pid, 0);
  // A FIFO opens for writing without waiting only once its reader, the
  // worker, has it open: then both workers are inside their jobs.
  std::vector<int> writers;
  for (const std::string& fifo : {one, two}) {
    int fd = -1;
    for (int i = 0; i < 3000 && fd < 0; ++i) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0) << "no worker opened " << fifo;
    writers.push_back(fd);
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(waitForExit(pid, 60), 130);
  for (int fd : writers) close(fd);
  EXPECT_NE(readText(errors).find("cathedrix-render: interrupted after 0 of 3 jobs; no output was half-written"),
            std::string::npos)
      << readText(errors);
  EXPECT_TRUE(ScratchFolder::entriesOf(scratch.path("wet")).empty());
}

// Mistakes in a batch's command line or manifest stop it before any job
// runs, with one line naming the fault.
TEST_F(RenderBatch, AManifestOrCommandLineMistakeStopsTheBatchBeforeAnyJob) {
  writeInputs();
  struct Case {
    const char* manifest;  // nullptr: the arguments alone
    std::vector<std::string> args;
    const char* message;
  };
  const std::string m = scratch.path("manifest");
  const std::vector<Case> cases = {
      {"a.wav out1.wav\nb.wav\n", {"--manifest", m}, "manifest:2: missing OUTPUT"},
      {"a.wav out1.wav --mix 200\n", {"--manifest", m}, "manifest:1: --mix 200: outside 0 to 100 %"},
      {"a.wav out1.wav -j 2\n", {"--manifest", m}, "manifest:1: -j: only for a batch"},
      {"'a.wav out1.wav\n", {"--manifest", m}, "manifest:1: a ' is not closed"},
      {"a.wav out1.wav\nb.wav ./out1.wav\n", {"--manifest", m}, "line 1 and line 2 would both write"},
      {"- out1.wav\n", {"--manifest", m}, "manifest:1: standard input cannot be"},
      {nullptr, {"-o", scratch.path("wet"), scratch.path("a.wav"), scratch.path("sub/a.wav")}, "would both write"},
      {nullptr, {"-o", scratch.path("wet"), "--manifest", m}, "give one of them"},
      {nullptr, {"-o", scratch.path("wet")}, "missing INPUT"},
      {nullptr, {"-o", scratch.path("wet"), "--plot", scratch.path("p.png"), scratch.path("a.wav")}, "one file per job"},
      {nullptr, {"--shard", "0/2", input(), output()}, "--shard: only for a batch"},
      {nullptr, {"--shard", "2/2", "-o", scratch.path("wet"), input()}, "K runs from 0 to N-1"},
      {nullptr, {"--shard", "1", "-o", scratch.path("wet"), input()}, "expected K/N"},
      {nullptr, {"-j", "0", "-o", scratch.path("wet"), input()}, "-j 0: outside 1 to 1024"},
  };
  for (const Case& c : cases) {
    if (c.manifest) writeText(m, c.manifest);
    const RunResult run = runRenderer(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(exists(scratch.path("wet"))) << c.message;
    EXPECT_FALSE(exists(scratch.path("out1.wav"))) << c.message;
  }
}

}  // namespace
}  // namespace rendertest
