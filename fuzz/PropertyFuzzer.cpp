// Property writes through the host calls: each input is a short script of
// host calls on a fresh instance of the effect (set and get properties with
// any id, scope, element, size and bytes; initialise, uninitialise, reset,
// render a slice, set parameters, wait for a background load). Values that carry pointers (class info,
// connections, render callbacks, preset names) get real objects of the
// harness, since no host can hand over a pointer it does not have.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "effect/CathedrixProperties.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/PropertyScript.h"
#include "platform/CoreAudioTypes.h"

namespace {

using namespace fuzz;


// Render callback that supplies zeros as the effect's input. It clears the smaller of the buffer's
// own size and frames * 4 bytes, so a buffer shorter than the slice is not overrun, and it passes
// over buffers without memory.
OSStatus silence(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                 AudioBufferList* data) {
  for (UInt32 i = 0; i < data->mNumberBuffers; ++i)
    if (data->mBuffers[i].mData)
      std::memset(data->mBuffers[i].mData, 0, std::min<std::size_t>(data->mBuffers[i].mDataByteSize, frames * 4u));
  return noErr;
}

// A listener that reads what it is told about, as hosts do.
void listener(void*, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) {
  // The buffer is local to the call, so notifications on different threads share nothing here. The
  // result is dropped: the read itself is what is exercised.
  std::vector<unsigned char> value(kMostBytes);
  UInt32 size = static_cast<UInt32>(value.size());
  AudioUnitGetProperty(unit, id, scope, element, value.data(), &size);
}

// The range includes kIdCount, one past the last index. That extra draw stands for any 32-bit id,
// so unknown ids are tried beside the listed ones.
AudioUnitPropertyID pickId(FuzzedDataProvider& in) {
  const std::size_t index = in.ConsumeIntegralInRange<std::size_t>(0, kIdCount);
  return index < kIdCount ? kIds[index] : in.ConsumeIntegral<AudioUnitPropertyID>();
}

// Bytes 0 to 249 fold onto scopes 0 to 4, 50 bytes for each: 7 gives 2. The six bytes from 250 up
// draw any 32-bit scope instead, so most steps name a small scope and a few a wild one.
AudioUnitScope pickScope(FuzzedDataProvider& in) {
  const std::uint8_t scope = in.ConsumeIntegral<std::uint8_t>();
  return scope < 250 ? scope % 5 : in.ConsumeIntegral<AudioUnitScope>();
}

// As pickScope, folded onto elements 0 to 2: 7 gives 1, and 250 or more draws any element.
AudioUnitElement pickElement(FuzzedDataProvider& in) {
  const std::uint8_t element = in.ConsumeIntegral<std::uint8_t>();
  return element < 250 ? element % 3 : in.ConsumeIntegral<AudioUnitElement>();
}

// Puts the harness's own objects where a value holds pointers.
void fillPointers(AudioUnitPropertyID id, std::vector<std::uint8_t>& bytes, AudioUnit unit, AudioUnit other,
                  FuzzedDataProvider& in, std::vector<CFTypeRef>& keep) {
  // Writes the pointer only where it fits whole. With 8-byte pointers, a 4-byte value keeps the
  // script's bytes, and so do the bytes around a pointer that was written, such as the other
  // fields of a connection.
  auto put = [&bytes](std::size_t offset, const void* pointer) {
    if (bytes.size() >= offset + sizeof(pointer)) std::memcpy(bytes.data() + offset, &pointer, sizeof(pointer));
  };
  switch (id) {
    case kAudioUnitProperty_ClassInfo: {
      // A preset the unit itself saved, with one value replaced by any
      // property-list value read from the script.
      CFPropertyListRef saved = nullptr;
      // The caller owns what this call returns, so saved is released on both branches below. It
      // stays null when the call fails.
      UInt32 size = sizeof(saved);
      AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &saved, &size);
      if (saved && CFGetTypeID(saved) == CFDictionaryGetTypeID()) {
        // The copy keeps its own references to the values, so the saved dictionary can go at once.
        CFMutableDictionaryRef state =
            CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(saved));
        CFRelease(saved);
        const std::string text = in.ConsumeRandomLengthString(256);
        CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                      static_cast<CFIndex>(text.size()));
        // Text that is no property list gives null, and the key is then removed instead of
        // replaced. One script can so reach both a value of the wrong type and a missing key.
        CFPropertyListRef value = CFPropertyListCreateFromXMLData(nullptr, data, 0, nullptr);
        CFRelease(data);
        static const char* const kKeys[] = {"version", "type", "subtype", "manufacturer", "data", "name",
                                            kCathedrixPresetKeyIRFilename};
        CFStringRef key = CFStringCreateWithCString(
            nullptr, kKeys[in.ConsumeIntegralInRange<std::size_t>(0, 6)], kCFStringEncodingUTF8);
        if (value) CFDictionarySetValue(state, key, value);
        else CFDictionaryRemoveValue(state, key);
        CFRelease(key);
        if (value) CFRelease(value);
        // The property value holds just the bare pointer, so the dictionary has to outlive the
        // call that sets it. The list keeps this reference until the units are closed.
        keep.push_back(state);
        put(0, state);
      } else {
        if (saved) CFRelease(saved);
        put(0, nullptr);
      }
      break;
    }
    case kAudioUnitProperty_MakeConnection:
      // Source: none, the unit itself, or another open unit.
      put(0, (const void*[]){nullptr, unit, other}[in.ConsumeIntegralInRange<int>(0, 2)]);
      break;
    case kAudioUnitProperty_SetRenderCallback: {
      // Half the draws give a null function. Only a value with room for the whole struct receives
      // it; bytes after the struct stay as the script had them.
      AURenderCallbackStruct callback = {in.ConsumeBool() ? &silence : nullptr, nullptr};
      if (bytes.size() >= sizeof(callback)) std::memcpy(bytes.data(), &callback, sizeof(callback));
      break;
    }
    case kAudioUnitProperty_PresentPreset: {
      const std::string text = in.ConsumeRandomLengthString(64);
      // The name ends at the first zero byte of the text. Text that is not valid UTF-8 gives a
      // null name, which is passed on but not kept for release.
      CFStringRef name = in.ConsumeBool() ? CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8)
                                          : nullptr;
      if (name) keep.push_back(name);
      put(offsetof(AUPreset, presetName), name);
      break;
    }
    default:
      break;
  }
}

