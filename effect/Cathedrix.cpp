// Construction, initialisation, parameters and render of the effect. IR
// loading is in CathedrixLoading.cpp, the custom properties in
// CathedrixCustomProperties.cpp, presets in CathedrixPresets.cpp.

#include "effect/Cathedrix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "effect/BundleResources.h"
#include "platform/CoreFoundation.h"
#include "support/LogSink.h"

using Convolver::BlockPattern;
using Convolver::IR;

static_assert(std::uint32_t(kCathedrixUnit_Decibels) == std::uint32_t(kAudioUnitParameterUnit_Decibels) &&
                  std::uint32_t(kCathedrixUnit_EqualPowerCrossfade) ==
                      std::uint32_t(kAudioUnitParameterUnit_EqualPowerCrossfade),
              "the parameter table's unit codes are the platform's");

// ---------------------------------------------------------------- lifecycle

Cathedrix::Cathedrix(ComponentInstance component) : AUEffectBase(component, true) {
  std::memset(&loadingStatus, 0, sizeof(loadingStatus));
  LogSink::Line() << "Cathedrix::Cathedrix()";
  // The engine measures IRs with our bundle's noise.
  CathedrixResources::install();
  loadingStatus.status = kIRLoadingStatus_Loaded;
  CreateElements();
  Globals()->UseIndexedParameters(static_cast<int>(kCathedrixParameterCount));
  for (const CathedrixParameter& row : parameters) AUEffectBase::SetParameter(row.id, row.defaultValue);
  LogSink::printf(LogSink::Stream::Out, "Cathedrix::Cathedrix(): initializing with %u channels\n",
                  static_cast<unsigned>(GetNumberOfChannels()));
}

void Cathedrix::PreDestructor() {
  // The loader may still call listeners: end it while the instance is whole.
  loader.stop();
  AUEffectBase::PreDestructor();
}

Cathedrix::~Cathedrix() {
  loader.stop();
  releaseAllEngines();
  irCache.clear();
  fileCache.clear();
  retiredIR.reset();
  currentIR.reset();
  convolver.reset();
}

boost::shared_ptr<BlockPattern> Cathedrix::patternFor(unsigned n) {
  if (n <= 512) return Convolver::MultiSizeBlockPattern::make(n, 8);
  if (n <= 1024) return Convolver::MultiSizeBlockPattern::make(n, 4);
  if (n <= 2047) return Convolver::MultiSizeBlockPattern::make(n, 2);
  return boost::shared_ptr<BlockPattern>(new Convolver::FixedSizeBlockPattern(n));
}

bool Cathedrix::threadedFor(unsigned, bool offline) { return !offline; }

