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

// Thread-local, so property reads running on different threads do not overwrite each other's
// capacity. It is 0 outside a read; GetPropertyChecked sets it through CapacityScope, and
// overrides read it through PropertyDataCapacity.
thread_local UInt32 tPropertyDataCapacity = 0;

// Sets the capacity GetProperty overrides may write for the call in progress.
class CapacityScope {
 public:
  explicit CapacityScope(UInt32 capacity) : mPrevious(tPropertyDataCapacity) { tPropertyDataCapacity = capacity; }
  // Restoring the saved value, rather than 0, lets reads nest: if a GetProperty override reads a
  // second property on the same thread, the outer call finds its own capacity again afterwards. As
  // a destructor it also runs when the read throws.
  ~CapacityScope() { tPropertyDataCapacity = mPrevious; }

 private:
  UInt32 mPrevious;
};

// Values that carry object references: a caller's buffer too small for them
// would cut a reference in half and leak the object, so such reads are
// refused instead of truncated.
bool PropertyHoldsObjects(AudioUnitPropertyID id) {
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

// Shifting the value instead of copying its memory gives the same bytes on either host byte order:
// 0x01020304 is appended as 01 02 03 04. GetBigEndian32 is the exact inverse, so the two must
// change together or saved states stop loading.
void PutBigEndian32(std::vector<UInt8>& out, UInt32 value) {
  out.push_back(static_cast<UInt8>(value >> 24));
  out.push_back(static_cast<UInt8>(value >> 16));
  out.push_back(static_cast<UInt8>(value >> 8));
  out.push_back(static_cast<UInt8>(value));
}

// The bytes are widened to UInt32 before the shift, because a UInt8 would otherwise promote to
// signed int and a top byte of 0x80 or more would reach the sign bit. The caller must have made
// sure that 4 bytes are readable at p.
UInt32 GetBigEndian32(const UInt8* p) {
  return (static_cast<UInt32>(p[0]) << 24) | (static_cast<UInt32>(p[1]) << 16) |
         (static_cast<UInt32>(p[2]) << 8) | static_cast<UInt32>(p[3]);
}

// SaveState builds the dictionary with the CFType callbacks, which retain key and value. The two
// releases therefore drop just the references created here.
void SetNumber(CFMutableDictionaryRef dict, const char* key, SInt32 value) {
  CFStringRef keyString = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
  CFDictionarySetValue(dict, keyString, number);
  CFRelease(number);
  CFRelease(keyString);
}

// The result is borrowed from the dictionary under the Core Foundation get rule: do not release
// it, and retain it before keeping it longer than the dictionary.
CFTypeRef GetValue(CFDictionaryRef dict, const char* key) {
  CFStringRef keyString = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
  CFTypeRef value = CFDictionaryGetValue(dict, keyString);
  CFRelease(keyString);
  return value;
}

// The type is tested before the cast because a saved state comes from outside and may hold another
// kind of object under the same key. Reading into 64 bits leaves room for whatever SetNumber
// stored as a signed 32-bit value.
bool GetNumber(CFDictionaryRef dict, const char* key, SInt64* out) {
  CFTypeRef value = GetValue(dict, key);
  if (CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, out);
}

// The scope is unsigned and the four scopes kept here are numbered from Global, 0, up to Group, 3,
// so one upper bound is enough.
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
  // Room for 64 events is set aside up front. Clearing a vector keeps its capacity, so modest
  // batches passed to ScheduleParameter between slices need no allocation; a larger backlog makes
  // the vector grow.
  mParameterEvents.reserve(64);
}

AUBase::~AUBase() { CFRelease(mPresentPresetName); }

// The constructor just stores the element counts. The scopes are filled here, so code that needs
// elements has to run after this step.
void AUBase::PostConstructor() { CreateElements(); }

void AUBase::CreateElements() {
  // A repeated call must not rebuild the scopes, since that would disturb elements already
  // configured or pointed to. The flag is set last, so if one of the Initialize calls throws, the
  // next call starts again from the global scope.
  if (mElementsCreated) return;
  mGlobal.Initialize(*this, kAudioUnitScope_Global, AUScope::ElementKind::Global, 1);
  mInputs.Initialize(*this, kAudioUnitScope_Input, AUScope::ElementKind::Input, mInitialInputs);
  mOutputs.Initialize(*this, kAudioUnitScope_Output, AUScope::ElementKind::Output, mInitialOutputs);
  mGroups.Initialize(*this, kAudioUnitScope_Group, AUScope::ElementKind::Group, mInitialGroups);
  mElementsCreated = true;
}

UInt32 AUBase::PropertyDataCapacity() { return tPropertyDataCapacity; }

// ----- scopes and elements -----

AUScope* AUBase::GetScope(AudioUnitScope inScope) {
  switch (inScope) {
    case kAudioUnitScope_Global: return &mGlobal;
    case kAudioUnitScope_Input: return &mInputs;
    case kAudioUnitScope_Output: return &mOutputs;
    case kAudioUnitScope_Group: return &mGroups;
    default: return nullptr;
  }
}

// Returns null for an unknown scope, and otherwise whatever the scope answers for that index.
// Callers here test for null before using the element, or rely on an earlier check by
// DispatchGetPropertyInfo.
AUElement* AUBase::GetElement(AudioUnitScope inScope, AudioUnitElement inElement) {
  AUScope* scope = GetScope(inScope);
  return scope ? scope->GetElement(inElement) : nullptr;
}

AUIOElement* AUBase::GetIOElement(AudioUnitScope inScope, AudioUnitElement inElement) {
  AUScope* scope = GetScope(inScope);
  return scope ? scope->GetIOElement(inElement) : nullptr;
}