// Renders one slice in the unit's present output format. The early returns come before anything is
// drawn from the script, so a unit without a usable format leaves the remaining bytes to the next
// step.
void renderSlice(AudioUnit unit, FuzzedDataProvider& in) {
  AudioStreamBasicDescription format = {};
  UInt32 size = sizeof(format);
  if (AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format, &size) != noErr)
    return;
  const UInt32 channels = format.mChannelsPerFrame;
  // Bounds the buffers below, since earlier steps may have set the format.
  if (channels == 0 || channels > 64) return;
  const UInt32 frames = in.ConsumeIntegralInRange<UInt32>(0, kMostFrames);
  // Chooses who supplies the output memory. Null data pointers ask the unit to render into buffers
  // of its own; otherwise the slices of samples are used.
  const bool unitMemory = in.ConsumeBool();
  std::vector<float> samples(static_cast<std::size_t>(channels) * frames);
  std::vector<unsigned char> listBytes(AudioBufferListByteSize(channels));
  auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
  list->mNumberBuffers = channels;
  for (UInt32 c = 0; c < channels; ++c) {
    list->mBuffers[c].mNumberChannels = 1;
    list->mBuffers[c].mDataByteSize = frames * sizeof(float);
    // Each channel has its own run of the one vector: with 256 frames, channel 1 starts at sample
    // 256. The vector outlives the render call, as it must.
    list->mBuffers[c].mData = unitMemory ? nullptr : samples.data() + c * frames;
  }
  AudioUnitRenderActionFlags flags = 0;
  AudioTimeStamp time = {};
  // Only the sample time is marked valid, and it is 0 for each slice, so time does not advance
  // between renders.
  time.mFlags = kAudioTimeStampSampleTimeValid;
  AudioUnitRender(unit, &flags, &time, 0, frames, list);
}


