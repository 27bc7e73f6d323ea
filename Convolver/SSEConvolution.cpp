#include "Convolver/SSEConvolution.h"

#include <pmmintrin.h>

namespace Convolver {

bool hasAVX2FMA() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

const char* multiplyAccumulateName() { return hasAVX2FMA() ? "AVX2+FMA" : "SSE3"; }

void multiplyAccumulate(const float* a, const float* b, float* acc, unsigned bins) {
  unsigned k = hasAVX2FMA() ? multiply_complex_AVX2FMA(a, b, acc, bins) : 0;
  // A whole number of 4-bin steps keeps the rest 16-byte aligned.
  k += multiply_complex_SSE3(a + 2 * k, b + 2 * k, acc + 2 * k, bins - k);
  for (; k < bins; ++k) {
    const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    acc[2 * k] += br * ar - bi * ai;
    acc[2 * k + 1] += bi * ar + br * ai;
  }
}

unsigned multiply_complex_SSE3(const float* a, const float* b, float* acc, unsigned bins) {
  unsigned done = 0;
  for (; done + 2 <= bins; done += 2) {
    const unsigned f = 2 * done;
    __m128 va = _mm_load_ps(a + f);                        // ar ai ar' ai'
    __m128 vb = _mm_load_ps(b + f);                        // br bi br' bi'
    __m128 re = _mm_mul_ps(va, _mm_moveldup_ps(vb));       // ar*br ai*br ...
    __m128 im = _mm_mul_ps(va, _mm_movehdup_ps(vb));       // ar*bi ai*bi ...
    im = _mm_shuffle_ps(im, im, _MM_SHUFFLE(2, 3, 0, 1));  // ai*bi ar*bi ...
    __m128 product = _mm_addsub_ps(re, im);                // ar*br-ai*bi  ai*br+ar*bi
    _mm_store_ps(acc + f, _mm_add_ps(_mm_load_ps(acc + f), product));
  }
  return done;
}

}  // namespace Convolver
