// The Audio Unit base: dispatch of the host calls, standard properties,
// listeners, scheduled parameter events and saved state.
#include "platform/AUBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/internal/ComponentRecords.h"
#include "support/LogSink.h"

namespace {

// How many bytes a property getter may write during the read that is running on this thread; it is
// 0 outside such a read. Each thread has its own value, so two hosts threads reading properties at
// once cannot disturb each other's limit.
thread_local UInt32 tPropertyDataCapacity = 0;

// Sets the capacity GetProperty overrides may write for the call in progress.
class CapacityScope {
 public:
  // Saves the outer value and installs the new one; the destructor puts the old one back on every
  // way out, exceptions included. Reads can therefore nest: a getter that reads a second property
  // through GetPropertyChecked finds its own limit again once the inner read is over.
  explicit CapacityScope(UInt32 capacity) : mPrevious(tPropertyDataCapacity) { tPropertyDataCapacity = capacity; }
  ~CapacityScope() { tPropertyDataCapacity = mPrevious; }

 private:
  UInt32 mPrevious;
};

// Values that carry object references: a caller's buffer too small for them
// would cut a reference in half and leak the object, so such reads are
// refused instead of truncated.
bool PropertyHoldsObjects(AudioUnitPropertyID id) {
  // FactoryPresets and CocoaUI have no row in the standard table but are listed all the same,
  // because GetPropertyChecked asks this for properties answered by a subclass too. A new property
  // whose value is an object reference needs a case here, or a short read would be truncated
  // instead of refused.
  switch (id) {
    case kAudioUnitProperty_ClassInfo:
    case kAudioUnitProperty_ParameterValueStrings:
    case kAudioUnitProperty_FactoryPresets:
    case kAudioUnitProperty_CocoaUI:
    case kAudioUnitProperty_PresentPreset:
      return true;
    default:
      return false;
  }
}

// Most significant byte first, whatever the byte order of the machine, so saved state can be moved
// between machines. For example 0x3F800000, the bits of 1.0f, is appended as 3F 80 00 00.
// GetBigEndian32 is the inverse.
void PutBigEndian32(std::vector<UInt8>& out, UInt32 value) {
  out.push_back(static_cast<UInt8>(value >> 24));
  out.push_back(static_cast<UInt8>(value >> 16));
  out.push_back(static_cast<UInt8>(value >> 8));
  out.push_back(static_cast<UInt8>(value));
}

// Reads four bytes without any bounds check; RestoreState proves that they are there before it
// calls. Each byte is widened to UInt32 before the shift, since shifting a promoted signed int
// left by 24 could run into its sign bit.
UInt32 GetBigEndian32(const UInt8* p) {
  return (static_cast<UInt32>(p[0]) << 24) | (static_cast<UInt32>(p[1]) << 16) |
         (static_cast<UInt32>(p[2]) << 8) | static_cast<UInt32>(p[3]);
}

// The dictionary SaveState passes in is created with the CFType callbacks, so it retains both key
// and number. The two references created here are therefore released straight after the insertion.
void SetNumber(CFMutableDictionaryRef dict, const char* key, SInt32 value) {
  CFStringRef keyString = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
  CFDictionarySetValue(dict, keyString, number);
  CFRelease(number);
  CFRelease(keyString);
}

// The result is borrowed from the dictionary under the Core Foundation Get rule: the caller must
// not release it, and must retain it to keep it longer than the dictionary.
CFTypeRef GetValue(CFDictionaryRef dict, const char* key) {
  CFStringRef keyString = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFTypeRef value = CFDictionaryGetValue(dict, keyString);
  CFRelease(keyString);
  return value;
}

// A value of any type other than a number yields false and leaves the output alone. Reading at 64
// bits means that the 32-bit values written by SetNumber always fit, negative ones included.
bool GetNumber(CFDictionaryRef dict, const char* key, SInt64* out) {
  CFTypeRef value = GetValue(dict, key);
  if (CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, out);
}

// Relies on the numbering of the scopes: Global 0, Input 1, Output 2 and Group 3 are the ones this
// class keeps elements for, so a single comparison covers them. Scope is unsigned, so there is
// nothing below 0 to exclude.
bool ScopeHasElements(AudioUnitScope scope) {
  return scope <= kAudioUnitScope_Group;
}

}  // namespace

AUBase::AUBase(ComponentInstance inInstance, UInt32 numInputElements, UInt32 numOutputElements,
               UInt32 numGroupElements)
    : ComponentBase(inInstance),
      mInitialInputs(numInputElements),
      mInitialOutputs(numOutputElements),
      mInitialGroups(numGroupElements) {
  // Room for 64 scheduled events up front. Clearing the vector after a render keeps its capacity,
  // so ScheduleParameter allocates only when more than that are waiting at once.
  mParameterEvents.reserve(64);
}

AUBase::~AUBase() { CFRelease(mPresentPresetName); }

// Elements are made here and not in the constructor, because virtual calls made while the base
// constructor runs do not reach a subclass. Until this has run, the constructor has only noted the
// element counts.
void AUBase::PostConstructor() { CreateElements(); }

void AUBase::CreateElements() {
  // Safe to call repeatedly: later calls leave the existing elements alone. The flag is set only
  // after all four scopes are initialised, so if one of them throws, the next call starts over.
  if (mElementsCreated) return;
  mGlobal.Initialize(*this, kAudioUnitScope_Global, AUScope::ElementKind::Global, 1);
  mInputs.Initialize(*this, kAudioUnitScope_Input, AUScope::ElementKind::Input, mInitialInputs);
  mOutputs.Initialize(*this, kAudioUnitScope_Output, AUScope::ElementKind::Output, mInitialOutputs);
  mGroups.Initialize(*this, kAudioUnitScope_Group, AUScope::ElementKind::Group, mInitialGroups);
  mElementsCreated = true;
}

// For GetProperty overrides, which receive only a bare pointer: this is the size announced for the
// property in the read under way, not the size of the caller's buffer.
UInt32 AUBase::PropertyDataCapacity() { return tPropertyDataCapacity; }

// ----- scopes and elements -----

AUScope* AUBase::GetScope(AudioUnitScope inScope) {
  switch (inScope) {
    case kAudioUnitScope_Global: return &mGlobal;
    case kAudioUnitScope_Input: return &mInputs;
    case kAudioUnitScope_Output: return &mOutputs;
    case kAudioUnitScope_Group: return &mGroups;
    // Null marks a scope this class does not keep. GetElement and GetIOElement pass the null on,
    // and CheckPropertyPlace turns it into an invalid scope status.
    default: return nullptr;
  }
}

AUElement* AUBase::GetElement(AudioUnitScope inScope, AudioUnitElement inElement) {
  AUScope* scope = GetScope(inScope);
  return scope ? scope->GetElement(inElement) : nullptr;
}

AUIOElement* AUBase::GetIOElement(AudioUnitScope inScope, AudioUnitElement inElement) {
  AUScope* scope = GetScope(inScope);
  return scope ? scope->GetIOElement(inElement) : nullptr;
}

