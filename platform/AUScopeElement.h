// Scopes and elements of an Audio Unit: each element holds its parameters;
// input and output elements also hold a stream format and sample buffers.
//
// Parameters are indexed (ids 0 .. n-1) and stored as atomics, so any thread
// may get and set them. Stream formats change only while the unit is
// uninitialised (host thread); their sample rate and channel count are also
// kept in atomics for readers on other threads. Buffers are allocated when
// the unit is initialised and used by the render thread only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AudioUnit.h"

class AUBase;

class AUElement {
 public:
  explicit AUElement(AUBase& audioUnit);
  virtual ~AUElement();
  AUElement(const AUElement&) = delete;
  AUElement& operator=(const AUElement&) = delete;

  AUBase& GetAudioUnit() const { return mAudioUnit; }

  // Gives the element parameters 0 .. numberOfParameters-1, all 0. Only
  // during construction of the unit (before any other thread sees it).
  void UseIndexedParameters(int numberOfParameters);
  UInt32 GetNumberOfParameters() const { return mNumberOfParameters; }
  bool HasParameterID(AudioUnitParameterID id) const { return id < mNumberOfParameters; }
  // 0 for an unknown id. Any thread.
  AudioUnitParameterValue GetParameter(AudioUnitParameterID id) const;
  // kAudioUnitErr_InvalidParameter for an unknown id; the value is stored as
  // given. Any thread.
  OSStatus SetParameter(AudioUnitParameterID id, AudioUnitParameterValue value);
  // Writes GetNumberOfParameters() ids.
  void GetParameterList(AudioUnitParameterID* outList) const;

 private:
  AUBase& mAudioUnit;
  UInt32 mNumberOfParameters = 0;
  std::unique_ptr<std::atomic<AudioUnitParameterValue>[]> mParameters;
};

class AUIOElement : public AUElement {
 public:
  explicit AUIOElement(AUBase& audioUnit);
  ~AUIOElement() override;

  // Host threads.
  AudioStreamBasicDescription GetStreamFormat() const;
  void SetStreamFormat(const AudioStreamBasicDescription& format);
  // Any thread.
  Float64 GetSampleRate() const { return mSampleRate.load(std::memory_order_acquire); }
  UInt32 NumberChannels() const { return mChannels.load(std::memory_order_acquire); }

  // Allocates one buffer of maxFrames floats per channel (initialisation).
  void AllocateBuffer(UInt32 maxFrames);
  void DeallocateBuffer();
  // Render thread: the element's own buffers, sized for frames.
  AudioBufferList& PrepareBuffer(UInt32 frames);
  // Render thread: the list that holds the element's audio of this slice.
  AudioBufferList& GetBufferList() { return *mCurrentList; }
  void SetBufferList(AudioBufferList& list) { mCurrentList = &list; }
  Float32* GetChannelData(UInt32 channel);

 private:
  mutable std::mutex mFormatMutex;
  AudioStreamBasicDescription mFormat;
  std::atomic<Float64> mSampleRate;
  std::atomic<UInt32> mChannels;
  std::vector<Float32> mStorage;
  UInt32 mMaxFrames = 0;
  UInt32 mBufferChannels = 0;
  std::unique_ptr<unsigned char[]> mOwnListBytes;
  AudioBufferList* mOwnList = nullptr;
  AudioBufferList* mCurrentList = nullptr;
};

class AUInputElement : public AUIOElement {
 public:
  explicit AUInputElement(AUBase& audioUnit);
  ~AUInputElement() override;

  // Host threads; take effect at the next render.
  void SetRenderCallback(const AURenderCallbackStruct& callback);
  AURenderCallbackStruct GetRenderCallback() const;
  void SetConnection(const AudioUnitConnection& connection);
  AudioUnitConnection GetConnection() const;
  bool IsActive() const;

  // Render thread: pulls `frames` frames into this element's buffers through
  // the callback or the connection (kAudioUnitErr_NoConnection without
  // either). The list GetBufferList() names holds them afterwards.
  OSStatus PullInput(AudioUnitRenderActionFlags& ioActionFlags,
                     const AudioTimeStamp& inTimeStamp, AudioUnitElement inElement,
                     UInt32 frames);

 private:
  // An immutable description of where input comes from, swapped atomically;
  // old ones are kept until the element goes, since the render thread may
  // still read one.
  struct Source {
    AURenderCallbackStruct callback;
    AudioUnitConnection connection;
  };
  void Install(const Source& source);
  std::atomic<const Source*> mSource{nullptr};
  std::mutex mRetiredMutex;
  std::vector<std::unique_ptr<Source>> mSources;
};

class AUOutputElement : public AUIOElement {
 public:
  explicit AUOutputElement(AUBase& audioUnit);
};

class AUScope {
 public:
  enum class ElementKind { Global, Input, Output, Group };

  AUScope() = default;
  AUScope(const AUScope&) = delete;
  AUScope& operator=(const AUScope&) = delete;

  void Initialize(AUBase& audioUnit, AudioUnitScope scope, ElementKind kind, UInt32 count);
  AudioUnitScope GetScope() const { return mScope; }
  UInt32 GetNumberOfElements() const { return static_cast<UInt32>(mElements.size()); }
  // NULL when out of range.
  AUElement* GetElement(UInt32 index) const;
  AUIOElement* GetIOElement(UInt32 index) const;

 private:
  AudioUnitScope mScope = kAudioUnitScope_Global;
  ElementKind mKind = ElementKind::Global;
  std::vector<std::unique_ptr<AUElement>> mElements;
};
