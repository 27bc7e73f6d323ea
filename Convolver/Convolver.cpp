#include "Convolver/Convolver.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

#include "Convolver/DryWetMix.h"
#include "support/LogSink.h"

namespace Convolver {

namespace {
// Joins the newline on first, so that text and line end reach the sink in one write.
void logOut(const std::string& text) {
  std::string line = text + "\n";
  LogSink::write(LogSink::Stream::Out, line.c_str(), line.size());
}
}  // namespace

// ---- Setup ----

Convolver::Setup::Setup(const InputMixes& mixes, unsigned numChannels, const RoutingEntries& ops)
    : inputMixes(mixes), numChannels(numChannels), ops(ops) {
  // Entries with the same source and output channel share a lane, and so one input history.
  // Entries (0, A, 0), (0, B, 0), (1, C, 0) give the lanes (0,0) and (1,0), and laneOfOp becomes
  // 0, 0, 1.
  for (const RoutingEntry& entry : ops) {
    const std::pair<unsigned, unsigned> key(boost::get<0>(entry), boost::get<2>(entry));
    auto found = std::find(lanes.begin(), lanes.end(), key);
    // For a new key the search ends at lanes.end(), so this index equals lanes.size(), the slot
    // the push_back fills. Both uses of the iterator must come before that push_back, which may
    // invalidate it.
    laneOfOp.push_back(static_cast<unsigned>(found - lanes.begin()));
    if (found == lanes.end()) lanes.push_back(key);
  }
}

// A gain of 0 stands for the bare channel and is printed without a factor: the pairs (0, 0) and
// (1, 0.5) give "0 + 1*0.5". A mix index out of range gives an empty string.
std::string Convolver::Setup::toString(unsigned mix, const InputMixes& mixes) {
  std::ostringstream text;
  if (mix >= mixes.size()) return text.str();
  bool first = true;
  for (const auto& pair : mixes[mix]) {
    if (!first) text << " + ";
    first = false;
    text << pair.first;
    if (pair.second != 0) text << "*" << static_cast<double>(pair.second);
  }
  return text.str();
}

std::string Convolver::Setup::toString(const RoutingEntry& entry, const InputMixes* mixes) {
  std::ostringstream text;
  if (mixes)
    text << "INPUTS[" << toString(boost::get<0>(entry), *mixes) << "]";
  else
    text << "SIGNAL[" << boost::get<0>(entry) << "]";
  const boost::shared_ptr<Filter>& filter = boost::get<1>(entry);
  text << " X " << (filter ? filter->name : std::string()) << " -> " << boost::get<2>(entry);
  return text.str();
}

void Convolver::Setup::print() {
  std::ostringstream head;
  head << "Convolver::Setup::print(): numOps=" << ops.size() << " {";
  logOut(head.str());
  for (const RoutingEntry& entry : ops) logOut("\t" + toString(entry, &inputMixes));
  logOut("}");
}

// ---- Convolver ----

namespace {
// The spread indices the lanes of the process's live engines hold: a new
// lane takes the lowest free one, so that the lanes alive at any moment
// hold 0, 1, 2, ... and take the phases spreadFirstFrame keeps furthest
// apart, and an engine made after another was released takes the same
// phases as that one had.
class SpreadIndices {
 public:
  std::uint64_t acquire() {
    std::lock_guard<std::mutex> lock(mutex);
    const auto free = std::find(used.begin(), used.end(), false);
    const std::size_t index = static_cast<std::size_t>(free - used.begin());
    if (free == used.end())
      used.push_back(true);
    else
      *free = true;
    return index;
  }
  void release(std::uint64_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < used.size()) used[static_cast<std::size_t>(index)] = false;
  }

 private:
  std::mutex mutex;
  std::vector<bool> used;
};

SpreadIndices& spreadIndices() {
  static SpreadIndices* indices = new SpreadIndices();  // never destroyed: engines of static objects
  return *indices;
}
}  // namespace

std::uint64_t Convolver::spreadFirstFrame(std::uint64_t index, unsigned cycle) {
  if (cycle < 2) return 0;
  // An odd step is a permutation modulo every power of two, so consecutive
  // indices take distinct phases of every size's cycle (the sizes are powers
  // of two apart); about 0.618 of the cycle keeps any few of them far apart.
  std::uint64_t step = std::uint64_t(cycle) * 618 / 1000;
  step |= 1;
  return index * step % cycle;
}

boost::shared_ptr<State> Convolver::newChannelState(const boost::shared_ptr<BlockPattern>& pattern,
                                                    std::uint64_t spreadIndex) {
  // Without spreading, every state starts its cycles at frame 0: two engines
  // given the same input and response give the same bits (a state restored,
  // or rendered offline, sounds exactly as it did).
  std::uint64_t first = 0;
  const unsigned F = pattern ? pattern->minimumBlockSize() : 0;
  if (spreadIndex != kNotSpread && F) first = spreadFirstFrame(spreadIndex, pattern->maximumBlockSize() / F);
  return boost::shared_ptr<State>(new State(kernel, pattern, first, pool));
}