OSStatus Cathedrix::Initialize() {
  OSStatus result = AUEffectBase::Initialize();
  if (result == noErr) initializing.store(true);
  // The loader ends before the rate and the engine change, and its cancel
  // is reported only once they have (with the unit impulse in place): a
  // listener that asks for a load on that report gets the new rate and
  // engine.
  const std::uint64_t asked = loader.cancel();
  const unsigned maxFrames = std::max<UInt32>(GetMaxFramesPerSlice(), 1);
  // The engine's frame: the host's usual slice when it says, else the
  // largest. A queued IR comes in at the next frame boundary, so the frame
  // is never larger than the slices the host renders; the engine takes
  // longer slices (up to the maximum) frame by frame, as exactly.
  const UInt32 nominal = nominalFrames.load();
  const unsigned frames = nominal > 0 && nominal < maxFrames ? nominal : maxFrames;
  const double rate = GetSampleRate();

  // Everything released here goes after the lock is given back.
  boost::shared_ptr<IR> oldIR, oldRetired;
  std::map<std::string, boost::shared_ptr<IR>> oldCache;
  std::map<std::string, std::shared_ptr<const DecodedFile>> oldFiles;
  boost::shared_ptr<Convolver::AUConvolver> oldConvolver;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    frameSize = frames;
    sampleRate = rate;
    oldIR.swap(currentIR);
    oldRetired.swap(retiredIR);
    oldCache.swap(irCache);
    sourceCache.clear();
    shapeCache.clear();
    // Decoded at the old rate.
    oldFiles.swap(fileCache);
  }
  LogSink::Line() << "Cathedrix::Initialize(): maxFramesPerSlice=" << maxFrames << ", sampleRate=" << rate;
  if (frames != maxFrames) LogSink::Line() << "Cathedrix::Initialize(): frames of " << frames << " (the host's usual slice)";
  boost::shared_ptr<BlockPattern> pattern = patternFor(frames);
  // No call runs now: what a frame change left behind goes.
  releaseAllEngines();
  const std::size_t channels = GetNumberOfChannels();
  ringSilence.assign(maxFrames, 0.0f);
  ringWet.assign(channels * std::size_t(maxFrames), 0.0f);
  ringInputs.assign(channels, ringSilence.data());
  ringOutputs.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) ringOutputs[c] = ringWet.data() + c * std::size_t(maxFrames);
  shaper.prepare(channels == 1 || channels == 2 ? static_cast<unsigned>(channels) : 0u, rate, maxFrames);
  const bool offline = offlineRender.load();
  if (offline) LogSink::Line() << "Cathedrix::Initialize(): rendering offline, no worker threads";
  boost::shared_ptr<Convolver::AUConvolver> engine(
      new Convolver::AUConvolver(*this, pattern, threadedFor(frames, offline)));
  std::string remembered;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    oldConvolver.swap(convolver);
    convolver = engine;
    renderEngine = engine.get();
    adoptedEngine.store(renderEngine);
    currentPattern = pattern;
    remembered = fileName;
  }
  oldConvolver.reset();
  oldIR.reset();

  if (result == noErr) {
    if (!remembered.empty()) LogSink::Line() << "Cathedrix::Initialize(): loading IR Filename " << remembered;
    LoadUnitIR();
  }
  setStatus(kIRLoadingStatus_Cancelled);

  if (result == noErr) {
    // A listener of the cancel may have asked for a load: it is the newest
    // request, so the remembered file is not loaded over it.
    const bool askedMeanwhile = loader.posted() != asked;
    PropertyChanged(kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0);
    if (!askedMeanwhile) {
      setStatus(kIRLoadingStatus_Loaded);
      LogSink::Line() << "Cathedrix::LoadIR(): changing tail time to " << GetTailTime() << " seconds.";
    }
    LogSink::Line() << "Cathedrix::LoadUnitIR(): done";
    if (!askedMeanwhile && !remembered.empty()) LoadIR(remembered);
    PropertyChanged(kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0);
  }
  LogSink::Line() << "Cathedrix::Initialize(): done";
  initializing.store(false);
  return result;
}

Float64 Cathedrix::GetTailTime() {
  const float preDelayMs = parameters[kCathedrixParam_PreDelay].clamp(GetParameter(kCathedrixParam_PreDelay));
  return tailTime.load(std::memory_order_acquire) + 0.001 * static_cast<double>(preDelayMs);
}

OSStatus Cathedrix::Reset(AudioUnitScope inScope, AudioUnitElement inElement) {
  shaper.reset();
  return AUEffectBase::Reset(inScope, inElement);
}