AUInputElement* AUBase::GetInput(UInt32 index) {
  return static_cast<AUInputElement*>(mInputs.GetIOElement(index));
}

AUOutputElement* AUBase::GetOutput(UInt32 index) {
  return static_cast<AUOutputElement*>(mOutputs.GetIOElement(index));
}

// This neither checks the range nor whether the unit is initialized; the property path in
// DispatchSetProperty does both before calling. Buffers are not resized here either:
// ReallocateBuffers picks up the new value during the next DoInitialize.
void AUBase::SetMaxFramesPerSlice(UInt32 frames) {
  mMaxFramesPerSlice.store(frames, std::memory_order_release);
  PropertyChanged(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0);
}

// ----- entry dispatch -----

bool AUBase::CanDo(SInt32 selector) const {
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
      // The answer is collected in locals, so the host's variables stay unchanged on failure and
      // either output pointer may be null.
      UInt32 size = 0;
      Boolean writable = false;
      const OSStatus result = DispatchGetPropertyInfo(p.getPropertyInfo.inID, p.getPropertyInfo.inScope,
                                                      p.getPropertyInfo.inElement, size, writable);
      if (result == noErr) {
        if (p.getPropertyInfo.outDataSize) *p.getPropertyInfo.outDataSize = size;
        if (p.getPropertyInfo.outWritable) *p.getPropertyInfo.outWritable = writable;
      }
      return result;
    }
    case kAudioUnitGetPropertySelect:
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
        // A ClassInfo call with null data or size 0 is a removal, not a restore, and does not get
        // here. The size field is compared before the callback is read, so a shorter record
        // installed by another copy of the layer is skipped instead of being read past its end.
        if (ComponentListenerHooks* hooks = cathedrix::component::ListenerHooks(GetComponentInstance()))
          if (hooks->size >= sizeof(ComponentListenerHooks) && hooks->allParametersChanged)
            hooks->allParametersChanged(hooks->context, GetComponentInstance());
      }
      return result;
    }
    case kAudioUnitGetParameterSelect: {
      // The pointer is tested before GetParameter runs, and the host's value is written just on
      // success.
      if (!p.getParameter.outValue) return paramErr;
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
      // This older form of the call passes no user data to compare, so registrations of the
      // procedure for this property are removed whatever their user data is.
      return RemovePropertyListener(p.propertyListener.inID, p.propertyListener.inProc, nullptr, true);
    case kAudioUnitRemovePropertyListenerWithUserDataSelect:
      return RemovePropertyListener(p.propertyListener.inID, p.propertyListener.inProc,
                                    p.propertyListener.inProcUserData, false);
    case kAudioUnitRenderSelect: {
      // Nothing to do for an empty slice; answered before anything is touched.
      if (p.render.inNumberFrames == 0) return noErr;
      if (!p.render.ioData) return paramErr;
      // Flags and time stamp are optional for the caller, while DoRender takes references. Flags
      // set without a host variable land in this local and are dropped; a missing time stamp
      // becomes an all-zero one, whose mFlags mark no field as valid.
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
  if (IsInitialized()) return noErr;
  const OSStatus result = Initialize();
  if (result != noErr) return result;
  try {
    ReallocateBuffers();
  } catch (...) {
    // Initialize has already succeeded here, but the flag is still false, so a later DoCleanup
    // would return at once. Its work must therefore be undone before the exception goes on.
    Cleanup();
    throw;
  }
  mInitialized.store(true, std::memory_order_release);
  return noErr;
}

void AUBase::DoCleanup() {
  // Cleanup is called just for a unit whose DoInitialize completed, so an override can count on
  // Initialize having succeeded.
  if (!IsInitialized()) return;
  Cleanup();
  mInitialized.store(false, std::memory_order_release);
}

OSStatus AUBase::DoReset(AudioUnitScope inScope, AudioUnitElement inElement) {
  return Reset(inScope, inElement);
}

void AUBase::ReallocateBuffers() {
  // The limit is read once so that input and output buffers get the same frame count even if the
  // atomic value changes meanwhile. Global and group elements are left out, as audio passes
  // through the input and output scopes.
  const UInt32 frames = GetMaxFramesPerSlice();
  for (UInt32 i = 0; i < mInputs.GetNumberOfElements(); ++i) mInputs.GetIOElement(i)->AllocateBuffer(frames);
  for (UInt32 i = 0; i < mOutputs.GetNumberOfElements(); ++i) mOutputs.GetIOElement(i)->AllocateBuffer(frames);
}

void AUBase::DeallocateBuffers() {
  for (UInt32 i = 0; i < mInputs.GetNumberOfElements(); ++i) mInputs.GetIOElement(i)->DeallocateBuffer();
  for (UInt32 i = 0; i < mOutputs.GetNumberOfElements(); ++i) mOutputs.GetIOElement(i)->DeallocateBuffer();
}

// DoInitialize calls this before ReallocateBuffers, so an override must not expect element buffers
// sized for the current slice limit yet. Returning an error leaves the unit uninitialized, and
// Cleanup is not called for it.
OSStatus AUBase::Initialize() { return noErr; }

void AUBase::Cleanup() {}

OSStatus AUBase::Reset(AudioUnitScope, AudioUnitElement) { return noErr; }

// ----- defaults of the overridables -----

OSStatus AUBase::GetPropertyInfo(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, UInt32&, Boolean&) {
  return kAudioUnitErr_InvalidProperty;
}

// An override gets a buffer of the size its GetPropertyInfo reported, and can ask
// PropertyDataCapacity for that size during the call.
OSStatus AUBase::GetProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void*) {
  return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::SetProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void*, UInt32) {
  return kAudioUnitErr_InvalidProperty;
}