Convolver::Convolver(boost::shared_ptr<BlockPattern> pattern, bool threaded, WorkerPool* pool, bool spreadCycles)
    : blockPattern(pattern), kernel(pattern), threaded(threaded), pool(threaded ? pool : nullptr),
      spreadCycles(spreadCycles), queuedPattern(pattern) {
  pthread_mutex_init(&setupMutex, nullptr);
  resizeFrameStorage();
  states.reserve(16);
  swapStates.reserve(16);
  doneLanes.reserve(16);
  laneSignal.reserve(16);
  laneSkipped.reserve(16);
  quarantine.reserve(8);
  drainingStates.reserve(32);
  logOut("Convolver::Convolver(): created with " + (blockPattern ? blockPattern->toString() : std::string()));
}

Convolver::~Convolver() {
  states.clear();
  drainingStates.clear();
  setup.reset();
  for (Quarantined& entry : quarantine) delete entry.holder;
  quarantine.clear();
  delete waitingSetup.exchange(nullptr);
  releaseRetired();
  newSetup.reset();
  laneFrames.clear();
  pthread_mutex_destroy(&setupMutex);
  for (std::uint64_t index : laneSpreads) spreadIndices().release(index);
}

// Constant-power mix of a channel with its partner: the squared gains t and 1 - t add up to 1.
// Width 0 gives t = 0.5 and 0.7071 for both; width 0.5 gives t = 0.75, so 0.866 for a and 0.5 for
// b. From 0.999 on, a gets the gain 0 that means unit gain.
Convolver::InputMix Convolver::stereoMixer(unsigned a, unsigned b, float width) {
  const float t = (width + 1.0f) * 0.5f;
  const float own = static_cast<double>(width) >= 0.999 ? 0.0f : std::sqrt(t);
  const float partner = static_cast<float>(std::sqrt(1.0 - static_cast<double>(t)));
  InputMix mix;
  mix.push_back(std::make_pair(a, own));
  // From width 1 on there is no partner. Above 1 its gain is the root of a negative number, NaN,
  // and must not get into the mix.
  if (width < 1.0f) mix.push_back(std::make_pair(b, partner));
  return mix;
}

// mayChange goes in as permission to change the output count and comes back telling whether it
// changed. Two filters for 6 outputs give 2 outputs and true if a change is allowed; otherwise the
// count stays 6 and the flag false. All entries read mix 0.
void Convolver::setupMonoIn(std::vector<boost::shared_ptr<Filter>>& filters, bool& mayChange,
                            unsigned& numOutputs, InputMixes* mixes) {
  const bool mayChangeIn = mayChange;
  // The default mix is input 0 at unit gain. At width 1 stereoMixer leaves the partner out, so the
  // huge channel number passed for it never reaches the mix.
  InputMixes theMixes;
  if (mixes)
    theMixes = *mixes;
  else
    theMixes.push_back(stereoMixer(0, 4294967295u, 1.0f));
  if (filters.size() == numOutputs) {
    mayChange = false;
  } else if (mayChangeIn) {
    numOutputs = static_cast<unsigned>(filters.size());
    mayChange = true;
  }
  RoutingEntries entries;
  // Channels without a filter (too few filters for a fixed count) stay silent.
  for (unsigned i = 0; i < numOutputs && i < filters.size(); ++i) entries.push_back(RoutingEntry(0, filters[i], i));
  queueNewSetup(theMixes, numOutputs, entries);
}

