// Effects: input pull, in-place processing, slices split at scheduled
// parameter events, bypass and the silence countdown.
#include "platform/AUEffectBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Pulls one input and hands it to ProcessBufferLists, whose default copies input to output,
// cutting the render slice wherever a scheduled parameter event takes effect. Render pulls first,
// picks the output list (the input's own when processing in place), then either passes the audio
// through for bypass or goes on to ProcessSlices. ProcessSlices alternates ApplyEventsAt with
// processing, so each sub-slice runs with the values that hold at its start. Its list headers come
// from ReallocateBuffers, which has to run before a slice with events is rendered. The silence
// countdown is state carried from slice to slice; Initialize and Reset clear it.
AUEffectBase::AUEffectBase(ComponentInstance audioUnit, bool inProcessesInPlace) : AUBase(audioUnit, 1, 1) {
  SetProcessesInPlace(inProcessesInPlace);
  // Room for 64 offsets up front, so that usual event counts need no allocation while rendering; a
  // ramp takes two.
  mSplitPoints.reserve(64);
}

AUEffectBase::~AUEffectBase() = default;

OSStatus AUEffectBase::Initialize() {
  AUInputElement* input = GetInput(0);
  AUOutputElement* output = GetOutput(0);
  if (!input || !output) return kAudioUnitErr_FormatNotSupported;
  const UInt32 inChannels = input->NumberChannels();
  const UInt32 outChannels = output->NumberChannels();
  if (inChannels == 0 || inChannels != outChannels) return kAudioUnitErr_FormatNotSupported;
  const AUChannelInfo* table = nullptr;
  const UInt32 entries = SupportedNumChannels(&table);
  // Without a table, equal non-zero counts on both sides are enough; with one, some entry must
  // also accept both counts.
  if (entries && table) {
    bool supported = false;
    for (UInt32 i = 0; i < entries && !supported; ++i) {
      const SInt16 in = table[i].inChannels, out = table[i].outChannels;
      // -1 stands for any count (equal on both sides when both are -1).
      supported = (in < 0 || static_cast<UInt32>(in) == inChannels) &&
                  (out < 0 || static_cast<UInt32>(out) == outChannels);
    }
    if (!supported) return kAudioUnitErr_FormatNotSupported;
  }
  mSilenceCountdownArmed = false;
  mSilenceCountdown = 0;
  return noErr;
}

// Sizes the two list headers that ProcessSlices points into the real buffers. They hold no audio,
// only one AudioBuffer per channel, and taking the larger channel count lets either one describe
// either side.
void AUEffectBase::ReallocateBuffers() {
  AUBase::ReallocateBuffers();
  const UInt32 channels = std::max(GetInput(0)->NumberChannels(), GetOutput(0)->NumberChannels());
  mSubInBytes = std::make_unique<unsigned char[]>(AudioBufferListByteSize(channels));
  mSubOutBytes = std::make_unique<unsigned char[]>(AudioBufferListByteSize(channels));
}

void AUEffectBase::Cleanup() {}

OSStatus AUEffectBase::Reset(AudioUnitScope, AudioUnitElement) {
  mSilenceCountdownArmed = false;
  mSilenceCountdown = 0;
  return noErr;
}

OSStatus AUEffectBase::GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                       UInt32& outDataSize, Boolean& outWritable) {
  if (inID == kAudioUnitProperty_BypassEffect || inID == kAudioUnitProperty_InPlaceProcessing) {
    if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    outDataSize = sizeof(UInt32);
    outWritable = true;
    return noErr;
  }
  return AUBase::GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
}

OSStatus AUEffectBase::GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                   void* outData) {
  if (inID == kAudioUnitProperty_BypassEffect || inID == kAudioUnitProperty_InPlaceProcessing) {
    if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    const UInt32 value = inID == kAudioUnitProperty_BypassEffect ? IsBypassEffect() : ProcessesInPlace();
    std::memcpy(outData, &value, sizeof value);
    return noErr;
  }
  return AUBase::GetProperty(inID, inScope, inElement, outData);
}

