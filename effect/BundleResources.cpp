#include "effect/BundleResources.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Convolver/FilterLab.h"
#include "effect/CathedrixProperties.h"
#include "platform/AudioToolbox.h"
#include "platform/CoreFoundation.h"
#include "platform/CoreServices.h"
#include "support/LogSink.h"

namespace CathedrixResources {

namespace {

// Largest read asked of the audio-file service at once: its byte counts are
// 32 bits wide. Every pass reads from the start of the data, so a resource is
// used up to this size (the noise of the bundle is a few seconds).
constexpr std::uint64_t kMaxReadBytes = 0x7FFFFFFCu;

// The four bytes of a status code, least significant first, for the
// "(%c%c%c%c)" part of the messages.
char codeByte(OSStatus status, int index) {
  return static_cast<char>((static_cast<std::uint32_t>(status) >> (8 * index)) & 0xFFu);
}

const char* statusText(OSStatus status) {
  const char* text = GetMacOSStatusErrorString(status);
  return text != nullptr ? text : "";
}

// Owns one Core Foundation reference.
struct CFHolder {
  explicit CFHolder(CFTypeRef ref) : ref(ref) {}
  ~CFHolder() {
    if (ref != nullptr) CFRelease(ref);
  }
  CFHolder(const CFHolder&) = delete;
  CFHolder& operator=(const CFHolder&) = delete;
  CFTypeRef ref;
};

// The URL of the effect bundle's resource name.wav, or null.
CFURLRef copyResourceURL(const char* name) {
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR(kCathedrixBundleIdentifier));
  if (bundle == nullptr) return nullptr;
  CFHolder resourceName(CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8));
  if (resourceName.ref == nullptr) return nullptr;
  return CFBundleCopyResourceURL(bundle, static_cast<CFStringRef>(resourceName.ref), CFSTR("wav"), nullptr);
}

}  // namespace

void readBundleNoise(const char* name, float* destination, unsigned count) {
  float* fill = destination;
  unsigned remaining = count;
  // Every pass reads the resource from the start of its data, so a short
  // resource is repeated end to end until the request is filled.
  while (remaining > 0) {
    CFHolder url(copyResourceURL(name));
    AudioFileID file = nullptr;
    OSStatus status = url.ref != nullptr
                          ? AudioFileOpenURL(static_cast<CFURLRef>(url.ref), kAudioFileReadPermission, 0, &file)
                          : static_cast<OSStatus>(fnfErr);
    if (status != noErr) {
      LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON OPEN: %s (%c%c%c%c)\n", statusText(status),
                      codeByte(status, 0), codeByte(status, 1), codeByte(status, 2), codeByte(status, 3));
      break;
    }

    UInt32 bytes = static_cast<UInt32>(std::min<std::uint64_t>(std::uint64_t(remaining) * 4u, kMaxReadBytes));
    status = AudioFileReadBytes(file, false, 0, &bytes, fill);
    // What a failed read reports as read still counts.
    if (status != noErr) LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON READ: %s\n", statusText(status));
    if (AudioFileClose(file) != noErr) LogSink::write(LogSink::Stream::Out, "FilterLab: ERROR ON CLOSE\n");

    bytes = static_cast<UInt32>(std::min<std::uint64_t>(bytes, std::uint64_t(remaining) * 4u));
    const unsigned samples = bytes / 4u;
    if (bytes % 4u != 0) {
      // A torn sample at the end stays silent (the next pass, if any,
      // overwrites it anyway).
      std::memset(reinterpret_cast<char*>(fill + samples), 0, sizeof(float));
    }
    if (samples == 0) break;
    fill += samples;
    remaining -= samples;
  }
}

void writeSignalFile(const char* path, const float* samples, unsigned count) {
  // An old file goes first; that it may not exist is no failure.
  FSRef existing;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &existing, nullptr) == noErr) FSDeleteObject(&existing);

  AudioStreamBasicDescription format;
  std::memset(&format, 0, sizeof format);
  format.mSampleRate = 48000.0;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 32;

  CFHolder pathString(CFStringCreateWithCString(nullptr, path, kCFStringEncodingASCII));
  CFHolder url(pathString.ref != nullptr
                   ? CFURLCreateWithFileSystemPath(nullptr, static_cast<CFStringRef>(pathString.ref),
                                                   kCFURLPOSIXPathStyle, false)
                   : nullptr);
  AudioFileID file = nullptr;
  OSStatus status = url.ref != nullptr
                        ? AudioFileCreateWithURL(static_cast<CFURLRef>(url.ref), kAudioFileWAVEType, &format,
                                                 kAudioFileFlags_EraseFile, &file)
                        : static_cast<OSStatus>(paramErr);
  if (status != noErr) {
    LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON CREATE: %s (%c%c%c%c)\n", statusText(status),
                    codeByte(status, 0), codeByte(status, 1), codeByte(status, 2), codeByte(status, 3));
    return;
  }
  UInt32 packets = count;
  status = AudioFileWritePackets(file, false, 4u * count, nullptr, 0, &packets, samples);
  if (status != noErr) LogSink::printf(LogSink::Stream::Out, "FilterLab: ERROR ON WRITE: %s\n", statusText(status));
  status = AudioFileClose(file);
  if (status != noErr) {
    LogSink::write(LogSink::Stream::Out, "FilterLab: ERROR ON CLOSE\n");
    LogSink::printf(LogSink::Stream::Out, "FilterLab: Error on CLOSE: %s\n", statusText(status));
  }
}

void install() {
  Convolver::setNoiseSource(&readBundleNoise);
  Convolver::setSignalFileWriter(&writeSignalFile);
}

}  // namespace CathedrixResources