void Convolver::setupStereoIn(std::vector<boost::shared_ptr<Filter>>& filters, bool& mayChange,
                              unsigned& numOutputs, float width) {
  bool mayChangeIn = mayChange;
  const bool mono = !(static_cast<double>(width) > 0.001);  // NaN counts as mono
  InputMixes mixes;
  mixes.push_back(stereoMixer(0, 1, width));
  if (mono) {
    logOut("Convolver::setupStereoIn(): stereo input mixed to mono, calling Convolver::setupMonoIn()");
    setupMonoIn(filters, mayChangeIn, numOutputs, &mixes);
    return;
  }
  mixes.push_back(stereoMixer(1, 0, width));
  // The fallback calls this method again with width 0, which takes the mono branch above, so the
  // recursion ends after one step.
  if (numOutputs != 2 && !mayChangeIn) {
    logOut("WARNING: we should output 2 channels, but you won't let us change channels, doing mono");
    setupStereoIn(filters, mayChangeIn, numOutputs, 0.0f);
    return;
  }
  mayChange = numOutputs != 2;
  numOutputs = 2;
  RoutingEntries entries;
  switch (filters.size()) {
    // Both lanes run the same filter but keep separate states, so left and right histories do not
    // mix.
    case 1:
      logOut("Convolver::setupStereoIn(): stereo input, mono IR");
      entries.push_back(RoutingEntry(0, filters[0], 0));
      entries.push_back(RoutingEntry(1, filters[0], 1));
      break;
    case 2:
      logOut("Convolver::setupStereoIn(): stereo input, stereo IR");
      entries.push_back(RoutingEntry(0, filters[0], 0));
      entries.push_back(RoutingEntry(1, filters[1], 1));
      break;
    // The four filters are ordered by input first, then by output: 0 to 0, 0 to 1, 1 to 0, 1 to 1.
    // These are four distinct lanes; the two that end in the same output are added up when it is
    // mixed.
    case 4:
      logOut("Convolver::setupStereoIn(): stereo input, quad IR");
      entries.push_back(RoutingEntry(0, filters[0], 0));
      entries.push_back(RoutingEntry(0, filters[1], 1));
      entries.push_back(RoutingEntry(1, filters[2], 0));
      entries.push_back(RoutingEntry(1, filters[3], 1));
      break;
    default:
      logOut("WARNING: only IRs with 1, 2 and 4 channels are supported with stereo input, mixing to mono");
      setupStereoIn(filters, mayChange, numOutputs, 0.0f);
      return;
  }
  queueNewSetup(mixes, numOutputs, entries);
}

void Convolver::queueNewSetup(InputMixes& mixes, unsigned numChannels, RoutingEntries& ops) {
  boost::shared_ptr<Setup> next(new Setup(mixes, numChannels, ops));
  logOut("Convolver::queueNewSetup()");
  next->print();
  // The set-up the swap will replace is the one installed now or the one
  // waiting (if the render thread takes it first): a lane that either of
  // them lacks gets a state built here. The lock keeps both alive and the
  // queueing threads in order.
  pthread_mutex_lock(&setupMutex);
  const bool released = releaseRetired();
  const boost::shared_ptr<BlockPattern> pattern = queuedPattern;
  const Setup* installed = installedSetup.load(std::memory_order_acquire);
  auto has = [](const Setup* candidate, const std::pair<unsigned, unsigned>& lane) {
    return candidate && std::find(candidate->lanes.begin(), candidate->lanes.end(), lane) != candidate->lanes.end();
  };
  if (spreadCycles) {
    while (laneSpreads.size() < next->lanes.size()) laneSpreads.push_back(spreadIndices().acquire());
    next->laneSpreads.assign(laneSpreads.begin(), laneSpreads.begin() + static_cast<std::ptrdiff_t>(next->lanes.size()));
  }
  if (pattern) {
    next->prebuilt.resize(next->lanes.size());
    next->reserves.resize(next->lanes.size());
    for (std::size_t i = 0; i < next->lanes.size(); ++i) {
      std::vector<Filter*> routed;
      for (std::size_t e = 0; e < next->ops.size(); ++e)
        if (next->laneOfOp[e] == i) routed.push_back(boost::get<1>(next->ops[e]).get());
      State::prepare(next->reserves[i], routed, *pattern);
      if (has(installed, next->lanes[i]) && has(newSetup.get(), next->lanes[i])) continue;
      next->prebuilt[i] = newChannelState(pattern, next->spreadOf(i));
      next->prebuilt[i]->primePools();
      if (threaded) next->prebuilt[i]->startWorkThread();
    }
  }
  if (pattern && pattern->minimumBlockSize()) {
    for (const RoutingEntry& entry : next->ops) {
      const boost::shared_ptr<Filter>& filter = boost::get<1>(entry);
      if (filter) next->lengthFrames = std::max<std::uint64_t>(next->lengthFrames, filter->length / pattern->minimumBlockSize() + 1);
    }
  }
  // Room for the states the render thread lets go of while it is installed:
  // the lanes of the set-ups it replaces, and those still ringing out.
  next->leftovers.reserve(64);
  if (!next->reserves.empty())
    next->spent.reset(new boost::shared_ptr<Setup>(new Setup(InputMixes(), 0, RoutingEntries())));
  next->ticket = queuedTicket.load() + 1;
  boost::shared_ptr<Setup>* holder = new boost::shared_ptr<Setup>(next);
  boost::shared_ptr<Setup>* dropped = waitingSetup.exchange(holder);
  queuedTicket.store(next->ticket);
  newSetup = next;
  pthread_mutex_unlock(&setupMutex);
  delete dropped;  // only the newest waits
#ifdef __GLIBC__
  // Set-ups of long responses free many megabytes at once, in the arenas of
  // whichever threads made them; without a trim the allocator keeps them
  // for the process, so that switching responses would raise its resident
  // size to the sum of every arena's peak.
  if (released || dropped) malloc_trim(0);
#endif
}

