// Extended audio file on libsndfile (decoding) and libsoxr (rate conversion).
//
// Reading runs in chunks of kChunkFrames file frames: libsndfile decodes a
// chunk to interleaved floats, which is either split into the caller's
// channel buffers or handed to libsoxr, which writes split channels straight
// into them. Memory stays at one chunk plus libsoxr's own state whatever the
// length of the file.
#include "platform/ExtendedAudioFile.h"

#include <soxr.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/audio/SoundFile.h"

using cathedrix_audio::guarded;
using cathedrix_audio::SoundFile;

struct OpaqueExtAudioFile {
  SoundFile file;
  AudioStreamBasicDescription client{};
  bool reading = false;      // a read has happened: the client format is fixed
  bool inputEnded = false;   // libsndfile has no more frames
  bool damaged = false;      // decoding failed before the end the header gave
  SInt64 promised = 0;       // frames the whole file yields in the client format
  SInt64 delivered = 0;
  SInt64 inputFrames = 0;    // file frames decoded so far
  soxr_t resampler = nullptr;
  std::vector<float> chunk;  // interleaved file frames
  size_t chunkFrames = 0;    // frames in chunk
  size_t chunkUsed = 0;      // of those, frames already converted
  std::vector<float*> targets;  // the caller's channel buffers
  std::vector<float*> outputs;  // the same, advanced past what is written

  ~OpaqueExtAudioFile() {
    if (resampler) soxr_delete(resampler);
  }
};

namespace {

constexpr size_t kChunkFrames = 4096;
constexpr double kMaxRateRatio = 256.0;

UInt32 channels(const OpaqueExtAudioFile* f) { return static_cast<UInt32>(f->file.info().channels); }

AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channelCount) {
  return AudioStreamBasicDescriptionMakeCanonical(rate, channelCount);
}

// Makes the client format take effect: the promised length and, when the
// rates differ, a fresh resampler.
OSStatus applyClientFormat(OpaqueExtAudioFile* f, const AudioStreamBasicDescription& client) {
  const double fileRate = f->file.format().mSampleRate;
  const SInt64 promised = ExtAudioFileConvertedLength(f->file.frames(), fileRate, client.mSampleRate);
  if (promised > kExtAudioFileMaxFrames ||
      promised * static_cast<SInt64>(channels(f)) > static_cast<SInt64>(kExtAudioFileMaxFloatBytes / sizeof(float)))
    return memFullErr;
  soxr_t resampler = nullptr;
  if (client.mSampleRate != fileRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    resampler = soxr_create(fileRate, client.mSampleRate, channels(f), &error, &io, &quality, nullptr);
    if (error || !resampler) {
      if (resampler) soxr_delete(resampler);
      return memFullErr;
    }
  }
  if (f->resampler) soxr_delete(f->resampler);
  f->resampler = resampler;
  f->client = client;
  f->promised = promised;
  return noErr;
}

OSStatus checkClientFormat(const OpaqueExtAudioFile* f, const AudioStreamBasicDescription& c) {
  if (c.mFormatID != kAudioFormatLinearPCM) return kExtAudioFileError_NonPCMClientFormat;
  const UInt32 required = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
  const UInt32 refused = kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsNonMixable;
  if ((c.mFormatFlags & required) != required || (c.mFormatFlags & refused) != 0 || c.mBitsPerChannel != 32 ||
      c.mBytesPerFrame != 4 || c.mBytesPerPacket != 4 || c.mFramesPerPacket != 1 ||
      c.mChannelsPerFrame != channels(f))
    return kAudioFileUnsupportedDataFormatError;
  const double fileRate = f->file.format().mSampleRate;
  if (!std::isfinite(c.mSampleRate) || c.mSampleRate <= 0.0 || c.mSampleRate > fileRate * kMaxRateRatio ||
      c.mSampleRate < fileRate / kMaxRateRatio)
    return kAudioFileUnsupportedDataFormatError;
  return noErr;
}

// Decodes the next chunk of file frames. False at the end of the file.
//
// libsndfile stops at damage and reports it only on the read call that ran
// into it (the next call answers 0 frames and no error), and at some read
// sizes it goes on past the damage with frames missing. So the error is
// checked after every call, and a stream of exact length that ends early is
// damaged too: a response silently cut short is worse than a clear failure.
bool decodeChunk(OpaqueExtAudioFile* f) {
  if (f->inputEnded) return false;
  if (f->chunk.empty()) f->chunk.resize(kChunkFrames * channels(f));
  const sf_count_t got = sf_readf_float(f->file.handle(), f->chunk.data(), kChunkFrames);
  f->chunkFrames = got > 0 ? static_cast<size_t>(got) : 0;
  f->chunkUsed = 0;
  f->inputFrames += static_cast<SInt64>(f->chunkFrames);
  if (sf_error(f->file.handle()) != SF_ERR_NO_ERROR) {
    f->file.reportDamage("ExtAudioFileRead", f->inputFrames, sf_strerror(f->file.handle()));
    f->damaged = true;
    f->inputEnded = true;
    f->chunkFrames = 0;
    return false;
  }
  if (f->chunkFrames == 0) {
    f->inputEnded = true;
    if (f->inputFrames < f->file.frames()) {
      if (f->file.lengthIsExact()) {
        f->file.reportDamage("ExtAudioFileRead", f->inputFrames, "the data ends early");
        f->damaged = true;
        return false;
      }
      // A length that was an estimate: what is there is the stream.
      const SInt64 shorter = ExtAudioFileConvertedLength(f->inputFrames, f->file.format().mSampleRate,
                                                         f->client.mSampleRate);
      f->promised = std::max(f->delivered, std::min(f->promised, shorter));
    }
    return false;
  }
  return true;
}