AUInputElement* AUBase::GetInput(UInt32 index) {
  // The downcast holds because CreateElements initialises mInputs with the Input element kind, as
  // it does mOutputs with the Output kind for GetOutput. A null from the scope stays null through
  // the cast, so callers can test the result for a bad index.
  return static_cast<AUInputElement*>(mInputs.GetIOElement(index));
}

AUOutputElement* AUBase::GetOutput(UInt32 index) {
  return static_cast<AUOutputElement*>(mOutputs.GetIOElement(index));
}

void AUBase::SetMaxFramesPerSlice(UInt32 frames) {
  // Stores the value before telling listeners, so one that reads the property back sees the new
  // number. Neither limits nor the initialised state are checked here; SetMaximumFramesProperty
  // does that for hosts. Existing buffers keep their size until ReallocateBuffers runs.
  mMaxFramesPerSlice.store(frames, std::memory_order_release);
  PropertyChanged(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0);
}

// ----- entry dispatch -----

bool AUBase::CanDo(SInt32 selector) const {
  // Must list the same selectors as the switch in ComponentEntryDispatch: a host may ask here
  // before it calls, so a selector handled there but absent here would look unsupported.
  switch (selector) {
    case kAudioUnitInitializeSelect:
    case kAudioUnitUninitializeSelect:
    case kAudioUnitGetPropertyInfoSelect:
    case kAudioUnitGetPropertySelect:
    case kAudioUnitSetPropertySelect:
    case kAudioUnitGetParameterSelect:
    case kAudioUnitSetParameterSelect:
    case kAudioUnitResetSelect:
    case kAudioUnitAddPropertyListenerSelect:
    case kAudioUnitRemovePropertyListenerSelect:
    case kAudioUnitRemovePropertyListenerWithUserDataSelect:
    case kAudioUnitRenderSelect:
    case kAudioUnitScheduleParametersSelect:
      return true;
    default:
      return ComponentBase::CanDo(selector);
  }
}

OSStatus AUBase::ComponentEntryDispatch(ComponentParameters* params) {
  auto& p = params->params;
  switch (params->what) {
    case kAudioUnitInitializeSelect:
      return DoInitialize();
    case kAudioUnitUninitializeSelect:
      DoCleanup();
      return noErr;
    case kAudioUnitResetSelect:
      return DoReset(p.reset.inScope, p.reset.inElement);
    case kAudioUnitGetPropertyInfoSelect: {
      UInt32 size = 0;
      Boolean writable = false;
      const OSStatus result = DispatchGetPropertyInfo(p.getPropertyInfo.inID, p.getPropertyInfo.inScope,
                                                      p.getPropertyInfo.inElement, size, writable);
      // The host's pointers are optional and are written only on success, so a failed query leaves
      // its variables as they were.
      if (result == noErr) {
        if (p.getPropertyInfo.outDataSize) *p.getPropertyInfo.outDataSize = size;
        if (p.getPropertyInfo.outWritable) *p.getPropertyInfo.outWritable = writable;
      }
      return result;
    }
    case kAudioUnitGetPropertySelect:
      // The size is both input and output, and GetPropertyChecked dereferences it without a test,
      // so a null is refused here. A null data pointer is fine: it asks for the size alone.
      if (!p.getProperty.ioDataSize) return paramErr;
      return GetPropertyChecked(p.getProperty.inID, p.getProperty.inScope, p.getProperty.inElement,
                                p.getProperty.outData, p.getProperty.ioDataSize);
    case kAudioUnitSetPropertySelect: {
      const OSStatus result = DispatchSetProperty(p.setProperty.inID, p.setProperty.inScope,
                                                  p.setProperty.inElement, p.setProperty.inData,
                                                  p.setProperty.inDataSize);
      // A restored state changes every parameter at once: tell the parameter
      // listeners, if any copy of the layer has installed them.
      if (result == noErr && p.setProperty.inID == kAudioUnitProperty_ClassInfo && p.setProperty.inData &&
          p.setProperty.inDataSize) {
        // Reached only after a restore that succeeded with real data; the same id with no data is
        // a removal request and notifies nobody. The size test comes before the member is read, so
        // a hook table smaller than this build's structure is ignored and not read past its end.
        if (ComponentListenerHooks* hooks = cathedrix::component::ListenerHooks(GetComponentInstance()))
          if (hooks->size >= sizeof(ComponentListenerHooks) && hooks->allParametersChanged)
            hooks->allParametersChanged(hooks->context, GetComponentInstance());
      }
      return result;
    }
    case kAudioUnitGetParameterSelect: {
      if (!p.getParameter.outValue) return paramErr;
      // The value goes through a local, so the host's variable changes only when the parameter was
      // found.
      AudioUnitParameterValue value = 0;
      const OSStatus result =
          GetParameter(p.getParameter.inID, p.getParameter.inScope, p.getParameter.inElement, value);
      if (result == noErr) *p.getParameter.outValue = value;
      return result;
    }
    case kAudioUnitSetParameterSelect:
      return SetParameter(p.setParameter.inID, p.setParameter.inScope, p.setParameter.inElement,
                          p.setParameter.inValue, p.setParameter.inBufferOffsetInFrames);
    case kAudioUnitAddPropertyListenerSelect:
      return AddPropertyListener(p.propertyListener.inID, p.propertyListener.inProc,
                                 p.propertyListener.inProcUserData);
    case kAudioUnitRemovePropertyListenerSelect:
      // This older selector names a listener by property and procedure alone, so every
      // registration of that pair goes, whatever its user data. The selector with user data
      // removes only the registrations whose user data matches as well.
      return RemovePropertyListener(p.propertyListener.inID, p.propertyListener.inProc, nullptr, true);
    case kAudioUnitRemovePropertyListenerWithUserDataSelect:
      return RemovePropertyListener(p.propertyListener.inID, p.propertyListener.inProc,
                                    p.propertyListener.inProcUserData, false);
    case kAudioUnitRenderSelect: {
      // Nothing to do for an empty slice; answered before anything is touched.
      if (p.render.inNumberFrames == 0) return noErr;
      if (!p.render.ioData) return paramErr;
      // Flags and time stamp are optional for the host but are references further down, so locals
      // stand in for missing ones. Flags set by the render are then simply dropped, and a missing
      // time stamp arrives as all zeros, with no field marked valid.
      AudioUnitRenderActionFlags localFlags = 0;
      AudioUnitRenderActionFlags& flags = p.render.ioActionFlags ? *p.render.ioActionFlags : localFlags;
      AudioTimeStamp zero = {};
      const AudioTimeStamp& timeStamp = p.render.inTimeStamp ? *p.render.inTimeStamp : zero;
      return DoRender(flags, timeStamp, p.render.inOutputBusNumber, p.render.inNumberFrames, *p.render.ioData);
    }
    case kAudioUnitScheduleParametersSelect:
      return ScheduleParameter(p.scheduleParameters.inParameterEvent, p.scheduleParameters.inNumParamEvents);
    default:
      return ComponentBase::ComponentEntryDispatch(params);
  }
}

// ----- lifecycle -----

