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

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <kiss_fftr.h>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverKernel.h"
#include "Convolver/ConvolverState.h"
#include "support/LogSink.h"

namespace Convolver {

namespace {

// The measurement window is at least this long, so short filters are
// measured over a second of noise at 48 kHz.
constexpr unsigned kMinimumMeasureLength = 48000;

// Partition and frame size of the measurement run.
constexpr unsigned kRunFrameSize = 16384;

std::atomic<NoiseSource> noiseSource{nullptr};
std::atomic<SignalFileWriter> signalFileWriter{nullptr};

void throwIfCancelled(const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) throw Cancelled();
}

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
  filterTimeSize = filter->getTimeSize();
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

  // The run needs no low latency, so it goes through the engine with large
  // uniform partitions instead of the filter's own pattern (the engine is
  // exact for any pattern): a long filter then takes a few hundred frames
  // rather than thousands, each with a few long transforms. The copy of the
  // filter, its kernel and its channel state are private to this run; the
  // render thread's are not touched. kernel is not needed for it.
  (void)kernel;
  const boost::shared_ptr<BlockPattern> runPattern(new FixedSizeBlockPattern(kRunFrameSize));
  Kernel runKernel(runPattern);
  throwIfCancelled(cancel);
  // The filter's spectra may have been scaled since they were cut from its
  // samples (an IR's normalisation): the copy is cut from samples so scaled.
  std::vector<float> scaled;
  const float* taps = filter->samples;
  if (filter->spectrumScale != 1.0f) {
    scaled.assign(filter->samples, filter->samples + filter->length);
    for (float& tap : scaled) tap *= filter->spectrumScale;
    taps = scaled.data();
  }
  Filter runFilter(runKernel, runPattern, taps, filter->length, filter->name);
  State state(runKernel, runPattern);
  for (unsigned start = 0; start < totalLength; start += kRunFrameSize) {
    throwIfCancelled(cancel);
    auto block = boost::make_shared<TimeBlock>(kRunFrameSize);
    const unsigned count = std::min(kRunFrameSize, totalLength - start);
    std::copy(testSignal.get() + start, testSignal.get() + start + count, block->samples.begin());
    boost::shared_ptr<TimeBlock> output = runKernel.convolve(block, runFilter, state);
    const unsigned produced = std::min<unsigned>(count, output ? output->size() : 0);
    if (produced > 0) std::copy(output->samples.begin(), output->samples.begin() + produced, resultSignal.get() + start);
  }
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
  // Nothing to measure: without this the window would double 0 for ever.
  if (getTimeSize() == 0) return 0.0f;
  // A kernel of our own, so the render thread's kernel is never touched.
  Kernel kernel(blockPattern);
  FilterLab lab(this, kernel, cancel);
  const float gain = lab.measureGain();
  const float peakGain = lab.measurePeakGain();
  return gain >= peakGain ? gain : peakGain;
}

}  // namespace Convolver
