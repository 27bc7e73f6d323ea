// The custom properties of the effect (the IR file name, its samples and
// description and source, the loading status, the peak) and the Cocoa view.

#include "effect/Cathedrix.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/CoreFoundation.h"
#include "support/LogSink.h"

using Convolver::Filter;

namespace {

// A custom property's row: its size, writability and readiness as every
// unit that answers it describes them (CathedrixProperties.h).
constexpr PropertyRow<Cathedrix> Custom(std::uint32_t id, PropertySetSize setSize,
                                        PropertyRow<Cathedrix>::Measure measure, PropertyRow<Cathedrix>::Get get,
                                        PropertyRow<Cathedrix>::Set set) {
  // The description is dereferenced without a null test, so an id needs its entry in the shared
  // description table before it can have a row here. Size, writability and readiness come from
  // that entry; a row here chooses only how it is measured, read and set.
  const CathedrixPropertyDescription& what = *cathedrixPropertyDescription(id);
  return {what.id, PropertyPlace::Global, what.size, what.writable, what.needsInitialised, setSize, measure, get, set};
}

// What the preceding info call announced: never write beyond it, even if
// the value has grown since.
std::size_t Capacity() { return AUBase::PropertyDataCapacity(); }

}  // namespace

// clang-format off
const PropertyRow<Cathedrix> Cathedrix::kProperties[] = {
  {kAudioUnitProperty_CocoaUI, PropertyPlace::Global, sizeof(AudioUnitCocoaViewInfo), false, false,
   PropertySetSize::Exact, nullptr, &Cathedrix::getCocoaUIProperty, nullptr},
  {kAudioUnitProperty_OfflineRender, PropertyPlace::Global, sizeof(UInt32), true, false,
   PropertySetSize::Exact, nullptr, &Cathedrix::getOfflineRenderProperty, &Cathedrix::setOfflineRenderProperty},
  Custom(kCathedrixProperty_IRFilename, PropertySetSize::Any, &Cathedrix::measureIRFilenameProperty,
         &Cathedrix::getIRFilenameProperty, &Cathedrix::setIRFilenameProperty),
  Custom(kCathedrixProperty_Reserved1, PropertySetSize::Exact, nullptr, &Cathedrix::getReserved1Property, nullptr),
  Custom(kCathedrixProperty_IRSamples, PropertySetSize::Exact, &Cathedrix::measureIRSamplesProperty,
         &Cathedrix::getIRSamplesProperty, nullptr),
  Custom(kCathedrixProperty_Peak, PropertySetSize::Exact, nullptr, &Cathedrix::getPeakProperty, nullptr),
  Custom(kCathedrixProperty_IRLoadingStatus, PropertySetSize::AtLeast, nullptr,
         &Cathedrix::getIRLoadingStatusProperty, &Cathedrix::setIRLoadingStatusProperty),
  Custom(kCathedrixProperty_IRInfo, PropertySetSize::Exact, nullptr, &Cathedrix::getIRInfoProperty, nullptr),
  Custom(kCathedrixProperty_Reserved6, PropertySetSize::Exact, nullptr, &Cathedrix::getReserved6Property, nullptr),
  Custom(kCathedrixProperty_IRSource, PropertySetSize::Exact, nullptr, &Cathedrix::getIRSourceProperty, nullptr),
  Custom(kCathedrixProperty_NominalFramesPerSlice, PropertySetSize::Exact, nullptr,
         &Cathedrix::getNominalFramesProperty, &Cathedrix::setNominalFramesProperty),
};
// clang-format on

// The rows are the global scope's; any other scope, and every other id,
// is the base class's.
const PropertyRow<Cathedrix>* Cathedrix::propertyRow(AudioUnitPropertyID inID, AudioUnitScope inScope) {
  // Null is the signal for "not ours": the info, get and set calls below pass such a request on to
  // AUEffectBase unchanged.
  return inScope == kAudioUnitScope_Global ? FindPropertyRow(kProperties, inID) : nullptr;
}

OSStatus Cathedrix::GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                    UInt32& outDataSize, Boolean& outWritable) {
  const PropertyRow<Cathedrix>* row = propertyRow(inID, inScope);
  if (!row) return AUEffectBase::GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
  return PropertyRowInfo(*this, *row, inScope, inElement, outDataSize, outWritable);
}

OSStatus Cathedrix::GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                void* outData) {
  const PropertyRow<Cathedrix>* row = propertyRow(inID, inScope);
  if (!row) return AUEffectBase::GetProperty(inID, inScope, inElement, outData);
  // ready() is also true while a successful Initialize is still running, so a listener notified
  // from inside it can read the property back instead of getting this error.
  if (row->needsInitialised && !ready()) return kAudioUnitErr_Uninitialized;
  return (this->*row->get)(inScope, inElement, outData);
}