// DispatchSetProperty sends null data or a size of 0 here for whichever property id was given,
// before any scope or element check. An override has to validate those itself.
OSStatus AUBase::RemovePropertyValue(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {
  return kAudioUnitErr_InvalidPropertyValue;
}

OSStatus AUBase::GetParameterInfo(AudioUnitScope, AudioUnitParameterID, AudioUnitParameterInfo&) {
  return kAudioUnitErr_InvalidParameter;
}

// DispatchGetPropertyInfo calls this with a null array pointer just to learn whether the parameter
// has strings. An override must accept null and create no array in that case.
OSStatus AUBase::GetParameterValueStrings(AudioUnitScope, AudioUnitParameterID, CFArrayRef*) {
  return kAudioUnitErr_InvalidProperty;
}

OSStatus AUBase::GetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                              AudioUnitParameterValue& outValue) {
  AUElement* element = GetElement(inScope, inElement);
  if (!element || !element->HasParameterID(inID)) return kAudioUnitErr_InvalidParameter;
  outValue = element->GetParameter(inID);
  return noErr;
}

// The frame offset is ignored: the value takes effect at once. ScheduleParameter is the path that
// keeps a position within the slice.
OSStatus AUBase::SetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                              AudioUnitParameterValue inValue, UInt32) {
  AUElement* element = GetElement(inScope, inElement);
  if (!element) return kAudioUnitErr_InvalidParameter;
  return element->SetParameter(inID, inValue);
}

int AUBase::GetNumCustomUIComponents() { return 0; }

// An override must write as many entries as GetNumCustomUIComponents returns, since the
// destination is sized from that count.
void AUBase::GetUIComponentDescs(ComponentDescription*) {}

Float64 AUBase::GetLatency() { return 0.0; }

// Reported just when SupportsTail returns true; otherwise the TailTime property does not exist for
// the host, so an override of one needs the other.
Float64 AUBase::GetTailTime() { return 0.0; }

bool AUBase::SupportsTail() { return false; }

// This is called with null to get the count and again with a pointer to get the table. Both calls
// must give the same count, because the first sizes the buffer that the second fills. A count of 0
// makes the property invalid.
UInt32 AUBase::SupportedNumChannels(const AUChannelInfo**) { return 0; }

// Stream formats are locked while the unit is initialized, since DoInitialize has already
// allocated buffers for the format in force.
bool AUBase::StreamFormatWritable(AudioUnitScope, AudioUnitElement) { return !IsInitialized(); }

// With one buffer per channel, frame and packet sizes describe a single channel: 32 bits are 4
// bytes, so stereo is 2 channels with 4 bytes per frame, while interleaved stereo with 8 is
// refused. DoRender relies on this layout when it computes byte counts. Flags not tested here,
// such as the packed flag, pass either way.
bool AUBase::ValidFormat(AudioUnitScope, AudioUnitElement, const AudioStreamBasicDescription& format) {
  // 32-bit float, native endian, one buffer per channel, at a sane rate.
  return format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
         (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) &&
         !(format.mFormatFlags & kAudioFormatFlagIsBigEndian) && format.mBitsPerChannel == 32 &&
         format.mBytesPerFrame == 4 && format.mBytesPerPacket == 4 && format.mFramesPerPacket == 1 &&
         format.mChannelsPerFrame >= 1 && format.mChannelsPerFrame <= 64 && std::isfinite(format.mSampleRate) &&
         format.mSampleRate >= 1.0 && format.mSampleRate <= 10.0e6;
}

// The previous format is offered for overrides that want to compare. The notification follows the
// change, so a listener that reads the property back sees the new format.
OSStatus AUBase::ChangeStreamFormat(AudioUnitScope inScope, AudioUnitElement inElement,
                                    const AudioStreamBasicDescription&,
                                    const AudioStreamBasicDescription& inNewFormat) {
  AUIOElement* element = GetIOElement(inScope, inElement);
  if (!element) return kAudioUnitErr_InvalidElement;
  element->SetStreamFormat(inNewFormat);
  PropertyChanged(kAudioUnitProperty_StreamFormat, inScope, inElement);
  return noErr;
}

// DoRender takes the result from the output element's buffer list, so an implementation leaves its
// samples there and does not see the host's buffers.
OSStatus AUBase::Render(AudioUnitRenderActionFlags&, const AudioTimeStamp&, UInt32 inNumberFrames) {
  // A unit that produces nothing of its own renders silence.
  AUOutputElement* output = GetOutput(0);
  if (!output) return kAudioUnitErr_InvalidElement;
  AudioBufferList& list = output->PrepareBuffer(inNumberFrames);
  for (UInt32 c = 0; c < list.mNumberBuffers; ++c) std::memset(list.mBuffers[c].mData, 0, list.mBuffers[c].mDataByteSize);
  return noErr;
}

// ----- properties -----

OSStatus AUBase::SetStreamFormatProperty(AudioUnitScope inScope, AudioUnitElement inElement,
                                         const AudioStreamBasicDescription& format) {
  AUIOElement* element = GetIOElement(inScope, inElement);
  // A null element can mean an unknown scope or a bad index, and the host is told which.
  if (!element) return GetScope(inScope) ? kAudioUnitErr_InvalidElement : kAudioUnitErr_InvalidScope;
  // Writability is tested before the format itself, so an initialized unit answers "not writable"
  // even when the host passes the format already in use.
  if (!StreamFormatWritable(inScope, inElement)) return kAudioUnitErr_PropertyNotWritable;
  if (!ValidFormat(inScope, inElement, format)) return kAudioUnitErr_FormatNotSupported;
  const AudioStreamBasicDescription previous = element->GetStreamFormat();
  // An identical format is accepted silently, with no call to ChangeStreamFormat and no
  // notification. The comparison is bytewise, so a difference in mReserved alone counts as a
  // change.
  if (std::memcmp(&previous, &format, sizeof format) == 0) return noErr;
  return ChangeStreamFormat(inScope, inElement, previous, format);
}

