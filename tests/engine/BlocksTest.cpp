// Blocks, block patterns, FFT and the spectrum multiply-accumulate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "Convolver/SSEConvolution.h"
#include "EngineTestSupport.h"

using namespace Convolver;

// Checks the parts a partitioned convolution is built from, starting with partition sizes and
// ending with spectrum arithmetic. A block pattern gives the length of the i-th partition, the FFT
// turns n samples into n/2 + 1 bins and back, and the multiply-accumulate routines add the product
// of two spectra to a third. Kernel and TimeBlock are tested for caching, padding and summing.
// Random spectra are seeded with the bin count, so a failure repeats with the same numbers.
TEST(BlockPattern, TwoSizePatternSwitchesAtItsIndexAndPrintsNineSizes) {
  TwoSizeBlockPattern pattern(512, 4096, 8);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(pattern.sizeForTimeBlock(i), 512u);
  EXPECT_EQ(pattern.sizeForTimeBlock(8), 4096u);
  EXPECT_EQ(pattern.sizeForTimeBlock(1000), 4096u);
  EXPECT_EQ(pattern.minimumBlockSize(), 512u);
  EXPECT_EQ(pattern.maximumBlockSize(), 4096u);
  EXPECT_EQ(pattern.toString(), "BlockPattern(512, 512, 512, 512, 512, 512, 512, 512, 4096, ...)");
}

TEST(BlockPattern, MultiSizePatternGoesOnFromTheTwoSizeOneWithSizesStartingTwoPartitionsIn) {
  struct Row {
    unsigned frame, ratio;
  } rows[] = {{64, 8}, {128, 8}, {256, 8}, {512, 8}, {1024, 4}, {1500, 2}, {1, 8}};
  for (const Row& row : rows) {
    auto pattern = MultiSizeBlockPattern::make(row.frame, row.ratio);
    TwoSizeBlockPattern twoSize(row.frame, row.ratio * row.frame, row.ratio);
    EXPECT_EQ(pattern->toString(), twoSize.toString()) << row.frame;
    EXPECT_EQ(pattern->minimumBlockSize(), row.frame);
    const std::vector<unsigned> sizes = pattern->sizes();
    ASSERT_GE(sizes.size(), 3u) << row.frame << ": the two-size pattern's sizes and at least one more";
    EXPECT_EQ(sizes[0], row.frame);
    EXPECT_EQ(sizes[1], row.ratio * row.frame);
    EXPECT_EQ(pattern->maximumBlockSize(), sizes.back());
    EXPECT_LE(sizes.back(), std::max(MultiSizeBlockPattern::kLargestSize, 4 * sizes[1]));
    // Partition by partition: the two-size pattern up to the first later
    // size; each size a multiple of the one before, and starting no earlier
    // than twice its size into the response.
    std::uint64_t offset = 0;
    unsigned previous = 0;
    bool twoSizeSoFar = true;
    // The largest size should start at twice itself, so walking to four times itself covers the
    // last switch and the length of two more such partitions.
    for (unsigned i = 0; offset < 4 * std::uint64_t(sizes.back()); ++i) {
      const unsigned size = pattern->sizeForTimeBlock(i);
      if (size > sizes[1]) twoSizeSoFar = false;
      if (twoSizeSoFar) {
        EXPECT_EQ(size, twoSize.sizeForTimeBlock(i)) << row.frame << " index " << i;
      }
      // The step from the first size to the second is left out: it comes after ratio blocks of the
      // frame, 8 * 64 = 512, which is one times the new size, not two.
      if (size != previous && size > sizes[1]) {
        EXPECT_EQ(size % previous, 0u) << row.frame << " index " << i;
        EXPECT_EQ(offset, 2 * std::uint64_t(size)) << row.frame << ": size " << size << " starts two of it in";
      }
      EXPECT_GE(size, previous) << "sizes only grow";
      previous = size;
      offset += size;
    }
  }
  // The effect's pattern at slice 64: 8 of 64, 15 of 512, 6 of 4096, then 16384.
  auto effect = MultiSizeBlockPattern::make(64, 8);
  // 8 * 64 + 15 * 512 = 8192, twice 4096, and 6 * 4096 more make 32768, twice 16384. The indices
  // follow: 8 + 15 = 23 is the first 4096 and 23 + 6 = 29 the first 16384.
  EXPECT_EQ(effect->sizes(), (std::vector<unsigned>{64, 512, 4096, 16384}));
  EXPECT_EQ(effect->sizeForTimeBlock(22), 512u);
  EXPECT_EQ(effect->sizeForTimeBlock(23), 4096u);
  EXPECT_EQ(effect->sizeForTimeBlock(28), 4096u);
  EXPECT_EQ(effect->sizeForTimeBlock(29), 16384u);
}

