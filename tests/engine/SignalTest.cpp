// Partitioning of signals and filters.
#include <gtest/gtest.h>

#include "EngineTestSupport.h"

using namespace Convolver;
using enginetest::decayingIR;

namespace {

// Checks the block count and each bin count before indexing, so a layout mismatch stops the
// comparison instead of reading past the shorter side. The ASSERT macros return only from this
// helper; the calling test carries on after a failure.
void expectSameSpectra(Signal& a, Signal& b, float factor = 1.0f) {
  ASSERT_EQ(a.getBlocks().size(), b.getBlocks().size());
  for (std::size_t i = 0; i < a.getBlocks().size(); ++i) {
    const FreqBlock& x = *a.getBlocks()[i];
    const FreqBlock& y = *b.getBlocks()[i];
    ASSERT_EQ(x.bins.size(), y.bins.size());
    for (std::size_t k = 0; k < x.bins.size(); ++k) {
      ASSERT_FLOAT_EQ(x.bins[k].r, factor * y.bins[k].r);
      ASSERT_FLOAT_EQ(x.bins[k].i, factor * y.bins[k].i);
    }
  }
}

}  // namespace

TEST(Filter, PartitionCountsAndPaddedLengthFollowThePattern) {
  Kernel kernel;
  auto fixed = boost::shared_ptr<BlockPattern>(new FixedSizeBlockPattern(512));
  auto twoSize = boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(64, 512, 8));
  std::vector<float> h = decayingIR(5000, 1);
  // Each row gives the response length, the expected number of partitions and their summed, padded
  // length. With twoSize, 513 samples fill the eight 64-sample partitions (512) and need one of
  // 512 for the last sample: 9 partitions, 1024 samples. The last row has 2065 samples: 512 in the
  // small ones, and the other 1553 need four large ones, hence 12 and 2560.
  struct Row {
    boost::shared_ptr<BlockPattern> pattern;
    unsigned length;
    std::size_t partitions;
    unsigned timeSize;
  } rows[] = {
      {fixed, 0, 0, 0},        {fixed, 1300, 3, 1536},       {fixed, 1024, 2, 1024},
      {fixed, 1025, 3, 1536},  {twoSize, 512, 8, 512},       {twoSize, 513, 9, 1024},
      {twoSize, 3 * 512 + 512 + 17, 12, 512 + 4 * 512},
  };
  for (const Row& row : rows) {
    Filter filter(kernel, row.pattern, h.data(), row.length, "f");
    EXPECT_EQ(filter.getBlocks().size(), row.partitions) << row.length;
    EXPECT_EQ(filter.getTimeSize(), row.timeSize) << row.length;
    for (std::size_t i = 0; i < filter.getBlocks().size(); ++i)
      EXPECT_EQ(filter.getBlocks()[i]->size(), row.pattern->sizeForTimeBlock(static_cast<unsigned>(i)) + 1);
  }
}

TEST(Filter, ScalingAccumulatesAndRepartitioningRestoresTheUnscaledSpectra) {
  Kernel kernel;
  auto pattern = boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(128, 1024, 8));
  auto other = boost::shared_ptr<BlockPattern>(new TwoSizeBlockPattern(256, 1024, 4));
  std::vector<float> h = decayingIR(3000, 2);
  Filter filter(kernel, pattern, h.data(), 3000, "f");
  Filter reference(kernel, pattern, h.data(), 3000, "g");
  filter.modify_Scale(0.5f);
  filter.modify_Scale(0.5f);
  expectSameSpectra(filter, reference, 0.25f);
  // Passing the same pattern still rebuilds the spectra, and the accumulated factor of 0.25 is
  // gone afterwards. A caller that wants to keep its gain has to scale again after repartitioning.
  filter.setBlockPattern(kernel, pattern);
  expectSameSpectra(filter, reference);
  filter.setBlockPattern(kernel, other);
  Filter direct(kernel, other, h.data(), 3000, "h");
  expectSameSpectra(filter, direct);
  EXPECT_EQ(filter.blockPattern, other);
}

TEST(Filter, KeepsItsOwnCopyOfTheSamples) {
  Kernel kernel;
  auto pattern = boost::shared_ptr<BlockPattern>(new FixedSizeBlockPattern(64));
  std::vector<float> h = {1, 2, 3};
  Filter filter(kernel, pattern, h.data(), 3, "hall.wav[1]");
  // Overwrites the caller's buffer after construction; the filter must still hold 1.
  h[0] = 9;
  EXPECT_EQ(filter.length, 3u);
  EXPECT_EQ(filter.samples[0], 1.0f);
  EXPECT_EQ(filter.name, "hall.wav[1]");
}

TEST(Signal, PrintIsNotImplemented) {
  Kernel kernel;
  auto pattern = boost::shared_ptr<BlockPattern>(new FixedSizeBlockPattern(64));
  float one = 1;
  Signal signal(kernel, pattern, &one, 1);
  // The exception is a plain std::string, so a handler for std::exception would not catch it.
  try {
    signal.print(1.0f);
    FAIL() << "print returned";
  } catch (const std::string& what) {
    EXPECT_EQ(what, "Not Implemented");
  }
}
