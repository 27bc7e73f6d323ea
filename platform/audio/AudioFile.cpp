// Audio File Services on libsndfile: raw reads of PCM data and PCM WAVE
// writing.
#include "platform/AudioFile.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/CoreServices.h"
#include "platform/ExtendedAudioFile.h"
#include "platform/audio/SoundFile.h"

using cathedrix_audio::guarded;
using cathedrix_audio::SoundFile;

// Reads raw PCM bytes and writes PCM packets by driving libsndfile behind a C interface. A handle
// is opened for reading or created for writing and stays in that mode; byte reads and packet
// writes each refuse a handle of the other mode, while property queries and closing accept both.
// Open and create turn the URL into a path, allocate the handle and hand it out only on success,
// after which the caller owns it until AudioFileClose. Each read seeks from its own starting byte,
// whereas writes carry a position from call to call and seek only when the caller jumps.
struct OpaqueAudioFileID {
  SoundFile file;
  bool writing = false;
  SInt64 position = 0;  // next packet libsndfile writes (writing only)
  SInt64 packets = 0;   // packets written so far (writing only)
  std::vector<unsigned char> scratch;
};

namespace {

// Bytes per raw read from libsndfile; a read must cover whole frames.
constexpr size_t kRawChunkBytes = 65536;

// Taking the buffer as an array reference keeps its full size known to sizeof; a plain pointer
// would yield the pointer's size instead. The casts give both arms one type, since the two codes
// belong to different enums.
OSStatus pathOf(CFURLRef url, UInt8 (&path)[sizeof(FSRef::hidden)]) {
  if (!url) return paramErr;
  return CFURLGetFileSystemRepresentation(url, 1, path, sizeof path) ? OSStatus(noErr) : OSStatus(bdNamErr);
}

// The libsndfile subtype for a packed, interleaved, native-endian PCM format,
// or 0 when we do not write it.
int subtypeFor(const AudioStreamBasicDescription& f) {
  if (f.mFormatID != kAudioFormatLinearPCM) return 0;
  if (f.mFormatFlags & (kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) return 0;
  if (f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > kExtAudioFileMaxChannels || f.mFramesPerPacket != 1)
    return 0;
  // Packed means that the frame holds sample bytes and nothing else: 24-bit stereo must have 24 /
  // 8 * 2 = 6 bytes per frame, so 24-bit samples padded to 4 bytes (8 per frame) are refused.
  if (f.mBitsPerChannel % 8 != 0 || f.mBytesPerFrame != f.mBitsPerChannel / 8 * f.mChannelsPerFrame ||
      f.mBytesPerPacket != f.mBytesPerFrame)
    return 0;
  // The float flag is tested first, so it decides even when the signed-integer flag is set too.
  if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
    if (f.mBitsPerChannel == 32) return SF_FORMAT_FLOAT;
    if (f.mBitsPerChannel == 64) return SF_FORMAT_DOUBLE;
    return 0;
  }
  // Unsigned samples end here, and signed 8-bit ones fall to the default below.
  if (!(f.mFormatFlags & kAudioFormatFlagIsSignedInteger)) return 0;
  switch (f.mBitsPerChannel) {
    case 16: return SF_FORMAT_PCM_16;
    case 24: return SF_FORMAT_PCM_24;
    case 32: return SF_FORMAT_PCM_32;
    default: return 0;
  }
}

// Packets stand for frames when writing, because subtypeFor accepts only formats with one frame
// per packet.
UInt64 frameCount(const OpaqueAudioFileID* f) {
  return static_cast<UInt64>(f->writing ? f->packets : f->file.frames());
}

}  // namespace

