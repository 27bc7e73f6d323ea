// Small builders shared by the measurement suites.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Convolver/ConvolverTypes.h"

namespace measurement_test {

// Supplies the suites with partition patterns, repeatable filter taps, and two independent
// references: a direct convolution to hold engine output against and a libsndfile reader for files
// on disk. The builders keep no state between calls, so equal arguments give equal data in every
// test.
inline boost::shared_ptr<Convolver::BlockPattern> fixedPattern(unsigned size) {
  return boost::make_shared<Convolver::FixedSizeBlockPattern>(size);
}

// The large size is derived: 64 with a ratio of 8 gives blocks of 64 and 512.
inline boost::shared_ptr<Convolver::BlockPattern> twoSizePattern(unsigned small, unsigned ratio) {
  return boost::make_shared<Convolver::TwoSizeBlockPattern>(small, small * ratio, ratio);
}

// A decaying random response (fixed seed), like a short room.
inline std::vector<float> decayingNoise(unsigned length, std::uint32_t seed) {
  std::vector<float> taps(length);
  std::uint32_t state = seed;
  for (unsigned i = 0; i < length; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same sequence everywhere.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly and map to [-1, 1); 8388608 gives 0.
    const float uniform = static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
    taps[i] = uniform * std::exp(-3.0f * static_cast<float>(i) / static_cast<float>(length));
  }
  return taps;
}

// Direct linear convolution in double precision, the first count samples.
inline std::vector<double> directConvolution(const float* input, unsigned count, const std::vector<float>& taps) {
  std::vector<double> out(count, 0.0);
  for (unsigned n = 0; n < count; ++n) {
    double sum = 0.0;
    // Stops k at n, since n - k is unsigned and would wrap.
    const unsigned last = std::min<unsigned>(n + 1, static_cast<unsigned>(taps.size()));
    for (unsigned k = 0; k < last; ++k) sum += static_cast<double>(taps[k]) * input[n - k];
    out[n] = sum;
  }
  return out;
}

// A sound file as libsndfile sees it.
struct SoundFile {
  bool opened = false;
  SF_INFO info{};
  std::vector<float> samples;
};

inline SoundFile readSoundFile(const std::string& path) {
  SoundFile file;
  std::memset(&file.info, 0, sizeof file.info);
  SNDFILE* handle = sf_open(path.c_str(), SFM_READ, &file.info);
  if (handle == nullptr) return file;
  file.opened = true;
  // Samples are interleaved, so the size is frames times channels.
  file.samples.resize(static_cast<std::size_t>(file.info.frames * file.info.channels));
  sf_readf_float(handle, file.samples.data(), file.info.frames);
  sf_close(handle);
  return file;
}

}  // namespace measurement_test