bool Convolver::releaseRetired() {
  boost::shared_ptr<Setup>* holder = nullptr;
  bool any = false;
  while (retiredSetups.dequeue(holder)) {
    delete holder;
    any = true;
  }
  return any;
}

bool Convolver::setupHeard(std::uint64_t ticket) const {
  if (heardTicket.load() >= ticket) return true;
  return !rendering.load() && endedOnFrame.load();
}

bool Convolver::swapInNewSetup() {
  if (!waitingSetup.load()) return false;
  boost::shared_ptr<Setup>* holder = waitingSetup.exchange(nullptr);
  if (!holder) return false;
  boost::shared_ptr<Setup> next;
  next.swap(*holder);
  if (!next) {  // an empty holder (never queued): nothing to install
    if (!retiredSetups.enqueue(holder)) delete holder;
    return false;
  }

  const unsigned N = next->numChannels;
  const unsigned S = numChannelStates;
  if (S != N) {
    LogSink::Line() << "Convolver::swapInNewSetup(): new setup has " << N << " channels"
                    << ", we currently have " << S << " channels";
    if (S < N)
      LogSink::Line() << "Convolver::swapInNewSetup(): FIXME: stupid appending " << (N - S) << " channel states";
    else
      LogSink::Line() << "Convolver::swapInNewSetup(): FIXME: cold dropping " << (S - N) << " channel states";
  }

  // A lane that both set-ups have keeps its state (input history and pending
  // output); new lanes start silent in the state built for them, lanes no
  // longer routed are dropped. Every state takes the storage made for its
  // lane's new filters.
  swapStates.assign(next->lanes.size(), boost::shared_ptr<State>());
  for (std::size_t i = 0; i < next->lanes.size(); ++i) {
    if (setup) {
      auto found = std::find(setup->lanes.begin(), setup->lanes.end(), next->lanes[i]);
      const std::size_t j = static_cast<std::size_t>(found - setup->lanes.begin());
      if (found != setup->lanes.end() && j < states.size() && states[j]) swapStates[i].swap(states[j]);
    }
    if (!swapStates[i]) {
      if (i < next->prebuilt.size() && next->prebuilt[i] && next->prebuilt[i]->frameSize == frameSize)
        swapStates[i] = next->prebuilt[i];
      else
        swapStates[i] = newChannelState(blockPattern, next->spreadOf(i));  // the pattern changed since queueing
    }
    if (i < next->reserves.size() && swapStates[i]->frameSize == frameSize) swapStates[i]->adopt(next->reserves[i]);
  }
  if (next->spent) {
    (*next->spent)->reserves.swap(next->reserves);
    sendBack(next->spent.release());
  }
  // The lanes not taken over still owe their filters' tails for the input
  // they had: they ring out into their channel, fed silence, unless the
  // channel is gone. The others go with the set-up they belonged to.
  boost::shared_ptr<Setup> previous = setup;
  setup = next;
  for (std::size_t j = 0; j < states.size(); ++j) {
    if (!states[j]) continue;
    const bool routed = previous && j < previous->lanes.size();
    const unsigned channel = routed ? previous->lanes[j].second : 0;
    if (routed && channel < N && !states[j]->idle())
      drainingStates.push_back(std::make_pair(states[j], channel));
    else if (previous && previous->leftovers.size() < previous->leftovers.capacity())
      previous->leftovers.push_back(states[j]);
    states[j].reset();
  }
  states.swap(swapStates);
  swapStates.clear();
  numChannelStates = N;
  installedSetup.store(next.get(), std::memory_order_release);
  // The holder goes back with the set-up replaced, released by the next
  // queueing thread once the replaced filters' work is done.
  holder->swap(previous);
  if (!*holder) {
    sendBack(holder);
  } else {
    if (quarantine.size() == quarantine.capacity()) releaseQuarantined(true);
    const unsigned ratio = blockPattern && frameSize ? blockPattern->maximumBlockSize() / frameSize : 1;
    quarantine.push_back(Quarantined{holder, framesDone + (*holder)->lengthFrames + 4 * ratio + 8});
  }
  return true;
}

void Convolver::sendBack(boost::shared_ptr<Setup>* holder) {
  if (!retiredSetups.enqueue(holder)) delete holder;  // never full: two entries per swap, emptied by each queueing
}

// Entries are appended in swap order, so index 0 is the oldest. The states are walked only when
// some entry is really leaving.
void Convolver::releaseQuarantined(bool forceOldest) {
  bool due = forceOldest && !quarantine.empty();
  for (const Quarantined& entry : quarantine) due = due || framesDone >= entry.until;
  if (!due) return;
  // Finished requests still hold the ops of the filters they ran; they let
  // go of them here, while the set-ups still hold the filters.
  for (auto& state : states)
    if (state) state->frameRequests->forgetFinishedOps();
  for (auto& draining : drainingStates) draining.first->frameRequests->forgetFinishedOps();
  // Compacts in place and keeps the order, so index 0 stays the oldest. With limits 1048 and 1100
  // at frame 1050, the first goes back and the second moves to the front.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < quarantine.size(); ++i) {
    if (framesDone >= quarantine[i].until || (forceOldest && i == 0))
      sendBack(quarantine[i].holder);
    else
      quarantine[kept++] = quarantine[i];
  }
  quarantine.resize(kept);
}