TEST(BlockPattern, FixedPatternHasOneSizeAndHalfSizeFreqBlocks) {
  FixedSizeBlockPattern fixed(2048);
  EXPECT_EQ(fixed.sizeForTimeBlock(0), 2048u);
  EXPECT_EQ(fixed.sizeForTimeBlock(77), 2048u);
  EXPECT_EQ(fixed.minimumBlockSize(), 2048u);
  EXPECT_EQ(fixed.maximumBlockSize(), 2048u);
  EXPECT_EQ(FixedSizeBlockPattern(512).sizeForFreqBlock(3), 257u);
}

TEST(FFT, SizeRuleConvertsBetweenBinsAndSamples) {
  EXPECT_EQ(FFT::getFreqDomainSize(1024), 513u);
  // The way back is (bins - 1) * 2. It relies on an even length, since 1025 samples would also
  // have 513 bins.
  EXPECT_EQ(FFT::getTimeDomainSize(513), 1024u);
  EXPECT_EQ(FFT::getTimeDomainSize(513) / 2, 512u);
}

TEST(FFT, NormalisingTransformOfAUnitImpulseIsFlatAndInvertsBack) {
  const unsigned N = 1024;
  FFT fft(N);
  std::vector<float> impulse(N, 0.0f);
  impulse[0] = 1.0f;
  auto spectrum = fft.fftr(impulse.data(), N);
  ASSERT_EQ(spectrum->size(), N / 2 + 1);
  for (const auto& bin : spectrum->bins) {
    // The unscaled transform of a unit impulse is 1 in each bin, so 1/1024 shows that fftr divides
    // by N. fftri must not divide again, or sample 0 would come back as 1/1024.
    EXPECT_NEAR(bin.r, 1.0f / N, 1e-9);
    EXPECT_NEAR(bin.i, 0.0f, 1e-9);
  }
  auto back = fft.fftri(*spectrum);
  ASSERT_EQ(back->size(), N);
  EXPECT_NEAR(back->samples[0], 1.0f, 1e-6);
  for (unsigned k = 1; k < N; ++k) ASSERT_NEAR(back->samples[k], 0.0f, 1e-6);
}

// Both back-ends, any even size, and arrays on or off a 16-byte boundary
// (the FFTW back-end goes through scratch for those): bin 0 is the sum of the
// samples, bin N/4 of a cosine of N/4 periods is N/2, and forward then
// inverse gives the input back times N.
TEST(FFT, TransformsAnyEvenSizeOnAlignedAndUnalignedArrays) {
  for (unsigned n : {2u, 6u, 128u, 600u, 1024u, 16384u}) {
    FFT fft(n);
    for (unsigned shift : {0u, 1u}) {
      // The extra element leaves room for the shift. It moves the float arrays by 4 bytes and the
      // bins by 8, so the two runs cannot both start on a 16-byte boundary.
      std::vector<float> in(n + 1, 0.0f), out(n + 1, 0.0f);
      std::vector<Convolver::Complex> bins(n / 2 + 2);
      const unsigned line = n / 4;
      double sum = 0.0;
      for (unsigned t = 0; t < n; ++t) {
        in[t + shift] = static_cast<float>(std::cos(2.0 * M_PI * line * t / n) + 0.25);
        sum += in[t + shift];
      }
      fft.forward(in.data() + shift, bins.data() + shift);
      EXPECT_NEAR(bins[shift].r, sum, 1e-3 * n) << n << " shift " << shift;
      // For n = 2 the line is 0: the cosine is the constant 1 and shares bin 0 with the 0.25
      // offset, so n / 2 would be wrong there. Otherwise the offset stays in bin 0, and n = 128
      // gives 64 in bin 32.
      if (line > 0) {
        EXPECT_NEAR(bins[line + shift].r, n / 2.0, 1e-3 * n) << n << " shift " << shift;
      }
      fft.inverse(bins.data() + shift, out.data() + shift);
      for (unsigned t = 0; t < n; ++t)
        ASSERT_NEAR(out[t + shift] / static_cast<float>(n), in[t + shift], 1e-5)
            << n << " shift " << shift << " t " << t;
    }
  }
}

