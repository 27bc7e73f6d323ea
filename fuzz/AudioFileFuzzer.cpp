// Audio files through the platform's file layer, the way the effect's IR
// loader reads them: open, file format, length, client format, length again,
// read to the end, dispose. Each input is the whole content of one file.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/CoreAudioTypes.h"
#include "platform/ExtendedAudioFile.h"

namespace {

std::string gPath;
CFURLRef gURL = nullptr;

// Frames per read call, and the most a fuzz input may decode (a header may
// promise far more than the bytes hold; what it promises is checked, not
// decoded).
constexpr UInt32 kChunk = 1024;
constexpr SInt64 kMostFrames = SInt64(1) << 20;

void readThrough(ExtAudioFileRef file, double clientRate) {
  AudioStreamBasicDescription format = {};
  UInt32 size = sizeof(format);
  if (ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &size, &format) != noErr) return;
  SInt64 fileFrames = 0;
  size = sizeof(fileFrames);
  if (ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, &size, &fileFrames) != noErr) return;
  const UInt32 channels = format.mChannelsPerFrame;
  if (channels == 0 || channels > kExtAudioFileMaxChannels) return;
  if (!(format.mSampleRate > 0.0) || !std::isfinite(format.mSampleRate)) return;
  if (fileFrames < 0) std::abort();  // a length the layer must never report

  AudioStreamBasicDescription client = AudioStreamBasicDescriptionMakeCanonical(clientRate, channels);
  if (ExtAudioFileSetProperty(file, kExtAudioFileProperty_ClientDataFormat, sizeof(client), &client) != noErr) return;
  SInt64 frames = 0;
  size = sizeof(frames);
  if (ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileLengthFrames, &size, &frames) != noErr) return;
  if (frames != fileFrames) std::abort();  // counts file frames before and after

  std::vector<float> samples(static_cast<std::size_t>(channels) * kChunk);
  std::vector<unsigned char> listBytes(AudioBufferListByteSize(channels));
  auto* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
  const SInt64 expected = ExtAudioFileConvertedLength(fileFrames, format.mSampleRate, clientRate);
  SInt64 total = 0;
  while (total < kMostFrames) {
    list->mNumberBuffers = channels;
    for (UInt32 c = 0; c < channels; ++c) {
      list->mBuffers[c].mNumberChannels = 1;
      list->mBuffers[c].mDataByteSize = kChunk * sizeof(float);
      list->mBuffers[c].mData = samples.data() + c * kChunk;
    }
    UInt32 got = kChunk;
    const OSStatus status = ExtAudioFileRead(file, &got, list);
    if (got > kChunk) std::abort();
    total += got;
    if (status != noErr || got == 0) break;
  }
  // Never more frames than the length the file reported converts to.
  if (total > expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  gPath = fuzz::scratchFile("input.audio");
  gURL = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(gPath.c_str()),
                                                 static_cast<CFIndex>(gPath.size()), false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::writeFile(gPath, data, size);
  // The effect's usual rate, which converts most files, and the file's own
  // rate through a second open (no conversion).
  for (int pass = 0; pass < 2; ++pass) {
    ExtAudioFileRef file = nullptr;
    if (ExtAudioFileOpenURL(gURL, &file) != noErr) {
      if (file) std::abort();  // a failed open hands out nothing
      return 0;
    }
    double rate = 44100.0;
    if (pass == 1) {
      AudioStreamBasicDescription format = {};
      UInt32 formatSize = sizeof(format);
      if (ExtAudioFileGetProperty(file, kExtAudioFileProperty_FileDataFormat, &formatSize, &format) == noErr &&
          format.mSampleRate > 0 && std::isfinite(format.mSampleRate))
        rate = format.mSampleRate;
    }
    readThrough(file, rate);
    ExtAudioFileDispose(file);
  }
  return 0;
}
