// A small gain effect on AUEffectBase, the platform layer's own test
// component: out = in x gain, with a log of the slices it processed.
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/AUEffectBase.h"
#include "platform/CoreFoundation.h"
#include "tests/platform/component/TestGainProperties.h"

using namespace test_gain;

// The render call writes the slice log that property calls read and empty, and the tail time is
// both set and asked for from outside. Those can happen on different threads, so mMutex guards
// mSlices, mSliceCount and mTailSeconds.
class TestGainEffect : public AUEffectBase {
 public:
  // The elements are created first because the parameters live in the global one. Two indexed
  // parameters cover IDs 0 and 1, which are exactly kGain and kScratch.
  explicit TestGainEffect(ComponentInstance instance) : AUEffectBase(instance) {
    CreateElements();
    Globals()->UseIndexedParameters(2);
    SetParameter(kGain, 1.0f);
    SetParameter(kScratch, 0.0f);
  }

  // IDs are unsigned, so the one comparison with kScratch leaves only 0 and 1, and the code below
  // can treat "not kGain" as kScratch.
  OSStatus GetParameterInfo(AudioUnitScope scope, AudioUnitParameterID id, AudioUnitParameterInfo& info) override {
    if (scope != kAudioUnitScope_Global || id > kScratch) return kAudioUnitErr_InvalidParameter;
    const char* name = id == kGain ? "Gain" : "Scratch";
    // Both names are far shorter than the field, so strncpy fills the rest with zeros and the name
    // ends properly.
    std::strncpy(info.name, name, sizeof info.name - 1);
    // CFSTR takes a literal, not the variable above. Its strings are constants, so the flags don't
    // ask the host to release the name.
    info.cfNameString = CFSTR("Gain");
    if (id == kScratch) info.cfNameString = CFSTR("Scratch");
    info.unit = kAudioUnitParameterUnit_LinearGain;
    info.minValue = 0;
    info.maxValue = 2;
    info.defaultValue = id == kGain ? 1 : 0;
    info.flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable |
                 kAudioUnitParameterFlag_HasCFNameString;
    if (id == kScratch) info.flags |= kAudioUnitParameterFlag_OmitFromPresets;
    return noErr;
  }