TEST(FreqBlock, BinsAreSixteenByteAligned) {
  for (unsigned bins : {1u, 3u, 257u, 513u, 4097u}) {
    FreqBlock block(bins);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.bins.data()) % 16, 0u) << bins;
  }
}

// The SIMD variants against a double-precision reference and each other, on
// sizes that leave every kind of remainder (AVX2 does 8 then 4 bins a step,
// SSE3 2, the rest is plain C++), and for AVX2 off the 16-byte boundary.
TEST(MultiplyAccumulate, EveryVariantMatchesTheReferenceOnOddSizes) {
  for (unsigned bins : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 13u, 15u, 31u, 33u, 257u, 513u, 4097u}) {
    std::mt19937 random(bins);
    std::uniform_real_distribution<float> u(-1, 1);
    // Room for a one-bin shift; FreqBlock storage is 16-byte aligned.
    FreqBlock a(bins + 1), b(bins + 1), start(bins + 1);
    for (unsigned k = 0; k <= bins; ++k) {
      a.bins[k] = {u(random), u(random)};
      b.bins[k] = {u(random), u(random)};
      start.bins[k] = {u(random), u(random)};
    }
    // Recomputes start + a * b in double for the first done bins and expects the starting value
    // itself in the rest. A variant that reports fewer bins than it wrote therefore fails just
    // like one that reports more.
    auto check = [&](const char* variant, const FreqBlock& acc, unsigned shift, unsigned done) {
      for (unsigned k = 0; k < done; ++k) {
        const Complex& x = a.bins[k + shift];
        const Complex& y = b.bins[k + shift];
        const double re = double(start.bins[k + shift].r) + double(x.r) * y.r - double(x.i) * y.i;
        const double im = double(start.bins[k + shift].i) + double(x.i) * y.r + double(x.r) * y.i;
        ASSERT_NEAR(acc.bins[k + shift].r, re, 1e-6) << variant << " bins " << bins << " bin " << k;
        ASSERT_NEAR(acc.bins[k + shift].i, im, 1e-6) << variant << " bins " << bins << " bin " << k;
      }
      for (unsigned k = done; k < bins; ++k) {  // untouched past what the variant says it did
        ASSERT_EQ(acc.bins[k + shift].r, start.bins[k + shift].r) << variant << " bins " << bins << " bin " << k;
        ASSERT_EQ(acc.bins[k + shift].i, start.bins[k + shift].i) << variant << " bins " << bins << " bin " << k;
      }
    };
    // The spectra are passed as interleaved floats, r then i. A shift of one bin is 8 bytes, which
    // takes the aligned storage off its 16-byte boundary.
    auto f = [](const FreqBlock& block, unsigned shift) { return reinterpret_cast<const float*>(&block.bins[shift]); };
    auto g = [](FreqBlock& block, unsigned shift) { return reinterpret_cast<float*>(&block.bins[shift]); };

    FreqBlock sse = start;
    const unsigned sseDone = multiply_complex_SSE3(f(a, 0), f(b, 0), g(sse, 0), bins);
    // Rounds down to whole steps: of 15 bins SSE3 does 14 and AVX2 below does 12. With 1 bin both
    // do none, and check only confirms that nothing was written.
    EXPECT_EQ(sseDone, bins / 2 * 2);
    check("SSE3", sse, 0, sseDone);

    FreqBlock all = start;
    multiplyAccumulate(f(a, 0), f(b, 0), g(all, 0), bins);
    check(multiplyAccumulateName(), all, 0, bins);

    // AVX2 instructions on a processor without them would end the whole test program, so such
    // machines skip the rest of the loop body.
    if (!hasAVX2FMA()) continue;
    for (unsigned shift : {0u, 1u}) {
      FreqBlock avx = start;
      const unsigned avxDone = multiply_complex_AVX2FMA(f(a, shift), f(b, shift), g(avx, shift), bins);
      EXPECT_EQ(avxDone, bins / 4 * 4) << bins;
      check("AVX2+FMA", avx, shift, avxDone);
      // Within float rounding of the SSE3 variant (FMA rounds once less).
      for (unsigned k = 0; shift == 0 && k < std::min(avxDone, sseDone); ++k) {
        ASSERT_NEAR(avx.bins[k].r, sse.bins[k].r, 4e-7) << bins << " bin " << k;
        ASSERT_NEAR(avx.bins[k].i, sse.bins[k].i, 4e-7) << bins << " bin " << k;
      }
    }
  }
}

