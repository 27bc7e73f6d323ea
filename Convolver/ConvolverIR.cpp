// Impulse responses: one filter per channel, normalised by one common factor
// so that the loudest channel, measured with noise, has unit gain.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverKernel.h"
#include "Convolver/FilterLab.h"
#include "support/LogSink.h"

namespace Convolver {

namespace {

void throwIfCancelled(const CancelFlag* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) throw Cancelled();
}

}  // namespace

IR::IR(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern, std::vector<const float*>& channels,
       unsigned length, bool normalize, std::string name, const CancelFlag* cancel) {
  initialize(kernel, std::move(pattern), channels, length, normalize, std::move(name), cancel);
}

void IR::initialize(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern, std::vector<const float*>& channels,
                    unsigned length, bool normalize, std::string name, const CancelFlag* cancel) {
  LogSink::Line() << "IR::IR(): " << static_cast<unsigned long>(channels.size()) << " channels of " << length
                  << " samples";

  // A response at an absurd level (finite samples near the largest float,
  // or far below 1) would overflow or lose precision in the transforms and
  // the measurement. Normalisation makes the level irrelevant, so such a
  // response is first brought to a peak in [0.5, 1) by an exact power of
  // two; the samples the filters keep are the scaled ones.
  std::vector<std::vector<float>> leveled;
  std::vector<const float*> sources(channels);
  if (normalize) {
    float peak = 0.0f;
    for (const float* channel : channels)
      for (unsigned j = 0; j < length; ++j) peak = std::max(peak, std::fabs(channel[j]));
    constexpr float kHigh = 65536.0f, kLow = 1.0f / 65536.0f;
    if (std::isfinite(peak) && peak > 0.0f && (peak > kHigh || peak < kLow)) {
      const int exponent = -(std::ilogb(peak) + 1);
      LogSink::Line() << "IR::IR(): peak " << static_cast<double>(peak) << ", scaling samples by 2^" << exponent
                      << " before measuring";
      leveled.resize(channels.size());
      for (std::size_t i = 0; i < channels.size(); ++i) {
        leveled[i].resize(length);
        for (unsigned j = 0; j < length; ++j) leveled[i][j] = std::ldexp(channels[i][j], exponent);
        sources[i] = leveled[i].data();
      }
    }
  }

  // Built aside and adopted at the end, so a cancelled build leaves nothing
  // half made behind.
  std::vector<boost::shared_ptr<Filter>> built;
  built.reserve(channels.size());
  float largestGain = 0.0f;
  long unmeasurable = -1;  // first channel whose gain is not a finite number
  float unmeasurableGain = 0.0f;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    throwIfCancelled(cancel);
    built.push_back(boost::make_shared<Filter>(kernel, pattern, sources[i], length,
                                               name + "[" + std::to_string(i) + "]"));
  }
  // Every channel hears the same noise: one run measures them all.
  std::vector<float> gains;
  if (normalize) {
    std::vector<Filter*> measured;
    for (const auto& filter : built) measured.push_back(filter.get());
    gains = FilterLab::measureGains(measured, cancel);
  }
  for (std::size_t i = 0; i < gains.size(); ++i) {
    const float gain = gains[i];
    if (!std::isfinite(gain)) {
      if (unmeasurable < 0) {
        unmeasurable = static_cast<long>(i);
        unmeasurableGain = gain;
      }
    } else if (!(gain <= largestGain)) {
      largestGain = gain;
    }
  }

  if (!normalize) {
    filters = std::move(built);
    scale = 1.0f;
    return;
  }

  // 1 / gain is only a factor when the gain is a positive finite number
  // whose reciprocal is finite too; otherwise the response stays as read.
  float factor = 1.0f;
  if (unmeasurable >= 0) {
    LogSink::Line(LogSink::Stream::Err) << "WARNING: IR::IR(): channel " << unmeasurable << " of " << name
                                        << " gives no finite gain (" << unmeasurableGain
                                        << "; is the noise resource missing?), not normalising";
  } else if (largestGain <= 0.0f) {
    LogSink::Line(LogSink::Stream::Err) << "WARNING: IR::IR(): every channel of " << name
                                        << " measures a gain of 0 (a silent response), not normalising";
  } else if (!std::isfinite(1.0f / largestGain)) {
    LogSink::Line(LogSink::Stream::Err) << "WARNING: IR::IR(): the gain of " << name << " (" << largestGain
                                        << ") is too small to normalise by, not normalising";
  } else {
    factor = 1.0f / largestGain;
  }

  LogSink::Line() << "IR::IR(): scaling filters by " << static_cast<double>(factor);
  for (auto& filter : built) filter->modify_Scale(factor);
  filters = std::move(built);
  scale = factor;
}

void IR::setBlockPattern(Kernel& kernel, boost::shared_ptr<BlockPattern>& pattern) {
  LogSink::Line() << "IR::setBlockPattern(): scaling filters by " << static_cast<double>(scale);
  for (auto& filter : filters) {
    filter->setBlockPattern(kernel, pattern);
    filter->modify_Scale(scale);
  }
}

boost::shared_ptr<IR> IR::copyFor(const boost::shared_ptr<BlockPattern>& pattern) {
  boost::shared_ptr<IR> copy(new IR());
  Kernel kernel(pattern);
  for (const auto& filter : filters) {
    copy->filters.push_back(boost::make_shared<Filter>(kernel, pattern, filter->samples, filter->length, filter->name));
    copy->filters.back()->modify_Scale(scale);
  }
  copy->scale = scale;
  return copy;
}

UnitIR::UnitIR(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern) {
  const float impulse[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<const float*> channels{impulse};
  initialize(kernel, std::move(pattern), channels, 5, true, "UnitImpulse");
}

}  // namespace Convolver