void Convolver::retire(boost::shared_ptr<State>& state) {
  if (!state) return;
  // The capacity check keeps the push from reallocating on the render thread.
  if (setup && setup->leftovers.size() < setup->leftovers.capacity()) setup->leftovers.push_back(state);
  state.reset();  // released here only when there is no room
}

void Convolver::setBlockPattern(const boost::shared_ptr<BlockPattern>& pattern) {
  // Inside a frame: the frame is completed with silence (the samples still to
  // come belong to the new pattern), and what its output still owes after
  // the part already answered goes ahead of the pending frames.
  std::vector<boost::shared_ptr<TimeBlock>> leads(states.size()), drainLeads(drainingStates.size());
  const unsigned from = fill;
  if (fill != 0 && setup) {
    const std::size_t numLanes = std::min(setup->lanes.size(), states.size());
    for (std::size_t i = 0; i < numLanes; ++i)
      states[i]->push(laneFrames[i] ? laneFrames[i] : states[i]->newInputFrame(frameSize));
    for (std::size_t e = 0; e < setup->ops.size(); ++e) {
      const unsigned lane = setup->laneOfOp[e];
      const boost::shared_ptr<Filter>& filter = boost::get<1>(setup->ops[e]);
      if (lane < numLanes && filter) kernel.schedule_convolution(*filter, *states[lane]);
    }
    for (std::size_t i = 0; i < numLanes; ++i) {
      kernel.process_convolutions(*states[i], threaded);
      leads[i] = states[i]->pop(frameSize);
    }
    for (std::size_t i = 0; i < drainingStates.size(); ++i) {
      State& state = *drainingStates[i].first;
      state.push(state.newInputFrame(frameSize));
      kernel.process_convolutions(state, threaded);
      drainLeads[i] = state.pop(frameSize);
    }
  }
  laneFrames.clear();
  fill = 0;
  owedReady = false;

  blockPattern = pattern;
  pthread_mutex_lock(&setupMutex);
  queuedPattern = pattern;
  pthread_mutex_unlock(&setupMutex);
  kernel.setBlockPattern(pattern);
  auto lead = [&](const boost::shared_ptr<TimeBlock>& y) { return y ? y->samples.data() + from : nullptr; };
  auto leadCount = [&](const boost::shared_ptr<TimeBlock>& y) { return y ? std::size_t(y->size() - from) : 0; };
  for (std::size_t i = 0; i < states.size(); ++i) states[i]->setBlockPattern(pattern, lead(leads[i]), leadCount(leads[i]));
  for (std::size_t i = 0; i < drainingStates.size(); ++i)
    drainingStates[i].first->setBlockPattern(pattern, lead(drainLeads[i]), leadCount(drainLeads[i]));
  resizeFrameStorage();
}

void Convolver::resizeFrameStorage() {
  frameSize = blockPattern ? blockPattern->minimumBlockSize() : 0;
  // Never empty, because without a set-up convolve advances by at most wetSum.size() samples per
  // round; a size of 0 would make it loop forever.
  wetSum.assign(std::max(frameSize, 1u), 0.0f);
  // A part frame of up to F samples convolved with F taps has at most 2F - 1 results, so a
  // transform of length 2F does not wrap around. Its real input gives F + 1 bins.
  padded.assign(2 * std::size_t(frameSize), 0.0f);
  partSpectrum.reset(new FreqBlock(frameSize + 1));
  partProduct.reset(new FreqBlock(frameSize + 1));
  laneFrames.reserve(16);
  inputsAt.reserve(64);
  outputsAt.reserve(64);
}

void Convolver::setupOutputs(std::vector<float*>& outputs, std::vector<float*>& work) {
  work.assign(outputs.begin(), outputs.end());
}