OSStatus Cathedrix::SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                const void* inData, UInt32 inDataSize) {
  const PropertyRow<Cathedrix>* row = propertyRow(inID, inScope);
  // A row without a setter is handed to the base class too, so the base decides what a write to a
  // read-only property returns.
  if (!row || !row->set) return AUEffectBase::SetProperty(inID, inScope, inElement, inData, inDataSize);
  // This has to come before the setter: those of fixed-size properties ignore their size argument
  // and copy a fixed number of bytes from inData.
  if (!PropertySetSizeFits(*row, inDataSize)) return kAudioUnitErr_InvalidPropertyValue;
  return (this->*row->set)(inScope, inElement, inData, inDataSize);
}

// ----- the rows -----

OSStatus Cathedrix::getCocoaUIProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  // A Get function: the bundle reference is not owned here and must not be released, unlike the
  // URL copied from it below.
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR(kCathedrixBundleIdentifier));
  if (!bundle) {
    LogSink::Line() << "WARNING: failed to load our bundle, where'd it go?";
    return fnfErr;
  }
  CFURLRef url = CFBundleCopyResourceURL(bundle, CFSTR(kCathedrixEditorBundleName), CFSTR("bundle"), nullptr);
  if (!url) return fnfErr;
  // The URL is owned from the copy on, so this early return has to release it. On success it is
  // not released, because the reference goes to the caller inside the struct. The class name is a
  // constant string and needs no such care.
  if (Capacity() < sizeof(AudioUnitCocoaViewInfo)) {
    CFRelease(url);
    return kAudioUnitErr_InvalidPropertyValue;
  }
  AudioUnitCocoaViewInfo info;
  info.mCocoaAUViewBundleLocation = url;
  info.mCocoaAUViewClass[0] = CFSTR(kCathedrixEditorFactoryClass);
  std::memcpy(outData, &info, sizeof(info));
  return noErr;
}

OSStatus Cathedrix::getOfflineRenderProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  if (Capacity() < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
  // The setter keeps only whether the value was non-zero, so a host that wrote 5 reads back 1.
  const UInt32 value = offlineRender.load() ? 1 : 0;
  std::memcpy(outData, &value, sizeof(value));
  return noErr;
}

OSStatus Cathedrix::setOfflineRenderProperty(AudioUnitScope, AudioUnitElement, const void* inData, UInt32) {
  UInt32 value;
  std::memcpy(&value, inData, sizeof(value));
  // The engine is chosen at initialisation: a unit set offline while
  // initialised renders the same output live until the next one.
  offlineRender.store(value != 0);
  return noErr;
}

OSStatus Cathedrix::measureIRFilenameProperty(AudioUnitScope, AudioUnitElement, UInt32& outDataSize, Boolean&) {
  std::lock_guard<std::mutex> lock(irMutex);
  // One byte more than the name, for its closing zero: "/a.wav" has 6 characters and announces 7
  // bytes, and an empty name announces 1.
  outDataSize = static_cast<UInt32>(fileName.size() + 1);
  return noErr;
}

OSStatus Cathedrix::getIRFilenameProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  const std::size_t capacity = Capacity();
  std::string name;
  {
    // Only the copy is made under the lock. Logging and writing to the caller's buffer work on the
    // local name, so a loader thread waiting to install an IR is not held up by them.
    std::lock_guard<std::mutex> lock(irMutex);
    name = fileName;
  }
  if (name.empty()) {
    LogSink::Line() << "Cathedrix::GetProperty(): no fileName, returning null for unit impulse";
    if (capacity > 0) static_cast<char*>(outData)[0] = 0;
  } else {
    LogSink::Line() << "Cathedrix::GetProperty(): returning fileName " << name;
    std::memcpy(outData, name.c_str(), std::min(capacity, name.size() + 1));
  }
  return noErr;
}

OSStatus Cathedrix::setIRFilenameProperty(AudioUnitScope, AudioUnitElement, const void* inData, UInt32 inDataSize) {
  // The path is the given bytes up to the first zero among them; the
  // editor passes the length without the zero.
  const char* bytes = static_cast<const char*>(inData);
  // strnlen never looks past inDataSize, so the bytes need no closing zero: "/a.wav" gives the
  // same 6-character path whether 6 or 7 bytes are passed. A size of 0 gives an empty path.
  const std::string path(bytes, strnlen(bytes, inDataSize));
  bool haveEngine;
  {
    // The test for an engine and the storing of the name share one lock, so no install can change
    // fileName between them. Without an engine there is no pattern to build an IR for, and the
    // path is only noted.
    std::lock_guard<std::mutex> lock(irMutex);
    haveEngine = static_cast<bool>(convolver);
    if (!haveEngine) fileName = path;
  }
  // Called after the lock is released: LoadIR can install a cached IR, which takes irMutex itself,
  // and it reports to listeners, which may read properties that lock it again. std::mutex is not
  // recursive, so holding it here would deadlock.
  if (haveEngine) LoadIR(path);
  return noErr;
}

OSStatus Cathedrix::getReserved1Property(AudioUnitScope, AudioUnitElement, void* outData) {
  std::memset(outData, 0, std::min<std::size_t>(Capacity(), 4096));
  return noErr;
}

