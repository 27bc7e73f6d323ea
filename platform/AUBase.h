// Component side: the Audio Unit base class. It answers the host calls of
// AudioUnit.h, keeps the scopes and elements, the standard properties, the
// property listeners, the scheduled parameter events and the saved state,
// and leaves the signal processing to its subclasses.
//
// Threads (as for the host calls, see AudioUnit.h):
// - render thread: DoRender, Render, ScheduleParameter, IsInputSilent and
//   ProcessBufferLists (AUEffectBase);
// - any thread: GetParameter, SetParameter, GetSampleRate,
//   GetNumberOfChannels, IsInitialized, GetMaxFramesPerSlice, PropertyChanged
//   (but not the render thread: listeners run on the caller);
// - host threads: everything else (initialisation, properties, state,
//   listeners).
//
// Property calls follow the SDK's rules: every GetProperty is preceded by a
// GetPropertyInfo that gives the size, the value is produced in a buffer of
// that size, and at most the caller's size is copied to the caller.
// SetProperty reaches the override for any id with non-empty data; empty data
// goes to RemovePropertyValue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <vector>

#include "platform/AUScopeElement.h"
#include "platform/AudioUnit.h"
#include "platform/ComponentBase.h"
#include "platform/CoreFoundation.h"
#include "platform/PropertyTable.h"

class AUBase : public ComponentBase {
 public:
  // Version of the "version" key of saved state.
  static constexpr SInt32 kCurrentSavedStateVersion = 0;
  // Largest kAudioUnitProperty_MaximumFramesPerSlice accepted.
  static constexpr UInt32 kMaxFramesPerSliceLimit = 1U << 20;
  static constexpr UInt32 kDefaultMaxFramesPerSlice = 1156;

  AUBase(ComponentInstance inInstance, UInt32 numInputElements, UInt32 numOutputElements,
         UInt32 numGroupElements = 0);
  ~AUBase() override;

  // Calls CreateElements.
  void PostConstructor() override;
  // Creates the elements of the scopes (once; later calls do nothing).
  virtual void CreateElements();

  OSStatus ComponentEntryDispatch(ComponentParameters* params) override;
  bool CanDo(SInt32 selector) const override;

