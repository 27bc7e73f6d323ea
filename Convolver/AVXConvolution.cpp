// The AVX2+FMA multiply-accumulate (this unit alone is built for AVX2 and
// FMA; the dispatcher calls it only on processors that have them).
#include <immintrin.h>

#include "Convolver/SSEConvolution.h"

namespace Convolver {

namespace {
// acc + a * b for four interleaved complex bins.
inline __m256 macFour(__m256 va, __m256 vb, __m256 vacc) {
  const __m256 im = _mm256_mul_ps(va, _mm256_movehdup_ps(vb));  // ar*bi ai*bi ...
  const __m256 swapped = _mm256_permute_ps(im, 0xB1);           // ai*bi ar*bi ...
  // ar*br - ai*bi, ai*br + ar*bi
  const __m256 product = _mm256_fmaddsub_ps(va, _mm256_moveldup_ps(vb), swapped);
  return _mm256_add_ps(vacc, product);
}
}  // namespace

unsigned multiply_complex_AVX2FMA(const float* a, const float* b, float* acc, unsigned bins) {
  unsigned done = 0;
  for (; done + 8 <= bins; done += 8) {
    const unsigned f = 2 * done;
    const __m256 first = macFour(_mm256_loadu_ps(a + f), _mm256_loadu_ps(b + f), _mm256_loadu_ps(acc + f));
    const __m256 second =
        macFour(_mm256_loadu_ps(a + f + 8), _mm256_loadu_ps(b + f + 8), _mm256_loadu_ps(acc + f + 8));
    _mm256_storeu_ps(acc + f, first);
    _mm256_storeu_ps(acc + f + 8, second);
  }
  if (done + 4 <= bins) {
    const unsigned f = 2 * done;
    _mm256_storeu_ps(acc + f, macFour(_mm256_loadu_ps(a + f), _mm256_loadu_ps(b + f), _mm256_loadu_ps(acc + f)));
    done += 4;
  }
  return done;
}

}  // namespace Convolver