OSStatus AUBase::DispatchGetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope,
                                         AudioUnitElement inElement, UInt32& outDataSize, Boolean& outWritable) {
  // Both outputs start as "nothing, read-only". Cases below set just what differs, and read-only
  // properties simply leave outWritable alone. The scope and element checks made here are also the
  // ones DispatchGetProperty depends on.
  outDataSize = 0;
  outWritable = false;
  const bool global = inScope == kAudioUnitScope_Global;
  switch (inID) {
    case kAudioUnitProperty_ClassInfo:
      if (!global) return kAudioUnitErr_InvalidScope;
      outDataSize = sizeof(CFPropertyListRef);
      outWritable = true;
      return noErr;
    case kAudioUnitProperty_MakeConnection:
    case kAudioUnitProperty_SetRenderCallback:
      if (inScope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
      if (!GetInput(inElement)) return kAudioUnitErr_InvalidElement;
      outDataSize = inID == kAudioUnitProperty_MakeConnection ? sizeof(AudioUnitConnection)
                                                              : sizeof(AURenderCallbackStruct);
      outWritable = true;
      return noErr;
    case kAudioUnitProperty_SampleRate:
    case kAudioUnitProperty_StreamFormat:
      if (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidScope;
      if (!GetIOElement(inScope, inElement)) return kAudioUnitErr_InvalidElement;
      outDataSize = inID == kAudioUnitProperty_SampleRate ? sizeof(Float64) : sizeof(AudioStreamBasicDescription);
      outWritable = StreamFormatWritable(inScope, inElement);
      return noErr;
    case kAudioUnitProperty_ParameterList: {
      if (!GetScope(inScope)) return kAudioUnitErr_InvalidScope;
      AUElement* element = GetElement(inScope, inElement);
      // A missing element in a valid scope is not an error here: it has an empty list. Otherwise
      // the size is 4 bytes per parameter, so 5 parameters give 20.
      outDataSize = element ? element->GetNumberOfParameters() * sizeof(AudioUnitParameterID) : 0;
      return noErr;
    }
    case kAudioUnitProperty_ParameterInfo: {
      if (!GetScope(inScope)) return kAudioUnitErr_InvalidScope;
      AudioUnitParameterInfo info = {};
      // For this property the element argument carries the parameter id. The call serves to test
      // that id; its name string is not passed on, so it is released here when the flag says the
      // receiver owns it, or each size query would leak one.
      const OSStatus result = GetParameterInfo(inScope, inElement, info);
      if (result != noErr) return result;
      if ((info.flags & kAudioUnitParameterFlag_CFNameRelease) && info.cfNameString) CFRelease(info.cfNameString);
      outDataSize = sizeof(AudioUnitParameterInfo);
      return noErr;
    }
    case kAudioUnitProperty_ElementCount:
      if (!GetScope(inScope)) return kAudioUnitErr_InvalidScope;
      outDataSize = sizeof(UInt32);
      return noErr;
    case kAudioUnitProperty_Latency:
      if (!global) return kAudioUnitErr_InvalidScope;
      outDataSize = sizeof(Float64);
      return noErr;
    case kAudioUnitProperty_SupportedNumChannels: {
      if (!global) return kAudioUnitErr_InvalidScope;
      // With 3 channel configurations the size is 3 * 4 = 12 bytes, as AUChannelInfo is two 16-bit
      // counts.
      const UInt32 count = SupportedNumChannels(nullptr);
      if (count == 0) return kAudioUnitErr_InvalidProperty;
      outDataSize = count * sizeof(AUChannelInfo);
      return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice:
      if (!global) return kAudioUnitErr_InvalidScope;
      outDataSize = sizeof(UInt32);
      outWritable = true;
      return noErr;
    case kAudioUnitProperty_ParameterValueStrings: {
      if (!GetScope(inScope)) return kAudioUnitErr_InvalidScope;
      const OSStatus result = GetParameterValueStrings(inScope, inElement, nullptr);
      if (result != noErr) return result;
      outDataSize = sizeof(CFArrayRef);
      return noErr;
    }
    case kAudioUnitProperty_GetUIComponentList: {
      if (!global) return kAudioUnitErr_InvalidScope;
      const int count = GetNumCustomUIComponents();
      // The count is signed, so zero and negative values are refused before the cast; -1 would
      // become 4294967295 entries.
      if (count <= 0) return kAudioUnitErr_InvalidProperty;
      outDataSize = static_cast<UInt32>(count) * sizeof(ComponentDescription);
      return noErr;
    }
    case kAudioUnitProperty_TailTime:
      if (!global) return kAudioUnitErr_InvalidScope;
      if (!SupportsTail()) return kAudioUnitErr_InvalidProperty;
      outDataSize = sizeof(Float64);
      return noErr;
    case kAudioUnitProperty_PresentPreset:
      if (!global) return kAudioUnitErr_InvalidScope;
      outDataSize = sizeof(AUPreset);
      outWritable = true;
      return noErr;
    default:
      return GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
  }
}

// Call this just after DispatchGetPropertyInfo has succeeded for the same arguments. Inputs,
// scopes and IO elements are dereferenced below without a null test, and outData must hold the
// size reported there. GetPropertyChecked keeps this order.
OSStatus AUBase::DispatchGetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                     void* outData) {
  switch (inID) {
    case kAudioUnitProperty_ClassInfo:
      return SaveState(static_cast<CFPropertyListRef*>(outData));
    case kAudioUnitProperty_MakeConnection: {
      const AudioUnitConnection connection = GetInput(inElement)->GetConnection();
      // Results are built in a local and copied with memcpy, which works for a host buffer of
      // whatever alignment.
      std::memcpy(outData, &connection, sizeof connection);
      return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback: {
      const AURenderCallbackStruct callback = GetInput(inElement)->GetRenderCallback();
      std::memcpy(outData, &callback, sizeof callback);
      return noErr;
    }
    case kAudioUnitProperty_SampleRate: {
      const Float64 rate = GetIOElement(inScope, inElement)->GetSampleRate();
      std::memcpy(outData, &rate, sizeof rate);
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      const AudioStreamBasicDescription format = GetIOElement(inScope, inElement)->GetStreamFormat();
      std::memcpy(outData, &format, sizeof format);
      return noErr;
    }
    case kAudioUnitProperty_ParameterList: {
      AUElement* element = GetElement(inScope, inElement);
      // A missing element was reported with size 0, so nothing may be written for it.
      if (element) element->GetParameterList(static_cast<AudioUnitParameterID*>(outData));
      return noErr;
    }
    case kAudioUnitProperty_ParameterInfo: {
      AudioUnitParameterInfo info = {};
      const OSStatus result = GetParameterInfo(inScope, inElement, info);
      if (result == noErr) std::memcpy(outData, &info, sizeof info);
      return result;
    }
    case kAudioUnitProperty_ElementCount: {
      const UInt32 count = GetScope(inScope)->GetNumberOfElements();
      std::memcpy(outData, &count, sizeof count);
      return noErr;
    }
    case kAudioUnitProperty_Latency: {
      const Float64 latency = GetLatency();
      std::memcpy(outData, &latency, sizeof latency);
      return noErr;
    }
    case kAudioUnitProperty_SupportedNumChannels: {
      const AUChannelInfo* info = nullptr;
      const UInt32 count = SupportedNumChannels(&info);
      if (count && info) std::memcpy(outData, info, count * sizeof(AUChannelInfo));
      return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
      const UInt32 frames = GetMaxFramesPerSlice();
      std::memcpy(outData, &frames, sizeof frames);
      return noErr;
    }
    case kAudioUnitProperty_ParameterValueStrings:
      return GetParameterValueStrings(inScope, inElement, static_cast<CFArrayRef*>(outData));
    case kAudioUnitProperty_GetUIComponentList:
      GetUIComponentDescs(static_cast<ComponentDescription*>(outData));
      return noErr;
    case kAudioUnitProperty_TailTime: {
      const Float64 tail = GetTailTime();
      std::memcpy(outData, &tail, sizeof tail);
      return noErr;
    }
    case kAudioUnitProperty_PresentPreset: {
      // The number -1 follows the Audio Unit convention that negative numbers mean a user preset
      // rather than a factory one. The name is retained for the caller, who must release it.
      // Reading and retaining happen under one lock, so another thread cannot replace and release
      // the string in between.
      AUPreset preset = {-1, nullptr};
      {
        std::lock_guard<std::mutex> lock(mPresetMutex);
        preset.presetName = static_cast<CFStringRef>(
            CFRetain(mPresentPresetName ? mPresentPresetName : CFSTR("Untitled")));
      }
      std::memcpy(outData, &preset, sizeof preset);
      return noErr;
    }
    default:
      return GetProperty(inID, inScope, inElement, outData);
  }
}

// The stream format takes 40 bytes. A null outData yields just that size; a host buffer of 64 gets
// 40 bytes and *ioDataSize becomes 40; a buffer of 16 gets the first 16 bytes and *ioDataSize
// stays 16.
OSStatus AUBase::GetPropertyChecked(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                    void* outData, UInt32* ioDataSize) {
  UInt32 size = 0;
  Boolean writable = false;
  OSStatus result = DispatchGetPropertyInfo(inID, inScope, inElement, size, writable);
  if (result != noErr) return result;
  if (!outData) {
    // Only the size was asked for.
    *ioDataSize = size;
    return noErr;
  }
  if (*ioDataSize >= size) {
    // The capacity is the property's own size, not the possibly larger size the host offered, so
    // an override sees the same figure in this path and in the truncating one below.
    CapacityScope capacity(size);
    result = DispatchGetProperty(inID, inScope, inElement, outData);
    if (result == noErr) *ioDataSize = size;
    return result;
  }
  // The refusal comes before the value is made, so no object is created that nobody could release.
  if (PropertyHoldsObjects(inID)) return kAudioUnitErr_InvalidPropertyValue;
  // The value is made in a buffer of its full size; the caller gets what fits.
  std::vector<unsigned char> buffer(size ? size : 1, 0);
  CapacityScope capacity(size);
  result = DispatchGetProperty(inID, inScope, inElement, buffer.data());
  if (result == noErr) std::memcpy(outData, buffer.data(), *ioDataSize);
  return result;
}

OSStatus AUBase::DispatchSetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                     const void* inData, UInt32 inDataSize) {
  // Tested ahead of the switch, so the cases below can copy from inData once they have matched its
  // size.
  if (!inData || inDataSize == 0) return RemovePropertyValue(inID, inScope, inElement);
  const bool global = inScope == kAudioUnitScope_Global;
  switch (inID) {
    case kAudioUnitProperty_ClassInfo: {
      if (!global) return kAudioUnitErr_InvalidScope;
      if (inDataSize != sizeof(CFPropertyListRef)) return kAudioUnitErr_InvalidPropertyValue;
      CFPropertyListRef state = nullptr;
      // The data is the address of a reference, not the dictionary itself. Hence the exact size
      // check, the copy, and the separate null test on what was copied.
      std::memcpy(&state, inData, sizeof state);
      if (!state) return kAudioUnitErr_InvalidPropertyValue;
      return RestoreState(state);
    }
    case kAudioUnitProperty_MakeConnection: {
      if (inScope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
      AUInputElement* input = GetInput(inElement);
      if (!input) return kAudioUnitErr_InvalidElement;
      if (inDataSize != sizeof(AudioUnitConnection)) return kAudioUnitErr_InvalidPropertyValue;
      AudioUnitConnection connection;
      std::memcpy(&connection, inData, sizeof connection);
      // The source may be any value a host passes: checked without trusting it.
      if (connection.sourceAudioUnit && (!cathedrix::component::IsInstanceHandle(connection.sourceAudioUnit) ||
                                         connection.sourceAudioUnit == GetComponentInstance()))
        return kAudioUnitErr_InvalidPropertyValue;
      // The destination is given twice, as the element and inside the structure, and both must
      // agree: a connection naming input 0 sent to element 1 is refused.
      if (connection.destInputNumber != inElement) return kAudioUnitErr_InvalidPropertyValue;
      input->SetConnection(connection);
      PropertyChanged(inID, inScope, inElement);
      return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback: {
      if (inScope != kAudioUnitScope_Input) return kAudioUnitErr_InvalidScope;
      AUInputElement* input = GetInput(inElement);
      if (!input) return kAudioUnitErr_InvalidElement;
      if (inDataSize != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
      AURenderCallbackStruct callback;
      std::memcpy(&callback, inData, sizeof callback);
      input->SetRenderCallback(callback);
      PropertyChanged(inID, inScope, inElement);
      return noErr;
    }
    case kAudioUnitProperty_SampleRate: {
      if (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidScope;
      AUIOElement* element = GetIOElement(inScope, inElement);
      if (!element) return kAudioUnitErr_InvalidElement;
      if (inDataSize != sizeof(Float64)) return kAudioUnitErr_InvalidPropertyValue;
      // A rate change is a format change in which just mSampleRate differs. Passing it through
      // SetStreamFormatProperty applies the same writability and range checks, so a NaN rate is
      // refused by ValidFormat.
      AudioStreamBasicDescription format = element->GetStreamFormat();
      std::memcpy(&format.mSampleRate, inData, sizeof(Float64));
      return SetStreamFormatProperty(inScope, inElement, format);
    }
    case kAudioUnitProperty_StreamFormat: {
      if (inScope != kAudioUnitScope_Input && inScope != kAudioUnitScope_Output) return kAudioUnitErr_InvalidScope;
      if (!GetIOElement(inScope, inElement)) return kAudioUnitErr_InvalidElement;
      if (inDataSize != sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
      AudioStreamBasicDescription format;
      std::memcpy(&format, inData, sizeof format);
      return SetStreamFormatProperty(inScope, inElement, format);
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
      if (!global) return kAudioUnitErr_InvalidScope;
      if (inDataSize != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
      UInt32 frames;
      std::memcpy(&frames, inData, sizeof frames);
      if (frames == 0 || frames > kMaxFramesPerSliceLimit) return kAudioUnitErr_InvalidPropertyValue;
      // The equality test stands before the initialized test on purpose of order: an initialized
      // unit at 512 frames accepts 512 again without effect, but answers 1024 with an error.
      if (frames == GetMaxFramesPerSlice()) return noErr;
      // The buffers and everything a unit prepares are sized for it.
      if (IsInitialized()) return kAudioUnitErr_Initialized;
      SetMaxFramesPerSlice(frames);
      return noErr;
    }
    case kAudioUnitProperty_PresentPreset: {
      if (!global) return kAudioUnitErr_InvalidScope;
      if (inDataSize != sizeof(AUPreset)) return kAudioUnitErr_InvalidPropertyValue;
      AUPreset preset;
      std::memcpy(&preset, inData, sizeof preset);
      if (preset.presetName && CFGetTypeID(preset.presetName) != CFStringGetTypeID())
        return kAudioUnitErr_InvalidPropertyValue;
      {
        std::lock_guard<std::mutex> lock(mPresetMutex);
        CFRetain(preset.presetName);
        CFRelease(mPresentPresetName);
        mPresentPresetName = preset.presetName;
      }
      // Sent after the preset lock is released. A listener that reads the preset back takes the
      // same mutex, and std::mutex is not recursive, so notifying inside the block would deadlock.
      PropertyChanged(inID, inScope, inElement);
      return noErr;
    }
    default:
      // Read-only standard ids and every id of a subclass reach the override.
      return SetProperty(inID, inScope, inElement, inData, inDataSize);
  }
}

// ----- parameters scheduled within a slice -----

OSStatus AUBase::ScheduleParameter(const AudioUnitParameterEvent* inParameterEvent, UInt32 inNumEvents) {
  if (inNumEvents == 0) return noErr;
  if (!inParameterEvent) return paramErr;
  // All or nothing: one bad event refuses the whole batch.
  for (UInt32 i = 0; i < inNumEvents; ++i) {
    // Just the target and the event type are checked here. Values and frame offsets are stored as
    // given for the render code to interpret.
    const AudioUnitParameterEvent& event = inParameterEvent[i];
    AUElement* element = GetElement(event.scope, event.element);
    if (!element || !element->HasParameterID(event.parameter)) return kAudioUnitErr_InvalidParameter;
    if (event.eventType != kParameterEvent_Immediate && event.eventType != kParameterEvent_Ramped)
      return kAudioUnitErr_InvalidParameter;
  }
  // Events are appended in call order and not sorted by offset. Batches from several calls add up
  // until the next DoRender empties the queue.
  mParameterEvents.insert(mParameterEvents.end(), inParameterEvent, inParameterEvent + inNumEvents);
  return noErr;
}

// ----- render -----

OSStatus AUBase::DoRender(AudioUnitRenderActionFlags& ioActionFlags, const AudioTimeStamp& inTimeStamp,
                          UInt32 inBusNumber, UInt32 inNumberFrames, AudioBufferList& ioData) {
  // Offsets count from the start of one slice, so events left over would be applied at the wrong
  // time in the next. The destructor empties the queue on every way out, including early errors
  // and an exception from Render; the events stay available while Render runs.
  struct ClearEvents {
    std::vector<AudioUnitParameterEvent>& events;
    ~ClearEvents() { events.clear(); }
  } clearEvents{mParameterEvents};

  if (inNumberFrames == 0) return noErr;
  if (!IsInitialized()) return kAudioUnitErr_Uninitialized;
  AUOutputElement* output = GetOutput(inBusNumber);
  if (!output) return kAudioUnitErr_InvalidElement;
  if (inNumberFrames > GetMaxFramesPerSlice()) return kAudioUnitErr_TooManyFramesToProcess;
  // Computed after the slice limit check, which bounds the product. For 512 frames this is 512 * 4
  // = 2048 bytes per channel.
  const UInt32 bytes = inNumberFrames * static_cast<UInt32>(sizeof(Float32));
  const UInt32 channels = output->NumberChannels();
  if (ioData.mNumberBuffers != channels) return paramErr;
  // The host's buffers are checked before Render, so a refused call does not advance the unit's
  // processing. A null mData is allowed and means the host wants to be given memory.
  for (UInt32 c = 0; c < channels; ++c)
    if (ioData.mBuffers[c].mData && ioData.mBuffers[c].mDataByteSize < bytes) return paramErr;

  const OSStatus result = Render(ioActionFlags, inTimeStamp, inNumberFrames);
  if (result != noErr) return result;

  // Hand the output over: buffers without memory get ours, others a copy.
  AudioBufferList& produced = output->GetBufferList();
  // Checked again because Render may have prepared the list differently; the loop below indexes
  // both lists by the same channel number.
  if (produced.mNumberBuffers != channels) return paramErr;
  for (UInt32 c = 0; c < channels; ++c) {
    AudioBuffer& destination = ioData.mBuffers[c];
    void* source = produced.mBuffers[c].mData;
    // A host without memory receives a pointer into the element's buffer, which remains the unit's
    // and must not be freed by the host. When both pointers are equal the samples are already in
    // place. Otherwise memmove is used, as it also copes with ranges that overlap in part.
    if (!destination.mData)
      destination.mData = source;
    else if (destination.mData != source)
      std::memmove(destination.mData, source, bytes);
    // The size is set to what was produced, even if the host offered more: a 4096-byte buffer
    // filled with 512 frames is returned as 2048.
    destination.mDataByteSize = bytes;
    destination.mNumberChannels = 1;
  }
  return noErr;
}

// ----- listeners -----

OSStatus AUBase::AddPropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                     void* inProcRefCon) {
  // A null procedure marks a removed entry in mListeners, so it cannot be registered.
  if (!inProc) return paramErr;
  std::lock_guard<std::mutex> lock(mListenerMutex);
  // Duplicates are kept, and a listener registered twice is called twice. The append may move the
  // vector's storage while a notification is between calls, which is why PropertyChanged works by
  // index and on a copy.
  mListeners.push_back({inID, inProc, inProcRefCon});
  return noErr;
}

// The caller must hold mListenerMutex. Erasing shifts later entries down: with A, B, C and a
// notification busy at index 1, dropping A would move C to index 1, and the loop would go on at 2
// and miss it.
void AUBase::CompactListenersIfIdle() {
  if (!mDispatchers.empty()) return;  // indices are in use by a notification
  mListeners.erase(std::remove_if(mListeners.begin(), mListeners.end(),
                                  [](const PropertyListener& l) { return l.proc == nullptr; }),
                   mListeners.end());
}

OSStatus AUBase::RemovePropertyListener(AudioUnitPropertyID inID, AudioUnitPropertyListenerProc inProc,
                                        void* inProcRefCon, bool removeAll) {
  std::unique_lock<std::mutex> lock(mListenerMutex);
  // The loop does not stop at the first match, so duplicates go together. Finding no match is not
  // an error.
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
  // The wait releases the mutex, which running notifications need in order to finish. It lasts
  // until no notification of whatever property is active, not just those for this id.
  if (std::find(mDispatchers.begin(), mDispatchers.end(), self) == mDispatchers.end())
    mListenersIdle.wait(lock, [&] { return mDispatchers.empty(); });
  // When called from inside a listener this does nothing, since that notification is still listed.
  // The last one to finish does the compaction.
  CompactListenersIfIdle();
  return noErr;
}

void AUBase::PropertyChanged(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement) {
  std::unique_lock<std::mutex> lock(mListenerMutex);
  // Listing the thread first keeps the entries in place while the mutex is released, and tells
  // RemovePropertyListener that a call may be under way.
  mDispatchers.push_back(std::this_thread::get_id());
  // By index, re-read under the lock each time: a listener may add or remove
  // listeners from inside its call; entries are only compacted when no
  // notification runs.
  const std::size_t count = mListeners.size();
  for (std::size_t i = 0; i < count && i < mListeners.size(); ++i) {
    // Copied because the vector may be reallocated once the lock is released.
    const PropertyListener listener = mListeners[i];
    if (!listener.proc || listener.id != inID) continue;
    // Listeners run unlocked so that they can call the listener methods or trigger another
    // notification on this thread without deadlocking.
    lock.unlock();
    listener.proc(listener.refCon, GetComponentInstance(), inID, inScope, inElement);
    lock.lock();
  }
  // Removes a single entry. If a listener caused a nested notification, the thread is listed
  // twice, and the outer one must stay listed until it ends.
  mDispatchers.erase(std::find(mDispatchers.begin(), mDispatchers.end(), std::this_thread::get_id()));
  CompactListenersIfIdle();
  lock.unlock();
  // Woken threads test again whether mDispatchers is empty, so a wake-up while another
  // notification still runs does no harm. Notifying after the unlock spares them from waking just
  // to wait for the mutex.
  mListenersIdle.notify_all();
}

// ----- saved state -----

OSStatus AUBase::SaveState(CFPropertyListRef* outData) {
  // On success the caller owns the dictionary stored in *outData and must release it. On failure
  // after this check, *outData stays null.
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
      // Relies on an element numbering its parameters from 0 without gaps.
      for (AudioUnitParameterID id = 0; id < element->GetNumberOfParameters(); ++id) {
        AudioUnitParameterInfo info = {};
        // Asked just for the flags, so an owned name is released at once. A parameter flagged to
        // be omitted is not written, and restoring the state then leaves its current value alone.
        // If no info is available the parameter is still saved.
        if (GetParameterInfo(scopeID, id, info) == noErr) {
          if ((info.flags & kAudioUnitParameterFlag_CFNameRelease) && info.cfNameString)
            CFRelease(info.cfNameString);
          if (info.flags & kAudioUnitParameterFlag_OmitFromPresets) continue;
        }
        ids.push_back(id);
      }
      // Must come before the header is written, so that elements with nothing to save take no
      // space. An element with 3 saved parameters takes 12 + 3 * 8 = 36 bytes.
      if (ids.empty()) continue;
      PutBigEndian32(bytes, scopeID);
      PutBigEndian32(bytes, e);
      PutBigEndian32(bytes, static_cast<UInt32>(ids.size()));
      for (AudioUnitParameterID id : ids) {
        const Float32 value = element->GetParameter(id);
        UInt32 bits;
        // The bit pattern is stored rather than a rounded text form, so values come back exactly:
        // 1.0 has the bits 0x3F800000 and is written as 3F 80 00 00.
        std::memcpy(&bits, &value, sizeof bits);
        PutBigEndian32(bytes, id);
        PutBigEndian32(bytes, bits);
      }
    }
  }

  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  if (!dict) return memFullErr;
  SetNumber(dict, "version", kCurrentSavedStateVersion);
  // The codes are unsigned but stored as signed numbers, so one with its top bit set is saved as a
  // negative value. RestoreState reverses this with its cast.
  SetNumber(dict, "type", static_cast<SInt32>(description.componentType));
  SetNumber(dict, "subtype", static_cast<SInt32>(description.componentSubType));
  SetNumber(dict, "manufacturer", static_cast<SInt32>(description.componentManufacturer));
  CFDataRef data = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
  CFDictionarySetValue(dict, CFSTR("data"), data);
  CFRelease(data);
  {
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
  // The version must match exactly; both older and newer layouts are refused before anything else
  // is read.
  if (!GetNumber(dict, "version", &version) || version != kCurrentSavedStateVersion)
    return kAudioUnitErr_InvalidPropertyValue;
  // A state saved by another component does not fit.
  const ComponentDescription description = GetComponentDescription();
  SInt64 type = 0, subtype = 0, manufacturer = 0;
  if (!GetNumber(dict, "type", &type) || !GetNumber(dict, "subtype", &subtype) ||
      !GetNumber(dict, "manufacturer", &manufacturer))
    return kAudioUnitErr_InvalidPropertyValue;
  // The cast back to 32 bits undoes the sign: 0x80000001 was saved as -2147483647, is read as that
  // 64-bit number, and becomes 0x80000001 again.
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
  // A state without parameter data is accepted and leaves the parameters as they are.
  if (data) {
    if (CFGetTypeID(data) != CFDataGetTypeID()) return kAudioUnitErr_InvalidPropertyValue;
    const UInt8* p = CFDataGetBytePtr(static_cast<CFDataRef>(data));
    std::size_t left = static_cast<std::size_t>(CFDataGetLength(static_cast<CFDataRef>(data)));
    while (left > 0) {
      // A record header is three 32-bit fields, 12 bytes. Fewer bytes left over means a truncated
      // record.
      if (left < 12) return kAudioUnitErr_InvalidPropertyValue;
      const AudioUnitScope scope = GetBigEndian32(p);
      const AudioUnitElement elementID = GetBigEndian32(p + 4);
      const UInt32 count = GetBigEndian32(p + 8);
      p += 12;
      left -= 12;
      // Each parameter takes 8 bytes, so 20 bytes left allow at most 2. Dividing avoids the
      // overflow a 32-bit product could have: 0x20000001 * 8 would wrap to 8 and pass. This check
      // also bounds the reads in the loop below.
      if (count > left / 8) return kAudioUnitErr_InvalidPropertyValue;
      // A record for an element this unit lacks is not an error. Its parameters are still stepped
      // over, so that p stands on the next header afterwards.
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
  // Reached just when the whole data has parsed. Values go straight to the elements, so a subclass
  // override of AUBase::SetParameter is not called for a restored state.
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
