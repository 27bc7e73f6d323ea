/*
 * Adds and scales blocks in place, and works out which partition size stands at each index of an
 * impulse response. The multi-size pattern settles its cuts once, in its constructor, as parallel
 * tables of sizes and first indices that lookups then only read. The base-class methods know a
 * pattern solely through its virtual sizeForTimeBlock().
 */
#include "Convolver/ConvolverTypes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "Convolver/ConvolverFFT.h"

namespace Convolver {

void TimeBlock::accumulate(const float* first, const float* last) {
  // last must not precede first: a negative difference would become a huge unsigned count.
  std::size_t n = std::min<std::size_t>(samples.size(), static_cast<std::size_t>(last - first));
  float* out = samples.data();
  for (std::size_t i = 0; i < n; ++i) out[i] += first[i];
}

void TimeBlock::accumulate(TimeBlock& other) {
  std::size_t n = std::min(samples.size(), other.samples.size());
  for (std::size_t i = 0; i < n; ++i) samples[i] += other.samples[i];
}

void TimeBlock::scale(float factor) {
  for (float& s : samples) s *= factor;
}

void FreqBlock::scale(float factor) {
  for (Complex& c : bins) {
    c.r *= factor;
    c.i *= factor;
  }
}

unsigned BlockPattern::sizeForFreqBlock(unsigned index) { return FFT::getFreqDomainSize(sizeForTimeBlock(index)); }

std::string BlockPattern::toString() {
  std::string text = "BlockPattern(";
  for (unsigned i = 0; i < 9; ++i) {
    text += std::to_string(sizeForTimeBlock(i));
    text += ", ";
  }
  text += "...)";
  return text;
}

std::vector<unsigned> BlockPattern::sizes() {
  std::vector<unsigned> found;
  // Only the first 64 partitions are probed, so a pattern whose sizes first appear later must
  // override this.
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned size = sizeForTimeBlock(i);
    if (std::find(found.begin(), found.end(), size) == found.end()) found.push_back(size);
  }
  std::sort(found.begin(), found.end());
  return found;
}

MultiSizeBlockPattern::MultiSizeBlockPattern(unsigned smallSize, unsigned switchIndex,
                                             const std::vector<unsigned>& laterSizes)
    : TwoSizeBlockPattern(smallSize, switchIndex * smallSize, switchIndex) {
  levelSize.push_back(smallSize);
  levelStart.push_back(0);
  // Either zero makes largeSize 0, a zero divisor in the check below; the one level already stored
  // keeps lookups valid.
  if (switchIndex == 0 || smallSize == 0) return;
  levelSize.push_back(largeSize);
  levelStart.push_back(switchIndex);
  // offset: samples covered by the partitions before index.
  std::uint64_t offset = std::uint64_t(switchIndex) * smallSize;
  unsigned index = switchIndex;
  for (unsigned size : laterSizes) {
    const unsigned previous = levelSize.back();
    if (size <= previous || size % previous != 0) break;  // sizes must grow by whole multiples
    // With smallSize 64 and switchIndex 4, offset starts at 256; for size 2048, 15 more partitions
    // of 256 bring it to 4096, so that level starts at index 19.
    while (offset < 2 * std::uint64_t(size)) {
      offset += previous;
      ++index;
    }
    levelSize.push_back(size);
    levelStart.push_back(index);
  }
}

std::vector<unsigned> MultiSizeBlockPattern::laterSizesFor(unsigned smallSize, unsigned switchIndex) {
  std::vector<unsigned> later;
  const std::uint64_t large = std::uint64_t(smallSize) * switchIndex;
  if (large == 0) return later;
  std::uint64_t size = 8 * large;
  // For large = 8192, 8 times is 65536, so 4 times gives the single size 32768; for 16384 the list
  // stays empty.
  if (size > kLargestSize) size = 4 * large;
  if (size > kLargestSize) return later;
  while (size <= kLargestSize) {
    later.push_back(static_cast<unsigned>(size));
    size *= 4;
  }
  return later;
}

boost::shared_ptr<BlockPattern> MultiSizeBlockPattern::make(unsigned smallSize, unsigned switchIndex) {
  return boost::shared_ptr<BlockPattern>(
      new MultiSizeBlockPattern(smallSize, switchIndex, laterSizesFor(smallSize, switchIndex)));
}

unsigned MultiSizeBlockPattern::sizeForTimeBlock(unsigned index) {
  // Ends on the last level starting at or before index; the final level has no upper bound.
  std::size_t level = 0;
  while (level + 1 < levelStart.size() && index >= levelStart[level + 1]) ++level;
  return levelSize[level];
}

}  // namespace Convolver