OSStatus AUBase::DoInitialize() {
  // Initialising twice succeeds without doing anything. If Initialize returns an error, Cleanup is
  // not called, so an override that fails halfway must release what it took before it returns.
  if (IsInitialized()) return noErr;
  const OSStatus result = Initialize();
  if (result != noErr) return result;
  try {
    ReallocateBuffers();
  } catch (...) {
    // Initialize has already succeeded by now, so its work is undone before the exception goes on.
    // The unit stays uninitialised and the host can try again.
    Cleanup();
    throw;
  }
  // Raised last: DoRender refuses to work while the flag is down, so no slice is rendered before
  // both Initialize and the buffer allocation are complete.
  mInitialized.store(true, std::memory_order_release);
  return noErr;
}

void AUBase::DoCleanup() {
  // Makes a repeated or premature uninitialise harmless: an override of Cleanup is not run for a
  // unit that never finished initialising.
  if (!IsInitialized()) return;
  Cleanup();
  mInitialized.store(false, std::memory_order_release);
}

OSStatus AUBase::DoReset(AudioUnitScope inScope, AudioUnitElement inElement) {
  return Reset(inScope, inElement);
}

void AUBase::ReallocateBuffers() {
  // Every input and output element gets room for the largest slice. This is why DoRender rejects
  // longer slices and why the maximum cannot be changed while the unit is initialised.
  const UInt32 frames = GetMaxFramesPerSlice();
  for (UInt32 i = 0; i < mInputs.GetNumberOfElements(); ++i) mInputs.GetIOElement(i)->AllocateBuffer(frames);
  for (UInt32 i = 0; i < mOutputs.GetNumberOfElements(); ++i) mOutputs.GetIOElement(i)->AllocateBuffer(frames);
}

void AUBase::DeallocateBuffers() {
  for (UInt32 i = 0; i < mInputs.GetNumberOfElements(); ++i) mInputs.GetIOElement(i)->DeallocateBuffer();
  for (UInt32 i = 0; i < mOutputs.GetNumberOfElements(); ++i) mOutputs.GetIOElement(i)->DeallocateBuffer();
}

OSStatus AUBase::Initialize() { return noErr; }

void AUBase::Cleanup() {}

OSStatus AUBase::Reset(AudioUnitScope, AudioUnitElement) { return noErr; }

// ----- defaults of the overridables -----

OSStatus AUBase::GetPropertyInfo(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, UInt32&, Boolean&) {
  // Reached for ids without a row in the standard table. An override must report the exact size
  // its GetProperty writes, because GetPropertyChecked allocates and copies by that number.
  return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::GetProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void*) {
  return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::SetProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void*, UInt32) {
  return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::RemovePropertyValue(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {
  // Called for any property set with null data or size 0, standard ids included. By default
  // nothing can be removed; an override that allows it has to check scope and element itself, as
  // no check has been made yet.
  return kAudioUnitErr_InvalidPropertyValue;
}

OSStatus AUBase::GetParameterInfo(AudioUnitScope, AudioUnitParameterID, AudioUnitParameterInfo&) {
  return kAudioUnitErr_InvalidParameter;
}

OSStatus AUBase::GetParameterValueStrings(AudioUnitScope, AudioUnitParameterID, CFArrayRef*) {
  // Overrides must accept a null array pointer: MeasureParameterValueStrings passes one just to
  // learn whether the parameter has strings, and the real read comes as a second call.
  return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::GetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                              AudioUnitParameterValue& outValue) {
  AUElement* element = GetElement(inScope, inElement);
  // The id is checked before the read, so an unknown parameter gives an error and leaves the
  // output untouched.
  if (!element || !element->HasParameterID(inID)) return kAudioUnitErr_InvalidParameter;
  outValue = element->GetParameter(inID);
  return noErr;
}

OSStatus AUBase::SetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                              AudioUnitParameterValue inValue, UInt32) {
  // The buffer offset is unnamed and ignored: the value goes to the element at once, not at a
  // frame within the slice. Changes inside a slice go through ScheduleParameter.
  AUElement* element = GetElement(inScope, inElement);
  if (!element) return kAudioUnitErr_InvalidParameter;
  return element->SetParameter(inID, inValue);
}

int AUBase::GetNumCustomUIComponents() { return 0; }

void AUBase::GetUIComponentDescs(ComponentDescription*) {}

Float64 AUBase::GetLatency() { return 0.0; }

Float64 AUBase::GetTailTime() { return 0.0; }

bool AUBase::SupportsTail() { return false; }

// Returns the number of entries and, if the pointer is not null, where they are. Overrides must
// allow null, since the size query wants only the count; 0 makes the property unsupported.
UInt32 AUBase::SupportedNumChannels(const AUChannelInfo**) { return 0; }

// Formats are frozen while the unit is initialised. The answer serves twice: MeasureStreamFormat
// reports it as the writable flag, and ApplyStreamFormat enforces it.
bool AUBase::StreamFormatWritable(AudioUnitScope, AudioUnitElement) { return !IsInitialized(); }

bool AUBase::ValidFormat(AudioUnitScope, AudioUnitElement, const AudioStreamBasicDescription& format) {
  // 32-bit float, native endian, one buffer per channel, at a sane rate.
  return format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
         (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) &&
         !(format.mFormatFlags & kAudioFormatFlagIsBigEndian) && format.mBitsPerChannel == 32 &&
         format.mBytesPerFrame == 4 && format.mBytesPerPacket == 4 && format.mFramesPerPacket == 1 &&
         format.mChannelsPerFrame >= 1 && format.mChannelsPerFrame <= 64 && std::isfinite(format.mSampleRate) &&
         format.mSampleRate >= 1.0 && format.mSampleRate <= 10.0e6;
}

OSStatus AUBase::ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                    const AudioStreamBasicDescription&,
                                    const AudioStreamBasicDescription& inNewFormat) {
  AUIOElement* element = GetIOElement(inScope, inElement);
  if (!element) return kAudioUnitErr_InvalidElement;
  // The element takes the format first and listeners hear afterwards, so one that reads the format
  // back gets the new one. The previous format is passed in for overrides; this version has no use
  // for it.
  element->SetStreamFormat(inNewFormat);
  PropertyChanged(kAudioUnitProperty_StreamFormat, inScope, inElement);
  return noErr;
}

OSStatus AUBase::Render(AudioUnitRenderActionFlags&, const AudioTimeStamp&, UInt32 inNumberFrames) {
  // A unit that produces nothing of its own renders silence.
  AUOutputElement* output = GetOutput(0);
  // This version fills output 0 only, whichever bus the host asked for. Zero bytes are silence
  // because ValidFormat admits only 32-bit float samples, and the float 0.0 has all bits clear.
  if (!output) return kAudioUnitErr_InvalidElement;
  AudioBufferList& list = output->PrepareBuffer(inNumberFrames);
  for (UInt32 c = 0; c < list.mNumberBuffers; ++c) std::memset(list.mBuffers[c].mData, 0, list.mBuffers[c].mDataByteSize);
  return noErr;
}

// ----- properties -----

