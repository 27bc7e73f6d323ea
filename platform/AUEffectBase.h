// Component side: an effect with one input and one output element of equal
// channel counts, processing in place by default.
//
// Render (render thread): the input is pulled through the render callback
// (property 23) or the connection (property 1) into the input element's
// buffers; in place, the input list is also the output list. The slice is
// then handed to ProcessBufferLists once, or once per sub-slice when
// scheduled parameter events split it (each event is applied at its offset,
// so frame counts vary). Each sub-slice sees the action flags of the pull
// (kAudioUnitRenderAction_OutputIsSilence when the source said so). Bypassed,
// the input passes through untouched. When a sub-slice sets the silence flag
// and writes nothing, the caller gets the pulled input as it was.
#pragma once

#include "platform/AUBase.h"

class AUEffectBase : public AUBase {
 public:
  explicit AUEffectBase(ComponentInstance audioUnit, bool inProcessesInPlace = true);
  ~AUEffectBase() override;

  // kAudioUnitErr_FormatNotSupported (-10868) unless the input and output
  // channel counts are equal and non-zero.
  OSStatus Initialize() override;
  void Cleanup() override;
  OSStatus Reset(AudioUnitScope inScope, AudioUnitElement inElement) override;

  // Add kAudioUnitProperty_BypassEffect and kAudioUnitProperty_InPlaceProcessing.
  OSStatus GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope,
                           AudioUnitElement inElement, UInt32& outDataSize,
                           Boolean& outWritable) override;
  OSStatus GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope,
                       AudioUnitElement inElement, void* outData) override;
  OSStatus SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope,
                       AudioUnitElement inElement, const void* inData,
                       UInt32 inDataSize) override;

  OSStatus Render(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                  UInt32 inNumberFrames) override;

  // Render thread: one slice. inBuffer and outBuffer name the same buffers
  // when processing in place. The default copies in to out.
  virtual OSStatus ProcessBufferLists(AudioUnitRenderActionFlags& ioActionFlags,
                                      const AudioBufferList& inBuffer,
                                      AudioBufferList& outBuffer, UInt32 inFramesToProcess);

  // Render thread. Counts the frames the output still owes: each call with
  // the silence flag clear owes the longer of what was owed before (less
  // its frames) and (tail time + latency) x sample rate frames, so a tail
  // still ringing from before a change of tail time is not cut; silent
  // calls (from the first, which owes at least the tail of now) answer
  // true once nothing is owed, else subtract their frames and answer false.
  bool IsInputSilent(AudioUnitRenderActionFlags inActionFlags, UInt32 inFramesToProcess);

  // Global element 0. Any thread.
  using AUBase::GetParameter;
  using AUBase::SetParameter;
  AudioUnitParameterValue GetParameter(AudioUnitParameterID inID);
  void SetParameter(AudioUnitParameterID inID, AudioUnitParameterValue inValue);

  // Output element 0: sample rate and channel count. Any thread.
  Float64 GetSampleRate();
  UInt32 GetNumberOfChannels();

  bool IsBypassEffect() const { return mBypassEffect.load(std::memory_order_relaxed); }
  // Host threads.
  virtual void SetBypassEffect(bool inFlag) { mBypassEffect.store(inFlag, std::memory_order_relaxed); }

 protected:
  // Also sizes the sub-slice lists.
  void ReallocateBuffers() override;

 private:
  OSStatus ProcessSlices(AudioUnitRenderActionFlags& ioActionFlags, AudioBufferList& inList,
                         AudioBufferList& outList, UInt32 frames);
  void ApplyEventsAt(UInt32 offset, UInt32 frames);

  // (tail time + latency) in frames of the current rate. Render thread.
  SInt64 TailFrames();

  std::atomic<bool> mBypassEffect{false};
  bool mSilenceCountdownArmed = false;
  SInt64 mSilenceCountdown = 0;
  // Sub-slice lists (render thread), sized at initialisation.
  std::unique_ptr<unsigned char[]> mSubInBytes, mSubOutBytes;
  std::vector<UInt32> mSplitPoints;
};
