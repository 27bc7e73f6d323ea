// Blocks of samples and of spectrum bins, and the block patterns that say how
// an impulse response is cut into partitions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Convolver {

// Cooperative cancellation of long preparation work (gain measurement). The
// owner of the flag sets it from any thread; the worker tests it at every
// block and throws Cancelled. Nothing on the render path looks at it.
using CancelFlag = std::atomic<bool>;
struct Cancelled {};

// Allocator handing out 16-byte aligned storage, so the SSE3 multiply-
// accumulate can use aligned loads and stores on spectrum bins.
template <typename T, std::size_t Alignment = 16>
struct AlignedAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = AlignedAllocator<U, Alignment>;
  };
  AlignedAllocator() noexcept = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U, Alignment>&) noexcept {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(Alignment)));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(Alignment)); }
  template <typename U>
  bool operator==(const AlignedAllocator<U, Alignment>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const AlignedAllocator<U, Alignment>&) const noexcept { return false; }
};

// Whether some of the n samples is anything but +0 or -0 (NaN included);
// written to run as vectors.
inline bool anyNonZero(const float* samples, std::size_t n) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u;
    std::memcpy(&u, samples + i, sizeof u);
    bits |= u & 0x7fffffffu;
  }
  return bits != 0;
}

// A block of time-domain samples, zero when created.
class TimeBlock {
 public:
  explicit TimeBlock(unsigned n) : samples(n, 0.0f) {}

  unsigned size() const { return static_cast<unsigned>(samples.size()); }

  // Adds [first, last) into the block from its first sample; stops at the end
  // of either.
  void accumulate(const float* first, const float* last);
  // Adds other into this block over other's length (or this block's, if shorter).
  void accumulate(TimeBlock& other);
  void scale(float factor);

  std::vector<float> samples;
};

// One complex spectrum bin: real part, then imaginary part (the layout of
// both FFT back-ends' complex types).
struct Complex {
  float r;
  float i;
};

// A block of complex spectrum bins; the bin array starts on a 16-byte
// boundary.
class FreqBlock {
 public:
  explicit FreqBlock(unsigned bins) : bins(bins, Complex{0.0f, 0.0f}) {}

  unsigned size() const { return static_cast<unsigned>(bins.size()); }
  void scale(float factor);
  void print() {}

  std::vector<Complex, AlignedAllocator<Complex>> bins;
};

// Partition sizes of an impulse response. Owned through boost::shared_ptr
// made from the concrete type (hence no virtual destructor). Immutable, so it
// may be read by any thread.
class BlockPattern {
 public:
  virtual unsigned sizeForTimeBlock(unsigned index) = 0;
  // The smallest partition size, which is also the engine's frame size.
  virtual unsigned minimumBlockSize() = 0;
  virtual unsigned maximumBlockSize() = 0;
  // size/2+1 of partition index (not the bin count of the engine's spectra,
  // which is size+1).
  virtual unsigned sizeForFreqBlock(unsigned index);
  // "BlockPattern(s0, s1, ..., s8, ...)"
  virtual std::string toString();
  // The distinct partition sizes, smallest first (each a multiple of the one
  // before): the engine computes each size on a schedule of its own.
  virtual std::vector<unsigned> sizes();

 protected:
  ~BlockPattern() = default;
};

class FixedSizeBlockPattern : public BlockPattern {
 public:
  explicit FixedSizeBlockPattern(unsigned size) : size(size) {}
  unsigned sizeForTimeBlock(unsigned) override { return size; }
  unsigned minimumBlockSize() override { return size; }
  unsigned maximumBlockSize() override { return size; }
  std::vector<unsigned> sizes() override { return {size}; }

  unsigned size;
};

// smallSize below switchIndex, largeSize from there on. The engine expects
// largeSize = R * smallSize and switchIndex = R.
class TwoSizeBlockPattern : public BlockPattern {
 public:
  TwoSizeBlockPattern(unsigned smallSize, unsigned largeSize, unsigned switchIndex)
      : smallSize(smallSize), largeSize(largeSize), switchIndex(switchIndex) {}
  unsigned sizeForTimeBlock(unsigned index) override { return index < switchIndex ? smallSize : largeSize; }
  unsigned minimumBlockSize() override { return smallSize; }
  unsigned maximumBlockSize() override { return largeSize; }
  std::vector<unsigned> sizes() override {
    if (largeSize == smallSize || switchIndex == 0) return {largeSize};
    return {smallSize, largeSize};
  }

  unsigned smallSize;
  unsigned largeSize;
  unsigned switchIndex;
};

// The two-size pattern, continued with partitions of growing sizes: smallSize
// below switchIndex, then largeSize, then each of laterSizes in turn (each a
// multiple of the size before it), the last one for the rest of the response.
// A later size s starts at the first partition that begins 2s or more into
// the response, so a block of s input samples is complete a whole period of
// s before its first product is due: the engine computes the largest size
// on a worker with that much slack (the sizes between have a few partitions
// each), and a long response no longer streams all of its spectra once per
// large partition. A response shorter
// than where the first later size starts is cut exactly as by the two-size
// pattern.
class MultiSizeBlockPattern : public TwoSizeBlockPattern {
 public:
  MultiSizeBlockPattern(unsigned smallSize, unsigned switchIndex, const std::vector<unsigned>& laterSizes);

  // The sizes used for a frame size F and switch index R: R*F, then 8 times
  // that, then steps of 4, while a partition stays at most kLargestSize (or
  // one step when R*F is larger already).
  static constexpr unsigned kLargestSize = 32768;
  static std::vector<unsigned> laterSizesFor(unsigned smallSize, unsigned switchIndex);
  // The pattern with those sizes.
  static boost::shared_ptr<BlockPattern> make(unsigned smallSize, unsigned switchIndex);

  unsigned sizeForTimeBlock(unsigned index) override;
  unsigned maximumBlockSize() override { return levelSize.back(); }
  std::vector<unsigned> sizes() override { return levelSize; }

  // Per size, smallest first: the size and the index of its first partition.
  std::vector<unsigned> levelSize;
  std::vector<unsigned> levelStart;
};

}  // namespace Convolver
