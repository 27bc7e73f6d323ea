// Gain measurement with noise, the seams through which the noise comes in
// and inspection signals go out.

#include "Convolver/FilterLab.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <kiss_fftr.h>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverFFT.h"
#include "Convolver/SSEConvolution.h"
#include "support/LogSink.h"

namespace Convolver {

namespace {

// The measurement window is at least this long, so short filters are
// measured over a second of noise at 48 kHz.
constexpr unsigned kMinimumMeasureLength = 48000;

// Partition (and frame) size of the measurement run for a filter of padded
// length timeSize: about an eighth of it, between these two. Long partitions
// mean few multiply-accumulates (their count falls with the size) against
// transforms whose cost grows only with its logarithm; past 65536 the
// spectra no longer stay in the caches.
constexpr unsigned kSmallestRunPartition = 4096;
constexpr unsigned kLargestRunPartition = 65536;

// The measurement pads a filter to whole blocks of this size, whatever
// pattern the engine partitions it with: the window then starts at the same
// sample for every pattern, so a response gets the same gain whatever slice
// size the host renders with.
constexpr unsigned kMeasurePadding = 4096;

unsigned paddedForMeasurement(const Filter& filter) {
  const std::uint64_t padded =
      (std::uint64_t(filter.length) + kMeasurePadding - 1) / kMeasurePadding * kMeasurePadding;
  if (padded > std::numeric_limits<unsigned>::max()) throw std::length_error("FilterLab: filter too long to measure");
  return static_cast<unsigned>(padded);
}

unsigned runPartitionFor(unsigned timeSize) {
  unsigned size = kSmallestRunPartition;
  while (size < kLargestRunPartition && 8ull * size < timeSize) size *= 2;
  return size;
}

std::atomic<NoiseSource> noiseSource{nullptr};
std::atomic<SignalFileWriter> signalFileWriter{nullptr};

void throwIfCancelled(const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) throw Cancelled();
}

// Bins whose products are summed over all partitions before the next
// bins are taken: the partial sums stay in the first-level cache instead of
// going to memory once per partition.
constexpr unsigned kBinsPerStep = 1024;

// Storage for count values of a trivial type, 64-byte aligned and not
// initialised (every use writes before it reads).
template <typename T>
class RawArray {
 public:
  explicit RawArray(std::size_t count) : data_(AlignedAllocator<T, 64>().allocate(count)), count_(count) {}
  ~RawArray() { AlignedAllocator<T, 64>().deallocate(data_, count_); }
  RawArray(const RawArray&) = delete;
  RawArray& operator=(const RawArray&) = delete;
  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  T* data_;
  std::size_t count_;
};

// A uniformly partitioned overlap-save convolution of one input with one or
// more filters, for the measurement. The measurement needs no low latency,
// so it runs in large partitions on the calling thread, apart from the
// engine's scheduling: each input frame is transformed once for all the
// filters (the channels of an IR hear the same noise), and a frame whose
// input is silent adds nothing. Partition k of a filter is its samples
// [kP, kP + P) times its spectrum scale, transformed and scaled as the
// engine's partitions are. Each output bin sums its partitions' products in
// partition order, whatever the other filters of the run.
class NoiseRun {
 public:
  NoiseRun(const std::vector<Filter*>& filters, unsigned partition)
      : partition(partition), bins(partition + 1), fft(2 * partition), buffer(2 * partition) {
    const float normalisation = fft.normalisation * fft.normalisation;
    unsigned total = 0;
    for (const Filter* filter : filters) {
      const unsigned count = (filter->length + partition - 1) / partition;
      counts.push_back(count);
      firstSpectrum.push_back(total);
      total += count;
      depth = std::max(depth, count);
    }
    spectra.reset(new RawArray<Complex>(std::size_t(total) * bins));
    for (std::size_t f = 0; f < filters.size(); ++f) {
      const Filter& filter = *filters[f];
      for (unsigned k = 0; k < counts[f]; ++k) {
        const unsigned first = k * partition, n = std::min(partition, filter.length - first);
        for (unsigned i = 0; i < n; ++i) buffer[i] = filter.samples[first + i] * filter.spectrumScale;
        std::fill(buffer.data() + n, buffer.data() + 2 * partition, 0.0f);
        Complex* spectrum = spectrumOf(f, k);
        fft.forward(buffer.data(), spectrum);
        for (unsigned b = 0; b < bins; ++b) {
          spectrum[b].r *= normalisation;
          spectrum[b].i *= normalisation;
        }
      }
    }
    history.reset(new RawArray<Complex>(std::size_t(depth) * bins));
    silent.assign(depth, true);
    sums.reset(new RawArray<Complex>(filters.size() * std::size_t(bins)));
  }