OSStatus AUBase::ApplyStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                   const AudioStreamBasicDescription& format) {
  AUIOElement* element = GetIOElement(inScope, inElement);
  // Tells the two failures apart: a scope that does not exist gives an invalid scope, a known
  // scope without such an input or output element an invalid element.
  if (!element) return GetScope(inScope) ? kAudioUnitErr_InvalidElement : kAudioUnitErr_InvalidScope;
  // Tested before the comparison with the present format, so an initialised unit refuses even the
  // format it already has. SetMaximumFramesProperty works the other way round and accepts an
  // unchanged value at any time.
  if (!StreamFormatWritable(inScope, inElement)) return kAudioUnitErr_PropertyNotWritable;
  if (!ValidFormat(inScope, inElement, format)) return kAudioUnitErr_FormatNotSupported;
  const AudioStreamBasicDescription previous = element->GetStreamFormat();
  // An identical format succeeds without a change or a notification. The comparison is bytewise
  // over the whole structure, so a difference in a reserved field alone counts as a new format.
  if (std::memcmp(&previous, &format, sizeof format) == 0) return noErr;
  return ChangeStreamFormat(inScope, inElement, previous, format);
}

namespace {

template <typename T>
OSStatus Put(void* outData, const T& value) {
  // Copies bytes instead of assigning through a cast pointer, because a host's buffer need not be
  // aligned for the type. The buffer must hold the full size of the value, which
  // GetPropertyChecked guarantees. Only trivially copyable types may be used, here and in Taken.
  std::memcpy(outData, &value, sizeof value);
  return noErr;
}

template <typename T>
T Taken(const void* inData) {
  // The counterpart of Put for incoming data. It reads the full size of the type, so the size from
  // the host must have been checked first, as DispatchSetProperty does with PropertySetSizeFits.
  T value;
  std::memcpy(&value, inData, sizeof value);
  return value;
}

}  // namespace

// clang-format off
const PropertyRow<AUBase> AUBase::kStandardProperties[] = {
  // id, place, size, writable, needs initialised, set size, measure, get, set
  {kAudioUnitProperty_ClassInfo, PropertyPlace::Global, sizeof(CFPropertyListRef), true, false,
   PropertySetSize::Exact, nullptr, &AUBase::GetClassInfoProperty, &AUBase::SetClassInfoProperty},
  {kAudioUnitProperty_MakeConnection, PropertyPlace::InputElement, sizeof(AudioUnitConnection), true, false,
   PropertySetSize::Exact, nullptr, &AUBase::GetConnectionProperty, &AUBase::SetConnectionProperty},
  {kAudioUnitProperty_SetRenderCallback, PropertyPlace::InputElement, sizeof(AURenderCallbackStruct), true, false,
   PropertySetSize::Exact, nullptr, &AUBase::GetRenderCallbackProperty, &AUBase::SetRenderCallbackProperty},
  {kAudioUnitProperty_SampleRate, PropertyPlace::IOElement, sizeof(Float64), true, false,
   PropertySetSize::Exact, &AUBase::MeasureStreamFormat, &AUBase::GetSampleRateProperty,
   &AUBase::SetSampleRateProperty},
  {kAudioUnitProperty_StreamFormat, PropertyPlace::IOElement, sizeof(AudioStreamBasicDescription), true, false,
   PropertySetSize::Exact, &AUBase::MeasureStreamFormat, &AUBase::GetStreamFormatProperty,
   &AUBase::SetStreamFormatProperty},
  {kAudioUnitProperty_ParameterList, PropertyPlace::AnyScope, 0, false, false,
   PropertySetSize::Exact, &AUBase::MeasureParameterList, &AUBase::GetParameterListProperty, nullptr},
  {kAudioUnitProperty_ParameterInfo, PropertyPlace::AnyScope, sizeof(AudioUnitParameterInfo), false, false,
   PropertySetSize::Exact, &AUBase::MeasureParameterInfo, &AUBase::GetParameterInfoProperty, nullptr},
  {kAudioUnitProperty_ElementCount, PropertyPlace::AnyScope, sizeof(UInt32), false, false,
   PropertySetSize::Exact, nullptr, &AUBase::GetElementCountProperty, nullptr},
  {kAudioUnitProperty_Latency, PropertyPlace::Global, sizeof(Float64), false, false,
   PropertySetSize::Exact, nullptr, &AUBase::GetLatencyProperty, nullptr},
  {kAudioUnitProperty_SupportedNumChannels, PropertyPlace::Global, 0, false, false,
   PropertySetSize::Exact, &AUBase::MeasureSupportedNumChannels, &AUBase::GetSupportedNumChannelsProperty, nullptr},
  {kAudioUnitProperty_MaximumFramesPerSlice, PropertyPlace::Global, sizeof(UInt32), true, false,
   PropertySetSize::Exact, nullptr, &AUBase::GetMaximumFramesProperty, &AUBase::SetMaximumFramesProperty},
  {kAudioUnitProperty_ParameterValueStrings, PropertyPlace::AnyScope, sizeof(CFArrayRef), false, false,
   PropertySetSize::Exact, &AUBase::MeasureParameterValueStrings, &AUBase::GetParameterValueStringsProperty, nullptr},
  {kAudioUnitProperty_GetUIComponentList, PropertyPlace::Global, 0, false, false,
   PropertySetSize::Exact, &AUBase::MeasureUIComponentList, &AUBase::GetUIComponentListProperty, nullptr},
  {kAudioUnitProperty_TailTime, PropertyPlace::Global, sizeof(Float64), false, false,
   PropertySetSize::Exact, &AUBase::MeasureTailTime, &AUBase::GetTailTimeProperty, nullptr},
  {kAudioUnitProperty_PresentPreset, PropertyPlace::Global, sizeof(AUPreset), true, false,
   PropertySetSize::Exact, nullptr, &AUBase::GetPresentPresetProperty, &AUBase::SetPresentPresetProperty},
};
// clang-format on

OSStatus AUBase::CheckPropertyPlace(PropertyPlace place, AudioUnitScope inScope, AudioUnitElement inElement) {
  // The property handlers use scopes and elements without testing for null and depend on this
  // having passed. Giving a row a looser place therefore means adding checks to its handlers.
  switch (place) {
    case PropertyPlace::Global:
      if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
      return noErr;
    case PropertyPlace::AnyScope:
      // The element is deliberately not checked here: for ParameterInfo and ParameterValueStrings
      // it carries a parameter id, and ElementCount has no use for it. ParameterList does mean an
      // element, and its handlers cope with a missing one.
      if (!GetScope(inScope)) return kAudioUnitErr_InvalidScope;
      return noErr;
    case PropertyPlace::InputElement:
      if (inScope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
      if (!GetInput(inElement)) return kAudioUnitErr_InvalidElement;
      return noErr;
    case PropertyPlace::IOElement:
      if (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidScope;
      if (!GetIOElement(inScope, inElement)) return kAudioUnitErr_InvalidElement;
      return noErr;
  }
  return kAudioUnitErr_InvalidScope;
}

OSStatus AUBase::DispatchGetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope,
                                         AudioUnitElement inElement, UInt32& outDataSize, Boolean& outWritable) {
  // Cleared first, so an override that fails or sets only one of the two leaves a defined value in
  // the other.
  outDataSize = 0;
  outWritable = false;
  const PropertyRow<AUBase>* row = FindPropertyRow(kStandardProperties, inID);
  // Ids without a standard row go to the subclass with scope and element unchecked. For standard
  // ids the place is checked before the row is measured, since the measuring methods may rely on
  // it.
  if (!row) return GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
  const OSStatus placed = CheckPropertyPlace(row->place, inScope, inElement);
  if (placed != noErr) return placed;
  return PropertyRowInfo(*this, *row, inScope, inElement, outDataSize, outWritable);
}

OSStatus AUBase::DispatchGetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                     void* outData) {
  const PropertyRow<AUBase>* row = FindPropertyRow(kStandardProperties, inID);
  if (!row) return GetProperty(inID, inScope, inElement, outData);
  // Checks neither place nor size, so it must follow a successful DispatchGetPropertyInfo for the
  // same id, scope and element, as in GetPropertyChecked. No null test is needed because every row
  // has a getter.
  return (this->*row->get)(inScope, inElement, outData);
}