  // ----- what the host calls reach (non-virtual frames around the virtuals) -----
  OSStatus DoInitialize();
  void DoCleanup();
  OSStatus DoReset(AudioUnitScope inScope, AudioUnitElement inElement);
  OSStatus DispatchGetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope,
                                   AudioUnitElement inElement, UInt32& outDataSize,
                                   Boolean& outWritable);
  // outData holds the size DispatchGetPropertyInfo answered.
  OSStatus DispatchGetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, void* outData);
  OSStatus DispatchSetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, const void* inData,
                               UInt32 inDataSize);
  OSStatus DoRender(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                    UInt32 inBusNumber, UInt32 inNumberFrames, AudioBufferList& ioData);
  OSStatus ScheduleParameter(const AudioUnitParameterEvent* inParameterEvent,
                             UInt32 inNumEvents);
  OSStatus AddPropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                               void* inProcRefCon);
  // removeAll: every registration of inProc, whatever its user data.
  OSStatus RemovePropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                  void* inProcRefCon, bool removeAll);

  // ----- overridables -----
  // Runs only while uninitialised; noErr marks the unit initialised.
  virtual OSStatus Initialize();
  // Called by uninitialisation.
  virtual void Cleanup();
  virtual OSStatus Reset(AudioUnitScope inScope, AudioUnitElement inElement);

  // Reached for every id the base does not answer itself (and, for the two
  // below, after the base found no standard property).
  virtual OSStatus GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope,
                                   AudioUnitElement inElement, UInt32& outDataSize,
                                   Boolean& outWritable);
  virtual OSStatus GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, void* outData);
  virtual OSStatus SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, const void* inData,
                               UInt32 inDataSize);
  virtual OSStatus RemovePropertyValue(AudioUnitPropertyID inID, AudioUnitScope inScope,
                                       AudioUnitElement inElement);

  virtual OSStatus GetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                    AudioUnitParameterInfo& outParameterInfo);
  // outStrings may be NULL (the info call only asks whether strings exist).
  virtual OSStatus GetParameterValueStrings(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                            CFArrayRef* outStrings);
  // Any thread.
  virtual OSStatus GetParameter(AudioUnitParameterID inID, AudioUnitScope inScope,
                                AudioUnitElement inElement, AudioUnitParameterValue& outValue);
  virtual OSStatus SetParameter(AudioUnitParameterID inID, AudioUnitScope inScope,
                                AudioUnitElement inElement, AudioUnitParameterValue inValue,
                                UInt32 inBufferOffsetInFrames);

  // The class-info dictionary: "version", "type", "subtype", "manufacturer",
  // "data" (parameter values), "name". The caller owns *outData.
  virtual OSStatus SaveState(CFPropertyListRef* outData);
  // kAudioUnitErr_InvalidPropertyValue for a dictionary that does not fit
  // (wrong version, another component's codes, malformed data); nothing is
  // applied then.
  virtual OSStatus RestoreState(CFPropertyListRef inData);

  virtual int GetNumCustomUIComponents();
  virtual void GetUIComponentDescs(ComponentDescription* inDescArray);
  virtual Float64 GetLatency();
  virtual Float64 GetTailTime();
  virtual bool SupportsTail();
  // Number of entries of *outInfo (which may be NULL); 0: any equal counts.
  virtual UInt32 SupportedNumChannels(const AUChannelInfo** outInfo);
  virtual bool StreamFormatWritable(AudioUnitScope scope, AudioUnitElement element);
  virtual bool ValidFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                           const AudioStreamBasicDescription& inNewFormat);
  virtual OSStatus ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                      const AudioStreamBasicDescription& inPrevFormat,
                                      const AudioStreamBasicDescription& inNewFormat);
  // Render thread: produce inNumberFrames frames into GetOutput(0)'s list.
  virtual OSStatus Render(AudioUnitRenderActionFlags& ioActionFlags,
                          const AudioTimeStamp& inTimeStamp, UInt32 inNumberFrames);

  // ----- services for subclasses -----
  // Calls every listener of inID at once, on the calling thread (not the
  // render thread). Listeners must not block; call it holding no lock a
  // listener might take (a listener may read properties).
  void PropertyChanged(AudioUnitPropertyID inID, AudioUnitScope inScope,
                       AudioUnitElement inElement);

  AUScope& GlobalScope() { return mGlobal; }
  AUScope& Inputs() { return mInputs; }
  AUScope& Outputs() { return mOutputs; }
  AUScope& Groups() { return mGroups; }
  // NULL for an unknown scope.
  AUScope* GetScope(AudioUnitScope inScope);
  // NULL for an unknown scope or element.
  AUElement* GetElement(AudioUnitScope inScope, AudioUnitElement inElement);
  AUIOElement* GetIOElement(AudioUnitScope inScope, AudioUnitElement inElement);
  AUElement* Globals() { return mGlobal.GetElement(0); }
  AUInputElement* GetInput(UInt32 index);
  AUOutputElement* GetOutput(UInt32 index);

  bool IsInitialized() const { return mInitialized.load(std::memory_order_acquire); }
  UInt32 GetMaxFramesPerSlice() const { return mMaxFramesPerSlice.load(std::memory_order_acquire); }
  // Host threads, while uninitialised.
  void SetMaxFramesPerSlice(UInt32 frames);
  bool ProcessesInPlace() const { return mProcessesInPlace.load(std::memory_order_relaxed); }
  void SetProcessesInPlace(bool inPlace) { mProcessesInPlace.store(inPlace, std::memory_order_relaxed); }

  // Render thread: the events scheduled for the slice being rendered.
  const std::vector<AudioUnitParameterEvent>& ScheduledParameterEvents() const {
    return mParameterEvents;
  }

  // The capacity in bytes of outData in the GetProperty call running on this
  // thread (the size the preceding GetPropertyInfo answered). A value that
  // may change between the two calls must not write more than this.
  static UInt32 PropertyDataCapacity();

 protected:
  // Allocates the elements' buffers for the maximum frames (initialisation).
  virtual void ReallocateBuffers();
  virtual void DeallocateBuffers();

 private:
  OSStatus GetPropertyChecked(AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
  OSStatus ApplyStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                             const AudioStreamBasicDescription& format);

  // The standard properties the base answers, one row each; every other id
  // goes to the overridables above.
  static const PropertyRow<AUBase> kStandardProperties[];
  OSStatus CheckPropertyPlace(PropertyPlace place, AudioUnitScope inScope, AudioUnitElement inElement);
  OSStatus MeasureStreamFormat(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus MeasureParameterList(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus MeasureParameterInfo(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus MeasureSupportedNumChannels(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus MeasureParameterValueStrings(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus MeasureUIComponentList(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus MeasureTailTime(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus GetClassInfoProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus SetClassInfoProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus GetConnectionProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus SetConnectionProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus GetRenderCallbackProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus SetRenderCallbackProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus GetSampleRateProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus SetSampleRateProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus GetStreamFormatProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus SetStreamFormatProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus GetParameterListProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus GetParameterInfoProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus GetElementCountProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus GetLatencyProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus GetSupportedNumChannelsProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus GetMaximumFramesProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus SetMaximumFramesProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus GetParameterValueStringsProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus GetUIComponentListProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus GetTailTimeProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus GetPresentPresetProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus SetPresentPresetProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);

  struct PropertyListener {
    AudioUnitPropertyID id;
    AudioUnitPropertyListenerProc proc;
    void* refCon;
  };

  UInt32 mInitialInputs, mInitialOutputs, mInitialGroups;
  bool mElementsCreated = false;
  AUScope mGlobal, mInputs, mOutputs, mGroups;
  std::atomic<bool> mInitialized{false};
  std::atomic<UInt32> mMaxFramesPerSlice{kDefaultMaxFramesPerSlice};
  std::atomic<bool> mProcessesInPlace{false};
  std::vector<AudioUnitParameterEvent> mParameterEvents;

  // Listeners are called without the lock held, so a listener may call back
  // into the unit (and, say, cancel a load whose thread is notifying at that
  // moment) without deadlocking; mDispatchers records which threads are in a
  // notification so that removal can wait for the others.
  void CompactListenersIfIdle();
  std::mutex mListenerMutex;
  std::condition_variable mListenersIdle;
  std::vector<PropertyListener> mListeners;
  std::vector<std::thread::id> mDispatchers;

  std::mutex mPresetMutex;
  CFStringRef mPresentPresetName = nullptr;
};
