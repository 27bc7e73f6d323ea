/*
 * Makes repeatable test audio, stores it in sound files and reads it back through libsndfile, and
 * converts its rate with libsoxr. Samples travel between these helpers as one interleaved float
 * vector, so its size is frames times channels, and writing and resampling divide by the channel
 * count, which must not be zero. The file helpers report failure by return value, while the
 * resampler throws.
 */
#include "TestFiles.h"

#include <soxr.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace audiofile_test {

std::vector<float> testSignal(int channels, int frames, int sampleRate) {
  std::vector<float> out(static_cast<size_t>(channels) * frames);
  std::uint32_t seed = 12345;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      // The unsigned product wraps modulo 2^32, and the seed starts afresh in each call, so equal
      // arguments give equal samples.
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits divided by 2^24 lie in [0, 1), so the noise lies in [-0.05, 0.05) and,
      // with the 0.7 tone, stays within 0.75.
      const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.1;
      const double tone = 0.7 * std::sin(2.0 * M_PI * (220.0 * (c + 1)) * i / sampleRate);
      out[static_cast<size_t>(i) * channels + c] = static_cast<float>(tone + noise);
    }
  return out;
}

bool writeSoundFile(const std::string& path, int format, int channels, int sampleRate,
                    const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / channels);
  const bool ok = sf_writef_float(file, interleaved.data(), frames) == frames;
  // The close comes first in the expression, so the handle is released even after a short write.
  return sf_close(file) == 0 && ok;
}

Decoded decodeWithSndfile(const std::string& path) {
  Decoded d;
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return d;
  d.channels = info.channels;
  d.sampleRate = info.samplerate;
  d.interleaved.resize(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(file, d.interleaved.data(), info.frames);
  // Cuts the buffer to the frames really read, which may be fewer than the header announced.
  d.interleaved.resize(static_cast<size_t>(got) * info.channels);
  sf_close(file);
  return d;
}

std::vector<float> resampleOneShot(const std::vector<float>& interleaved, int channels, double fromRate,
                                   double toRate) {
  const size_t frames = interleaved.size() / channels;
  // 1000 frames from 44100 to 48000 give 1088.4, rounded up to 1089, plus 16 spare: room for 1105
  // frames.
  const size_t room = static_cast<size_t>(std::ceil(frames * toRate / fromRate)) + 16;
  std::vector<float> out(room * channels);
  size_t produced = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_error_t error = soxr_oneshot(fromRate, toRate, channels, interleaved.data(), frames, nullptr,
                                          out.data(), room, &produced, &io, &quality, nullptr);
  // A soxr error is a C string, null on success, so it serves directly as the exception's text.
  if (error) throw std::runtime_error(error);
  out.resize(produced * channels);
  return out;
}

Url::Url(const std::string& path)
    : url_(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                   static_cast<CFIndex>(path.size()), false)) {}

Url::~Url() {
  // CFRelease must not be given null, which is what a failed creation leaves here.
  if (url_) CFRelease(url_);
}

bool haveSox() { return std::system("sox --version >/dev/null 2>&1") == 0; }

}  // namespace audiofile_test