  // Runs input [0, inputLength) (zeros past it) through every filter for the
  // output samples [0, runLength), handing each frame of each filter's output
  // to sink(filter, first sample, samples, count). Tests cancel before every
  // frame.
  template <typename Sink>
  void run(const float* input, unsigned inputLength, unsigned runLength, const CancelFlag* cancel, Sink&& sink) {
    const std::size_t filterCount = counts.size();
    std::vector<const Complex*> inputs(depth), taps(depth);
    for (unsigned frame = 0; std::uint64_t(frame) * partition < runLength; ++frame) {
      throwIfCancelled(cancel);
      const unsigned slot = frame % depth;
      // The previous frame's input and this one's.
      const std::int64_t from = (std::int64_t(frame) - 1) * partition;
      const std::int64_t lo = std::max<std::int64_t>(from, 0);
      const std::int64_t hi = std::min<std::int64_t>(from + 2 * partition, inputLength);
      float* const time = buffer.data();
      std::fill(time, time + 2 * partition, 0.0f);
      if (lo < hi) std::copy(input + lo, input + hi, time + (lo - from));
      silent[slot] = lo >= hi || std::all_of(input + lo, input + hi, [](float x) { return x == 0.0f; });
      if (!silent[slot]) fft.forward(time, historyAt(slot));

      const unsigned first = frame * partition;
      const unsigned count = std::min(partition, runLength - first);
      for (std::size_t f = 0; f < filterCount; ++f) {
        // The partitions that meet an input frame that was heard.
        unsigned used = 0;
        const unsigned parts = std::min(counts[f], frame + 1);
        for (unsigned k = 0; k < parts; ++k) {
          const unsigned past = (frame - k) % depth;
          if (silent[past]) continue;
          inputs[used] = historyAt(past);
          taps[used] = spectrumOf(f, k);
          ++used;
        }
        if (used == 0) {
          std::fill(time, time + 2 * partition, 0.0f);
          sink(f, first, static_cast<const float*>(time + partition), count);
          continue;
        }
        Complex* const sum = &(*sums)[f * std::size_t(bins)];
        std::fill(sum, sum + bins, Complex{0.0f, 0.0f});
        for (unsigned b = 0; b < bins; b += kBinsPerStep) {
          const unsigned step = std::min(kBinsPerStep, bins - b);
          for (unsigned k = 0; k < used; ++k)
            multiplyAccumulate(reinterpret_cast<const float*>(inputs[k] + b), reinterpret_cast<const float*>(taps[k] + b),
                               reinterpret_cast<float*>(sum + b), step);
        }
        fft.inverse(sum, time);
        sink(f, first, static_cast<const float*>(time + partition), count);
      }
    }
  }

 private:
  Complex* spectrumOf(std::size_t filter, unsigned k) {
    return &(*spectra)[(std::size_t(firstSpectrum[filter]) + k) * bins];
  }
  Complex* historyAt(unsigned slot) { return &(*history)[std::size_t(slot) * bins]; }

  const unsigned partition;
  const unsigned bins;
  FFT fft;
  RawArray<float> buffer;                       // 2P: a transform's time samples
  std::vector<unsigned> counts, firstSpectrum;  // per filter: partitions, index of its first
  unsigned depth = 1;                           // input frames a filter reaches back
  std::unique_ptr<RawArray<Complex>> spectra;   // every filter's partitions, one after another
  std::unique_ptr<RawArray<Complex>> history;   // spectra of the latest input frames, by frame % depth
  std::vector<bool> silent;                     // that frame's input was all zeros
  std::unique_ptr<RawArray<Complex>> sums;      // per filter: one output frame's spectrum
};

}  // namespace

void setNoiseSource(NoiseSource source) { noiseSource.store(source, std::memory_order_release); }

void setSignalFileWriter(SignalFileWriter writer) { signalFileWriter.store(writer, std::memory_order_release); }

std::unique_ptr<float[]> loadSignalFromBundle(const char* name, unsigned count) {
  std::unique_ptr<float[]> signal(new float[count]());
  const NoiseSource source = noiseSource.load(std::memory_order_acquire);
  if (source == nullptr) {
    LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON OPEN: no noise source for %s\n", name);
    return signal;
  }
  source(name, signal.get(), count);
  return signal;
}

