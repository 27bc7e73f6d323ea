// The inner loop of the engine: complex multiply-accumulate of spectra, in
// SIMD variants chosen at run time for the processor at hand.
#pragma once

namespace Convolver {

// acc[k] += a[k] * b[k] for the complex bins k < bins of interleaved (re, im)
// arrays: AVX2 with FMA where the processor has them, SSE3 otherwise, and
// the last odd bin in plain C++. All three arrays are 16-byte aligned.
void multiplyAccumulate(const float* a, const float* b, float* acc, unsigned bins);

// The variant multiplyAccumulate runs on this machine, for reports
// ("AVX2+FMA" or "SSE3").
const char* multiplyAccumulateName();

// The variants themselves. Each does as many whole steps as fit in bins and
// returns the number of bins done; the caller finishes the rest.
// Two bins per step; the arrays are 16-byte aligned.
unsigned multiply_complex_SSE3(const float* a, const float* b, float* acc, unsigned bins);
// Eight bins per step, then four; any alignment. Only on a processor with
// AVX2 and FMA (hasAVX2FMA()).
unsigned multiply_complex_AVX2FMA(const float* a, const float* b, float* acc, unsigned bins);
bool hasAVX2FMA();

}  // namespace Convolver
