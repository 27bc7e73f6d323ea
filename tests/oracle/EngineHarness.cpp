/*
 * Runs the convolver on whole signals and works out separately what each routing should give, so
 * that tests can compare the two. An EngineRun sizes its output buffers, builds filters on the
 * convolver's own kernel and pattern, and queues them with the set-up call for its routing.
 * Rendering then goes slice by slice into those buffers, at the same positions as the input.
 * referenceOutputs applies the same routing through the Reference functions, so the order of the
 * impulse responses must mean the same on both sides.
 */
#include "tests/oracle/EngineHarness.h"

#include <cmath>
#include <stdexcept>

#include "tests/oracle/Reference.h"

namespace Oracle {

unsigned inputCount(Routing routing) { return routing == Routing::Mono ? 1 : 2; }

unsigned filterCount(Routing routing) {
  switch (routing) {
    case Routing::Mono: return 1;
    case Routing::SplitStereo: return 2;
    case Routing::MonoIROnStereo: return 1;
    case Routing::TrueStereo: return 4;
    case Routing::ThreeFilterFallback: return 3;
  }
  // Reached only by a value that is none of the named routings; the switch has no default.
  return 1;
}

unsigned outputCount(Routing routing) { return routing == Routing::Mono ? 1 : 2; }

const char* routingName(Routing routing) {
  switch (routing) {
    case Routing::Mono: return "Mono";
    case Routing::SplitStereo: return "SplitStereo";
    case Routing::MonoIROnStereo: return "MonoIROnStereo";
    case Routing::TrueStereo: return "TrueStereo";
    case Routing::ThreeFilterFallback: return "ThreeFilterFallback";
  }
  return "?";
}

boost::shared_ptr<Convolver::BlockPattern> patternForSlice(unsigned n) {
  if (n <= 512) return Convolver::MultiSizeBlockPattern::make(n, 8);
  if (n <= 1024) return Convolver::MultiSizeBlockPattern::make(n, 4);
  if (n <= 2047) return Convolver::MultiSizeBlockPattern::make(n, 2);
  return boost::shared_ptr<Convolver::BlockPattern>(new Convolver::FixedSizeBlockPattern(n));
}

// Uses the same limits and factors as patternForSlice, and the two must change together. Slices of
// 512 and 1024 both give 4096, 1156 gives 2312, and 2048 stays 2048.
unsigned largeSizeForSlice(unsigned n) {
  if (n <= 512) return 8 * n;
  if (n <= 1024) return 4 * n;
  if (n <= 2047) return 2 * n;
  return n;
}

unsigned smallSpanForSlice(unsigned n) {
  // Small partitions cover exactly one large partition in a two-size pattern.
  return largeSizeForSlice(n);
}

// Indexes in and h without checks: the caller supplies at least inputCount and filterCount entries
// for the routing.
ReferenceChannels referenceOutputs(Routing routing, const Channels& in, const Channels& h) {
  auto conv = [](const std::vector<float>& x, const std::vector<float>& f) { return Reference::convolution(x, f); };
  ReferenceChannels out;
  switch (routing) {
    case Routing::Mono:
      out.push_back(conv(in[0], h[0]));
      break;
    case Routing::SplitStereo:
      out.push_back(conv(in[0], h[0]));
      out.push_back(conv(in[1], h[1]));
      break;
    case Routing::MonoIROnStereo:
      out.push_back(conv(in[0], h[0]));
      out.push_back(conv(in[1], h[0]));
      break;
    // The responses are ordered by input, then output: h[0] and h[1] take the first input to
    // outputs 0 and 1, h[2] and h[3] take the second input there.
    case Routing::TrueStereo: {
      out.push_back(conv(in[0], h[0]));
      Reference::accumulate(out[0], conv(in[1], h[2]));
      out.push_back(conv(in[0], h[1]));
      Reference::accumulate(out[1], conv(in[1], h[3]));
      break;
    }
    case Routing::ThreeFilterFallback: {
      // Width 0: each input at the square root of one half, in single precision.
      const double gain = static_cast<double>(std::sqrt(0.5f));
      // Linear: conv(g*(a+b), f) = g*conv(a, f) + g*conv(b, f), all in double.
      for (unsigned c = 0; c < 2; ++c) {
        // Both outputs get the same mix of the inputs and differ only by h[c]; h[2] plays no part.
        // Two equal inputs add up to 2 times 0.7071, about 1.414 times one of them.
        std::vector<double> y;
        Reference::accumulate(y, conv(in[0], h[c]), gain);
        Reference::accumulate(y, conv(in[1], h[c]), gain);
        out.push_back(std::move(y));
      }
      break;
    }
  }
  return out;
}

EngineRun::EngineRun(Routing routing, unsigned sliceSize, bool threaded, const Channels& irs)
    : EngineRun(routing, patternForSlice(sliceSize), threaded, irs) {}

EngineRun::EngineRun(Routing routing, const boost::shared_ptr<Convolver::BlockPattern>& pattern, bool threaded,
                     const Channels& irs, Convolver::WorkerPool* pool, bool spreadCycles)
    : routing_(routing), convolver_(pattern, threaded, pool, spreadCycles) {
  // Must come before route, which throws when the routing's output count differs from the size of
  // outputs_.
  outputs_.assign(outputCount(routing), std::vector<float>());
  inputPointers_.resize(inputCount(routing));
  outputPointers_.resize(outputCount(routing));
  route(routing, irs);
}

// Can be called again during a run to switch responses. Both checks come before any change, so a
// throw leaves the current routing and filters in place. Going from SplitStereo to TrueStereo
// keeps two outputs and is accepted; Mono to SplitStereo is not. Surplus responses are ignored.
void EngineRun::route(Routing routing, const Channels& irs) {
  if (irs.size() < filterCount(routing)) throw std::invalid_argument("EngineRun: too few impulse responses");
  if (outputCount(routing) != outputs_.size()) throw std::invalid_argument("EngineRun: channel count changed");
  routing_ = routing;
  filters_.clear();
  for (unsigned i = 0; i < filterCount(routing); ++i) {
    filters_.push_back(boost::shared_ptr<Convolver::Filter>(
        new Convolver::Filter(convolver_.kernel, convolver_.blockPattern, irs[i].data(),
                              static_cast<unsigned>(irs[i].size()), "oracle[" + std::to_string(i) + "]")));
  }
  bool mayChange = false;
  unsigned numOutputs = outputCount(routing);
  if (routing == Routing::Mono)
    convolver_.setupMonoIn(filters_, mayChange, numOutputs, nullptr);
  else
    convolver_.setupStereoIn(filters_, mayChange, numOutputs, 1.0f);
}

void EngineRun::convolveSlice(const Channels& inputs, std::size_t begin, unsigned frames, float dryGain,
                              float wetGain) {
  // Buffers grow before the pointers below are taken, since a resize may move the samples. They
  // never shrink here, so earlier output is kept.
  for (auto& out : outputs_)
    if (out.size() < begin + frames) out.resize(begin + frames, 0.0f);
  // Every input needs begin + frames samples; nothing checks this.
  for (unsigned c = 0; c < inputPointers_.size(); ++c) inputPointers_[c] = inputs[c].data() + begin;
  for (unsigned c = 0; c < outputPointers_.size(); ++c) outputPointers_[c] = outputs_[c].data() + begin;
  convolver_.convolve(inputPointers_, outputPointers_, frames, dryGain, wetGain);
}

void EngineRun::convolveAll(const Channels& inputs, unsigned sliceSize, float dryGain, float wetGain) {
  const std::size_t length = inputs[0].size();
  // Clears the output of earlier calls and gives the full length at once, so convolveSlice has
  // nothing to resize.
  for (auto& out : outputs_) out.assign(length, 0.0f);
  for (std::size_t begin = 0; begin < length; begin += sliceSize) {
    const std::size_t left = length - begin;
    // The last slice may be short: 12007 samples in slices of 64 end with one of 39. sliceSize
    // must be above 0 for the loop to advance.
    convolveSlice(inputs, begin, static_cast<unsigned>(left < sliceSize ? left : sliceSize), dryGain, wetGain);
  }
}

void EngineRun::changeSliceSize(unsigned sliceSize) {
  boost::shared_ptr<Convolver::BlockPattern> pattern = patternForSlice(sliceSize);
  // The convolver takes the pattern first, then the filters are partitioned again on its kernel.
  // They stay the same objects, so no new set-up is queued.
  convolver_.setBlockPattern(pattern);
  for (auto& filter : filters_) filter->setBlockPattern(convolver_.kernel, pattern);
}

// Returns an index into the whole signal, not one counted from begin, or -1 if the range is empty
// or all finite. An end past the signal is cut to its size.
long firstNonFinite(const std::vector<float>& signal, std::size_t begin, std::size_t end) {
  if (end > signal.size()) end = signal.size();
  for (std::size_t i = begin; i < end; ++i)
    if (!std::isfinite(signal[i])) return static_cast<long>(i);
  return -1;
}

}  // namespace Oracle