OSStatus AUBase::GetPropertyChecked(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                    void* outData, UInt32* ioDataSize) {
  UInt32 size = 0;
  Boolean writable = false;
  // Measuring first does three jobs: it validates scope and element, yields the size that decides
  // between the ways below, and lets a property report that this unit does not support it.
  OSStatus result = DispatchGetPropertyInfo(inID, inScope, inElement, size, writable);
  if (result != noErr) return result;
  if (!outData) {
    // Only the size was asked for.
    *ioDataSize = size;
    return noErr;
  }
  if (*ioDataSize >= size) {
    // The limit is the property's own size even when the caller's buffer is larger, and the caller
    // is told that size on success. A 4-byte property read into 100 bytes therefore comes back
    // with a size of 4.
    CapacityScope capacity(size);
    result = DispatchGetProperty(inID, inScope, inElement, outData);
    if (result == noErr) *ioDataSize = size;
    return result;
  }
  // Tested before the getter runs, so no object is created or retained that nobody would receive.
  if (PropertyHoldsObjects(inID)) return kAudioUnitErr_InvalidPropertyValue;
  // The value is made in a buffer of its full size; the caller gets what fits.
  std::vector<unsigned char> buffer(size ? size : 1, 0);
  CapacityScope capacity(size);
  result = DispatchGetProperty(inID, inScope, inElement, buffer.data());
  // Only the caller's size is copied, and that size is left as it was. For example, a 40-byte
  // stream format read with a size of 16 is built in full in the temporary buffer; its first 16
  // bytes are copied and the size stays 16.
  if (result == noErr) std::memcpy(outData, buffer.data(), *ioDataSize);
  return result;
}

OSStatus AUBase::DispatchSetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                     const void* inData, UInt32 inDataSize) {
  // Comes before the table lookup, so the setters further down never see a null pointer or an
  // empty value.
  if (!inData || inDataSize == 0) return RemovePropertyValue(inID, inScope, inElement);
  const PropertyRow<AUBase>* row = FindPropertyRow(kStandardProperties, inID);
  // Read-only standard ids and every id of a subclass reach the override.
  if (!row || !row->set) return SetProperty(inID, inScope, inElement, inData, inDataSize);
  const OSStatus placed = CheckPropertyPlace(row->place, inScope, inElement);
  if (placed != noErr) return placed;
  // The setters ignore the size they are given and copy out a whole structure, so this check is
  // what keeps them from reading past the host's data.
  if (!PropertySetSizeFits(*row, inDataSize)) return kAudioUnitErr_InvalidPropertyValue;
  return (this->*row->set)(inScope, inElement, inData, inDataSize);
}

// ----- the standard properties, row by row -----

OSStatus AUBase::MeasureStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement, UInt32&,
                                     Boolean& outWritable) {
  // The size is fixed by the row; only writability varies, and it follows the initialised state.
  // SampleRate shares this method because setting it is a change of stream format.
  outWritable = StreamFormatWritable(inScope, inElement);
  return noErr;
}

OSStatus AUBase::MeasureParameterList(AudioUnitScope inScope, AudioUnitElement inElement, UInt32& outDataSize,
                                      Boolean&) {
  AUElement* element = GetElement(inScope, inElement);
  // A missing element counts as one without parameters: size 0 and no error, and
  // GetParameterListProperty then writes nothing. With three parameters the size is 3 * 4 = 12
  // bytes.
  outDataSize = element ? element->GetNumberOfParameters() * sizeof(AudioUnitParameterID) : 0;
  return noErr;
}

OSStatus AUBase::MeasureParameterInfo(AudioUnitScope inScope, AudioUnitElement inElement, UInt32&, Boolean&) {
  AudioUnitParameterInfo info = {};
  // For this property the element argument is the parameter id. The information is fetched only to
  // find out whether the id is valid, so a name handed over with the release flag has to be
  // released here; otherwise every size query would leak a string.
  const OSStatus result = GetParameterInfo(inScope, inElement, info);
  if (result != noErr) return result;
  if ((info.flags & kAudioUnitParameterFlag_CFNameRelease) && info.cfNameString) CFRelease(info.cfNameString);
  return noErr;
}

OSStatus AUBase::MeasureSupportedNumChannels(AudioUnitScope, AudioUnitElement, UInt32& outDataSize, Boolean&) {
  const UInt32 count = SupportedNumChannels(nullptr);
  // A unit that declares no channel configurations reports the property as unsupported, not as an
  // empty list.
  if (count == 0) return kAudioUnitErr_InvalidProperty;
  outDataSize = count * sizeof(AUChannelInfo);
  return noErr;
}

OSStatus AUBase::MeasureParameterValueStrings(AudioUnitScope inScope, AudioUnitElement inElement, UInt32&,
                                              Boolean&) {
  return GetParameterValueStrings(inScope, inElement, nullptr);
}

OSStatus AUBase::MeasureUIComponentList(AudioUnitScope, AudioUnitElement, UInt32& outDataSize, Boolean&) {
  const int count = GetNumCustomUIComponents();
  if (count <= 0) return kAudioUnitErr_InvalidProperty;
  outDataSize = static_cast<UInt32>(count) * sizeof(ComponentDescription);
  return noErr;
}

OSStatus AUBase::MeasureTailTime(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&) {
  // Without tail support the property does not exist for hosts, which differs from a tail time of
  // 0. The failure here also keeps GetTailTimeProperty from being called.
  if (!SupportsTail()) return kAudioUnitErr_InvalidProperty;
  return noErr;
}

OSStatus AUBase::GetClassInfoProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  return SaveState(static_cast<CFPropertyListRef*>(outData));
}

OSStatus AUBase::SetClassInfoProperty(AudioUnitScope, AudioUnitElement, const void* inData, UInt32) {
  const CFPropertyListRef state = Taken<CFPropertyListRef>(inData);
  // The size check ensures only that a pointer was passed; the pointer itself may still be null,
  // and RestoreState asks for its type straight away.
  if (!state) return kAudioUnitErr_InvalidPropertyValue;
  return RestoreState(state);
}

OSStatus AUBase::GetConnectionProperty(AudioUnitScope, AudioUnitElement inElement, void* outData) {
  // The input is known to exist: the row's place is InputElement, so CheckPropertyPlace has
  // already looked it up. The other getters and setters for input, output and stream properties
  // rely on the same check.
  return Put(outData, GetInput(inElement)->GetConnection());
}