OSStatus AUEffectBase::SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                   const void* inData, UInt32 inDataSize) {
  if (inID == kAudioUnitProperty_BypassEffect || inID == kAudioUnitProperty_InPlaceProcessing) {
    if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
    // The value travels as a whole UInt32, so another size is refused before anything is read from
    // inData.
    if (inDataSize != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
    UInt32 value;
    std::memcpy(&value, inData, sizeof value);
    if (inID == kAudioUnitProperty_BypassEffect) {
      const bool bypass = value != 0;
      if (bypass != IsBypassEffect()) {
        // Coming back from bypass starts from a clean state.
        if (!bypass && IsInitialized()) Reset(kAudioUnitScope_Global, 0);
        // Set after the reset, so the unit still counts as bypassed while its state is cleared.
        // Writing the value it already has skips both steps, but the change is still announced
        // below.
        SetBypassEffect(bypass);
      }
    } else {
      SetProcessesInPlace(value != 0);
    }
    PropertyChanged(inID, inScope, inElement);
    return noErr;
  }
  return AUBase::SetProperty(inID, inScope, inElement, inData, inDataSize);
}

AudioUnitParameterValue AUEffectBase::GetParameter(AudioUnitParameterID inID) {
  AUElement* globals = Globals();
  return globals ? globals->GetParameter(inID) : 0.0f;
}

void AUEffectBase::SetParameter(AudioUnitParameterID inID, AudioUnitParameterValue inValue) {
  if (AUElement* globals = Globals()) globals->SetParameter(inID, inValue);
}

Float64 AUEffectBase::GetSampleRate() {
  AUOutputElement* output = GetOutput(0);
  return output ? output->GetSampleRate() : 0.0;
}

UInt32 AUEffectBase::GetNumberOfChannels() {
  AUOutputElement* output = GetOutput(0);
  return output ? output->NumberChannels() : 0;
}

SInt64 AUEffectBase::TailFrames() {
  // The tail still sounds for (tail + latency) seconds after the input stops.
  const double frames = (GetTailTime() + GetLatency()) * GetSampleRate();
  if (!(frames > 0)) return 0;  // also NaN
  // Converting a double beyond the SInt64 range is undefined, so a huge or infinite tail is capped
  // at a value that still fits.
  if (frames >= 4.0e18) return static_cast<SInt64>(4.0e18);
  return static_cast<SInt64>(frames);
}

// Answers true only once the input is silent and the tail has run out. Each call moves the
// countdown on, so call it once per stretch of frames processed, with that stretch's length. With
// a tail of 1000 and silent calls of 512 frames, the countdown goes 1000, 488, -24: the first two
// calls answer false, the third true.
bool AUEffectBase::IsInputSilent(AudioUnitRenderActionFlags inActionFlags, UInt32 inFramesToProcess) {
  if (!(inActionFlags & kAudioUnitRenderAction_OutputIsSilence)) {
    // This slice's input rings for the tail of now; what came before may
    // ring longer (a response swapped for a shorter one still sounds out
    // what it was given), so the longer of the two is owed.
    mSilenceCountdown = std::max<SInt64>(mSilenceCountdown - inFramesToProcess, TailFrames());
    mSilenceCountdownArmed = false;
    return false;
  }
  // The tail is read once per run of silence. Reading it on every call would refill the countdown,
  // and it would never run out.
  if (!mSilenceCountdownArmed) {
    mSilenceCountdown = std::max(mSilenceCountdown, TailFrames());
    mSilenceCountdownArmed = true;
  }
  if (mSilenceCountdown <= 0) return true;
  mSilenceCountdown -= inFramesToProcess;
  return false;
}

OSStatus AUEffectBase::ProcessBufferLists(AudioUnitRenderActionFlags&, const AudioBufferList& inBuffer,
                                          AudioBufferList& outBuffer, UInt32 inFramesToProcess) {
  // Only the channels both lists have are copied; further output buffers are left as they are. The
  // flags are not touched, so a silence flag from the pull stays valid for the copy.
  const UInt32 buffers = std::min(inBuffer.mNumberBuffers, outBuffer.mNumberBuffers);
  for (UInt32 c = 0; c < buffers; ++c)
    if (inBuffer.mBuffers[c].mData != outBuffer.mBuffers[c].mData)
      std::memmove(outBuffer.mBuffers[c].mData, inBuffer.mBuffers[c].mData, inFramesToProcess * sizeof(Float32));
  return noErr;
}

OSStatus AUEffectBase::Render(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                              UInt32 inNumberFrames) {
  AUInputElement* input = GetInput(0);
  AUOutputElement* output = GetOutput(0);
  if (!input || !output) return kAudioUnitErr_InvalidElement;
  const OSStatus pulled = input->PullInput(ioActionFlags, inTimeStamp, 0, inNumberFrames);
  if (pulled != noErr) return pulled;

  AudioBufferList& in = input->GetBufferList();
  AudioBufferList* out = &in;
  // In place, the output element takes on the input's buffers and both references name one list.
  // ProcessSlices and the bypass copy recognise this case by comparing the list addresses.
  if (ProcessesInPlace())
    output->SetBufferList(in);
  else
    out = &output->PrepareBuffer(inNumberFrames);

  if (IsBypassEffect()) {
    // The qualified call picks the plain copy even when a subclass overrides ProcessBufferLists.
    // In place, the input already is the output.
    if (out != &in) AUEffectBase::ProcessBufferLists(ioActionFlags, in, *out, inNumberFrames);
    return noErr;
  }
  return ProcessSlices(ioActionFlags, in, *out, inNumberFrames);
}

namespace {

// Where an event takes effect within a slice of `frames` frames: its offset,
// or `frames` when it lies at or beyond the end (it then holds from the next
// slice on).
UInt32 EventStart(const AudioUnitParameterEvent& event, UInt32 frames) {
  if (event.eventType == kParameterEvent_Ramped) {
    // A negative start means the ramp began before this slice, so here it takes effect from frame
    // 0.
    const SInt32 start = event.eventValues.ramp.startBufferOffset;
    return start <= 0 ? 0 : std::min(static_cast<UInt32>(start), frames);
  }
  return std::min(event.eventValues.immediate.bufferOffset, frames);
}

// A ramp ends at start + duration (clamped to the slice).
UInt32 RampEnd(const AudioUnitParameterEvent& event, UInt32 frames) {
  // Summed in 64 bits, since a signed start and an unsigned duration could wrap in 32. A start of
  // -512 with a duration of 1024 ends at 512.
  const SInt64 end = static_cast<SInt64>(event.eventValues.ramp.startBufferOffset) +
                     static_cast<SInt64>(event.eventValues.ramp.durationInFrames);
  return end <= 0 ? 0 : static_cast<UInt32>(std::min<SInt64>(end, frames));
}

}  // namespace

void AUEffectBase::ApplyEventsAt(UInt32 offset, UInt32 frames) {
  // Events apply in the order they were scheduled.
  for (const AudioUnitParameterEvent& event : ScheduledParameterEvents()) {
    AUElement* element = GetElement(event.scope, event.element);
    if (!element) continue;
    if (event.eventType == kParameterEvent_Immediate) {
      // An exact match works because ProcessSlices makes every event's start a boundary. An event
      // past the end is clamped to frames and so applied after the last sub-slice.
      if (EventStart(event, frames) == offset) element->SetParameter(event.parameter, event.eventValues.immediate.value);
      continue;
    }
    // A ramp is followed in steps, one per sub-slice boundary: its start value
    // where it starts, its end value where it ends, the value on the line
    // between at the slice's end.
    const auto& ramp = event.eventValues.ramp;
    const UInt32 start = EventStart(event, frames);
    const UInt32 end = RampEnd(event, frames);
    // Both ends count, so a boundary made by another event also steps a ramp that is under way
    // there.
    if (offset < start || offset > end) continue;
    const SInt64 startOffset = ramp.startBufferOffset;
    // The position uses the unclamped start, so a ramp spread over several slices stays on its
    // line: from -512 over 1024 frames, offset 0 is already halfway. A ramp without duration jumps
    // to its end value.
    const double position = ramp.durationInFrames
                                ? (static_cast<double>(offset) - static_cast<double>(startOffset)) / ramp.durationInFrames
                                : 1.0;
    // A ramp that starts beyond the slice gives a negative position at the end, and one that
    // finished earlier gives more than 1 at offset 0; they yield the start and the end value.
    const double clamped = std::min(1.0, std::max(0.0, position));
    element->SetParameter(event.parameter,
                          static_cast<Float32>(ramp.startValue + (ramp.endValue - ramp.startValue) * clamped));
  }
}

// With 512 frames, an immediate event at 100 and a ramp from 200 lasting 400, the split points are
// 100, 200 and 512. The parts are 0-100, 100-200 and 200-512; the last runs at the ramp's start
// value, and at 512 the ramp steps to 312/400 of its way.
OSStatus AUEffectBase::ProcessSlices(AudioUnitRenderActionFlags& ioActionFlags, AudioBufferList& inList,
                                     AudioBufferList& outList, UInt32 frames) {
  const auto& events = ScheduledParameterEvents();
  if (events.empty()) return ProcessBufferLists(ioActionFlags, inList, outList, frames);

  mSplitPoints.clear();
  for (const AudioUnitParameterEvent& event : events) {
    mSplitPoints.push_back(EventStart(event, frames));
    if (event.eventType == kParameterEvent_Ramped) mSplitPoints.push_back(RampEnd(event, frames));
  }
  std::sort(mSplitPoints.begin(), mSplitPoints.end());
  // Events sharing an offset need one boundary; a repeat would apply them twice.
  mSplitPoints.erase(std::unique(mSplitPoints.begin(), mSplitPoints.end()), mSplitPoints.end());

  const UInt32 channels = inList.mNumberBuffers;
  auto* subIn = reinterpret_cast<AudioBufferList*>(mSubInBytes.get());
  // An in-place slice keeps one list for both sides, so ProcessBufferLists sees the same aliasing
  // as in an unsplit call.
  auto* subOut = &inList == &outList ? subIn : reinterpret_cast<AudioBufferList*>(mSubOutBytes.get());
  const AudioUnitRenderActionFlags pulledFlags = ioActionFlags;
  bool allSilent = true;
  AudioUnitRenderActionFlags lastFlags = pulledFlags;

  ApplyEventsAt(0, frames);
  UInt32 start = 0;
  std::size_t next = 0;
  while (start < frames) {
    while (next < mSplitPoints.size() && mSplitPoints[next] <= start) ++next;
    // Split points are clamped to frames and those up to start were skipped, so each part is
    // non-empty and stays inside the slice.
    const UInt32 end = next < mSplitPoints.size() ? mSplitPoints[next] : frames;
    const UInt32 length = end - start;
    subIn->mNumberBuffers = channels;
    subOut->mNumberBuffers = channels;
    for (UInt32 c = 0; c < channels; ++c) {
      // Each buffer is one channel of Float32, so advancing by start frames is plain pointer
      // arithmetic.
      subIn->mBuffers[c] = {1, length * static_cast<UInt32>(sizeof(Float32)),
                            static_cast<Float32*>(inList.mBuffers[c].mData) + start};
      subOut->mBuffers[c] = {1, length * static_cast<UInt32>(sizeof(Float32)),
                             static_cast<Float32*>(outList.mBuffers[c].mData) + start};
    }
    // Every sub-slice sees the flags of the pull.
    AudioUnitRenderActionFlags flags = pulledFlags;
    const OSStatus result = ProcessBufferLists(flags, *subIn, *subOut, length);
    // A failure ends the slice at once: later events are not applied and the caller's flags keep
    // their pulled value.
    if (result != noErr) return result;
    allSilent = allSilent && (flags & kAudioUnitRenderAction_OutputIsSilence);
    lastFlags = flags;
    start = end;
    // Applied before the next part is processed. After the last part this sets the values with
    // which the next slice begins.
    ApplyEventsAt(end, frames);
  }
  // The whole slice is silent only if every part of it was.
  ioActionFlags = allSilent ? (lastFlags | kAudioUnitRenderAction_OutputIsSilence)
                            : (lastFlags & ~kAudioUnitRenderAction_OutputIsSilence);
  return noErr;
}
