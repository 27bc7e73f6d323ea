// Once warmed up, a block of Convolver::convolve makes no heap allocation on
// the render thread, threaded or not. operator new of this test binary counts
// the allocations of a thread while its trap is armed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "../EngineTestSupport.h"
#include "tests/support/AllocationTrap.h"

using namespace enginetest;
using Convolver::Filter;

namespace {

struct Case {
  unsigned slice;
  bool threaded;
};
void PrintTo(const Case& c, std::ostream* os) { *os << "slice " << c.slice << (c.threaded ? ", threaded" : ""); }

class AllocationTrap : public ::testing::TestWithParam<Case> {};

TEST_P(AllocationTrap, WarmBlocksAllocateNothingOnTheRenderThread) {
  const Case c = GetParam();
  LogSink::setEnabled(false);
  auto pattern = patternFor(c.slice);
  Convolver::Convolver engine(pattern, c.threaded);
  const unsigned large = pattern->maximumBlockSize();
  const unsigned irLength = 8 * large + 123;
  std::vector<std::vector<float>> h{decayingIR(irLength, 1), decayingIR(irLength, 2)};
  std::vector<boost::shared_ptr<Filter>> filters;
  for (auto& ir : h) filters.push_back(boost::make_shared<Filter>(engine.kernel, pattern, ir.data(), irLength, "f"));
  bool mayChange = false;
  unsigned outputs = 2;
  engine.setupStereoIn(filters, mayChange, outputs, 1.0f);

  std::vector<float> l = noise(c.slice, 1), r = noise(c.slice, 2), a(c.slice), b(c.slice);
  std::vector<const float*> in{l.data(), r.data()};
  std::vector<float*> out{a.data(), b.data()};
  // Blocks come at the pace of a 48 kHz host, as the worker's share of the
  // work is sized for (run flat out, a late worker holds more blocks).
  const auto period = std::chrono::microseconds(c.slice * 1000000ull / 48000);
  auto next = std::chrono::steady_clock::now();
  auto pace = [&] {
    next += period;
    std::this_thread::sleep_until(next);
  };
  // Warm up: the response's whole length and a few large partitions more.
  const unsigned warm = (irLength + 4 * large) / c.slice + 16;
  for (unsigned f = 0; f < warm; ++f) {
    engine.convolve(in, out, c.slice, 0.3f, 0.8f);
    pace();
  }

  unsigned allocations = 0;
  for (unsigned f = 0; f < warm; ++f) {
    allocation_trap::Scope trap;
    engine.convolve(in, out, c.slice, 0.3f, 0.8f);
    allocations += trap.count();
    trap.pause();
    pace();
  }
  LogSink::setEnabled(true);
  EXPECT_EQ(allocations, 0u) << "slice " << c.slice << (c.threaded ? " threaded" : "");
}

INSTANTIATE_TEST_SUITE_P(Engine, AllocationTrap,
                         ::testing::Values(Case{64, false}, Case{64, true}, Case{512, false}, Case{512, true},
                                           Case{1156, false}, Case{1156, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "slice" + std::to_string(info.param.slice) +
                                  (info.param.threaded ? "_threaded" : "");
                         });

}  // namespace