OSStatus AUBase::SetConnectionProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                       UInt32) {
  const AudioUnitConnection connection = Taken<AudioUnitConnection>(inData);
  // The source may be any value a host passes: checked without trusting it.
  if (connection.sourceAudioUnit && (!cathedrix::component::IsInstanceHandle(connection.sourceAudioUnit) ||
                                     connection.sourceAudioUnit == GetComponentInstance()))
    return kAudioUnitErr_InvalidPropertyValue;
  // The structure names its destination a second time, and it must agree with the element the
  // property is set on. Setting input 0 with destInputNumber 1 is refused, not silently rerouted.
  if (connection.destInputNumber != inElement) return kAudioUnitErr_InvalidPropertyValue;
  GetInput(inElement)->SetConnection(connection);
  PropertyChanged(kAudioUnitProperty_MakeConnection, inScope, inElement);
  return noErr;
}

OSStatus AUBase::GetRenderCallbackProperty(AudioUnitScope, AudioUnitElement inElement, void* outData) {
  return Put(outData, GetInput(inElement)->GetRenderCallback());
}

OSStatus AUBase::SetRenderCallbackProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                           UInt32) {
  GetInput(inElement)->SetRenderCallback(Taken<AURenderCallbackStruct>(inData));
  PropertyChanged(kAudioUnitProperty_SetRenderCallback, inScope, inElement);
  return noErr;
}

OSStatus AUBase::GetSampleRateProperty(AudioUnitScope inScope, AudioUnitElement inElement, void* outData) {
  return Put(outData, GetIOElement(inScope, inElement)->GetSampleRate());
}

OSStatus AUBase::SetSampleRateProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                       UInt32) {
  // Only the rate is replaced; the rest of the present format is kept and goes through the same
  // checks as a full format change. Listeners are consequently told about StreamFormat, not
  // SampleRate.
  AudioStreamBasicDescription format = GetIOElement(inScope, inElement)->GetStreamFormat();
  format.mSampleRate = Taken<Float64>(inData);
  return ApplyStreamFormat(inScope, inElement, format);
}

OSStatus AUBase::GetStreamFormatProperty(AudioUnitScope inScope, AudioUnitElement inElement, void* outData) {
  return Put(outData, GetIOElement(inScope, inElement)->GetStreamFormat());
}

OSStatus AUBase::SetStreamFormatProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                         UInt32) {
  return ApplyStreamFormat(inScope, inElement, Taken<AudioStreamBasicDescription>(inData));
}

OSStatus AUBase::GetParameterListProperty(AudioUnitScope inScope, AudioUnitElement inElement, void* outData) {
  AUElement* element = GetElement(inScope, inElement);
  if (element) element->GetParameterList(static_cast<AudioUnitParameterID*>(outData));
  return noErr;
}

OSStatus AUBase::GetParameterInfoProperty(AudioUnitScope inScope, AudioUnitElement inElement, void* outData) {
  AudioUnitParameterInfo info = {};
  const OSStatus result = GetParameterInfo(inScope, inElement, info);
  // The structure is copied as it is, including a name reference and its release flag, so the duty
  // to release a flagged name passes to the caller. Nothing is copied on failure.
  if (result == noErr) std::memcpy(outData, &info, sizeof info);
  return result;
}

OSStatus AUBase::GetElementCountProperty(AudioUnitScope inScope, AudioUnitElement, void* outData) {
  return Put(outData, GetScope(inScope)->GetNumberOfElements());
}

OSStatus AUBase::GetLatencyProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  return Put(outData, GetLatency());
}

OSStatus AUBase::GetSupportedNumChannelsProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  const AUChannelInfo* info = nullptr;
  const UInt32 count = SupportedNumChannels(&info);
  if (count && info) std::memcpy(outData, info, count * sizeof(AUChannelInfo));
  return noErr;
}

OSStatus AUBase::GetMaximumFramesProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  return Put(outData, GetMaxFramesPerSlice());
}

OSStatus AUBase::SetMaximumFramesProperty(AudioUnitScope, AudioUnitElement, const void* inData, UInt32) {
  const UInt32 frames = Taken<UInt32>(inData);
  // Zero would leave no room for any slice, and the upper limit bounds the memory that
  // ReallocateBuffers asks for on each input and output.
  if (frames == 0 || frames > kMaxFramesPerSliceLimit) return kAudioUnitErr_InvalidPropertyValue;
  // An unchanged value succeeds even on an initialised unit and notifies nobody, so a host may
  // repeat its setting without uninitialising first.
  if (frames == GetMaxFramesPerSlice()) return noErr;
  // The buffers and everything a unit prepares are sized for it.
  if (IsInitialized()) return kAudioUnitErr_Initialized;
  SetMaxFramesPerSlice(frames);
  return noErr;
}

OSStatus AUBase::GetParameterValueStringsProperty(AudioUnitScope inScope, AudioUnitElement inElement,
                                                  void* outData) {
  return GetParameterValueStrings(inScope, inElement, static_cast<CFArrayRef*>(outData));
}

OSStatus AUBase::GetUIComponentListProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  GetUIComponentDescs(static_cast<ComponentDescription*>(outData));
  return noErr;
}

OSStatus AUBase::GetTailTimeProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  return Put(outData, GetTailTime());
}

OSStatus AUBase::GetPresentPresetProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  AUPreset preset = {-1, nullptr};
  {
    // The name is retained while the lock is held; otherwise another thread setting a preset could
    // release the string between reading the pointer and retaining it. The caller receives this
    // reference and must release it. The preset number is always -1, which marks a preset that is
    // not a factory one.
    std::lock_guard<std::mutex> lock(mPresetMutex);
    preset.presetName =
        static_cast<CFStringRef>(CFRetain(mPresentPresetName ? mPresentPresetName : CFSTR("Untitled")));
  }
  return Put(outData, preset);
}

OSStatus AUBase::SetPresentPresetProperty(AudioUnitScope inScope, AudioUnitElement inElement, const void* inData,
                                          UInt32) {
  const AUPreset preset = Taken<AUPreset>(inData);
  if (preset.presetName && CFGetTypeID(preset.presetName) != CFStringGetTypeID())
    return kAudioUnitErr_InvalidPropertyValue;
  {
    std::lock_guard<std::mutex> lock(mPresetMutex);
    CFRetain(preset.presetName);
    CFRelease(mPresentPresetName);
    mPresentPresetName = preset.presetName;
  }
  // Sent after the preset lock is released: a listener is likely to read the property back, and
  // GetPresentPresetProperty takes the same non-recursive mutex.
  PropertyChanged(kAudioUnitProperty_PresentPreset, inScope, inElement);
  return noErr;
}

// ----- parameters scheduled within a slice -----

