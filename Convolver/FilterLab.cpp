// Gain measurement with noise, the noise resources of the effect bundle, and
// writing signals to files for inspection.

#include "Convolver/FilterLab.h"

#include <algorithm>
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
#include "platform/AudioToolbox.h"
#include "platform/CoreFoundation.h"
#include "platform/CoreServices.h"
#include "support/LogSink.h"

#ifndef CATHEDRIX_BUNDLE_IDENTIFIER
#error "CATHEDRIX_BUNDLE_IDENTIFIER must name the effect bundle"
#endif

namespace Convolver {

namespace {

// The measurement window is at least this long, so short filters are
// measured over a second of noise at 48 kHz.
constexpr unsigned kMinimumMeasureLength = 48000;

// Largest read asked of the audio-file service at once: its byte counts are
// 32 bits wide. Every pass reads from the start of the data, so a resource is
// used up to this size (the noise of the bundle is a few seconds).
constexpr std::uint64_t kMaxReadBytes = 0x7FFFFFFCu;

// The four bytes of a status code, least significant first, for the
// "(%c%c%c%c)" part of the messages.
char codeByte(OSStatus status, int index) {
  return static_cast<char>((static_cast<std::uint32_t>(status) >> (8 * index)) & 0xFFu);
}

const char* statusText(OSStatus status) {
  const char* text = GetMacOSStatusErrorString(status);
  return text != nullptr ? text : "";
}

// Owns one Core Foundation reference.
struct CFHolder {
  explicit CFHolder(CFTypeRef ref) : ref(ref) {}
  ~CFHolder() {
    if (ref != nullptr) CFRelease(ref);
  }
  CFHolder(const CFHolder&) = delete;
  CFHolder& operator=(const CFHolder&) = delete;
  CFTypeRef ref;
};

// The URL of the effect bundle's resource name.wav, or null.
CFURLRef copyResourceURL(const char* name) {
  CFHolder identifier(CFStringCreateWithCString(nullptr, CATHEDRIX_BUNDLE_IDENTIFIER, kCFStringEncodingUTF8));
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(static_cast<CFStringRef>(identifier.ref));
  if (bundle == nullptr) return nullptr;
  CFHolder resourceName(CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8));
  CFHolder resourceType(CFStringCreateWithCString(nullptr, "wav", kCFStringEncodingUTF8));
  if (resourceName.ref == nullptr || resourceType.ref == nullptr) return nullptr;
  return CFBundleCopyResourceURL(bundle, static_cast<CFStringRef>(resourceName.ref),
                                 static_cast<CFStringRef>(resourceType.ref), nullptr);
}

void throwIfCancelled(const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) throw Cancelled();
}

}  // namespace

std::unique_ptr<float[]> loadSignalFromBundle(const char* name, unsigned count) {
  std::unique_ptr<float[]> signal(new float[count]());
  float* fill = signal.get();
  unsigned remaining = count;
  // Every pass reads the resource from the start of its data, so a short
  // resource is repeated end to end until the request is filled.
  while (remaining > 0) {
    CFHolder url(copyResourceURL(name));
    AudioFileID file = nullptr;
    OSStatus status = url.ref != nullptr
                          ? AudioFileOpenURL(static_cast<CFURLRef>(url.ref), kAudioFileReadPermission, 0, &file)
                          : static_cast<OSStatus>(fnfErr);
    if (status != noErr) {
      LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON OPEN: %s (%c%c%c%c)\n", statusText(status),
                      codeByte(status, 0), codeByte(status, 1), codeByte(status, 2), codeByte(status, 3));
      break;
    }

    UInt32 bytes = static_cast<UInt32>(std::min<std::uint64_t>(std::uint64_t(remaining) * 4u, kMaxReadBytes));
    status = AudioFileReadBytes(file, false, 0, &bytes, fill);
    // What a failed read reports as read still counts.
    if (status != noErr) LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON READ: %s\n", statusText(status));
    if (AudioFileClose(file) != noErr) LogSink::write(LogSink::Stream::Out, "FilterLab: ERROR ON CLOSE\n");

    bytes = static_cast<UInt32>(std::min<std::uint64_t>(bytes, std::uint64_t(remaining) * 4u));
    const unsigned samples = bytes / 4u;
    if (bytes % 4u != 0) {
      // A torn sample at the end stays silent (the next pass, if any,
      // overwrites it anyway).
      std::memset(reinterpret_cast<char*>(fill + samples), 0, sizeof(float));
    }
    if (samples == 0) break;
    fill += samples;
    remaining -= samples;
  }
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

  // A channel state of our own: the render thread's states are not touched.
  State state(kernel, filter->blockPattern);
  for (unsigned start = 0; start < totalLength; start += blockSize) {
    throwIfCancelled(cancel);
    auto block = boost::make_shared<TimeBlock>(blockSize);
    std::copy(testSignal.get() + start, testSignal.get() + start + blockSize, block->samples.begin());
    boost::shared_ptr<TimeBlock> output = kernel.convolve(block, *filter, state);
    const unsigned produced = std::min<unsigned>(blockSize, output ? output->size() : 0);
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
  // An old file goes first; that it may not exist is no failure.
  FSRef existing;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &existing, nullptr) == noErr) FSDeleteObject(&existing);

  std::unique_ptr<float[]> copy(new float[count]);
  for (unsigned i = 0; i < count; ++i) copy[i] = data[i] * scale;

  AudioStreamBasicDescription format;
  std::memset(&format, 0, sizeof format);
  format.mSampleRate = 48000.0;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 32;

  CFHolder pathString(CFStringCreateWithCString(nullptr, path, kCFStringEncodingASCII));
  CFHolder url(pathString.ref != nullptr
                   ? CFURLCreateWithFileSystemPath(nullptr, static_cast<CFStringRef>(pathString.ref),
                                                   kCFURLPOSIXPathStyle, false)
                   : nullptr);
  AudioFileID file = nullptr;
  OSStatus status = url.ref != nullptr
                        ? AudioFileCreateWithURL(static_cast<CFURLRef>(url.ref), kAudioFileWAVEType, &format,
                                                 kAudioFileFlags_EraseFile, &file)
                        : static_cast<OSStatus>(paramErr);
  if (status != noErr) {
    LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON CREATE: %s (%c%c%c%c)\n", statusText(status),
                    codeByte(status, 0), codeByte(status, 1), codeByte(status, 2), codeByte(status, 3));
    return;
  }
  UInt32 packets = count;
  status = AudioFileWritePackets(file, false, 4u * count, nullptr, 0, &packets, copy.get());
  if (status != noErr) LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON WRITE: %s\n", statusText(status));
  status = AudioFileClose(file);
  if (status != noErr) {
    LogSink::write(LogSink::Stream::Out, "FilterLab: ERROR ON CLOSE\n");
    LogSink::printf(LogSink::Stream::Out, "FilterLab: Error on CLOSE: %s\n", statusText(status));
  }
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
