// The engine's log lines, word for word.
#include <gtest/gtest.h>

#include <functional>

#include "EngineTestSupport.h"

using namespace enginetest;
using Convolver::Filter;

namespace {

// Makes `count` filters partitioned for this convolver, named "name[0]", "name[1]" and so on,
// since the set-up lines print those names. The response is a unit impulse of five samples: the
// rows check the log, so its sound does not matter.
std::vector<boost::shared_ptr<Filter>> makeFilters(Convolver::Convolver& convolver, const std::string& name,
                                                   unsigned count) {
  std::vector<boost::shared_ptr<Filter>> filters;
  const float unit[5] = {1, 0, 0, 0, 0};
  for (unsigned i = 0; i < count; ++i)
    filters.push_back(boost::make_shared<Filter>(convolver.kernel, convolver.blockPattern, unit, 5,
                                                 name + "[" + std::to_string(i) + "]"));
  return filters;
}

// Runs one block of silence through the convolver, which is also what swaps in a set-up that was
// queued. The inputs can share one buffer because they are only read; each output needs its own.
// There are as many outputs as inputs, and the dry gain is 0.
void block(Convolver::Convolver& convolver, unsigned channels, unsigned frames) {
  std::vector<float> buffer(frames, 0.0f);
  std::vector<const float*> in(channels, buffer.data());
  std::vector<std::vector<float>> outBuffers(channels, std::vector<float>(frames));
  std::vector<float*> out;
  for (auto& o : outBuffers) out.push_back(o.data());
  convolver.convolve(in, out, frames, 0.0f, 1.0f);
}

// One case of the word-for-word test: what it does, and the complete list of lines it must log, in
// order.
struct Row {
  const char* what;
  std::function<void(LogCapture&)> action;  // clears the log where the lines of interest begin
  std::vector<std::string> lines;
};
// googletest finds this by its name and prints the description when a row fails, instead of the
// bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

class LogText : public ::testing::TestWithParam<Row> {};

// The once-per-second statistics block may fall into any block; it has a
// test of its own below.
std::vector<std::string> withoutStatistics(const std::vector<std::string>& lines) {
  static const char* const prefixes[] = {"out: Frames/s = ", "out: convolveAccumulates on frame size ",
                                         "out: last input block size ", "out: number of underruns "};
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    // The empty line that ends the statistics is compared whole. As a prefix, "out: " would match
    // every line written to that stream and drop the lines under test too.
    bool statistics = line == "out: ";
    for (const char* prefix : prefixes) statistics = statistics || line.rfind(prefix, 0) == 0;
    if (!statistics) kept.push_back(line);
  }
  return kept;
}

TEST_P(LogText, IsWordForWord) {
  LogCapture log;
  // The capture starts before the action, so a row that never clears the log also sees the lines
  // of the constructors. The convolvers are local to the actions and are destroyed before the
  // lines are read, so a line logged on destruction would count as well.
  GetParam().action(log);
  EXPECT_EQ(withoutStatistics(log.lines()), GetParam().lines) << GetParam().what;
}

