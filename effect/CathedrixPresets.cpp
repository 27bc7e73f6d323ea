// Presets: the IR file name stored beside the base's class info, and
// loaded (or remembered for the next initialisation) when one is restored.

#include "effect/Cathedrix.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"
#include "support/LogSink.h"

// The base builds the dictionary first and the IR name is added to it, so when the base fails its
// error is returned and nothing is added.
OSStatus Cathedrix::SaveState(CFPropertyListRef* outData) {
  LogSink::Line() << "Cathedrix::SateState()";
  OSStatus result = AUEffectBase::SaveState(outData);
  if (result != noErr) return result;
  std::string name;
  {
    // The name is copied under irMutex and the lock dropped before the logging and CoreFoundation
    // calls, which then work on the copy.
    std::lock_guard<std::mutex> lock(irMutex);
    name = fileName;
  }
  if (!name.empty()) {
    LogSink::Line() << "Cathedrix::SaveState(): saving ir filename " << name;
    // Bytes that are not valid UTF-8 give a null string here. That ends in the warning below, and
    // the save still returns noErr without the key.
    CFStringRef value = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(name.data()),
                                                static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false);
    if (value && outData && *outData && CFGetTypeID(*outData) == CFDictionaryGetTypeID()) {
      // The type check tells a dictionary from other values but not a mutable one from an
      // immutable one, so this cast relies on the base handing out a mutable dictionary.
      CFDictionarySetValue(reinterpret_cast<CFMutableDictionaryRef>(const_cast<void*>(*outData)),
                           CFSTR(kCathedrixPresetKeyIRFilename), value);
    } else {
      LogSink::Line(LogSink::Stream::Err) << "Cathedrix::SaveState(): WARNING, couldn't store the IR filename "
                                          << name;
    }
    if (value) CFRelease(value);
  } else {
    LogSink::Line() << "Cathedrix::SaveState(): no filename to save, skipping";
  }
  return noErr;
}

OSStatus Cathedrix::RestoreState(CFPropertyListRef inData) {
  LogSink::Line() << "Cathedrix::RestoreState()";
  // A preset saved before the wet path's parameters existed holds none of
  // them: they come back to their defaults, which leave the sound as it was
  // (a preset that holds them sets them again below). Undone when the
  // preset is refused.
  float before[kCathedrixParameterCount];
  for (const CathedrixParameter& row : parameters) {
    before[row.id] = GetParameter(row.id);
    if (row.id >= kCathedrixParam_PreDelay) AUEffectBase::SetParameter(row.id, row.defaultValue);
  }
  OSStatus result = AUEffectBase::RestoreState(inData);
  if (result != noErr) {
    for (const CathedrixParameter& row : parameters) AUEffectBase::SetParameter(row.id, before[row.id]);
    return result;
  }

  CFTypeRef value = nullptr;
  if (inData && CFGetTypeID(inData) == CFDictionaryGetTypeID())
    value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(inData), CFSTR(kCathedrixPresetKeyIRFilename));
  const bool namesFile = value && CFGetTypeID(value) == CFStringGetTypeID();
  // The preset's shape (an older preset's: none, the file as it is). With
  // a file of its own, the load builds it; otherwise the IR in use is
  // rebuilt with it.
  setResponseShape(shapeFromParameters(), !namesFile && IsInitialized());
  if (namesFile) {
    CFStringRef string = static_cast<CFStringRef>(value);
    std::vector<char> buffer(static_cast<std::size_t>(CFStringGetUTF8Length(string)) + 1);
    CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8);
    const std::string path(buffer.data());
    LogSink::Line() << "Cathedrix::RestoreState(): found IR filename " << path;
    if (IsInitialized()) {
      LogSink::Line() << "Cathedrix::RestoreState(): initialized already, loading file";
      LoadIR(path);
    } else {
      LogSink::Line() << "Cathedrix::RestoreState(): not initialized yet, caching filename";
      // A load still running from before the unit was uninitialised would
      // name its own file when it ends: it is cancelled, the restored name
      // wins.
      if (loader.onLoaderThread() || loader.started()) cancelIRLoadingThread();
      std::lock_guard<std::mutex> lock(irMutex);
      fileName = path;
    }
  } else {
    LogSink::Line() << "Cathedrix::RestoreState(): didn't find an IR filename to restore";
  }
  return result;
}