OSStatus AUBase::ScheduleParameter(const AudioUnitParameterEvent* inParameterEvent, UInt32 inNumEvents) {
  if (inNumEvents == 0) return noErr;
  if (!inParameterEvent) return paramErr;
  // All or nothing: one bad event refuses the whole batch.
  for (UInt32 i = 0; i < inNumEvents; ++i) {
    const AudioUnitParameterEvent& event = inParameterEvent[i];
    AUElement* element = GetElement(event.scope, event.element);
    if (!element || !element->HasParameterID(event.parameter)) return kAudioUnitErr_InvalidParameter;
    if (event.eventType != kParameterEvent_Immediate && event.eventType != kParameterEvent_Ramped)
      return kAudioUnitErr_InvalidParameter;
  }
  // Appended in the order given, behind events from earlier calls. They wait for the next
  // DoRender, during which a Render override can read them, and are dropped when it ends.
  mParameterEvents.insert(mParameterEvents.end(), inParameterEvent, inParameterEvent + inNumEvents);
  return noErr;
}

// ----- render -----

OSStatus AUBase::DoRender(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                          UInt32 inBusNumber, UInt32 inNumberFrames, AudioBufferList& ioData) {
  // Declared ahead of every check, so the queue is emptied on all ways out, errors and exceptions
  // included. Events belong to one slice; kept after a failed render, they would be applied to a
  // later slice with offsets that no longer fit.
  struct ClearEvents {
    std::vector<AudioUnitParameterEvent>& events;
    ~ClearEvents() { events.clear(); }
  } clearEvents{mParameterEvents};

  if (inNumberFrames == 0) return noErr;
  if (!IsInitialized()) return kAudioUnitErr_Uninitialized;
  AUOutputElement* output = GetOutput(inBusNumber);
  if (!output) return kAudioUnitErr_InvalidElement;
  if (inNumberFrames > GetMaxFramesPerSlice()) return kAudioUnitErr_TooManyFramesToProcess;
  // One float per frame, as each buffer holds a single channel: 512 frames need 2048 bytes per
  // buffer.
  const UInt32 bytes = inNumberFrames * static_cast<UInt32>(sizeof(Float32));
  const UInt32 channels = output->NumberChannels();
  // The host's list is checked in full before Render runs, so a bad list costs no rendering and
  // advances no state. A buffer with a null pointer passes whatever its size, since it will be
  // given the unit's memory.
  if (ioData.mNumberBuffers != channels) return paramErr;
  for (UInt32 c = 0; c < channels; ++c)
    if (ioData.mBuffers[c].mData && ioData.mBuffers[c].mDataByteSize < bytes) return paramErr;

  const OSStatus result = Render(ioActionFlags, inTimeStamp, inNumberFrames);
  if (result != noErr) return result;

  // Hand the output over: buffers without memory get ours, others a copy.
  AudioBufferList& produced = output->GetBufferList();
  // Checked again after the render, because an override may have changed the output's buffer list
  // and the loop below indexes it by the channel count taken earlier.
  if (produced.mNumberBuffers != channels) return paramErr;
  for (UInt32 c = 0; c < channels; ++c) {
    AudioBuffer& destination = ioData.mBuffers[c];
    // A buffer handed over by pointer still belongs to this unit: the host must not free it, and
    // later renders may overwrite it. If the host's pointer is already the unit's own there is
    // nothing to copy, and the move tolerates partly overlapping memory.
    void* source = produced.mBuffers[c].mData;
    if (!destination.mData)
      destination.mData = source;
    else if (destination.mData != source)
      std::memmove(destination.mData, source, bytes);
    // Set to what was actually delivered, so a host buffer that was larger comes back with the
    // smaller size.
    destination.mDataByteSize = bytes;
    destination.mNumberChannels = 1;
  }
  return noErr;
}

// ----- listeners -----

OSStatus AUBase::AddPropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                     void* inProcRefCon) {
  if (!inProc) return paramErr;
  std::lock_guard<std::mutex> lock(mListenerMutex);
  // Duplicates are kept: a procedure registered twice for the same property is called twice. A
  // listener added during a notification is not called in that round, because PropertyChanged has
  // already fixed its count.
  mListeners.push_back({inID, inProc, inProcRefCon});
  return noErr;
}

void AUBase::CompactListenersIfIdle() {
  // The caller must hold mListenerMutex. Erasing shifts later entries down, and a notification
  // that has dropped the lock to call a listener would then skip one on its return.
  if (!mDispatchers.empty()) return;  // indices are in use by a notification
  mListeners.erase(std::remove_if(mListeners.begin(), mListeners.end(),
                                  [](const PropertyListener& l) { return l.proc == nullptr; }),
                   mListeners.end());
}

OSStatus AUBase::RemovePropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                        void* inProcRefCon, bool removeAll) {
  // A unique_lock because the wait below has to release the mutex; a notification on another
  // thread needs it to finish.
  std::unique_lock<std::mutex> lock(mListenerMutex);
  for (PropertyListener& listener : mListeners) {
    if (listener.id == inID && listener.proc == inProc && (removeAll || listener.refCon == inProcRefCon))
      listener.proc = nullptr;  // compacted once no notification runs
  }
  // Once this returns the listener is not called again and, when the caller
  // is outside any notification, no longer running on another thread. A
  // caller that is itself inside a listener does not wait: a listener on
  // another thread may be removing one at the same moment, and each would
  // wait for the other for ever.
  const std::thread::id self = std::this_thread::get_id();
  if (std::find(mDispatchers.begin(), mDispatchers.end(), self) == mDispatchers.end())
    mListenersIdle.wait(lock, [&] { return mDispatchers.empty(); });
  // Does nothing when the caller is inside a notification, as the list of dispatchers is not empty
  // then. The cleared entries are skipped until the last notification to finish compacts them.
  CompactListenersIfIdle();
  return noErr;
}

void AUBase::PropertyChanged(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement) {
  std::unique_lock<std::mutex> lock(mListenerMutex);
  // Holds one entry per running notification, not per thread: a listener that changes another
  // property enters its thread a second time. RemovePropertyListener uses the entries to recognise
  // callers that are inside a listener.
  mDispatchers.push_back(std::this_thread::get_id());
  // By index, re-read under the lock each time: a listener may add or remove
  // listeners from inside its call; entries are only compacted when no
  // notification runs.
  const std::size_t count = mListeners.size();
  for (std::size_t i = 0; i < count && i < mListeners.size(); ++i) {
    // A copy, because the vector may be reallocated by another thread adding a listener while the
    // lock is open during the call.
    const PropertyListener listener = mListeners[i];
    if (!listener.proc || listener.id != inID) continue;
    // The call is made without the lock, since the listener may itself add or remove listeners or
    // change a property, and each of those locks this mutex.
    lock.unlock();
    listener.proc(listener.refCon, GetComponentInstance(), inID, inScope, inElement);
    lock.lock();
  }
  // Removes just one entry for this thread, so an outer notification that is still running stays
  // recorded and its indices remain protected from compaction.
  mDispatchers.erase(std::find(mDispatchers.begin(), mDispatchers.end(), std::this_thread::get_id()));
  CompactListenersIfIdle();
  lock.unlock();
  // Wakes every remover; each tests again under the lock whether all notifications are over and
  // goes back to waiting if not.
  mListenersIdle.notify_all();
}

// ----- saved state -----

