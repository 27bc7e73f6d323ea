// What a unit holds while set-ups of a long and a short response replace
// each other every few frames, as when a user runs through IRs: the storage
// made for each set-up's states goes back once the swap is done (not when
// the replaced responses have rung out), and the channel states' spare
// spectra stay near what the responses need, so that the heap in use stays
// within a few times that of one long set-up instead of growing with every
// switch.
// Single-threaded engine and filters built beforehand (as the effect's cache
// holds them): the figures are the same on every run, up to the planner.
#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/make_shared.hpp>

#include "EngineTestSupport.h"

using namespace enginetest;
using Convolver::Filter;

namespace {

double heapInUse() { return static_cast<double>(mallinfo2().uordblks); }

TEST(SetupMemory, SwitchingBetweenALongAndAShortResponseHoldsAFewTimesOneLongSetupNotOnePerSwitch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep their own allocator, which the heap figures do not see";
#endif
  LogSink::setEnabled(false);
  constexpr unsigned kSlice = 512;
  auto pattern = patternFor(kSlice);
  Convolver::Convolver engine(pattern, false);
  auto stereo = [&](unsigned length, std::uint32_t seed) {
    std::vector<boost::shared_ptr<Filter>> filters;
    for (unsigned f = 0; f < 2; ++f) {
      std::vector<float> h = decayingIR(length, seed + f);
      filters.push_back(boost::make_shared<Filter>(engine.kernel, pattern, h.data(), length, "f"));
    }
    return filters;
  };
  std::vector<boost::shared_ptr<Filter>> longIR = stereo(4 * 48000, 11), shortIR = stereo(24000, 21);
  std::vector<float> l = noise(kSlice, 1), r = noise(kSlice, 2), a(kSlice), b(kSlice);
  std::vector<const float*> in{l.data(), r.data()};
  std::vector<float*> out{a.data(), b.data()};
  auto queue = [&](std::vector<boost::shared_ptr<Filter>>& filters) {
    bool mayChange = false;
    unsigned outputs = 2;
    engine.setupStereoIn(filters, mayChange, outputs, 1.0f);
  };
  auto render = [&](int slices) {
    for (int i = 0; i < slices; ++i) engine.convolve(in, out, kSlice, 0.0f, 1.0f);
  };
  render(8);
  const double before = heapInUse();
  // Long enough for the long response's work to reach its whole length.
  queue(longIR);
  render(400);
  const double oneLong = heapInUse() - before;
  ASSERT_GT(oneLong, 1e6);

  // A switch every 4 slices (43 ms at 48 kHz), far less than the long
  // response rings (375 slices).
  for (int i = 0; i < 60; ++i) {
    queue(i % 2 ? longIR : shortIR);
    render(4);
  }
  const double switching = heapInUse() - before;
  // The states' spectra in use and spare, and the spare storage of the
  // last swap: under three long set-ups (each switch kept its own before).
  EXPECT_LT(switching, 3.0 * oneLong) << "one long set-up " << oneLong / 1e6 << " MB, after 60 switches "
                                      << switching / 1e6 << " MB";
}

}  // namespace
