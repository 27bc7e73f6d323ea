// Reference convolution in double precision, independent of the engine, and
// the deterministic test signals the engine's suites feed it.
//
// Nothing here uses the engine or KISS FFT: the direct sum is the ground truth
// for short cases, and the whole-signal FFT convolution (zero-padded to a power
// of two at least as long as the full result, so it is linear, not circular)
// stands in for it when the direct sum would take too long.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Reference {

// ---- Convolution ---------------------------------------------------------

// y[k] = sum_j x[j] * h[k - j], all of it: nx + nh - 1 samples (empty when
// either input is empty).
std::vector<double> directConvolution(const float* x, std::size_t nx, const float* h, std::size_t nh);

// The same result through one zero-padded double-precision FFT of the whole
// signal. Rounding error is of the order of 1e-15 of the signal's energy.
std::vector<double> fftConvolution(const float* x, std::size_t nx, const float* h, std::size_t nh);

// Picks the direct sum when it is cheap (nx * nh small), the FFT otherwise.
std::vector<double> convolution(const float* x, std::size_t nx, const float* h, std::size_t nh);

inline std::vector<double> convolution(const std::vector<float>& x, const std::vector<float>& h) {
  return convolution(x.data(), x.size(), h.data(), h.size());
}

// In-place iterative radix-2 complex FFT; data.size() must be a power of two.
// The inverse is unnormalised (forward then inverse multiplies by the size).
void fft(std::vector<std::complex<double>>& data, bool inverse);

// Smallest power of two not below n (1 for n = 0).
std::size_t nextPowerOfTwo(std::size_t n);

// target[i] += gain * source[i] over source's length; target grows as needed.
void accumulate(std::vector<double>& target, const std::vector<double>& source, double gain = 1.0);

// ---- Signals -------------------------------------------------------------

// A small fixed-seed generator (splitmix64), so the signals are the same on
// every machine and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [-1, 1).
  double uniform();

 private:
  std::uint64_t state_;
};

// Uniform white noise in [-amplitude, amplitude).
std::vector<float> noise(std::uint64_t seed, std::size_t length, float amplitude = 1.0f);

// A reverb-like impulse response: noise under an exponential envelope that
// falls by decayDb over the whole length (so its last samples still matter).
// Length 1 gives the single sample 0.75, a plain gain.
std::vector<float> decayingNoiseIR(std::uint64_t seed, std::size_t length, double decayDb = 30.0);

// An impulse of the given height at position `at` in `length` zeros.
std::vector<float> impulse(std::size_t length, std::size_t at, float height = 1.0f);

// ---- Comparison ----------------------------------------------------------

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Comparison {
  std::size_t count = 0;         // samples compared
  double peak = 0.0;             // largest |expected|
  double maxError = 0.0;         // largest |actual - expected| (infinite for a non-finite sample)
  std::size_t worstIndex = kNone;
  std::size_t firstBadIndex = kNone;  // first sample whose error exceeds the bound
  double firstBadActual = 0.0;
  double firstBadExpected = 0.0;
  double bound = 0.0;            // relativeTolerance * peak

  bool ok() const { return firstBadIndex == kNone; }
  double relativeError() const { return peak > 0.0 ? maxError / peak : maxError; }
  // One line for a failure message: peak, worst error, first bad sample.
  std::string describe() const;
};

// Compares actual[i] with expected[i] for i in [begin, end); samples past the
// end of expected count as 0. The bound is relativeTolerance times the peak of
// the whole of expected (the reference's peak, not just the compared range).
Comparison compare(const float* actual, const std::vector<double>& expected, std::size_t begin, std::size_t end,
                   double relativeTolerance);

// Largest |x| of a signal.
double peak(const std::vector<double>& signal);

}  // namespace Reference
