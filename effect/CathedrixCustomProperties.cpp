// The custom properties of the effect (the IR file name, its samples and
// description and source, the loading status, the peak) and the Cocoa view.

#include "effect/Cathedrix.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/CoreFoundation.h"
#include "support/LogSink.h"

using Convolver::Filter;

OSStatus Cathedrix::GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                    UInt32& outDataSize, Boolean& outWritable) {
  if (inScope == kAudioUnitScope_Global) {
    switch (inID) {
      case kAudioUnitProperty_CocoaUI:
        outDataSize = sizeof(AudioUnitCocoaViewInfo);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRFilename: {
        std::lock_guard<std::mutex> lock(irMutex);
        outDataSize = static_cast<UInt32>(fileName.size() + 1);
        outWritable = true;
        return noErr;
      }
      case kCathedrixProperty_Reserved1:
        outDataSize = 4096;
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRSamples: {
        std::lock_guard<std::mutex> lock(irMutex);
        if (!currentIR) return kAudioUnitErr_Uninitialized;
        outDataSize = currentIR->getFilters().empty()
                          ? 0
                          : static_cast<UInt32>(4 * currentIR->getFilters().front()->length);
        outWritable = false;
        return noErr;
      }
      case kCathedrixProperty_Peak:
        outDataSize = sizeof(Float32);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRLoadingStatus:
        outDataSize = sizeof(IRLoadingStatus);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRInfo:
        outDataSize = sizeof(IRInfo);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRSource:
        outDataSize = sizeof(IRSource);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_Reserved6:
        outDataSize = sizeof(SInt32);
        outWritable = false;
        return noErr;
      case kAudioUnitProperty_OfflineRender:
      case kCathedrixProperty_NominalFramesPerSlice:
        outDataSize = sizeof(UInt32);
        outWritable = true;
        return noErr;
      default:
        break;
    }
  }
  return AUEffectBase::GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
}

