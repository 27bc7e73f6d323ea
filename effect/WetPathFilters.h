// The wet equaliser's filters, by the standard biquad formulas (RBJ's audio
// EQ cookbook), and their response: what the effect runs and what the
// editor's graph draws. Header only, links nothing; any thread.
#pragma once

#include <cmath>
#include <complex>

namespace cathedrix_filters {

// Coefficients with a0 = 1: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;

  // Gain at frequency hz for the sample rate (linear magnitude).
  double magnitude(double hz, double rate) const {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * 3.14159265358979323846 * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
  }
};

// The cuts are Butterworth (no resonance).
constexpr double kCutQ = 0.70710678118654752;

inline Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

inline Biquad lowCut(double hz, double rate) {
  const double w0 = 2 * 3.14159265358979323846 * hz / rate, cw = std::cos(w0), alpha = std::sin(w0) / (2 * kCutQ);
  return normalised((1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
}

inline Biquad highCut(double hz, double rate) {
  const double w0 = 2 * 3.14159265358979323846 * hz / rate, cw = std::cos(w0), alpha = std::sin(w0) / (2 * kCutQ);
  return normalised((1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
}

inline Biquad peak(double hz, double gainDb, double q, double rate) {
  const double a = std::pow(10.0, gainDb / 40.0);
  const double w0 = 2 * 3.14159265358979323846 * hz / rate, cw = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  return normalised(1 + alpha * a, -2 * cw, 1 - alpha * a, 1 + alpha / a, -2 * cw, 1 - alpha / a);
}

// Highest frequency a filter is set to at `rate` (just under Nyquist).
inline double highestFrequency(double rate) { return 0.45 * rate; }

// Whether the cuts are in (at the ends of their ranges they are off).
constexpr float kLowCutOff = 20.0f, kHighCutOff = 20000.0f;
inline bool lowCutIn(float hz) { return hz > kLowCutOff; }
inline bool highCutIn(float hz, double rate) { return hz < kHighCutOff && hz < highestFrequency(rate); }

}  // namespace cathedrix_filters
