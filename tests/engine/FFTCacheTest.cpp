// The Kernel's FFT cache while a loader thread partitions filters with the
// render thread's Kernel (run this suite under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineTestSupport.h"

using namespace enginetest;
using Convolver::Filter;

TEST(FFTCache, EachThreadGetsItsOwnTransformsOfASize) {
  Convolver::Kernel kernel;
  Convolver::FFT* mine = kernel.getFFT(2048);
  Convolver::FFT* theirs = nullptr;
  std::thread([&] { theirs = kernel.getFFT(2048); }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine, kernel.getFFT(2048));
}

TEST(FFTCache, TheTransformsOfAThreadGoWhenTheThreadEnds) {
  Convolver::Kernel kernel;
  kernel.getFFT(1024);
  std::thread([&] {
    kernel.getFFT(1024);
    kernel.getFFT(4096);
    EXPECT_EQ(kernel.cachedTransformCount(), 3u);
  }).join();
  EXPECT_EQ(kernel.cachedTransformCount(), 1u);
  // A thread outliving the Kernel ends without touching it.
  auto shortLived = std::make_unique<Convolver::Kernel>();
  std::atomic<bool> used{false}, gone{false};
  std::thread outliving([&] {
    shortLived->getFFT(256);
    used = true;
    while (!gone.load()) std::this_thread::yield();
  });
  while (!used.load()) std::this_thread::yield();
  shortLived.reset();
  gone = true;
  outliving.join();
}

TEST(FFTCache, ALoaderThreadPartitionsWhileTheRenderThreadConvolves) {
  LogCapture quiet;
  const unsigned frames = 128;
  auto pattern = patternFor(frames);
  Convolver::Convolver engine(pattern, true);
  std::vector<float> h = decayingIR(4000, 1);
  std::vector<boost::shared_ptr<Filter>> filters{
      boost::make_shared<Filter>(engine.kernel, pattern, h.data(), 4000, "f")};
  bool mayChange = false;
  unsigned outputs = 1;
  engine.setupMonoIn(filters, mayChange, outputs, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> built{0};
  std::thread loader([&] {
    std::vector<float> other = decayingIR(9000, 2);
    while (!stop.load()) {
      // Same sizes as the render thread uses, and new ones.
      Filter filter(engine.kernel, pattern, other.data(), 9000, "g");
      Filter odd(engine.kernel, boost::shared_ptr<Convolver::BlockPattern>(new Convolver::FixedSizeBlockPattern(
                                    300 + 2 * (built.load() % 50))),
                 other.data(), 2000, "h");
      ++built;
      if (built.load() % 4 == 0) {
        std::vector<boost::shared_ptr<Filter>> next{
            boost::make_shared<Filter>(engine.kernel, pattern, h.data(), 4000, "f")};
        bool may = false;
        unsigned outs = 1;
        engine.setupMonoIn(next, may, outs, nullptr);
      }
    }
  });

  // The loader is under way before rendering starts (a loaded machine may
  // otherwise run the whole render before it is scheduled).
  while (built.load() == 0) std::this_thread::yield();
  std::vector<float> x = noise(frames * 400, 3);
  auto y = run(engine, {x}, 1, frames);
  stop = true;
  loader.join();
  EXPECT_GT(built.load(), 0);
  // The set-ups swapped in all hold the same response: the output is exact.
  EXPECT_LE(relativeError(y[0], direct(x, h, y[0].size())), 1e-5);
}