OSStatus Cathedrix::GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                void* outData) {
  if (inScope != kAudioUnitScope_Global)
    return AUEffectBase::GetProperty(inID, inScope, inElement, outData);
  // What the preceding info call announced: never write beyond it, even if
  // the value has grown since.
  const std::size_t capacity = AUBase::PropertyDataCapacity();
  switch (inID) {
    case kAudioUnitProperty_CocoaUI: {
      CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR(kCathedrixBundleIdentifier));
      if (!bundle) {
        LogSink::Line() << "WARNING: failed to load our bundle, where'd it go?";
        return fnfErr;
      }
      CFURLRef url =
          CFBundleCopyResourceURL(bundle, CFSTR(kCathedrixEditorBundleName), CFSTR("bundle"), nullptr);
      if (!url) return fnfErr;
      if (capacity < sizeof(AudioUnitCocoaViewInfo)) {
        CFRelease(url);
        return kAudioUnitErr_InvalidPropertyValue;
      }
      AudioUnitCocoaViewInfo info;
      info.mCocoaAUViewBundleLocation = url;
      info.mCocoaAUViewClass[0] = CFSTR(kCathedrixEditorFactoryClass);
      std::memcpy(outData, &info, sizeof(info));
      return noErr;
    }
    case kCathedrixProperty_Reserved6: {
      const SInt32 value = -1;
      std::memcpy(outData, &value, std::min(capacity, sizeof(value)));
      return noErr;
    }
    case kAudioUnitProperty_OfflineRender: {
      if (capacity < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
      const UInt32 value = offlineRender.load() ? 1 : 0;
      std::memcpy(outData, &value, sizeof(value));
      return noErr;
    }
    case kCathedrixProperty_NominalFramesPerSlice: {
      if (capacity < sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
      const UInt32 value = nominalFrames.load();
      std::memcpy(outData, &value, sizeof(value));
      return noErr;
    }
    case kCathedrixProperty_IRFilename:
    case kCathedrixProperty_Reserved1:
    case kCathedrixProperty_IRSamples:
    case kCathedrixProperty_Peak:
    case kCathedrixProperty_IRLoadingStatus:
    case kCathedrixProperty_IRInfo:
    case kCathedrixProperty_IRSource:
      if (!ready()) return kAudioUnitErr_Uninitialized;
      break;
    default:
      return AUEffectBase::GetProperty(inID, inScope, inElement, outData);
  }

  switch (inID) {
    case kCathedrixProperty_IRFilename: {
      std::string name;
      {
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
    case kCathedrixProperty_Reserved1:
      std::memset(outData, 0, std::min<std::size_t>(capacity, 4096));
      return noErr;
    case kCathedrixProperty_IRSamples: {
      boost::shared_ptr<Filter> filter = getMonoIR();
      if (filter) {
        const std::size_t count = std::min<std::size_t>(capacity / sizeof(float), filter->length);
        std::memcpy(outData, filter->samples, count * sizeof(float));
      }
      return noErr;
    }
    case kCathedrixProperty_Peak: {
      const Float32 value = peak.exchange(0.0f);
      std::memcpy(outData, &value, std::min(capacity, sizeof(value)));
      return noErr;
    }
    case kCathedrixProperty_IRLoadingStatus: {
      IRLoadingStatus record;
      readStatus(record);
      std::memcpy(outData, &record, std::min(capacity, sizeof(record)));
      return noErr;
    }
    case kCathedrixProperty_IRInfo: {
      IRInfo info = {0, 0.0f};
      {
        std::lock_guard<std::mutex> lock(irMutex);
        if (currentIR && !currentIR->getFilters().empty()) {
          info.numChannels = static_cast<UInt32>(currentIR->getFilters().size());
          const float length = static_cast<float>(currentIR->getFilters().front()->length);
          info.seconds = static_cast<float>(static_cast<double>(length) / sampleRate);
        }
      }
      std::memcpy(outData, &info, std::min(capacity, sizeof(info)));
      return noErr;
    }
    case kCathedrixProperty_IRSource: {
      IRSource source;
      {
        std::lock_guard<std::mutex> lock(irMutex);
        source = currentSource;
      }
      std::memcpy(outData, &source, std::min(capacity, sizeof(source)));
      return noErr;
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus Cathedrix::SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                const void* inData, UInt32 inDataSize) {
  if (inScope == kAudioUnitScope_Global) {
    switch (inID) {
      case kCathedrixProperty_IRFilename: {
        // The path is the given bytes up to the first zero among them; the
        // editor passes the length without the zero.
        const char* bytes = static_cast<const char*>(inData);
        const std::string path(bytes, strnlen(bytes, inDataSize));
        bool haveEngine;
        {
          std::lock_guard<std::mutex> lock(irMutex);
          haveEngine = static_cast<bool>(convolver);
          if (!haveEngine) fileName = path;
        }
        if (haveEngine) LoadIR(path);
        return noErr;
      }
      case kCathedrixProperty_IRLoadingStatus: {
        if (inDataSize < sizeof(IRLoadingStatus)) return kAudioUnitErr_InvalidPropertyValue;
        SInt32 requested;
        std::memcpy(&requested, static_cast<const char*>(inData) + offsetof(IRLoadingStatus, status),
                    sizeof(requested));
        if (requested != kIRLoadingStatus_CancelRequested) return kAudioUnitErr_InvalidPropertyValue;
        LogSink::Line() << "Cathedrix::SetProperty(IRLoadingStatus): cancelling background thread";
        cancelIRLoadingThread();
        return noErr;
      }
      case kAudioUnitProperty_OfflineRender: {
        if (inDataSize != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
        UInt32 value;
        std::memcpy(&value, inData, sizeof(value));
        // The engine is chosen at initialisation: a unit set offline while
        // initialised renders the same output live until the next one.
        offlineRender.store(value != 0);
        return noErr;
      }
      case kCathedrixProperty_NominalFramesPerSlice: {
        if (inDataSize != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
        UInt32 value;
        std::memcpy(&value, inData, sizeof(value));
        nominalFrames.store(value);
        // While initialised the engine changes frame at once, without a
        // break in the sound; 0 goes back to the largest slice.
        if (IsInitialized()) changeFrame(value ? value : GetMaxFramesPerSlice());
        return noErr;
      }
      default:
        break;
    }
  }
  return AUEffectBase::SetProperty(inID, inScope, inElement, inData, inDataSize);
}