namespace {

// Writes output o from its wet block y (frames samples) and the dry rules.
void mixOutput(const float* y, std::vector<const float*>& inputs, std::vector<float*>& outputs, std::size_t o,
               unsigned frames, float dryGain, float wetGain) {
  float* out = outputs[o];
  if (!out) return;
  const bool noDry = dryGain == 0.0f || std::isnan(dryGain);
  if (!noDry) {
    const float* x = nullptr;
    bool matched = true;
    if (inputs.size() == outputs.size())
      x = inputs[o];
    else if (inputs.size() == 1)
      x = inputs[0];
    else
      matched = false;
    if (!matched)
      LogSink::write(LogSink::Stream::Err,
                     "Convolver::convolve(): error applying dry gain where numOut != numIn, and numIn != 1\n");
    if (x) {
      mixDryWet(out, y, x, frames, dryGain, wetGain);
    } else {
      for (unsigned j = 0; j < frames; ++j) out[j] = wetGain * y[j];
    }
    return;
  }
  const double wet = wetGain;
  if (0.999 < wet && wet < 1.001) {
    if (out != y) std::memmove(out, y, frames * sizeof(float));
  } else {
    for (unsigned j = 0; j < frames; ++j) out[j] = wetGain * y[j];
  }
}

// Pointers moved on by offset samples (missing ones stay missing).
template <typename T>
void advance(const std::vector<T*>& from, std::vector<T*>& to, std::size_t offset) {
  // Nulls must not be offset: the code that uses these vectors tests for null to find missing
  // channels, and a shifted null would pass as a real buffer.
  to.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i] ? from[i] + offset : nullptr;
}

}  // namespace

void Convolver::startFrame() {
  if (swapInNewSetup()) LogSink::write(LogSink::Stream::Out, "Convolver::convolve(): swapped in new setup\n");
  owedReady = false;
  if (!setup) {
    laneFrames.clear();
    return;
  }
  const std::size_t numLanes = std::min(setup->lanes.size(), states.size());
  laneFrames.resize(numLanes);
  laneSignal.assign(numLanes, 0);
  // A resting lane takes its frame only once a sample that is not zero
  // arrives (until then its frame so far is all zeros).
  for (std::size_t i = 0; i < numLanes; ++i)
    laneFrames[i] = states[i]->dormant() ? boost::shared_ptr<TimeBlock>() : states[i]->newInputFrame(frameSize);
}

void Convolver::gatherInputs(std::vector<const float*>& inputs, std::size_t done, unsigned count) {
  const Setup& current = *setup;
  for (std::size_t i = 0; i < laneFrames.size(); ++i) {
    const unsigned source = current.lanes[i].first;
    if (!laneFrames[i]) {
      bool signal = false;
      auto look = [&](unsigned channel) {
        if (channel >= inputs.size() || !inputs[channel]) return;
        const float* x = inputs[channel] + done;
        if (!anyNonZero(x, count)) return;
        for (unsigned j = 0; j < count && !signal; ++j) signal = cleanInput(x[j]) != 0.0f;
      };
      if (source < current.inputMixes.size()) {
        for (const auto& pair : current.inputMixes[source]) look(pair.first);
      } else {
        look(source);
      }
      if (!signal) continue;
      laneFrames[i] = states[i]->newInputFrame(frameSize);
    }
    float* in = laneFrames[i]->samples.data() + fill;
    auto addChannel = [&](unsigned channel, float gain) {
      if (channel >= inputs.size() || !inputs[channel]) return;  // a missing input is silence
      const float* x = inputs[channel] + done;
      if (gain == 0.0f || gain == 1.0f) {
        for (unsigned j = 0; j < count; ++j) in[j] += cleanInput(x[j]);
      } else {
        for (unsigned j = 0; j < count; ++j) in[j] += gain * cleanInput(x[j]);
      }
    };
    if (source < current.inputMixes.size()) {
      for (const auto& pair : current.inputMixes[source]) addChannel(pair.first, pair.second);
    } else {
      addChannel(source, 0.0f);
    }
    if (!laneSignal[i])
      for (unsigned j = 0; j < count; ++j)
        if (in[j] != 0.0f) {
          laneSignal[i] = 1;
          break;
        }
  }
}