OSStatus Cathedrix::measureIRSamplesProperty(AudioUnitScope, AudioUnitElement, UInt32& outDataSize, Boolean&) {
  std::lock_guard<std::mutex> lock(irMutex);
  if (!currentIR) return kAudioUnitErr_Uninitialized;
  // Size in bytes of the first channel alone, at 4 bytes per float sample: 48000 samples announce
  // 192000 bytes. An IR without filters announces 0, whereas having no IR at all is an error.
  outDataSize =
      currentIR->getFilters().empty() ? 0 : static_cast<UInt32>(4 * currentIR->getFilters().front()->length);
  return noErr;
}

OSStatus Cathedrix::getIRSamplesProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  // The shared pointer keeps the samples alive during the copy even if another thread installs a
  // new IR meanwhile, so a long copy needs no lock.
  boost::shared_ptr<Filter> filter = getMonoIR();
  if (filter) {
    // The IR may have changed since its size was announced. With 192000 bytes announced, at most
    // 48000 samples are copied from a longer IR, and a shorter one gives only what it has.
    const std::size_t count = std::min<std::size_t>(Capacity() / sizeof(float), filter->length);
    std::memcpy(outData, filter->samples, count * sizeof(float));
  }
  return noErr;
}

OSStatus Cathedrix::getPeakProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  // Reading and resetting are one atomic step, so a peak noted by the render thread cannot fall
  // between them and be lost. Every read starts a new measuring period, for all readers together.
  const Float32 value = peak.exchange(0.0f);
  std::memcpy(outData, &value, std::min(Capacity(), sizeof(value)));
  return noErr;
}

OSStatus Cathedrix::getIRLoadingStatusProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  IRLoadingStatus record;
  readStatus(record);
  std::memcpy(outData, &record, std::min(Capacity(), sizeof(record)));
  return noErr;
}

OSStatus Cathedrix::setIRLoadingStatusProperty(AudioUnitScope, AudioUnitElement, const void* inData, UInt32) {
  SInt32 requested;
  // Only the status field is taken, from its offset inside the record; the path the caller passes
  // along is ignored. A cancel request is the one value a host may write, since the other states
  // are reported by the effect itself.
  std::memcpy(&requested, static_cast<const char*>(inData) + offsetof(IRLoadingStatus, status), sizeof(requested));
  if (requested != kIRLoadingStatus_CancelRequested) return kAudioUnitErr_InvalidPropertyValue;
  LogSink::Line() << "Cathedrix::SetProperty(IRLoadingStatus): cancelling background thread";
  // This may join the loader thread, which can itself need irMutex or statusMutex to finish, so
  // neither may be held here.
  cancelIRLoadingThread();
  return noErr;
}

OSStatus Cathedrix::getIRInfoProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  // These zeros are the answer while there is no IR or it has no filters.
  IRInfo info = {0, 0.0f};
  {
    std::lock_guard<std::mutex> lock(irMutex);
    if (currentIR && !currentIR->getFilters().empty()) {
      info.numChannels = static_cast<UInt32>(currentIR->getFilters().size());
      const float length = static_cast<float>(currentIR->getFilters().front()->length);
      // Length of the first channel in seconds at the unit's rate: 96000 samples at 48000 Hz give
      // 2.0. sampleRate is guarded by irMutex as well, so it is read inside the same lock as the
      // IR.
      info.seconds = static_cast<float>(static_cast<double>(length) / sampleRate);
    }
  }
  std::memcpy(outData, &info, std::min(Capacity(), sizeof(info)));
  return noErr;
}

OSStatus Cathedrix::getReserved6Property(AudioUnitScope, AudioUnitElement, void* outData) {
  const SInt32 value = -1;
  std::memcpy(outData, &value, std::min(Capacity(), sizeof(value)));
  return noErr;
}

OSStatus Cathedrix::getIRSourceProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  IRSource source;
  {
    // The whole record is copied under one lock, so its fields all describe the same IR even when
    // an install runs at the same time.
    std::lock_guard<std::mutex> lock(irMutex);
    source = currentSource;
  }
  std::memcpy(outData, &source, std::min(Capacity(), sizeof(source)));
  return noErr;
}

OSStatus Cathedrix::getNominalFramesProperty(AudioUnitScope, AudioUnitElement, void* outData) {
  if (Capacity() < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
  const UInt32 value = nominalFrames.load();
  std::memcpy(outData, &value, sizeof(value));
  return noErr;
}

OSStatus Cathedrix::setNominalFramesProperty(AudioUnitScope, AudioUnitElement, const void* inData, UInt32) {
  UInt32 value;
  std::memcpy(&value, inData, sizeof(value));
  // Stored as given and before the engine is touched, so the next Initialize finds it even when
  // changeFrame does nothing. With a maximum of 4096 frames, writing 512 asks for a frame of 512
  // and writing 0 asks for 4096; 8192 is held to 4096 by changeFrame but still reads back as 8192.
  nominalFrames.store(value);
  // While initialised the engine changes frame at once, without a break in
  // the sound; 0 goes back to the largest slice.
  if (IsInitialized()) changeFrame(value ? value : GetMaxFramesPerSlice());
  return noErr;
}
