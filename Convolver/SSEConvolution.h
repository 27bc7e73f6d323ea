// The inner loop of the engine: complex multiply-accumulate of spectra.
#pragma once

namespace Convolver {

// acc[k] += a[k] * b[k] for complex bins, two bins per step with SSE3, for as
// many whole pairs as fit in bins. All three arrays are 16-byte aligned,
// interleaved (re, im). Returns the number of bins done (bins rounded down to
// even); the caller finishes the odd last bin.
// The variant the engine runs on this machine, for reports ("SSE3", ...).
const char* multiplyAccumulateName();

unsigned multiply_complex_SSE3(const float* a, const float* b, float* acc, unsigned bins);

}  // namespace Convolver