void Convolver::addPartConvolution(std::size_t lane, unsigned from, unsigned until, float* sum) {
  const float* x = laneFrames[lane]->samples.data();
  const unsigned F = frameSize;
  const Setup& current = *setup;
  // Direct sums cost about (until - from) * (from + until) / 2 products per
  // filter, a transform pair about F log F: the cheaper one answers.
  const std::size_t direct = std::size_t(until - from) * (from + until) / 2;
  unsigned log2F = 1;
  while ((1u << log2F) < F) ++log2F;
  const bool transform = direct > std::size_t(4) * F * log2F;
  bool transformed = false;
  for (std::size_t e = 0; e < current.ops.size(); ++e) {
    if (current.laneOfOp[e] != lane) continue;
    Filter* filter = boost::get<1>(current.ops[e]).get();
    if (!filter) continue;
    const std::vector<boost::shared_ptr<FreqBlock>>& blocks = filter->getBlocks();
    // A first block of another size cannot be multiplied with this spectrum, so such a filter
    // falls through to the direct sum. Both ways may occur for one lane, since both add into sum.
    if (transform && !blocks.empty() && blocks[0]->size() == F + 1) {
      // The lane's input is transformed once, for the first filter that needs it. Later filters
      // add their products to the same spectrum, and one inverse transform serves them all. The
      // copy starts at sample 0, not at from, because the wanted outputs also depend on the
      // samples before them.
      if (!transformed) {
        std::memcpy(padded.data(), x, until * sizeof(float));
        std::fill(padded.begin() + until, padded.end(), 0.0f);
        kernel.getFFT(2 * F)->forward(padded.data(), partSpectrum->bins.data());
        std::fill(partProduct->bins.begin(), partProduct->bins.end(), Complex{0.0f, 0.0f});
        transformed = true;
      }
      kernel.convolveAccumulate(*partSpectrum, *blocks[0], *partProduct, static_cast<int>(F + 1));
      continue;
    }
    // y[p] = sum over q <= p of x[q] h[p - q]; the first partition has at
    // most F taps.
    const std::vector<float>& h = filter->headTaps;
    const std::size_t taps = std::min<std::size_t>(h.size(), F);
    for (unsigned p = from; p < until; ++p) {
      // With 4 taps and p = 10 the sum starts at q = 7 and pairs x[7..10] with h[3..0]. The
      // comparison keeps the unsigned difference from wrapping for small p, and with no taps the
      // loop is empty.
      const std::size_t first = p + 1 > taps ? p + 1 - taps : 0;
      float acc = 0.0f;
      for (std::size_t q = first; q <= p; ++q) acc += x[q] * h[p - q];
      sum[p - from] += acc;
    }
  }
  if (transformed) {
    kernel.getFFT(2 * F)->inverse(partProduct->bins.data(), padded.data());
    for (unsigned p = from; p < until; ++p) sum[p - from] += padded[p];
  }
}

void Convolver::answerPart(std::vector<const float*>& inputs, std::vector<float*>& outputs, std::size_t done,
                           unsigned count, float dryGain, float wetGain) {
  const Setup& current = *setup;
  if (!owedReady) {
    for (std::size_t i = 0; i < laneFrames.size(); ++i)
      if (!states[i]->dormant()) states[i]->prepareOutputFrame();
    for (auto& draining : drainingStates) draining.first->prepareOutputFrame();
    owedReady = true;
  }
  advance(inputs, inputsAt, done);
  advance(outputs, outputsAt, done);
  const unsigned until = fill + count;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    float* sum = wetSum.data();
    std::fill(sum, sum + count, 0.0f);
    for (std::size_t i = 0; i < laneFrames.size(); ++i) {
      if (current.lanes[i].second != o) continue;
      if (const float* owed = states[i]->owedOutput())
        for (unsigned j = 0; j < count; ++j) sum[j] += owed[fill + j];
      // Silence so far convolves to zeros.
      if (laneSignal[i]) addPartConvolution(i, fill, until, sum);
    }
    for (auto& draining : drainingStates) {
      if (draining.second != o) continue;
      if (const float* owed = draining.first->owedOutput())
        for (unsigned j = 0; j < count; ++j) sum[j] += owed[fill + j];
    }
    mixOutput(sum, inputsAt, outputsAt, o, count, dryGain, wetGain);
  }
}

