// Small helpers shared by the engine's own tests: patterns by slice size,
// deterministic signals, a direct double-precision convolution, running a
// Convolver over a whole signal, and capturing log lines.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Convolver/Convolver.h"
#include "support/LogSink.h"

namespace enginetest {

// The pattern the effect chooses for a slice size.
inline boost::shared_ptr<Convolver::BlockPattern> patternFor(unsigned n) {
  if (n <= 512) return Convolver::MultiSizeBlockPattern::make(n, 8);
  if (n <= 1024) return Convolver::MultiSizeBlockPattern::make(n, 4);
  if (n <= 2047) return Convolver::MultiSizeBlockPattern::make(n, 2);
  return boost::make_shared<Convolver::FixedSizeBlockPattern>(n);
}

// The large partition size of that pattern's two-size part (the slice for
// a fixed pattern): responses of a few such partitions stay cheap to check
// against the direct convolution.
inline unsigned largeSizeFor(unsigned n) {
  const std::vector<unsigned> sizes = patternFor(n)->sizes();
  return sizes.size() > 1 ? sizes[1] : sizes[0];
}

inline std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> x(n);
  for (float& v : x) v = uniform(random);
  return x;
}

// A decaying noise response.
inline std::vector<float> decayingIR(std::size_t n, std::uint32_t seed) {
  std::vector<float> h = noise(n, seed, 1.0f);
  for (std::size_t i = 0; i < n; ++i) h[i] *= static_cast<float>(std::exp(-3.0 * static_cast<double>(i) / n));
  return h;
}

// y[k] = sum x[k-j] h[j], for k < outLength.
inline std::vector<double> direct(const std::vector<float>& x, const std::vector<float>& h, std::size_t outLength) {
  std::vector<double> y(outLength, 0.0);
  for (std::size_t k = 0; k < outLength; ++k) {
    double s = 0;
    const std::size_t jEnd = std::min(h.size(), k + 1);
    for (std::size_t j = 0; j < jEnd; ++j)
      if (k - j < x.size()) s += static_cast<double>(x[k - j]) * h[j];
    y[k] = s;
  }
  return y;
}

inline double peak(const std::vector<double>& y) {
  double p = 0;
  for (double v : y) p = std::max(p, std::fabs(v));
  return p;
}

// Largest |got - want| over [from, to), relative to want's peak over all.
inline double relativeError(const std::vector<float>& got, const std::vector<double>& want, std::size_t from = 0,
                            std::size_t to = SIZE_MAX) {
  to = std::min({to, got.size(), want.size()});
  double worst = 0;
  for (std::size_t k = from; k < to; ++k) worst = std::max(worst, std::fabs(got[k] - want[k]));
  const double p = peak(want);
  return p > 0 ? worst / p : worst;
}

// Runs channels of input through the convolver in slices of frames; returns
// the output channels (numOutputs of them).
inline std::vector<std::vector<float>> run(Convolver::Convolver& convolver,
                                           const std::vector<std::vector<float>>& input, unsigned numOutputs,
                                           unsigned frames, float dry = 0.0f, float wet = 1.0f) {
  const std::size_t length = input.empty() ? 0 : input[0].size();
  std::vector<std::vector<float>> output(numOutputs, std::vector<float>(length, 0.0f));
  std::vector<float> zeros(frames, 0.0f);
  std::vector<std::vector<float>> inSlice(input.size(), std::vector<float>(frames));
  std::vector<std::vector<float>> outSlice(numOutputs, std::vector<float>(frames));
  for (std::size_t start = 0; start < length; start += frames) {
    const std::size_t n = std::min<std::size_t>(frames, length - start);
    std::vector<const float*> in;
    std::vector<float*> out;
    for (std::size_t c = 0; c < input.size(); ++c) {
      std::fill(inSlice[c].begin(), inSlice[c].end(), 0.0f);
      std::copy(input[c].begin() + start, input[c].begin() + start + n, inSlice[c].begin());
      in.push_back(inSlice[c].data());
    }
    for (auto& o : outSlice) out.push_back(o.data());
    convolver.convolve(in, out, frames, dry, wet);
    for (unsigned c = 0; c < numOutputs; ++c)
      std::copy(outSlice[c].begin(), outSlice[c].begin() + n, output[c].begin() + start);
  }
  return output;
}

// Collects every line posted to the log while alive.
class LogCapture {
 public:
  LogCapture() : level_(LogSink::level()) {
    LogSink::flush();  // earlier lines still in flight belong to someone else
    LogSink::setSink(&LogCapture::sink, this);
    LogSink::setEnabled(true);  // also when the suite runs with CATHEDRIX_LOG=off
  }
  ~LogCapture() {
    LogSink::flush();
    LogSink::resetSink();
    LogSink::setLevel(level_);
  }
  // Lines so far, each with its stream ("out: " / "err: ") in front.
  std::vector<std::string> lines() {
    LogSink::flush();
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    std::string current;
    for (const auto& piece : pieces_) {
      for (char c : piece.second) {
        if (c == '\n') {
          result.push_back((piece.first == LogSink::Stream::Out ? "out: " : "err: ") + current);
          current.clear();
        } else {
          current += c;
        }
      }
    }
    return result;
  }
  void clear() {
    LogSink::flush();
    std::lock_guard<std::mutex> lock(mutex_);
    pieces_.clear();
  }
  bool contains(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  std::size_t count(const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l == line) ++n;
    return n;
  }

 private:
  static void sink(LogSink::Stream stream, const char* text, std::size_t length, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->pieces_.emplace_back(stream, std::string(text, length));
  }
  LogSink::Level level_;
  std::mutex mutex_;
  std::vector<std::pair<LogSink::Stream, std::string>> pieces_;
};

}  // namespace enginetest
