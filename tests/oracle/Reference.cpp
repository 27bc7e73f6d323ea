#include "tests/oracle/Reference.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Reference {

namespace {
const double kPi = 3.14159265358979323846264338327950288;
}

std::vector<double> directConvolution(const float* x, std::size_t nx, const float* h, std::size_t nh) {
  if (nx == 0 || nh == 0) return {};
  std::vector<double> y(nx + nh - 1, 0.0);
  for (std::size_t j = 0; j < nx; ++j) {
    const double xj = x[j];
    if (xj == 0.0) continue;
    double* out = y.data() + j;
    for (std::size_t i = 0; i < nh; ++i) out[i] += xj * static_cast<double>(h[i]);
  }
  return y;
}

std::size_t nextPowerOfTwo(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

void fft(std::vector<std::complex<double>>& data, bool inverse) {
  const std::size_t n = data.size();
  if (n < 2) return;
  // Bit-reversal permutation.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  // Twiddles exp(-+2 pi i k / n), k < n/2, each computed directly (no
  // recurrence, so their error does not grow with the size).
  const double sign = inverse ? 1.0 : -1.0;
  std::vector<double> wr(n / 2), wi(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = sign * 2.0 * kPi * static_cast<double>(k) / static_cast<double>(n);
    wr[k] = std::cos(angle);
    wi[k] = std::sin(angle);
  }
  // Butterflies on plain doubles (std::complex multiplication would go
  // through the library's NaN-careful routine); each stage reads its
  // twiddles from a contiguous copy so the large stages stay in cache.
  double* d = reinterpret_cast<double*>(data.data());
  std::vector<double> sr(n / 2), si(n / 2);
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::size_t half = length / 2;
    const std::size_t stride = n / length;
    for (std::size_t k = 0; k < half; ++k) {
      sr[k] = wr[k * stride];
      si[k] = wi[k * stride];
    }
    for (std::size_t start = 0; start < n; start += length) {
      double* a = d + 2 * start;
      double* b = d + 2 * (start + half);
      for (std::size_t k = 0; k < half; ++k) {
        const double br = b[2 * k], bi = b[2 * k + 1];
        const double tr = sr[k] * br - si[k] * bi;
        const double ti = sr[k] * bi + si[k] * br;
        const double ar = a[2 * k], ai = a[2 * k + 1];
        a[2 * k] = ar + tr;
        a[2 * k + 1] = ai + ti;
        b[2 * k] = ar - tr;
        b[2 * k + 1] = ai - ti;
      }
    }
  }
}

std::vector<double> fftConvolution(const float* x, std::size_t nx, const float* h, std::size_t nh) {
  if (nx == 0 || nh == 0) return {};
  const std::size_t outLength = nx + nh - 1;
  const std::size_t n = nextPowerOfTwo(outLength);
  // Both real signals in one complex transform: z = x + i h.
  std::vector<std::complex<double>> z(n);
  for (std::size_t i = 0; i < nx; ++i) z[i].real(x[i]);
  for (std::size_t i = 0; i < nh; ++i) z[i].imag(h[i]);
  fft(z, false);
  // The pair (k, n-k) is rewritten in place with Y = X H.
  for (std::size_t k = 0; k <= n / 2; ++k) {
    const std::size_t m = (n - k) & (n - 1);
    const double ar = z[k].real(), ai = z[k].imag();  // Z[k]
    const double br = z[m].real(), bi = z[m].imag();  // Z[n-k]
    // X[k] = (Z[k] + conj Z[n-k]) / 2, H[k] = (Z[k] - conj Z[n-k]) / 2i,
    // X[n-k] = conj X[k], H[n-k] = conj H[k] (both signals are real).
    const double xr = 0.5 * (ar + br), xi = 0.5 * (ai - bi);
    const double hr = 0.5 * (ai + bi), hi = -0.5 * (ar - br);
    const double yr = xr * hr - xi * hi, yi = xr * hi + xi * hr;
    z[k] = std::complex<double>(yr, yi);
    z[m] = std::complex<double>(yr, -yi);
  }
  fft(z, true);
  std::vector<double> y(outLength);
  const double scale = 1.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < outLength; ++i) y[i] = z[i].real() * scale;
  return y;
}

std::vector<double> convolution(const float* x, std::size_t nx, const float* h, std::size_t nh) {
  // The direct sum costs nx * nh multiply-adds; beyond a few tens of millions
  // the FFT is much faster and, in double, just as exact for our tolerance.
  const double work = static_cast<double>(nx) * static_cast<double>(nh);
  if (work <= 2.0e7) return directConvolution(x, nx, h, nh);
  return fftConvolution(x, nx, h, nh);
}

void accumulate(std::vector<double>& target, const std::vector<double>& source, double gain) {
  if (target.size() < source.size()) target.resize(source.size(), 0.0);
  for (std::size_t i = 0; i < source.size(); ++i) target[i] += gain * source[i];
}

std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double Random::uniform() {
  // 53 random bits mapped to [0, 1), then to [-1, 1).
  const double unit = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
  return 2.0 * unit - 1.0;
}

std::vector<float> noise(std::uint64_t seed, std::size_t length, float amplitude) {
  Random random(seed);
  std::vector<float> signal(length);
  for (float& s : signal) s = static_cast<float>(amplitude * random.uniform());
  return signal;
}

std::vector<float> decayingNoiseIR(std::uint64_t seed, std::size_t length, double decayDb) {
  if (length == 1) return {0.75f};
  Random random(seed);
  std::vector<float> ir(length);
  const double perSample = std::log(10.0) * decayDb / 20.0 / static_cast<double>(length);
  for (std::size_t i = 0; i < length; ++i)
    ir[i] = static_cast<float>(0.5 * random.uniform() * std::exp(-perSample * static_cast<double>(i)));
  return ir;
}

std::vector<float> impulse(std::size_t length, std::size_t at, float height) {
  std::vector<float> signal(length, 0.0f);
  if (at < length) signal[at] = height;
  return signal;
}

double peak(const std::vector<double>& signal) {
  double p = 0.0;
  for (double s : signal) p = std::max(p, std::fabs(s));
  return p;
}

Comparison compare(const float* actual, const std::vector<double>& expected, std::size_t begin, std::size_t end,
                   double relativeTolerance) {
  Comparison c;
  c.count = end > begin ? end - begin : 0;
  c.peak = peak(expected);
  c.bound = relativeTolerance * c.peak;
  for (std::size_t i = begin; i < end; ++i) {
    const double want = i < expected.size() ? expected[i] : 0.0;
    const double got = actual[i];
    const double error = std::isfinite(got) ? std::fabs(got - want) : std::numeric_limits<double>::infinity();
    if (c.worstIndex == kNone || error > c.maxError) {
      c.maxError = error;
      c.worstIndex = i;
    }
    if (c.firstBadIndex == kNone && !(error <= c.bound)) {
      c.firstBadIndex = i;
      c.firstBadActual = got;
      c.firstBadExpected = want;
    }
  }
  return c;
}

std::string Comparison::describe() const {
  std::ostringstream text;
  text.precision(9);
  text << count << " samples, reference peak " << peak << ", largest error " << maxError << " ("
       << relativeError() << " of peak) at sample " << (worstIndex == kNone ? 0 : worstIndex);
  if (firstBadIndex != kNone)
    text << "; first sample over the bound " << bound << ": " << firstBadIndex << " (got " << firstBadActual
         << ", want " << firstBadExpected << ")";
  return text.str();
}

}  // namespace Reference