TEST(Kernel, ConvolveAccumulateMatchesTheScalarFormulaOnEveryBinIncludingTheOddLast) {
  Kernel kernel;
  for (unsigned count : {2u, 3u, 513u}) {
    FreqBlock a(count), b(count), acc(count);
    std::mt19937 random(count);
    std::uniform_real_distribution<float> u(-1, 1);
    for (unsigned k = 0; k < count; ++k) {
      a.bins[k] = {u(random), u(random)};
      b.bins[k] = {u(random), u(random)};
    }
    // Adding the same product twice to a new, zeroed block must give twice the product; a kernel
    // that overwrote acc would give it once.
    kernel.convolveAccumulate(a, b, acc, static_cast<int>(count));
    kernel.convolveAccumulate(a, b, acc, static_cast<int>(count));
    for (unsigned k = 0; k < count; ++k) {
      const double re = double(a.bins[k].r) * b.bins[k].r - double(a.bins[k].i) * b.bins[k].i;
      const double im = double(a.bins[k].i) * b.bins[k].r + double(a.bins[k].r) * b.bins[k].i;
      ASSERT_NEAR(acc.bins[k].r, 2 * re, 1e-5) << "count " << count << " bin " << k;
      ASSERT_NEAR(acc.bins[k].i, 2 * im, 1e-5) << "count " << count << " bin " << k;
    }
  }
}

TEST(Kernel, ZeroPadCopiesAndFillsWithZeros) {
  const float three[3] = {1, 2, 3};
  // The returned array comes from new[] and belongs to the caller, hence the delete[] after each
  // use. The second call covers input that already fills the padded length.
  float* padded = Kernel::zeroPad(three, 3, 8);
  EXPECT_EQ(std::vector<float>(padded, padded + 8), (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0}));
  delete[] padded;
  const float eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  padded = Kernel::zeroPad(eight, 8, 8);
  EXPECT_EQ(std::vector<float>(padded, padded + 8), std::vector<float>(eight, eight + 8));
  delete[] padded;
}

TEST(Kernel, GetFFTReturnsTheSameObjectTwiceOnOneThread) {
  Kernel kernel;
  FFT* first = kernel.getFFT(1024);
  EXPECT_EQ(first, kernel.getFFT(1024));
  // getFFT takes samples and getFFTI takes bins. 513 bins mean 1024 samples, so both lead to one
  // cached object.
  EXPECT_EQ(first, kernel.getFFTI(513));
  EXPECT_EQ(first->timeSize, 1024u);
}

TEST(TimeBlock, AccumulateStopsAtTheShorterEnd) {
  TimeBlock block(4);
  const float run[6] = {1, 2, 3, 4, 5, 6};
  // The block holds 4 samples, so the last two of the run are dropped. The second run ends after 2
  // and leaves the others alone: {1, 2, 3, 4} plus {1, 2} is {2, 4, 3, 4}.
  block.accumulate(run, run + 6);
  block.accumulate(run, run + 2);
  EXPECT_EQ(block.samples, (std::vector<float>{2, 4, 3, 4}));
  block.scale(0.5f);
  EXPECT_EQ(block.samples, (std::vector<float>{1, 2, 1.5f, 2}));
}