OSStatus AUBase::SaveState(CFPropertyListRef* outData) {
  if (!outData) return paramErr;
  *outData = nullptr;
  const ComponentDescription description = GetComponentDescription();

  // "data": for each element with parameters, big-endian
  // scope, element, count, then (id, value bits) per parameter.
  std::vector<UInt8> bytes;
  const AudioUnitScope scopes[] = {kAudioUnitScope_Global, kAudioUnitScope_Input, kAudioUnitScope_Output,
                                   kAudioUnitScope_Group};
  for (AudioUnitScope scopeID : scopes) {
    AUScope* scope = GetScope(scopeID);
    for (UInt32 e = 0; scope && e < scope->GetNumberOfElements(); ++e) {
      AUElement* element = scope->GetElement(e);
      std::vector<AudioUnitParameterID> ids;
      for (AudioUnitParameterID id = 0; id < element->GetNumberOfParameters(); ++id) {
        AudioUnitParameterInfo info = {};
        if (GetParameterInfo(scopeID, id, info) == noErr) {
          if ((info.flags & kAudioUnitParameterFlag_CFNameRelease) && info.cfNameString)
            CFRelease(info.cfNameString);
          // Tested after the name has been released, so skipping a parameter does not leak it. A
          // parameter whose information cannot be obtained has no flag to exclude it and is saved.
          if (info.flags & kAudioUnitParameterFlag_OmitFromPresets) continue;
        }
        ids.push_back(id);
      }
      // An element with nothing to save leaves no record. Otherwise a record takes 12 bytes plus 8
      // for each parameter, so two parameters give 12 + 2 * 8 = 28 bytes.
      if (ids.empty()) continue;
      PutBigEndian32(bytes, scopeID);
      PutBigEndian32(bytes, e);
      PutBigEndian32(bytes, static_cast<UInt32>(ids.size()));
      for (AudioUnitParameterID id : ids) {
        const Float32 value = element->GetParameter(id);
        UInt32 bits;
        // The float travels as its bit pattern, so the value restored is exactly the one saved,
        // without rounding through text.
        std::memcpy(&bits, &value, sizeof bits);
        PutBigEndian32(bytes, id);
        PutBigEndian32(bytes, bits);
      }
    }
  }

  // These callbacks make the dictionary retain what is put in, which is why the data object can be
  // released right after its insertion. The dictionary itself is passed to the caller, who must
  // release it.
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  if (!dict) return memFullErr;
  SetNumber(dict, "version", kCurrentSavedStateVersion);
  SetNumber(dict, "type", static_cast<SInt32>(description.componentType));
  SetNumber(dict, "subtype", static_cast<SInt32>(description.componentSubType));
  SetNumber(dict, "manufacturer", static_cast<SInt32>(description.componentManufacturer));
  CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  CFDictionarySetValue(dict, CFSTR("data"), data);
  CFRelease(data);
  {
    // Holds off a preset change on another thread until the dictionary has retained the name.
    std::lock_guard<std::mutex> lock(mPresetMutex);
    CFDictionarySetValue(dict, CFSTR("name"), mPresentPresetName ? mPresentPresetName : CFSTR("Untitled"));
  }
  *outData = dict;
  return noErr;
}

OSStatus AUBase::RestoreState(CFPropertyListRef inData) {
  if (CFGetTypeID(inData) != CFDictionaryGetTypeID()) return kAudioUnitErr_InvalidPropertyValue;
  auto dict = static_cast<CFDictionaryRef>(inData);

  SInt64 version = -1;
  if (!GetNumber(dict, "version", &version) || version != kCurrentSavedStateVersion)
    return kAudioUnitErr_InvalidPropertyValue;
  // A state saved by another component does not fit.
  const ComponentDescription description = GetComponentDescription();
  SInt64 type = 0, subtype = 0, manufacturer = 0;
  if (!GetNumber(dict, "type", &type) || !GetNumber(dict, "subtype", &subtype) ||
      !GetNumber(dict, "manufacturer", &manufacturer))
    return kAudioUnitErr_InvalidPropertyValue;
  // The codes were stored as signed 32-bit numbers, so one with its top bit set comes back
  // negative; the cast to the unsigned type restores it. For example 0xF0000000 is saved as
  // -268435456 and compares equal again after the cast.
  if (static_cast<OSType>(type) != description.componentType ||
      static_cast<OSType>(subtype) != description.componentSubType ||
      static_cast<OSType>(manufacturer) != description.componentManufacturer)
    return kAudioUnitErr_InvalidPropertyValue;

  // Parse all parameter records first, so a malformed one changes nothing.
  struct Change {
    AUElement* element;
    AudioUnitParameterID id;
    Float32 value;
  };
  std::vector<Change> changes;
  CFTypeRef data = GetValue(dict, "data");
  if (data) {
    if (CFGetTypeID(data) != CFDataGetTypeID()) return kAudioUnitErr_InvalidPropertyValue;
    const UInt8* p = CFDataGetBytePtr(static_cast<CFDataRef>(data));
    std::size_t left = static_cast<std::size_t>(CFDataGetLength(static_cast<CFDataRef>(data)));
    while (left > 0) {
      // A record starts with 12 bytes of scope, element and count. Fewer bytes than that at the
      // end mean a truncated state, which is refused as a whole.
      if (left < 12) return kAudioUnitErr_InvalidPropertyValue;
      const AudioUnitScope scope = GetBigEndian32(p);
      const AudioUnitElement elementID = GetBigEndian32(p + 4);
      const UInt32 count = GetBigEndian32(p + 8);
      p += 12;
      left -= 12;
      // Dividing what is left avoids the overflow that multiplying a huge count by 8 could cause.
      // With 20 bytes left, 20 / 8 allows two pairs, so a count of 3 is refused. Once this passes,
      // the loop below cannot read past the data.
      if (count > left / 8) return kAudioUnitErr_InvalidPropertyValue;
      // A record for an element this unit lacks is not an error: the pointer stays null, and the
      // loop still steps over its pairs so that the next record is found.
      AUElement* element = ScopeHasElements(scope) ? GetElement(scope, elementID) : nullptr;
      for (UInt32 i = 0; i < count; ++i) {
        const AudioUnitParameterID id = GetBigEndian32(p);
        const UInt32 bits = GetBigEndian32(p + 4);
        p += 8;
        left -= 8;
        Float32 value;
        std::memcpy(&value, &bits, sizeof value);
        // Parameters this unit does not have, and values that are not
        // numbers, are left out.
        if (element && element->HasParameterID(id) && std::isfinite(value)) changes.push_back({element, id, value});
      }
    }
  }
  // Applied in the order saved, so the later of two entries for one parameter wins. The values go
  // straight to the elements and not through AUBase::SetParameter, so an override of that method
  // does not see them.
  for (const Change& change : changes) change.element->SetParameter(change.id, change.value);

  CFTypeRef name = GetValue(dict, "name");
  if (CFGetTypeID(name) == CFStringGetTypeID()) {
    std::lock_guard<std::mutex> lock(mPresetMutex);
    CFRetain(name);
    CFRelease(mPresentPresetName);
    mPresentPresetName = static_cast<CFStringRef>(name);
  }
  return noErr;
}
