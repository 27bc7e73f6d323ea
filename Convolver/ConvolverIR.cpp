// Impulse responses: one filter per channel, normalised by one common factor
// so that the loudest channel, measured with noise, has unit gain.

#include <cmath>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "Convolver/ConvolverFilter.h"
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

  // Built aside and adopted at the end, so a cancelled build leaves nothing
  // half made behind.
  std::vector<boost::shared_ptr<Filter>> built;
  built.reserve(channels.size());
  float largestGain = 0.0f;
  long unmeasurable = -1;  // first channel whose gain is not a finite number
  float unmeasurableGain = 0.0f;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    throwIfCancelled(cancel);
    built.push_back(boost::make_shared<Filter>(kernel, pattern, channels[i], length,
                                               name + "[" + std::to_string(i) + "]"));
    if (!normalize) continue;
    const float gain = built.back()->measureGain(cancel);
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

UnitIR::UnitIR(Kernel& kernel, boost::shared_ptr<BlockPattern> pattern) {
  const float impulse[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<const float*> channels{impulse};
  initialize(kernel, std::move(pattern), channels, 5, true, "UnitImpulse");
}

}  // namespace Convolver