bool Cathedrix::waitUntilHeard(const Convolver::CancelFlag* cancel) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t lastCalls = 0;
  Clock::time_point since = Clock::now();
  for (bool first = true;; first = false) {
    boost::shared_ptr<Convolver::AUConvolver> engine;
    std::uint64_t ticket;
    double stallSeconds;
    {
      std::lock_guard<std::mutex> lock(irMutex);
      engine = convolver;
      ticket = installedTicket;
      const unsigned frame = currentPattern ? currentPattern->minimumBlockSize() : 0;
      // Between two calls a host waits at most one frame.
      stallSeconds = 2.0 * frame / (sampleRate > 0.0 ? sampleRate : 44100.0) + 0.05;
    }
    if (!engine) return true;
    // An engine not taken yet is taken by the next call, before its first
    // sample, with its IR queued: heard once no call runs.
    if (adoptedEngine.load() == engine.get() ? engine->setupHeard(ticket) : !inRender.load()) return true;
    if (cancel && cancel->load()) return false;
    const std::uint64_t calls = engine->renderCalls();
    const Clock::time_point now = Clock::now();
    if (first || calls != lastCalls) {
      lastCalls = calls;
      since = now;
    } else if (std::chrono::duration<double>(now - since).count() > stallSeconds) {
      LogSink::Line() << "Cathedrix::waitUntilHeard(): rendering stopped inside a frame; the new IR is heard from the "
                         "next call on";
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ------------------------------------------------------------------- render

OSStatus Cathedrix::ProcessBufferLists(AudioUnitRenderActionFlags& ioActionFlags, const AudioBufferList& inBuffer,
                                       AudioBufferList& outBuffer, UInt32 inFramesToProcess) {
  // No pattern exists for empty slices: nothing to do, nothing touched.
  if (inFramesToProcess == 0) return noErr;

  const bool silent = IsInputSilent(ioActionFlags, inFramesToProcess);
  ioActionFlags |= kAudioUnitRenderAction_OutputIsSilence;
  if (silent) {
    // Past the tail the wet path holds only silence: the next sound starts
    // it afresh, so a longer pre-delay never reads what came before the gap.
    shaper.reset();
    return noErr;
  }

  // Out-of-range values (the base stores what it is given) are held to the
  // parameter ranges so the gains stay finite.
  auto value = [this](std::uint32_t id) { return parameters[id].clamp(GetParameter(id)); };
  const float mix = value(kCathedrixParam_DryWetMix);
  const float gainDb = value(kCathedrixParam_OutputGain);
  const float g = static_cast<float>(std::pow(10.0, static_cast<double>(gainDb) * 0.05));
  const float m = static_cast<float>(static_cast<double>(mix) * 0.01);
  const float wet = static_cast<float>(std::sqrt(static_cast<double>(m)) * static_cast<double>(g));
  const float dry = static_cast<float>(static_cast<double>(g) * std::sqrt(1.0 - static_cast<double>(m)));

  // The engine keeps its pattern and takes slices of any length at once:
  // nothing is re-partitioned here and nothing waits for a lock a load may
  // hold. An engine for another frame is taken between two calls.
  inRender.store(true);
  if (handedEngine.load()) adoptEngine();
  const UInt32 numIn = inBuffer.mNumberBuffers, numOut = outBuffer.mNumberBuffers;
  if (renderEngine && renderEngine->hasRouting() && numIn <= 2 && numOut > 0 && numOut <= shaper.channels()) {
    Convolver::WetShaper::Settings settings;
    settings.preDelayMs = value(kCathedrixParam_PreDelay);
    settings.widthPercent = value(kCathedrixParam_Width);
    settings.lowCutHz = value(kCathedrixParam_LowCut);
    settings.highCutHz = value(kCathedrixParam_HighCut);
    settings.peakHz = value(kCathedrixParam_PeakFrequency);
    settings.peakGainDb = value(kCathedrixParam_PeakGain);
    settings.peakQ = value(kCathedrixParam_PeakQ);
    settings.dryGain = dry;
    settings.wetGain = wet;
    renderShaped(inBuffer, outBuffer, inFramesToProcess, settings);
  } else {
    if (renderEngine)
      renderEngine->convolve(inBuffer, outBuffer, inFramesToProcess, dry, wet);
    else
      writeDryOnly(inBuffer, outBuffer, inFramesToProcess, dry);
    if (ringing) {
      float* targets[2] = {nullptr, nullptr};
      const UInt32 n = std::min<UInt32>(numOut, 2);
      for (UInt32 o = 0; o < n; ++o) targets[o] = static_cast<float*>(outBuffer.mBuffers[o].mData);
      ringOut(targets, n, inFramesToProcess, wet);
    }
  }
  inRender.store(false);

  ioActionFlags &= ~static_cast<AudioUnitRenderActionFlags>(kAudioUnitRenderAction_OutputIsSilence);
  notePeak(outBuffer, inFramesToProcess);
  return noErr;
}

void Cathedrix::renderShaped(const AudioBufferList& in, AudioBufferList& out, UInt32 frames,
                             const Convolver::WetShaper::Settings& settings) {
  const UInt32 numIn = in.mNumberBuffers, numOut = out.mNumberBuffers;
  const float* x[2] = {nullptr, nullptr};
  float* y[2] = {nullptr, nullptr};
  float* wetOut[2] = {nullptr, nullptr};
  for (UInt32 o = 0; o < numOut; ++o) wetOut[o] = shaper.wetBuffer(o);
  for (UInt32 done = 0; done < frames;) {
    // Slices longer than the unit's largest (hosts should send none) go in parts.
    const UInt32 count = std::min<UInt32>(frames - done, shaper.maxFrames());
    for (UInt32 i = 0; i < numIn; ++i) {
      const float* data = static_cast<const float*>(in.mBuffers[i].mData);
      x[i] = data ? data + done : nullptr;
    }
    for (UInt32 o = 0; o < numOut; ++o) {
      float* data = static_cast<float*>(out.mBuffers[o].mData);
      y[o] = data ? data + done : nullptr;
    }
    // The wet signal of the engine (and of the one ringing out) alone, at
    // unit gain: the shaper mixes it with the dry.
    renderEngine->convolveWet(x, numIn, wetOut, numOut, count);
    if (ringing) ringOut(wetOut, numOut, count, 1.0f);
    shaper.process(x, numIn, y, numOut, count, settings);
    done += count;
  }
}

void Cathedrix::adoptEngine() {
  EngineHandover* handover = handedEngine.exchange(nullptr);
  if (!handover) return;
  ringing = handover;
  ringLeft = handover->ringFrames;
  renderEngine = handover->engine.get();
  adoptedEngine.store(renderEngine);
}

void Cathedrix::ringOut(float* const* targets, UInt32 numTargets, UInt32 frames, float wet) {
  const UInt32 capacity = static_cast<UInt32>(ringSilence.size());
  if (ringLeft > 0 && capacity > 0 && ringing->previous) {
    for (UInt32 done = 0; done < frames;) {
      const UInt32 n = std::min(frames - done, capacity);
      ringing->previous->convolve(ringInputs, ringOutputs, n, 0.0f, wet);
      for (UInt32 o = 0; o < numTargets && o < ringOutputs.size(); ++o) {
        float* y = targets[o];
        if (!y) continue;
        const float* rung = ringOutputs[o];
        for (UInt32 j = 0; j < n; ++j) y[done + j] += rung[j];
      }
      done += n;
    }
    ringLeft -= std::min<std::uint64_t>(ringLeft, frames);
  }
  if (ringLeft > 0) return;
  // Rung out: back to a host thread, which releases it (the slot is free
  // unless a host thread has not come by since the previous one).
  EngineHandover* expected = nullptr;
  if (spentEngine.compare_exchange_strong(expected, ringing)) {
    ringing = nullptr;
    handoverBusy.store(false);
  }
}

void Cathedrix::releaseSpentEngine() { delete spentEngine.exchange(nullptr); }

void Cathedrix::releaseAllEngines() {
  delete handedEngine.exchange(nullptr);
  delete ringing;
  ringing = nullptr;
  ringLeft = 0;
  releaseSpentEngine();
  handoverBusy.store(false);
}

bool Cathedrix::changeFrame(unsigned n) {
  releaseSpentEngine();
  const unsigned maxFrames = std::max<UInt32>(GetMaxFramesPerSlice(), 1);
  const unsigned frames = std::min(std::max(n, 1u), maxFrames);
  bool threaded;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    if (!convolver) return false;
    if (frameSize == frames) return true;
    threaded = convolver->threaded;
  }
  if (handoverBusy.load()) {
    LogSink::Line() << "Cathedrix::changeFrame(): the previous engine still rings out; frames stay";
    return false;
  }
  LogSink::Line() << "Cathedrix::changeFrame(): frames of " << frames;
  const boost::shared_ptr<BlockPattern> pattern = patternFor(frames);
  boost::shared_ptr<Convolver::AUConvolver> engine(new Convolver::AUConvolver(*this, pattern, threaded));
  boost::shared_ptr<IR> released;
  for (;;) {
    boost::shared_ptr<IR> ir;
    {
      std::lock_guard<std::mutex> lock(irMutex);
      ir = currentIR;
    }
    // Partitioned outside the lock: loads and property reads go on.
    const boost::shared_ptr<IR> copy = ir ? ir->copyFor(pattern) : boost::shared_ptr<IR>();
    std::lock_guard<std::mutex> lock(irMutex);
    if (!convolver) return false;
    if (currentIR != ir) continue;  // installed meanwhile: partition that one
    // The old engine owes at most its longest response past the input it
    // had, plus the frame and partition it computes in.
    unsigned longest = 0;
    for (const boost::shared_ptr<IR>& held : {currentIR, retiredIR})
      if (held)
        for (const boost::shared_ptr<Convolver::Filter>& filter : held->getFilters())
          longest = std::max(longest, filter->length);
    const std::uint64_t owed = std::uint64_t(longest) + 2u * frameSize +
                               (currentPattern ? currentPattern->maximumBlockSize() : 0u) + 64u;
    EngineHandover* handover = new EngineHandover{engine, convolver, owed};
    if (copy) {
      engine->setFilters(copy->getFilters(), 1.0f);
      released.swap(retiredIR);
      retiredIR = currentIR;
      currentIR = copy;
    }
    installedTicket = engine->latestTicket();
    // One frame of silence here, off the render thread, so that its first
    // call finds the set-up installed and the engine's storage made.
    {
      std::vector<float> silence(frames, 0.0f), sink(ringOutputs.size() * std::size_t(frames));
      std::vector<const float*> in(ringOutputs.size(), silence.data());
      std::vector<float*> out(ringOutputs.size());
      for (std::size_t c = 0; c < out.size(); ++c) out[c] = sink.data() + c * std::size_t(frames);
      engine->convolve(in, out, frames, 0.0f, 0.0f);
    }
    convolver = engine;
    currentPattern = pattern;
    frameSize = frames;
    handoverBusy.store(true);
    handedEngine.store(handover);
    return true;
  }
}

void Cathedrix::writeDryOnly(const AudioBufferList& in, AudioBufferList& out, UInt32 frames, float dry) {
  for (UInt32 o = 0; o < out.mNumberBuffers; ++o) {
    float* y = static_cast<float*>(out.mBuffers[o].mData);
    const float* x = o < in.mNumberBuffers ? static_cast<const float*>(in.mBuffers[o].mData) : nullptr;
    for (UInt32 j = 0; j < frames; ++j) y[j] = x ? dry * x[j] : 0.0f;
  }
}

void Cathedrix::notePeak(const AudioBufferList& out, UInt32 frames) {
  if (out.mNumberBuffers == 0 || !out.mBuffers[0].mData) return;
  const float* y = static_cast<const float*>(out.mBuffers[0].mData);
  float framePeak = y[0];
  for (UInt32 j = 1; j < frames; ++j)
    if (y[j] > framePeak) framePeak = y[j];
  float seen = peak.load(std::memory_order_relaxed);
  while (framePeak > seen && !peak.compare_exchange_weak(seen, framePeak, std::memory_order_relaxed)) {
  }
}

// --------------------------------------------------------------- parameters

OSStatus Cathedrix::SetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                 AudioUnitParameterValue inValue, UInt32 inBufferOffsetInFrames) {
  const OSStatus result = AUEffectBase::SetParameter(inID, inScope, inElement, inValue, inBufferOffsetInFrames);
  if (result == noErr && inScope == kAudioUnitScope_Global && inID < kCathedrixParameterCount &&
      parameters[inID].shapesResponse)
    setResponseShape(shapeFromParameters());
  return result;
}