// Waits (a little) for a background load to end, so that scripts reach what
// follows a load: the new IR in the render, its samples and info.
void waitForLoad(AudioUnit unit) {
  // At most 200 waits of 5 ms, about one second. A load still running then is left to go on and
  // the script continues; a failed read of the status also ends the wait.
  for (int i = 0; i < 200; ++i) {
    IRLoadingStatus status = {};
    UInt32 size = sizeof(status);
    if (AudioUnitGetProperty(unit, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &status, &size) !=
            noErr ||
        status.status != kIRLoadingStatus_Loading)
      return;
    usleep(5000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  // Relative IR paths are taken from the scratch folder, which holds a short
  // stereo IR and a file that is not audio.
  fuzz::writeStereoIR(fuzz::scratchFile("ir.wav"), 64);
  const std::uint8_t text[] = "not audio";
  // The size counts the closing zero of the text, so the file has 10 bytes. Its name ends in .wav
  // although the content is no audio.
  fuzz::writeFile(fuzz::scratchFile("text.wav"), text, sizeof(text));
  return 0;
}

// Runs one script on a fresh unit. Results of the calls are mostly ignored, since refusing a bad
// value is a valid answer; what counts as a finding is a crash, or a reported size larger than the
// buffer given.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  AudioUnit unit = fuzz::openEffect();
  // Never driven by the script itself: it serves as the source that a connection may name.
  AudioUnit other = fuzz::openEffect();
  // Gives the unit an input from the start, so a render step can work without the script having
  // set one. A later step may replace it.
  AURenderCallbackStruct callback = {&silence, nullptr};
  AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                       sizeof(callback));
  AudioUnitAddPropertyListener(unit, kCathedrixProperty_IRLoadingStatus, &listener, nullptr);
  AudioUnitAddPropertyListener(unit, kCathedrixProperty_IRSamples, &listener, nullptr);
  std::vector<CFTypeRef> keep;

  // Ends after 64 steps or when the script runs out. A step cut short still completes, because an
  // exhausted provider returns the lowest value of a range and empty byte strings.
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, kLastStep)) {
      case kSetProperty:
      // Two labels share this step, which gives it twice the odds of a step with one label.
      // Rendering is doubled in the same way.
      case kSetPropertyToo: {
        const AudioUnitPropertyID id = pickId(in);
        const AudioUnitScope scope = pickScope(in);
        const AudioUnitElement element = pickElement(in);
        // Fewer bytes come back when the script holds less than the drawn size, so the size passed
        // on is taken from the vector.
        std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, kMostBytes));
        fillPointers(id, bytes, unit, other, in, keep);
        // The name "ir.wav" becomes the path of the IR written at set-up. Absolute paths and
        // values starting with a zero byte pass unchanged. The prefix goes in last and may take
        // the value beyond kMostBytes.
        if (id == kCathedrixProperty_IRFilename && !bytes.empty() && bytes[0] != '/' && bytes[0] != 0) {
          const std::string folder = fuzz::scratchFolder() + "/";
          bytes.insert(bytes.begin(), folder.begin(), folder.end());
        }
        AudioUnitSetProperty(unit, id, scope, element, bytes.empty() ? nullptr : bytes.data(),
                             static_cast<UInt32>(bytes.size()));
        break;
      }
      case kGetProperty: {
        const AudioUnitPropertyID id = pickId(in);
        const AudioUnitScope scope = pickScope(in);
        const AudioUnitElement element = pickElement(in);
        UInt32 infoSize = 0;
        Boolean writable = false;
        AudioUnitGetPropertyInfo(unit, id, scope, element, &infoSize, &writable);
        // Any buffer size up to the value's; the unit copies no more. No
        // buffer asks for the size alone.
        std::vector<std::uint8_t> value(in.ConsumeIntegralInRange<std::size_t>(0, kMostBytes));
        UInt32 valueSize = static_cast<UInt32>(value.size());
        if (value.empty()) {
          AudioUnitGetProperty(unit, id, scope, element, nullptr, &valueSize);
          break;
        }
        // valueSize goes in as the room available and comes back as the bytes written. More than
        // the room would mean an overrun, hence the abort.
        const OSStatus status = AudioUnitGetProperty(unit, id, scope, element, value.data(), &valueSize);
        if (status == noErr && valueSize > value.size()) std::abort();
        // Object values belong to the caller.
        if (status == noErr && valueSize == sizeof(CFTypeRef) &&
            (id == kAudioUnitProperty_ClassInfo || id == kAudioUnitProperty_ParameterValueStrings ||
             id == kAudioUnitProperty_FactoryPresets)) {
          // Reached only when a whole pointer came back, as part of one must not be released. It
          // is copied out because the byte vector is not typed storage.
          CFTypeRef object = nullptr;
          std::memcpy(&object, value.data(), sizeof(object));
          if (object) CFRelease(object);
        }
        if (status == noErr && id == kAudioUnitProperty_CocoaUI && valueSize == sizeof(AudioUnitCocoaViewInfo)) {
          AudioUnitCocoaViewInfo info;
          std::memcpy(&info, value.data(), sizeof(info));
          if (info.mCocoaAUViewBundleLocation) CFRelease(info.mCocoaAUViewBundleLocation);
        }
        if (status == noErr && id == kAudioUnitProperty_PresentPreset && valueSize == sizeof(AUPreset)) {
          // Again only for a whole record: a shorter one may lack part of the name pointer.
          AUPreset preset;
          std::memcpy(&preset, value.data(), sizeof(preset));
          if (preset.presetName) CFRelease(preset.presetName);
        }
        break;
      }
      case kInitialize:
        AudioUnitInitialize(unit);
        break;
      case kUninitialize:
        AudioUnitUninitialize(unit);
        break;
      case kReset:
        AudioUnitReset(unit, pickScope(in), pickElement(in));
        break;
      case kRender:
      case kRenderToo:
        renderSlice(unit, in);
        break;
      case kWaitForLoad:
        waitForLoad(unit);
        break;
      case kSetParameter:
        // Ids 0 and 1 are the mix and the gain; 2 and 3 name no parameter of the table. The value
        // can be any finite float, far outside the table's ranges.
        AudioUnitSetParameter(unit, in.ConsumeIntegralInRange<AudioUnitParameterID>(0, 3), pickScope(in),
                              pickElement(in), in.ConsumeFloatingPoint<float>(), 0);
        break;
    }
  }
  // Removed with the same function and user data they were added with, while the unit is still
  // open.
  AudioUnitRemovePropertyListenerWithUserData(unit, kCathedrixProperty_IRLoadingStatus, &listener, nullptr);
  AudioUnitRemovePropertyListenerWithUserData(unit, kCathedrixProperty_IRSamples, &listener, nullptr);
  // Closed before the other unit, which a connection may have made its source.
  CloseComponent(unit);
  CloseComponent(other);
  // Last, so that no open unit can still refer to an object whose only reference is the one held
  // here.
  for (CFTypeRef object : keep) CFRelease(object);
  return 0;
}
