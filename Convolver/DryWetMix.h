// The last step of a slice: an output from its wet signal and its dry
// input, out = wetGain * wet + dryGain * clean(dry), four samples at a
// time. The engine and the effect's wet path both end with it, so that a
// wet path at its neutral settings gives the engine's output to the bit.
// Header only; any thread, allocation-free.
#pragma once

#include <cmath>
#include <emmintrin.h>
#include <limits>

#include "Convolver/Convolver.h"

namespace Convolver {

// An input sample as the engine takes it: 0 when not finite, held to the
// engine's input limit when louder.
inline float cleanInput(float x) {
  const float magnitude = std::fabs(x);
  if (magnitude <= Convolver::kInputLimit) return x;
  if (magnitude <= std::numeric_limits<float>::max()) return std::copysign(Convolver::kInputLimit, x);
  return 0.0f;
}

// out[j] = wetGain * wet[j] + dryGain * cleanInput(dry[j]) for j < frames;
// out may be wet or dry. Each sample is rounded as the scalar formula
// rounds it (a product, then the sum).
inline void mixDryWet(float* out, const float* wet, const float* dry, unsigned frames, float dryGain,
                      float wetGain) {
  const __m128 sign = _mm_set1_ps(-0.0f), limit = _mm_set1_ps(Convolver::kInputLimit);
  const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
  const __m128 d = _mm_set1_ps(dryGain), w = _mm_set1_ps(wetGain);
  unsigned j = 0;
  for (; j + 4 <= frames; j += 4) {
    const __m128 x = _mm_loadu_ps(dry + j);
    const __m128 magnitude = _mm_andnot_ps(sign, x);
    // minps gives the limit for NaN; the finite mask then makes it 0.
    const __m128 held = _mm_or_ps(_mm_min_ps(magnitude, limit), _mm_and_ps(sign, x));
    const __m128 clean = _mm_and_ps(held, _mm_cmple_ps(magnitude, largest));
    _mm_storeu_ps(out + j, _mm_add_ps(_mm_mul_ps(w, _mm_loadu_ps(wet + j)), _mm_mul_ps(d, clean)));
  }
  for (; j < frames; ++j) out[j] = wetGain * wet[j] + dryGain * cleanInput(dry[j]);
}

}  // namespace Convolver