ResponseShape Cathedrix::shapeFromParameters() {
  auto value = [this](std::uint32_t id) { return parameters[id].clamp(GetParameter(id)); };
  ResponseShape shape;
  shape.startMs = value(kCathedrixParam_Start);
  shape.lengthPercent = value(kCathedrixParam_Length);
  shape.stretchPercent = value(kCathedrixParam_Stretch);
  shape.decayPercent = value(kCathedrixParam_Decay);
  shape.reverse = value(kCathedrixParam_Reverse) >= 0.5f;
  return shape;
}

OSStatus Cathedrix::GetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                     AudioUnitParameterInfo& outParameterInfo) {
  if (inScope != kAudioUnitScope_Global || inParameterID >= kCathedrixParameterCount)
    return kAudioUnitErr_InvalidParameter;
  const CathedrixParameter& row = parameters[inParameterID];
  outParameterInfo.cfNameString = __CFStringMakeConstantString(row.name);
  outParameterInfo.flags = row.flags | kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable |
                           kAudioUnitParameterFlag_HasCFNameString;
  CFStringGetCString(outParameterInfo.cfNameString, outParameterInfo.name, sizeof(outParameterInfo.name),
                     kCFStringEncodingUTF8);
  outParameterInfo.unit = row.unit;
  outParameterInfo.minValue = row.minimum;
  outParameterInfo.maxValue = row.maximum;
  outParameterInfo.defaultValue = row.defaultValue;
  return noErr;
}

OSStatus Cathedrix::GetParameterValueStrings(AudioUnitScope, AudioUnitParameterID, CFArrayRef*) {
  return kAudioUnitErr_InvalidProperty;
}

void Cathedrix::GetUIComponentDescs(ComponentDescription* inDescArray) {
  inDescArray[0].componentType = kCathedrixViewComponentType;
  inDescArray[0].componentSubType = kCathedrixViewComponentSubType;
  inDescArray[0].componentManufacturer = kCathedrixComponentManufacturer;
  inDescArray[0].componentFlags = 0;
  inDescArray[0].componentFlagsMask = 0;
}

CATHEDRIX_COMPONENT_ENTRY(Cathedrix, CathedrixEntry)

// A host that loads the effect into its own process (the LV2 plug-in) takes
// the effect's log lines with this, so that they reach the host's log and
// never its standard output. Any thread; before the first line is best.
extern "C" __attribute__((visibility("default"))) void CathedrixSetLogSink(LogSink::SinkFunction sink,
                                                                           void* context) {
  LogSink::setSink(sink, context);
}