extern "C" {

OSStatus AudioFileOpenURL(CFURLRef inFileRef, AudioFilePermissions inPermissions, AudioFileTypeID /*hint*/,
                          AudioFileID* outAudioFile) {
  if (!outAudioFile) return paramErr;
  *outAudioFile = nullptr;
  if (inPermissions != kAudioFileReadPermission) return kAudioFileOperationNotSupportedError;
  UInt8 path[sizeof(FSRef::hidden)];
  const OSStatus status = pathOf(inFileRef, path);
  if (status != noErr) return status;
  // The output stays null until the open has succeeded; on a failed status the half-made handle is
  // deleted here, as the caller never sees it.
  return guarded([&]() -> OSStatus {
    auto* f = new OpaqueAudioFileID;
    const OSStatus opened = f->file.openForReading(reinterpret_cast<const char*>(path), "AudioFileOpenURL");
    if (opened != noErr) {
      delete f;
      return opened;
    }
    *outAudioFile = f;
    return noErr;
  });
}

OSStatus AudioFileCreateWithURL(CFURLRef inFileRef, AudioFileTypeID inFileType,
                                const AudioStreamBasicDescription* inFormat, AudioFileFlags inFlags,
                                AudioFileID* outAudioFile) {
  if (!outAudioFile || !inFormat) return paramErr;
  *outAudioFile = nullptr;
  if (inFileType != kAudioFileWAVEType) return kAudioFileUnsupportedFileTypeError;
  const int subtype = subtypeFor(*inFormat);
  const double rate = inFormat->mSampleRate;
  // The rate is cast to int further down, so it must be a whole number that an int can hold: 44100
  // passes, 44100.5 and NaN do not. These checks precede createForWriting, so a refused format
  // never reaches the file.
  if (!subtype || !std::isfinite(rate) || rate < 1.0 || rate > 2147483647.0 || rate != std::floor(rate))
    return kAudioFileUnsupportedDataFormatError;
  UInt8 path[sizeof(FSRef::hidden)];
  const OSStatus status = pathOf(inFileRef, path);
  if (status != noErr) return status;
  return guarded([&]() -> OSStatus {
    auto* f = new OpaqueAudioFileID;
    f->writing = true;
    const OSStatus created = f->file.createForWriting(reinterpret_cast<const char*>(path),
                                                      (inFlags & kAudioFileFlags_EraseFile) != 0, static_cast<int>(rate),
                                                      static_cast<int>(inFormat->mChannelsPerFrame),
                                                      SF_FORMAT_WAV | subtype);
    if (created != noErr) {
      delete f;
      return created;
    }
    *outAudioFile = f;
    return noErr;
  });
}

// Serves arbitrary byte ranges although libsndfile reads whole frames only: it seeks to the frame
// holding the first byte, reads frames into scratch and copies out the wanted part. With 4-byte
// frames, start 6 and 5 bytes asked, it seeks to frame 1, skips 2 bytes, reads 2 frames and copies
// bytes 6 to 10.
OSStatus AudioFileReadBytes(AudioFileID inAudioFile, Boolean /*inUseCache*/, SInt64 inStartingByte,
                            UInt32* ioNumBytes, void* outBuffer) {
  if (!inAudioFile || !ioNumBytes) return paramErr;
  OpaqueAudioFileID* f = inAudioFile;
  // The request is saved and the count zeroed first, so the early returns below report nothing
  // read.
  const UInt32 asked = *ioNumBytes;
  *ioNumBytes = 0;
  if (f->writing) return kAudioFilePermissionsError;
  if (!f->file.hasRawBytes()) return kAudioFileUnsupportedDataFormatError;
  if (inStartingByte < 0) return kAudioFilePositionError;
  // Asking for no bytes succeeds even with a null buffer or a start past the end, but a negative
  // start has already failed.
  if (asked == 0) return noErr;
  if (!outBuffer) return paramErr;
  const UInt64 frameBytes = f->file.format().mBytesPerFrame;
  const UInt64 total = frameCount(f) * frameBytes;
  const UInt64 start = static_cast<UInt64>(inStartingByte);
  // This also keeps total - start above zero below, where the unsigned subtraction would otherwise
  // wrap.
  if (start >= total) return kAudioFileEndOfFileError;
  return guarded([&]() -> OSStatus {
    // A range running over the end is shortened and still answers noErr, so callers must look at
    // the returned count.
    const UInt64 wanted = std::min<UInt64>(asked, total - start);
    if (sf_seek(f->file.handle(), static_cast<sf_count_t>(start / frameBytes), SEEK_SET) < 0) return ioErr;
    // Rounds down to whole frames: 6-byte frames give 10922 per chunk, 65532 bytes. The minimum of
    // one keeps the loop moving if a frame is larger than the chunk.
    const size_t chunkFrames = std::max<size_t>(1, kRawChunkBytes / frameBytes);
    if (f->scratch.size() < chunkFrames * frameBytes) f->scratch.resize(chunkFrames * frameBytes);
    UInt64 skip = start % frameBytes;  // bytes of the first frame before the start
    UInt64 copied = 0;
    auto* out = static_cast<unsigned char*>(outBuffer);
    while (copied < wanted) {
      // Rounds up, so a range ending inside a frame still reads that frame.
      const UInt64 needFrames = (skip + (wanted - copied) + frameBytes - 1) / frameBytes;
      const size_t frames = static_cast<size_t>(std::min<UInt64>(needFrames, chunkFrames));
      const sf_count_t got = sf_read_raw(f->file.handle(), f->scratch.data(), static_cast<sf_count_t>(frames * frameBytes));
      // Stops at the end, on an error, or when no byte past the skipped ones arrived; the unsigned
      // got - skip below relies on it.
      if (got <= static_cast<sf_count_t>(skip)) break;
      const UInt64 usable = std::min<UInt64>(static_cast<UInt64>(got) - skip, wanted - copied);
      memcpy(out + copied, f->scratch.data() + skip, usable);
      copied += usable;
      // Later chunks begin on a frame boundary, so only the first has bytes to drop.
      skip = 0;
    }
    *ioNumBytes = static_cast<UInt32>(copied);
    return noErr;
  });
}

// Writes at any packet up to the current end: a start equal to packets appends, a smaller one
// overwrites, and a larger one is refused because it would leave a gap.
OSStatus AudioFileWritePackets(AudioFileID inAudioFile, Boolean /*inUseCache*/, UInt32 inNumBytes,
                               const AudioStreamPacketDescription* /*inPacketDescriptions*/,
                               SInt64 inStartingPacket, UInt32* ioNumPackets, const void* inBuffer) {
  if (!inAudioFile || !ioNumPackets) return paramErr;
  OpaqueAudioFileID* f = inAudioFile;
  const UInt32 asked = *ioNumPackets;
  *ioNumPackets = 0;
  if (!f->writing) return kAudioFilePermissionsError;
  if (inStartingPacket < 0 || inStartingPacket > f->packets) return kAudioFileInvalidPacketOffsetError;
  if (asked == 0) return noErr;
  const UInt64 packetBytes = f->file.format().mBytesPerPacket;
  // Multiplied in 64 bits, since a large packet count times the packet size can wrap in 32 and
  // slip past the size check. The buffer may be longer than needed; the excess is not written.
  const UInt64 bytes = static_cast<UInt64>(asked) * packetBytes;
  if (!inBuffer || bytes > inNumBytes) return paramErr;
  // Consecutive writes skip the seek. SFM_WRITE makes libsndfile move the write pointer only.
  if (inStartingPacket != f->position) {
    if (sf_seek(f->file.handle(), inStartingPacket, SEEK_SET | SFM_WRITE) < 0) return kAudioFileInvalidPacketOffsetError;
    f->position = inStartingPacket;
  }
  const sf_count_t written = sf_write_raw(f->file.handle(), inBuffer, static_cast<sf_count_t>(bytes));
  // Only complete packets count: 22 bytes of 4-byte packets report 5, and the call then answers
  // ioErr if more were asked.
  const UInt64 packets = written > 0 ? static_cast<UInt64>(written) / packetBytes : 0;
  f->position += static_cast<SInt64>(packets);
  // Overwriting must not shrink the total: with 100 packets written, 5 more at packet 10 move
  // position to 15 and leave packets at 100.
  f->packets = std::max(f->packets, f->position);
  *ioNumPackets = static_cast<UInt32>(packets);
  return packets == asked ? OSStatus(noErr) : OSStatus(ioErr);
}

OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID, UInt32* ioDataSize,
                              void* outPropertyData) {
  if (!inAudioFile || !ioDataSize || !outPropertyData) return paramErr;
  const OpaqueAudioFileID* f = inAudioFile;
  UInt32 size;
  // The first switch settles the property and its size, so nothing is written to the caller's
  // buffer until both are accepted, and the second switch needs no default.
  switch (inPropertyID) {
    case kAudioFilePropertyFileFormat: size = sizeof(AudioFileTypeID); break;
    case kAudioFilePropertyDataFormat: size = sizeof(AudioStreamBasicDescription); break;
    case kAudioFilePropertyAudioDataByteCount:
    case kAudioFilePropertyAudioDataPacketCount: size = sizeof(UInt64); break;
    default: return kAudioFileUnsupportedPropertyError;
  }
  if (*ioDataSize < size) return kAudioFileBadPropertySizeError;
  switch (inPropertyID) {
    case kAudioFilePropertyFileFormat: {
      AudioFileTypeID type = 0;
      // The mask drops the sample encoding and byte order. Containers not listed here still
      // succeed, with type 0.
      switch (f->file.info().format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: type = kAudioFileWAVEType; break;
        case SF_FORMAT_AIFF: type = kAudioFileAIFFType; break;
        case SF_FORMAT_CAF: type = kAudioFileCAFType; break;
        default: break;
      }
      memcpy(outPropertyData, &type, size);
      break;
    }
    case kAudioFilePropertyDataFormat:
      memcpy(outPropertyData, &f->file.format(), size);
      break;
    case kAudioFilePropertyAudioDataByteCount: {
      const UInt64 count = frameCount(f) * f->file.format().mBytesPerFrame;
      memcpy(outPropertyData, &count, size);
      break;
    }
    case kAudioFilePropertyAudioDataPacketCount: {
      const UInt64 count = frameCount(f);
      memcpy(outPropertyData, &count, size);
      break;
    }
  }
  *ioDataSize = size;
  return noErr;
}

OSStatus AudioFileClose(AudioFileID inAudioFile) {
  if (!inAudioFile) return paramErr;
  // The status is taken before the delete because file lives inside the handle. The handle is gone
  // even when closing fails and must not be used again.
  const OSStatus status = inAudioFile->file.close();
  delete inAudioFile;
  return status;
}

}  // extern "C"
