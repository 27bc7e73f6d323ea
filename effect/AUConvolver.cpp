#include "effect/AUConvolver.h"

#include <algorithm>

#include "support/LogSink.h"

namespace Convolver {

namespace {
// Room for the pointer lists of any unit we accept, so that the render path
// never grows them.
constexpr std::size_t kReservedChannels = 64;
}  // namespace

// Threaded, every instance of the process shares one pool of workers and
// starts its channels' large partitions at other phases than the instances
// made before it, so that many instances' large work neither piles up on
// threads of their own nor falls due in the same period. Offline, the
// render thread does all the work and every cycle starts at frame 0.
AUConvolver::AUConvolver(AUEffectBase& effect, boost::shared_ptr<BlockPattern> pattern, bool threaded)
    : SharedWorkers(threaded), Convolver(pattern, threaded, workers.get(), threaded),
      effect(effect), numChannels(effect.GetNumberOfChannels()) {
  inputs.reserve(kReservedChannels);
  outputs.reserve(kReservedChannels);
}

void AUConvolver::setFilters(std::vector<boost::shared_ptr<Filter>>& filters, float width) {
  unsigned count = numChannels;
  bool mayChange = false;
  LogSink::Line() << "AUConvolver::setFilters() on " << static_cast<unsigned long>(filters.size()) << " IRs";
  if (filters.empty()) return;  // nothing to route; keep the set-up we have
  if (count == 1) {
    setupMonoIn(filters, mayChange, count, nullptr);
  } else if (count == 2) {
    setupStereoIn(filters, mayChange, count, width);
  }
}

void AUConvolver::convolve(const AudioBufferList& in, AudioBufferList& out, unsigned long frames, float dryGain,
                           float wetGain) {
  const UInt32 numIn = in.mNumberBuffers;
  const UInt32 numOut = out.mNumberBuffers;
  if (!hasRouting() || numIn > inputs.capacity() || numOut > outputs.capacity()) {
    // No set-up exists for this channel count: the dry signal alone.
    for (UInt32 o = 0; o < numOut; ++o) {
      float* y = static_cast<float*>(out.mBuffers[o].mData);
      const float* x = o < numIn ? static_cast<const float*>(in.mBuffers[o].mData) : nullptr;
      for (unsigned long j = 0; j < frames; ++j) y[j] = x ? dryGain * x[j] : 0.0f;
    }
    return;
  }
  inputs.resize(numIn);
  outputs.resize(numOut);
  for (UInt32 i = 0; i < numIn; ++i) inputs[i] = static_cast<const float*>(in.mBuffers[i].mData);
  for (UInt32 o = 0; o < numOut; ++o) outputs[o] = static_cast<float*>(out.mBuffers[o].mData);
  Convolver::convolve(inputs, outputs, static_cast<unsigned>(frames), dryGain, wetGain);
}

void AUConvolver::convolveWet(const float* const* in, unsigned numIn, float* const* wet, unsigned numOut,
                              unsigned frames) {
  inputs.resize(std::min<std::size_t>(numIn, inputs.capacity()));
  outputs.resize(std::min<std::size_t>(numOut, outputs.capacity()));
  for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i] = in[i];
  for (std::size_t o = 0; o < outputs.size(); ++o) outputs[o] = wet[o];
  Convolver::convolve(inputs, outputs, frames, 0.0f, 1.0f);
}

}  // namespace Convolver