const Row rows[] = {
    {"construction with a multi-size pattern",
     [](LogCapture&) { Convolver::Convolver c(patternFor(512), true); },
     {"out: Kernel::Kernel() Its a multiSizeBlockPattern of 3 sizes", "out: Kernel::Kernel(): SSE3 enabled",
      "out: Convolver::Convolver(): created with BlockPattern(512, 512, 512, 512, 512, 512, 512, 512, 4096, ...)"}},
    {"construction with a fixed pattern",
     [](LogCapture&) { Convolver::Convolver c(patternFor(4096), true); },
     {"out: Kernel::Kernel() its a FixedSizeBlockPattern", "out: Kernel::Kernel(): SSE3 enabled",
      "out: Convolver::Convolver(): created with BlockPattern(4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, "
      "4096, ...)"}},
    {"stereo set-up of a stereo file",
     [](LogCapture& log) {
       // Building the convolver and the filters logs lines of its own, which the clear below
       // drops; what remains is the set-up alone. Each input gets the filter of its own channel,
       // and each of the two ops gets one state.
       Convolver::Convolver c(patternFor(512), true);
       auto filters = makeFilters(c, "hall.wav", 2);
       bool mayChange = false;
       unsigned outputs = 2;
       log.clear();
       c.setupStereoIn(filters, mayChange, outputs, 1.0f);
     },
     {"out: Convolver::setupStereoIn(): stereo input, stereo IR", "out: Convolver::queueNewSetup()",
      "out: Convolver::Setup::print(): numOps=2 {", "out: \tINPUTS[0] X hall.wav[0] -> 0",
      "out: \tINPUTS[1] X hall.wav[1] -> 1", "out: }",
      // The new lanes' states, built by the queueing thread.
      "out: TimeAccumulator::TimeAccumulator() Initialized to frame size 512", "out: TimeAccumulator::TimeAccumulator() Initialized to frame size 512"}},
    {"three channels on a stereo instance mix to mono",
     [](LogCapture& log) {
       // Three filters match none of the supported counts, so both inputs are mixed, each weighted
       // by 0.707107 (one over the square root of 2), and the mix goes through one filter per
       // output. With two outputs, odd.wav[2] is not used.
       Convolver::Convolver c(patternFor(512), true);
       auto filters = makeFilters(c, "odd.wav", 3);
       bool mayChange = false;
       unsigned outputs = 2;
       log.clear();
       c.setupStereoIn(filters, mayChange, outputs, 1.0f);
     },
     {"out: WARNING: only IRs with 1, 2 and 4 channels are supported with stereo input, mixing to mono",
      "out: Convolver::setupStereoIn(): stereo input mixed to mono, calling Convolver::setupMonoIn()",
      "out: Convolver::queueNewSetup()", "out: Convolver::Setup::print(): numOps=2 {",
      "out: \tINPUTS[0*0.707107 + 1*0.707107] X odd.wav[0] -> 0",
      "out: \tINPUTS[0*0.707107 + 1*0.707107] X odd.wav[1] -> 1", "out: }", "out: TimeAccumulator::TimeAccumulator() Initialized to frame size 512", "out: TimeAccumulator::TimeAccumulator() Initialized to frame size 512"}},
    {"a stereo set-up that may not change a mono output count",
     [](LogCapture& log) {
       // Two filters would need two outputs, but there is one and the count may not change. The
       // set-up therefore falls back to the mono mix with a single op, and f[1] is not used.
       Convolver::Convolver c(patternFor(512), true);
       auto filters = makeFilters(c, "f", 2);
       bool mayChange = false;
       unsigned outputs = 1;
       log.clear();
       c.setupStereoIn(filters, mayChange, outputs, 1.0f);
     },
     {"out: WARNING: we should output 2 channels, but you won't let us change channels, doing mono",
      "out: Convolver::setupStereoIn(): stereo input mixed to mono, calling Convolver::setupMonoIn()",
      "out: Convolver::queueNewSetup()", "out: Convolver::Setup::print(): numOps=1 {",
      "out: \tINPUTS[0*0.707107 + 1*0.707107] X f[0] -> 0", "out: }", "out: TimeAccumulator::TimeAccumulator() Initialized to frame size 512"}},
    {"swapping in the first stereo set-up, then a mono one",
     [](LogCapture& log) {
       Convolver::Convolver c(patternFor(64), false);
       auto filters = makeFilters(c, "f", 4);
       bool mayChange = false;
       unsigned outputs = 2;
       c.setupStereoIn(filters, mayChange, outputs, 1.0f);
       // Cleared after the first set-up is queued, so its printout is not among the lines
       // expected. The swap itself is logged by the next block, since a set-up only waits until
       // convolve() takes it in.
       log.clear();
       block(c, 2, 64);
       block(c, 2, 64);  // nothing waits: silent
       std::vector<boost::shared_ptr<Filter>> one(filters.begin(), filters.begin() + 1);
       mayChange = false;
       outputs = 1;
       // The second set-up is queued between two blocks, so its printout comes after the first
       // swap and before the second. The block that follows goes from 2 channels to 1 and drops
       // one channel state.
       c.setupMonoIn(one, mayChange, outputs, nullptr);
       block(c, 1, 64);
     },
     {"out: Convolver::swapInNewSetup(): new setup has 2 channels, we currently have 0 channels",
      "out: Convolver::swapInNewSetup(): FIXME: stupid appending 2 channel states",
      // (the four lanes' states were built when the set-up was queued)
      "out: Convolver::convolve(): swapped in new setup", "out: Convolver::queueNewSetup()",
      "out: Convolver::Setup::print(): numOps=1 {", "out: \tINPUTS[0] X f[0] -> 0", "out: }",
      "out: Convolver::swapInNewSetup(): new setup has 1 channels, we currently have 2 channels",
      "out: Convolver::swapInNewSetup(): FIXME: cold dropping 1 channel states",
      "out: Convolver::convolve(): swapped in new setup"}},
    {"dry gain with unmatched channel counts",
     [](LogCapture& log) {
       Convolver::Convolver c(patternFor(64), false);
       auto filters = makeFilters(c, "f", 1);
       bool mayChange = false;
       unsigned outputs = 1;
       c.setupMonoIn(filters, mayChange, outputs, nullptr);
       // Takes in the queued set-up first; otherwise the swap's lines would be logged by the call
       // under test.
       block(c, 1, 64);
       log.clear();
       std::vector<float> buffer(64, 0.0f), out(64);
       // Two inputs and one output are neither equal in number nor a single input to be spread,
       // which leaves no rule for mixing in the dry signal. The helper block() cannot make this
       // case, as it gives equal counts.
       std::vector<const float*> in{buffer.data(), buffer.data()};
       std::vector<float*> outs{out.data()};
       c.convolve(in, outs, 64, 0.5f, 1.0f);
     },
     {"err: Convolver::convolve(): error applying dry gain where numOut != numIn, and numIn != 1"}},
};