FilterLab::Lengths FilterLab::lengthsFor(unsigned filterTimeSize, unsigned blockSize) {
  Lengths lengths{filterTimeSize, 0, 0};
  if (filterTimeSize == 0) return lengths;  // doubling 0 never reaches the minimum
  std::uint64_t measureLength = filterTimeSize;
  while (measureLength < kMinimumMeasureLength) measureLength *= 2;
  std::uint64_t total = 2 * std::uint64_t(filterTimeSize) + measureLength;
  if (blockSize != 0 && total % blockSize != 0) total += blockSize - total % blockSize;
  if (total > std::numeric_limits<unsigned>::max()) {
    throw std::length_error("FilterLab: filter too long to measure");
  }
  lengths.measureLength = static_cast<unsigned>(measureLength);
  lengths.totalLength = static_cast<unsigned>(total);
  return lengths;
}

FilterLab::FilterLab(Filter* filter, Kernel& kernel, const CancelFlag* cancel) {
  const unsigned blockSize = filter->blockPattern ? filter->blockPattern->minimumBlockSize() : 0;
  filterTimeSize = paddedForMeasurement(*filter);
  const Lengths lengths = lengthsFor(filterTimeSize, blockSize);
  measureStart = lengths.measureStart;
  measureLength = lengths.measureLength;
  totalLength = lengths.totalLength;

  // Noise over the first T + measureLength samples, then zeros for the tail.
  testSignal.reset(new float[totalLength]());
  resultSignal.reset(new float[totalLength]());
  if (totalLength == 0 || blockSize == 0) return;
  throwIfCancelled(cancel);
  fillWithPinkNoise(testSignal.get(), filterTimeSize + measureLength);

  // The copy of the filter's partitions is private to this run; the render
  // thread's kernel and states are not touched.
  (void)kernel;
  NoiseRun run({filter}, runPartitionFor(filterTimeSize));
  run.run(testSignal.get(), totalLength, totalLength, cancel,
          [this](std::size_t, unsigned first, const float* samples, unsigned count) {
            std::copy(samples, samples + count, resultSignal.get() + first);
          });
}

std::vector<float> FilterLab::measureGains(const std::vector<Filter*>& filters, const CancelFlag* cancel) {
  std::vector<float> gains(filters.size(), 0.0f);
  std::vector<bool> measured(filters.size(), false);
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (measured[i]) continue;
    const unsigned timeSize = paddedForMeasurement(*filters[i]);
    const unsigned blockSize = filters[i]->blockPattern ? filters[i]->blockPattern->minimumBlockSize() : 0;
    // Filters of one padded length and frame size hear the same noise over
    // the same window: one run serves them all.
    std::vector<std::size_t> group;
    for (std::size_t j = i; j < filters.size(); ++j) {
      const unsigned otherBlock = filters[j]->blockPattern ? filters[j]->blockPattern->minimumBlockSize() : 0;
      if (!measured[j] && paddedForMeasurement(*filters[j]) == timeSize && otherBlock == blockSize) {
        group.push_back(j);
        measured[j] = true;
      }
    }
    // Nothing to measure: the window would double 0 for ever.
    if (timeSize == 0) continue;
    const Lengths lengths = lengthsFor(timeSize, blockSize);
    throwIfCancelled(cancel);
    // Only the window's output is looked at, so the run ends with it: the
    // noise covers all of it and the filter's tail after it is not needed.
    const unsigned runLength = lengths.measureStart + lengths.measureLength;
    std::unique_ptr<float[]> noise =
        blockSize != 0 ? loadSignalFromBundle("pinknoise", runLength) : std::unique_ptr<float[]>(new float[runLength]());
    const float* window = noise.get() + lengths.measureStart;
    const double in = measureEnergy(window, lengths.measureLength);
    const float inPeak = *std::max_element(window, window + lengths.measureLength);

    std::vector<Filter*> members;
    for (std::size_t j : group) members.push_back(filters[j]);
    std::vector<double> out(group.size(), 0.0);
    std::vector<float> outPeak(group.size(), -std::numeric_limits<float>::infinity());
    if (blockSize != 0) {
      LogSink::Line() << "FilterLab: measuring " << static_cast<unsigned long>(members.size())
                      << " filter(s) of " << timeSize << " samples in partitions of " << runPartitionFor(timeSize);
      NoiseRun run(members, runPartitionFor(timeSize));
      const unsigned windowEnd = runLength;
      run.run(noise.get(), runLength, runLength, cancel,
              [&](std::size_t f, unsigned first, const float* samples, unsigned count) {
                // In sample order, as measureEnergy adds them.
                const unsigned from = std::max(first, lengths.measureStart);
                const unsigned to = std::min(first + count, windowEnd);
                for (unsigned n = from; n < to; ++n) {
                  const float y = samples[n - first];
                  out[f] += std::fabs(static_cast<double>(y));
                  if (y > outPeak[f]) outPeak[f] = y;
                }
              });
    } else {
      std::fill(outPeak.begin(), outPeak.end(), 0.0f);
    }
    for (std::size_t g = 0; g < group.size(); ++g) {
      const float gain = static_cast<float>(out[g] / in);
      const float peakGain = outPeak[g] / inPeak;
      gains[group[g]] = gain >= peakGain ? gain : peakGain;
    }
  }
  return gains;
}