  bool SupportsTail() override { return true; }
  Float64 GetTailTime() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTailSeconds;
  }

  OSStatus GetPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, UInt32& size,
                           Boolean& writable) override {
    if (scope == kAudioUnitScope_Global) {
      switch (id) {
        case kSliceLog: {
          std::lock_guard<std::mutex> lock(mMutex);
          // Three logged slices of 12 bytes each announce 36 bytes. The log may grow between this
          // answer and the read, which is why GetProperty works from the capacity instead of this
          // size.
          size = mSliceCount * sizeof(SliceRecord);
          writable = false;
          return noErr;
        }
        case kTailSeconds:
          size = sizeof(Float64);
          writable = true;
          return noErr;
        // GetProperty has no case for these two, so a read of either goes to the base class.
        case kNotify:
        case kBlobSize:
          size = sizeof(UInt32);
          writable = true;
          return noErr;
        case kBlob:
          size = mBlobSize;
          writable = false;
          return noErr;
        case kResourcePath:
          size = 1024;
          writable = false;
          return noErr;
      }
    }
    return AUEffectBase::GetPropertyInfo(id, scope, element, size, writable);
  }

  OSStatus GetProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data) override {
    if (scope == kAudioUnitScope_Global) {
      switch (id) {
        case kSliceLog: {
          std::lock_guard<std::mutex> lock(mMutex);
          // With five records logged and room for 24 bytes, the first two are copied. The count
          // then returns to zero under the same lock, so no slice can slip in between the copy and
          // the reset.
          const UInt32 fit = std::min<UInt32>(mSliceCount, PropertyDataCapacity() / sizeof(SliceRecord));
          std::memcpy(data, mSlices, fit * sizeof(SliceRecord));
          mSliceCount = 0;
          return noErr;
        }
        case kTailSeconds: {
          std::lock_guard<std::mutex> lock(mMutex);
          std::memcpy(data, &mTailSeconds, sizeof mTailSeconds);
          return noErr;
        }
        case kBlob: {
          auto* bytes = static_cast<unsigned char*>(data);
          // Filling follows the capacity, not mBlobSize, and the pattern starts again at 0 after
          // byte 255.
          for (UInt32 i = 0; i < PropertyDataCapacity(); ++i) bytes[i] = static_cast<unsigned char>(i & 0xff);
          return noErr;
        }
        case kResourcePath: {
          // The 1024 here, in the path call below and in GetPropertyInfo must stay equal, since
          // the whole announced size is cleared.
          std::memset(data, 0, 1024);
          CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("org.cathedrix.test.gain"));
          if (!bundle) return fnfErr;
          // The Copy call hands over a reference, which is released below. The bundle came from a
          // Get call and is not owned, so it is not released.
          CFURLRef url = CFBundleCopyResourceURL(bundle, CFSTR("hello"), CFSTR("txt"), nullptr);
          if (!url) return fnfErr;
          CFURLGetFileSystemRepresentation(url, true, static_cast<UInt8*>(data), 1024);
          CFRelease(url);
          return noErr;
        }
      }
    }
    return AUEffectBase::GetProperty(id, scope, element, data);
  }

  OSStatus SetProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                       UInt32 size) override {
    if (scope == kAudioUnitScope_Global) {
      switch (id) {
        case kTailSeconds: {
          if (size != sizeof(Float64)) return kAudioUnitErr_InvalidPropertyValue;
          std::lock_guard<std::mutex> lock(mMutex);
          std::memcpy(&mTailSeconds, data, sizeof mTailSeconds);
          return noErr;
        }
        case kNotify: {
          if (size != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
          UInt32 how;
          std::memcpy(&how, data, sizeof how);
          // Values other than 2 notify on the calling thread. mMutex is not held on either path,
          // so a listener can read the log or the tail time from inside its callback without a
          // deadlock.
          if (how == 2) {
            std::thread([this] { PropertyChanged(kNotified, kAudioUnitScope_Global, 0); }).join();
          } else {
            PropertyChanged(kNotified, kAudioUnitScope_Global, 0);
          }
          return noErr;
        }
        case kBlobSize:
          if (size != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
          std::memcpy(&mBlobSize, data, sizeof mBlobSize);
          return noErr;
      }
    }
    return AUEffectBase::SetProperty(id, scope, element, data, size);
  }

  OSStatus ProcessBufferLists(AudioUnitRenderActionFlags& flags, const AudioBufferList& in, AudioBufferList& out,
                              UInt32 frames) override {
    // The input question has to come before the output silence bit is set in the same flags
    // variable.
    const bool silent = IsInputSilent(flags, frames);
    // The gain is read once per slice, so the logged value is the one applied to all of its
    // samples.
    const Float32 gain = GetParameter(kGain);
    Record(frames, gain, silent);
    flags |= kAudioUnitRenderAction_OutputIsSilence;
    // A silent slice is logged too, but returns with the output buffers unwritten and the silence
    // bit standing for them. The bit is cleared only after samples have been written.
    if (silent) return noErr;
    for (UInt32 c = 0; c < out.mNumberBuffers; ++c) {
      const auto* source = static_cast<const Float32*>(in.mBuffers[c].mData);
      auto* destination = static_cast<Float32*>(out.mBuffers[c].mData);
      for (UInt32 i = 0; i < frames; ++i) destination[i] = source[i] * gain;
    }
    flags &= ~kAudioUnitRenderAction_OutputIsSilence;
    return noErr;
  }

 private:
  // Keeps the first 64 slices since the last read and drops later ones. The fixed array means that
  // the render call does not allocate here.
  void Record(UInt32 frames, Float32 gain, bool silent) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSliceCount < kMaxSliceRecords) mSlices[mSliceCount++] = {frames, gain, silent ? 1u : 0u};
  }

  std::mutex mMutex;
  Float64 mTailSeconds = 0;
  SliceRecord mSlices[kMaxSliceRecords] = {};
  UInt32 mSliceCount = 0;
  UInt32 mBlobSize = 16;
};

// Components whose construction fails, one way each.
class ThrowsBadAlloc : public AUEffectBase {
 public:
  // The base is complete when this throws, so unwinding runs the base destructor but not the one
  // of this class.
  explicit ThrowsBadAlloc(ComponentInstance instance) : AUEffectBase(instance) { throw std::bad_alloc(); }
};
class ThrowsInteger : public AUEffectBase {
 public:
  // A plain int is no std::exception, so only a handler for int or a catch-all receives it.
  explicit ThrowsInteger(ComponentInstance instance) : AUEffectBase(instance) { throw int(kThrownInteger); }
};
class ThrowsOther : public AUEffectBase {
 public:
  // This is a std::exception, but neither a std::bad_alloc nor an int, so it takes the remaining
  // way through the handlers.
  explicit ThrowsOther(ComponentInstance instance) : AUEffectBase(instance) {
    throw std::runtime_error("refused");
  }
};

CATHEDRIX_COMPONENT_ENTRY(TestGainEffect, TestGainEntry)
CATHEDRIX_COMPONENT_ENTRY(ThrowsBadAlloc, ThrowsBadAllocEntry)
CATHEDRIX_COMPONENT_ENTRY(ThrowsInteger, ThrowsIntegerEntry)
CATHEDRIX_COMPONENT_ENTRY(ThrowsOther, ThrowsOtherEntry)