// The tests are named after the index in `rows`, row0 onwards, so a row inserted in the middle
// renames those after it.
INSTANTIATE_TEST_SUITE_P(Engine, LogText, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return "row" + std::to_string(info.index); });

// The once-per-second statistics block. Its counts cover the passes since
// the previous print; a second boundary inside the measured stretch would
// add a print of its own, so such an attempt is repeated.
TEST(LogText, StatisticsBlockIsWordForWord) {
  auto pattern = patternFor(64);
  std::vector<std::string> block;
  // `block` stays empty until an attempt is accepted. If all five fail, the comparison at the end
  // fails against an empty list.
  for (int attempt = 0; attempt < 5 && block.empty(); ++attempt) {
    // Each attempt has a new kernel and state, so frames count from 0 again and the large request
    // falls due at the same place. The capture is made after them and the filter, which keeps
    // their lines out.
    Convolver::Kernel kernel(pattern);
    Convolver::State state(kernel, pattern);
    // 522 samples: 512 fill the eight small partitions, and the last 10 need a large one.
    std::vector<float> h(8 * 64 + 10, 0.01f);  // 8 small and 1 large partition
    Filter filter(kernel, pattern, h.data(), static_cast<unsigned>(h.size()), "f");
    LogCapture log;
    for (int frame = 0; frame <= 8; ++frame) {
      boost::shared_ptr<Convolver::TimeBlock> input(new Convolver::TimeBlock(64));
      input->samples.assign(64, 0.25f);  // silent blocks are not convolved
      state.push(input);
      kernel.schedule_convolution(filter, state);
      // Resetting the clock makes the next pass print. The print at frame 0 empties the counts and
      // is cleared from the log; the one at frame 8 is the block under test, eight passes later.
      if (frame == 0 || frame == 8) Convolver::testing::resetStatisticsClock();
      kernel.process_convolutions(state, false);
      state.pop(64);
      if (frame == 0) log.clear();  // the first print only empties the counts
    }
    auto lines = log.lines();
    // One print is six lines. A second one in the same stretch would make twelve, with the counts
    // split between them, so any other number rejects the attempt.
    if (lines.size() == 6) block = lines;
  }
  // Eight passes of 64 samples give the 512. Eight small partitions in each of them give 64
  // accumulations on 65 bins, and the one large request that falls due, [0, 8) at frame 7, gives
  // the single accumulation on 513 bins.
  const std::vector<std::string> expected = {
      "out: Frames/s = 512",
      "out: convolveAccumulates on frame size 65: 64",
      "out: convolveAccumulates on frame size 513: 1",
      "out: last input block size 64",
      "out: number of underruns 0",
      "out: ",
  };
  EXPECT_EQ(block, expected);
}

}  // namespace