void Convolver::completeFrame(std::vector<const float*>& inputs, std::vector<float*>& outputs, std::size_t done,
                              float dryGain, float wetGain) {
  const Setup& current = *setup;
  const std::size_t numLanes = laneFrames.size();
  const unsigned from = fill;
  const unsigned count = frameSize - fill;
  advance(inputs, inputsAt, done);
  advance(outputs, outputsAt, done);

  // 1. Each lane's input frame, gathered over the calls of this frame. A
  // dormant lane fed silence stays dormant: its wet output is zeros.
  laneSkipped.assign(numLanes, 0);
  for (std::size_t i = 0; i < numLanes; ++i) {
    if (!laneSignal[i] && states[i]->dormant()) {
      laneSkipped[i] = 1;
      states[i]->skipFrame();
    } else
      states[i]->push(laneFrames[i] ? laneFrames[i] : states[i]->newInputFrame(frameSize));
    laneFrames[i].reset();
  }

  // 2. Schedule every entry's filter on its lane.
  for (std::size_t e = 0; e < current.ops.size(); ++e) {
    const unsigned lane = current.laneOfOp[e];
    const boost::shared_ptr<Filter>& filter = boost::get<1>(current.ops[e]);
    if (lane < numLanes && filter && !laneSkipped[lane]) kernel.schedule_convolution(*filter, *states[lane]);
  }

  // 3. Per output: process and pop its lanes, add them up, mix the samples
  // of the frame not answered yet.
  doneLanes.assign(numLanes, 0);
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    boost::shared_ptr<TimeBlock> only;
    float* sum = nullptr;
    unsigned contributions = 0;
    for (std::size_t i = 0; i < numLanes; ++i) {
      if (current.lanes[i].second != o) continue;
      doneLanes[i] = 1;
      if (laneSkipped[i]) continue;
      kernel.process_convolutions(*states[i], threaded);
      boost::shared_ptr<TimeBlock> y = states[i]->pop(frameSize);
      // Once silence has rung out, the state rests.
      if (!laneSignal[i]) states[i]->rest();
      if (contributions == 0 && y->size() >= frameSize) {
        only = y;
      } else {
        if (!sum) {
          sum = wetSum.data();
          std::fill(sum, sum + count, 0.0f);
          if (only) {
            std::memcpy(sum, only->samples.data() + from, count * sizeof(float));
            only.reset();
          }
        }
        const unsigned n = std::min(frameSize, y->size());
        for (unsigned j = from; j < n; ++j) sum[j - from] += y->samples[j];
      }
      ++contributions;
    }
    const float* wet;
    if (only) {
      wet = only->samples.data() + from;
    } else if (sum) {
      wet = sum;
    } else {
      std::fill(wetSum.begin(), wetSum.begin() + count, 0.0f);
      wet = wetSum.data();
    }
    mixOutput(wet, inputsAt, outputsAt, o, count, dryGain, wetGain);
  }
  // Lanes routed to a channel the caller gave no output for still advance.
  for (std::size_t i = 0; i < numLanes; ++i) {
    if (doneLanes[i] || laneSkipped[i]) continue;
    kernel.process_convolutions(*states[i], threaded);
    states[i]->pop(frameSize);
    if (!laneSignal[i]) states[i]->rest();
  }

  if (drainingStates.empty()) return;
  // The wet part of an output is linear in the wet block, so a draining
  // lane's block is added with the same factor as the others (none where the
  // wet block is copied unchanged).
  const bool noDry = dryGain == 0.0f || std::isnan(dryGain);
  const double wetFactor = wetGain;
  const bool unscaled = noDry && 0.999 < wetFactor && wetFactor < 1.001;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < drainingStates.size(); ++i) {
    State& state = *drainingStates[i].first;
    const unsigned channel = drainingStates[i].second;
    state.push(state.newInputFrame(frameSize));
    kernel.process_convolutions(state, threaded);
    boost::shared_ptr<TimeBlock> y = state.pop(frameSize);
    float* out = channel < outputsAt.size() ? outputsAt[channel] : nullptr;
    if (out) {
      const unsigned n = std::min(frameSize, y->size());
      if (unscaled) {
        for (unsigned j = from; j < n; ++j) out[j - from] += y->samples[j];
      } else {
        for (unsigned j = from; j < n; ++j) out[j - from] += wetGain * y->samples[j];
      }
    }
    if (!state.idle())
      drainingStates[kept++].swap(drainingStates[i]);
    else
      retire(drainingStates[i].first);  // released off the render thread
  }
  drainingStates.erase(drainingStates.begin() + static_cast<std::ptrdiff_t>(kept), drainingStates.end());
}

void Convolver::convolve(std::vector<const float*>& inputs, std::vector<float*>& outputs, unsigned frames,
                         float dryGain, float wetGain) {
  rendering.store(true);
  // What setupHeard reads, published as the call ends.
  struct Publish {
    Convolver& self;
    ~Publish() {
      self.heardTicket.store(self.setup ? self.setup->ticket : 0);
      self.endedOnFrame.store(self.fill == 0);
      self.calls.fetch_add(1);
      self.rendering.store(false);
    }
  } publish{*this};
  if (!std::isfinite(dryGain)) dryGain = 0.0f;
  if (!std::isfinite(wetGain)) wetGain = 0.0f;
  std::size_t done = 0;
  while (done < frames) {
    if (fill == 0) startFrame();
    if (!setup || frameSize == 0) {
      // No set-up yet: the wet signal is silence.
      std::fill(wetSum.begin(), wetSum.end(), 0.0f);
      while (done < frames) {
        const unsigned count = static_cast<unsigned>(std::min<std::size_t>(frames - done, wetSum.size()));
        advance(inputs, inputsAt, done);
        advance(outputs, outputsAt, done);
        for (std::size_t o = 0; o < outputs.size(); ++o)
          mixOutput(wetSum.data(), inputsAt, outputsAt, o, count, dryGain, wetGain);
        done += count;
      }
      return;
    }
    const unsigned count = static_cast<unsigned>(std::min<std::size_t>(frames - done, frameSize - fill));
    gatherInputs(inputs, done, count);
    if (fill + count < frameSize) {
      answerPart(inputs, outputs, done, count, dryGain, wetGain);
      fill += count;
    } else {
      completeFrame(inputs, outputs, done, dryGain, wetGain);
      fill = 0;
      ++framesDone;
      if (!quarantine.empty()) releaseQuarantined(false);
    }
    done += count;
  }
}

}  // namespace Convolver
