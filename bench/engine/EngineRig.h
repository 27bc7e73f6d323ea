// The engine as the benchmarks drive it: stereo input through a split-stereo
// impulse response (one filter per channel, as the effect routes a
// two-channel file) at 48 kHz, one render call per slice, fed a looped
// second of white noise.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/Convolver.h"
#include "tests/oracle/Reference.h"

namespace bench {

constexpr double kSampleRate = 48000.0;

// The pattern the effect uses for a slice of n frames.
inline boost::shared_ptr<Convolver::BlockPattern> patternForSlice(unsigned n) {
  using Convolver::BlockPattern;
  if (n <= 512) return Convolver::MultiSizeBlockPattern::make(n, 8);
  if (n <= 1024) return Convolver::MultiSizeBlockPattern::make(n, 4);
  if (n <= 2047) return Convolver::MultiSizeBlockPattern::make(n, 2);
  return boost::shared_ptr<BlockPattern>(new Convolver::FixedSizeBlockPattern(n));
}

// The two channels of the benchmark's impulse response: decaying noise,
// 60 dB down at its end, a different seed per channel.
inline std::vector<std::vector<float>> stereoIR(std::size_t length) {
  return {Reference::decayingNoiseIR(50, length, 60.0), Reference::decayingNoiseIR(51, length, 60.0)};
}

// A second of stereo white noise (whole slices), read in a loop.
class NoiseLoop {
 public:
  explicit NoiseLoop(unsigned slice)
      : slice_(slice), loop_(std::size_t(kSampleRate) / slice * slice),
        input_{Reference::noise(60, loop_, 0.5f), Reference::noise(61, loop_, 0.5f)} {}
  // The next slice of channel c; advance() moves on to the slice after.
  const float* channel(unsigned c) const { return input_[c].data() + position_; }
  void advance() {
    position_ += slice_;
    if (position_ >= loop_) position_ = 0;
  }

 private:
  unsigned slice_;
  std::size_t loop_, position_ = 0;
  std::vector<std::vector<float>> input_;
};

// Samples to render before timing: one IR length plus two of the largest
// partitions, so that every partition of the response is in play.
inline std::size_t warmUpSamples(std::size_t irLength, unsigned largestPartition) {
  return irLength + 2 * std::size_t(largestPartition);
}

// Our engine with its response, warmed up on construction.
class EngineRig {
 public:
  EngineRig(std::size_t irLength, unsigned slice, bool threaded, Convolver::WorkerPool* pool = nullptr,
            bool spreadCycles = false)
      : slice_(slice), convolver_(patternForSlice(slice), threaded, pool, spreadCycles), noise_(slice) {
    const std::vector<std::vector<float>> ir = stereoIR(irLength);
    for (const std::vector<float>& channel : ir)
      filters_.push_back(boost::shared_ptr<Convolver::Filter>(new Convolver::Filter(
          convolver_.kernel, convolver_.blockPattern, channel.data(), unsigned(irLength), "bench")));
    bool mayChange = false;
    unsigned numOutputs = 2;
    convolver_.setupStereoIn(filters_, mayChange, numOutputs, 1.0f);

    output_.assign(2, std::vector<float>(slice));
    silence_.assign(slice, 0.0f);
    in_.resize(2);
    out_ = {output_[0].data(), output_[1].data()};
    const std::size_t warmUp = warmUpSamples(irLength, convolver_.blockPattern->maximumBlockSize());
    for (std::size_t done = 0; done < warmUp; done += slice) renderOne();
  }

  // One slice of the noise, or of silence.
  void renderOne(bool silent = false) {
    in_[0] = silent ? silence_.data() : noise_.channel(0);
    in_[1] = silent ? silence_.data() : noise_.channel(1);
    convolver_.convolve(in_, out_, slice_, 0.0f, 1.0f);
    noise_.advance();
  }
  Convolver::Convolver& convolver() { return convolver_; }
  const float* output(unsigned c) const { return output_[c].data(); }

 private:
  unsigned slice_;
  Convolver::Convolver convolver_;
  NoiseLoop noise_;
  std::vector<boost::shared_ptr<Convolver::Filter>> filters_;
  std::vector<std::vector<float>> output_;
  std::vector<float> silence_;
  std::vector<const float*> in_;
  std::vector<float*> out_;
};

}  // namespace bench