float FilterLab::measureGain() {
  const double in = measureEnergy(testSignal.get() + measureStart, measureLength);
  const double out = measureEnergy(resultSignal.get() + measureStart, measureLength);
  return static_cast<float>(out / in);
}

float FilterLab::measurePeakGain() {
  if (measureLength == 0) return std::numeric_limits<float>::quiet_NaN();
  const float* in = testSignal.get() + measureStart;
  const float* out = resultSignal.get() + measureStart;
  const float inPeak = *std::max_element(in, in + measureLength);
  const float outPeak = *std::max_element(out, out + measureLength);
  return outPeak / inPeak;
}

std::unique_ptr<std::pair<float, float>[]> FilterLab::measureFrequencyResponse(int count, float scale) {
  if (count < 2) return nullptr;
  const unsigned n = 2u * static_cast<unsigned>(count) - 2u;
  // Copies, zero past the end of the signals, so any count is safe to ask.
  std::vector<float> x(n, 0.0f), y(n, 0.0f);
  const unsigned available = measureStart < totalLength ? std::min(n, totalLength - measureStart) : 0;
  std::copy(testSignal.get() + measureStart, testSignal.get() + measureStart + available, x.begin());
  std::copy(resultSignal.get() + measureStart, resultSignal.get() + measureStart + available, y.begin());

  std::vector<kiss_fft_cpx> X(count), Y(count);
  kiss_fftr_cfg plan = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  if (plan == nullptr) return nullptr;
  kiss_fftr(plan, x.data(), X.data());
  kiss_fftr(plan, y.data(), Y.data());
  kiss_fftr_free(plan);

  std::unique_ptr<std::pair<float, float>[]> response(new std::pair<float, float>[count]);
  for (int i = 0; i < count; ++i) {
    const float yr = scale * Y[i].r, yi = scale * Y[i].i;
    const float magnitudeY = std::sqrt(yr * yr + yi * yi);
    const float magnitudeX = std::sqrt(X[i].r * X[i].r + X[i].i * X[i].i);
    response[i] = {10.0f * static_cast<float>(i), magnitudeY / magnitudeX};
  }
  return response;
}

double FilterLab::measureEnergy(const float* values, unsigned count) {
  double sum = 0.0;
  for (unsigned i = 0; i < count; ++i) sum += std::fabs(static_cast<double>(values[i]));
  return sum;
}

void FilterLab::fillWithPinkNoise(float* destination, unsigned count) {
  std::unique_ptr<float[]> noise = loadSignalFromBundle("pinknoise", count);
  std::copy(noise.get(), noise.get() + count, destination);
}

void FilterLab::fillWithWhiteNoise(float* destination, unsigned count) {
  std::unique_ptr<float[]> noise = loadSignalFromBundle("whitenoise", count);
  std::copy(noise.get(), noise.get() + count, destination);
}

void FilterLab::save(const char* path, const float* data, unsigned count, float scale) {
  const SignalFileWriter writer = signalFileWriter.load(std::memory_order_acquire);
  if (writer == nullptr) {
    LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON CREATE: no signal file writer for %s\n", path);
    return;
  }
  std::unique_ptr<float[]> copy(new float[count]);
  for (unsigned i = 0; i < count; ++i) copy[i] = data[i] * scale;
  writer(path, copy.get(), count);
}

void FilterLab::saveTestSignal(const char* path, float scale) { save(path, testSignal.get(), totalLength, scale); }

void FilterLab::saveResultSignal(const char* path, float scale) {
  save(path, resultSignal.get(), totalLength, scale);
}

float Filter::measureGain(const CancelFlag* cancel) {
  return FilterLab::measureGains(std::vector<Filter*>{this}, cancel).front();
}

}  // namespace Convolver