// Reads frames at the file's rate into out[c] + offset.
UInt32 readDirect(OpaqueExtAudioFile* f, float* const* out, UInt32 wanted) {
  const UInt32 n = channels(f);
  UInt32 done = 0;
  while (done < wanted) {
    if (f->chunkUsed == f->chunkFrames && !decodeChunk(f)) break;
    const size_t take = std::min<size_t>(wanted - done, f->chunkFrames - f->chunkUsed);
    const float* source = f->chunk.data() + f->chunkUsed * n;
    for (size_t i = 0; i < take; ++i)
      for (UInt32 c = 0; c < n; ++c) out[c][done + i] = source[i * n + c];
    f->chunkUsed += take;
    done += static_cast<UInt32>(take);
  }
  return done;
}

// Reads frames converted to the client rate into out[c] + offset. False when
// libsoxr fails.
bool readResampled(OpaqueExtAudioFile* f, float* const* out, UInt32 wanted, UInt32& done) {
  const UInt32 n = channels(f);
  done = 0;
  int idle = 0;
  while (done < wanted) {
    if (f->chunkUsed == f->chunkFrames && !f->inputEnded) decodeChunk(f);
    for (UInt32 c = 0; c < n; ++c) f->outputs[c] = out[c] + done;
    size_t consumed = 0;
    size_t produced = 0;
    const bool flushing = f->inputEnded;
    const soxr_error_t error =
        soxr_process(f->resampler, flushing ? nullptr : f->chunk.data() + f->chunkUsed * n,
                     flushing ? 0 : f->chunkFrames - f->chunkUsed, &consumed, f->outputs.data(),
                     wanted - done, &produced);
    if (error) return false;
    f->chunkUsed += consumed;
    done += static_cast<UInt32>(produced);
    if (produced == 0 && consumed == 0) {
      if (flushing) break;  // drained
      if (++idle > 8) return false;
    } else {
      idle = 0;
    }
  }
  return true;
}

}  // namespace

extern "C" {

SInt64 ExtAudioFileConvertedLength(SInt64 fileFrames, Float64 fileRate, Float64 clientRate) {
  if (fileFrames <= 0 || !std::isfinite(fileRate) || !std::isfinite(clientRate) || fileRate <= 0.0 ||
      clientRate <= 0.0)
    return 0;
  if (fileRate == clientRate) return fileFrames;
  // libsoxr ends a stream after frames / (input rate / output rate) + 1/2
  // output frames, truncated, all in double. That is rounding to nearest
  // except at exact halves, which go whichever way the rounded ratio leans
  // (240 frames 48000 -> 44100 give 220, 80 give 74), so it is reproduced
  // operation for operation rather than done exactly.
  const double ioRatio = fileRate / clientRate;
  const double frames = static_cast<double>(fileFrames) / ioRatio + 0.5;
  if (!(frames < 9.0e18)) return INT64_MAX;
  return static_cast<SInt64>(frames);
}

OSStatus ExtAudioFileOpen(const FSRef* inFSRef, ExtAudioFileRef* outExtAudioFile) {
  if (!inFSRef || !outExtAudioFile) return paramErr;
  *outExtAudioFile = nullptr;
  UInt8 path[sizeof(FSRef::hidden)];
  const OSStatus status = FSRefMakePath(inFSRef, path, sizeof path);
  if (status != noErr) return status;
  return guarded([&]() -> OSStatus {
    auto* f = new OpaqueExtAudioFile;
    OSStatus opened = f->file.openForReading(reinterpret_cast<const char*>(path), "ExtAudioFileOpen");
    if (opened == noErr)
      opened = applyClientFormat(f, floatFormat(f->file.format().mSampleRate, channels(f)));
    if (opened != noErr) {
      delete f;
      return opened;
    }
    f->targets.resize(channels(f));
    f->outputs.resize(channels(f));
    *outExtAudioFile = f;
    return noErr;
  });
}

OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef* outExtAudioFile) {
  if (!inURL || !outExtAudioFile) return paramErr;
  *outExtAudioFile = nullptr;
  UInt8 path[sizeof(FSRef::hidden)];
  if (!CFURLGetFileSystemRepresentation(inURL, 1, path, sizeof path)) return bdNamErr;
  FSRef ref;
  const OSStatus status = FSPathMakeRef(path, &ref, nullptr);
  if (status != noErr) return status;
  return ExtAudioFileOpen(&ref, outExtAudioFile);
}

OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
  if (!inExtAudioFile) return paramErr;
  delete inExtAudioFile;
  return noErr;
}

OSStatus ExtAudioFileGetPropertyInfo(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                     UInt32* outSize, Boolean* outWritable) {
  if (!inExtAudioFile) return paramErr;
  UInt32 size;
  Boolean writable = 0;
  switch (inPropertyID) {
    case kExtAudioFileProperty_FileDataFormat:
      size = sizeof(AudioStreamBasicDescription);
      break;
    case kExtAudioFileProperty_ClientDataFormat:
      size = sizeof(AudioStreamBasicDescription);
      writable = 1;
      break;
    case kExtAudioFileProperty_FileLengthFrames:
      size = sizeof(SInt64);
      break;
    default:
      return kExtAudioFileError_InvalidProperty;
  }
  if (outSize) *outSize = size;
  if (outWritable) *outWritable = writable;
  return noErr;
}

OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32* ioPropertyDataSize, void* outPropertyData) {
  if (!inExtAudioFile || !ioPropertyDataSize || !outPropertyData) return paramErr;
  UInt32 size = 0;
  const OSStatus known = ExtAudioFileGetPropertyInfo(inExtAudioFile, inPropertyID, &size, nullptr);
  if (known != noErr) return known;
  if (*ioPropertyDataSize < size) return kExtAudioFileError_InvalidPropertySize;
  switch (inPropertyID) {
    case kExtAudioFileProperty_FileDataFormat:
      memcpy(outPropertyData, &inExtAudioFile->file.format(), size);
      break;
    case kExtAudioFileProperty_ClientDataFormat:
      memcpy(outPropertyData, &inExtAudioFile->client, size);
      break;
    case kExtAudioFileProperty_FileLengthFrames: {
      const SInt64 frames = inExtAudioFile->file.frames();
      memcpy(outPropertyData, &frames, size);
      break;
    }
  }
  *ioPropertyDataSize = size;
  return noErr;
}

OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void* inPropertyData) {
  if (!inExtAudioFile || !inPropertyData) return paramErr;
  UInt32 size = 0;
  Boolean writable = 0;
  const OSStatus known = ExtAudioFileGetPropertyInfo(inExtAudioFile, inPropertyID, &size, &writable);
  if (known != noErr) return known;
  if (!writable) return kExtAudioFileError_InvalidProperty;
  if (inPropertyDataSize != size) return kExtAudioFileError_InvalidPropertySize;
  if (inExtAudioFile->reading) return kExtAudioFileError_InvalidOperationOrder;
  AudioStreamBasicDescription client;
  memcpy(&client, inPropertyData, sizeof client);
  const OSStatus valid = checkClientFormat(inExtAudioFile, client);
  if (valid != noErr) return valid;
  return guarded([&] { return applyClientFormat(inExtAudioFile, client); });
}

OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32* ioNumberFrames, AudioBufferList* ioData) {
  if (!inExtAudioFile || !ioNumberFrames) return paramErr;
  OpaqueExtAudioFile* f = inExtAudioFile;
  const UInt32 asked = *ioNumberFrames;
  *ioNumberFrames = 0;
  if (!ioData || ioData->mNumberBuffers != channels(f)) return paramErr;
  UInt64 capacity = asked;
  for (UInt32 c = 0; c < ioData->mNumberBuffers; ++c) {
    const AudioBuffer& buffer = ioData->mBuffers[c];
    if (buffer.mNumberChannels != 1) return paramErr;
    capacity = std::min<UInt64>(capacity, buffer.mDataByteSize / sizeof(float));
    if (buffer.mDataByteSize >= sizeof(float) && !buffer.mData) return paramErr;
  }
  f->reading = true;
  if (f->damaged) return kAudioFileInvalidFileError;
  const UInt64 left = f->promised > f->delivered ? static_cast<UInt64>(f->promised - f->delivered) : 0;
  const UInt32 wanted = static_cast<UInt32>(std::min(capacity, left));
  if (wanted == 0) return noErr;
  return guarded([&]() -> OSStatus {
    float* const* out = f->targets.data();
    for (UInt32 c = 0; c < channels(f); ++c) f->targets[c] = static_cast<float*>(ioData->mBuffers[c].mData);
    UInt32 done = 0;
    OSStatus status = noErr;
    if (!f->resampler)
      done = readDirect(f, out, wanted);
    else if (!readResampled(f, out, wanted, done))
      status = kAudioFileUnspecifiedError;
    // The promise may have shrunk if the file ended before its header said.
    const UInt64 allowed = std::min<UInt64>(wanted, static_cast<UInt64>(std::max<SInt64>(f->promised - f->delivered, 0)));
    done = static_cast<UInt32>(std::min<UInt64>(done, allowed));
    if (f->damaged) status = kAudioFileInvalidFileError;
    f->delivered += done;
    *ioNumberFrames = done;
    return status;
  });
}

}  // extern "C"
