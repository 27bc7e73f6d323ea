// Audio File Services, as far as Cathedrix calls on it: reading the raw audio
// data of a file (the noise resources) and writing a PCM WAVE file (signal
// files for inspection). Built on libsndfile.
//
// A file object belongs to one thread at a time: calls on the same AudioFileID
// must not overlap. Different files may be used on different threads at once.
#pragma once

#include "platform/CoreAudioTypes.h"
#include "platform/CoreFoundation.h"
#include "platform/MacTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpaqueAudioFileID* AudioFileID;

// Describes one packet of a variable-size format; PCM packets need none.
typedef struct AudioStreamPacketDescription {
  SInt64 mStartOffset;
  UInt32 mVariableFramesInPacket;
  UInt32 mDataByteSize;
} AudioStreamPacketDescription;
typedef UInt32 AudioFileTypeID;
typedef UInt32 AudioFilePropertyID;
typedef SInt8 AudioFilePermissions;
typedef UInt32 AudioFileFlags;

// File types. Reading opens whatever libsndfile recognises by content, so the
// type hint is only a hint; creating supports kAudioFileWAVEType.
enum {
  kAudioFileWAVEType = 0x57415645,  // 'WAVE'
  kAudioFileAIFFType = 0x41494646,  // 'AIFF'
  kAudioFileAIFCType = 0x41494643,  // 'AIFC'
  kAudioFileCAFType = 0x63616666    // 'caff'
};

enum {
  kAudioFileReadPermission = 0x01,
  kAudioFileWritePermission = 0x02,
  kAudioFileReadWritePermission = 0x03
};

// Without kAudioFileFlags_EraseFile, creating over an existing file fails
// with dupFNErr.
enum { kAudioFileFlags_EraseFile = 1 };

// Properties answered by AudioFileGetProperty.
enum {
  kAudioFilePropertyFileFormat = 0x66666d74,          // 'ffmt', AudioFileTypeID
  kAudioFilePropertyDataFormat = 0x64666d74,          // 'dfmt', AudioStreamBasicDescription
  kAudioFilePropertyAudioDataByteCount = 0x62636e74,  // 'bcnt', UInt64
  kAudioFilePropertyAudioDataPacketCount = 0x70636e74 // 'pcnt', UInt64
};

// Status codes of the audio-file calls (the usual text form in quotes).
enum {
  kAudioFileUnspecifiedError = 0x7768743f,            // 'wht?' libsndfile failed for another reason
  kAudioFileUnsupportedFileTypeError = 0x7479703f,    // 'typ?' not an audio file we can read or write
  kAudioFileUnsupportedDataFormatError = 0x666d743f,  // 'fmt?' sample format, channel count or rate not supported
  kAudioFileUnsupportedPropertyError = 0x7074793f,    // 'pty?' unknown property
  kAudioFileBadPropertySizeError = 0x2173697a,        // '!siz' property size wrong
  kAudioFilePermissionsError = 0x70726d3f,            // 'prm?' operation not allowed by the open mode
  kAudioFileInvalidPacketOffsetError = 0x70636b3f,    // 'pck?' packets written out of order
  kAudioFileInvalidFileError = 0x6474613f,            // 'dta?' damaged file: malformed or truncated header
  kAudioFileOperationNotSupportedError = 0x6f703f3f,  // 'op??' not supported by this layer
  kAudioFileNotOpenError = -38,
  kAudioFileEndOfFileError = -39,                     // read starting at or past the end of the data
  kAudioFilePositionError = -40,                      // negative byte offset
  kAudioFileFileNotFoundError = -43
};

// Opens the file at url for reading (kAudioFileReadPermission only; write
// permissions answer kAudioFileOperationNotSupportedError). The format is found
// from the content, never from the name. fnfErr for a missing file,
// errFSNotAFile for a folder, kAudioFileUnsupportedFileTypeError for
// unrecognised content, kAudioFileInvalidFileError for a damaged one.
OSStatus AudioFileOpenURL(CFURLRef inFileRef, AudioFilePermissions inPermissions,
                          AudioFileTypeID inFileTypeHint, AudioFileID* outAudioFile);

// Creates a file at url: type kAudioFileWAVEType, format linear PCM, packed,
// interleaved, native (little) endian, 16/24/32-bit integer or 32/64-bit float,
// 1 to 256 channels, one frame per packet, a positive sample rate.
OSStatus AudioFileCreateWithURL(CFURLRef inFileRef, AudioFileTypeID inFileType,
                                const AudioStreamBasicDescription* inFormat, AudioFileFlags inFlags,
                                AudioFileID* outAudioFile);

// Copies up to *ioNumBytes bytes of the audio data (as stored in the file,
// in its byte order) from inStartingByte on; *ioNumBytes becomes the count
// copied. A read that reaches the end copies what there is and answers noErr;
// one that starts at or past the end copies nothing and answers
// kAudioFileEndOfFileError. Only files of uncompressed PCM have raw bytes
// (others answer kAudioFileUnsupportedDataFormatError). inUseCache is ignored.
OSStatus AudioFileReadBytes(AudioFileID inAudioFile, Boolean inUseCache, SInt64 inStartingByte,
                            UInt32* ioNumBytes, void* outBuffer);

// Writes *ioNumPackets packets (frames) of interleaved data in the created
// file's format from inBuffer, starting at packet inStartingPacket (at or
// before the current end; a gap answers kAudioFileInvalidPacketOffsetError).
// inNumBytes must cover the packets (paramErr otherwise); packet descriptions
// are not used by PCM and are ignored. *ioNumPackets becomes the count written.
OSStatus AudioFileWritePackets(AudioFileID inAudioFile, Boolean inUseCache, UInt32 inNumBytes,
                               const AudioStreamPacketDescription* inPacketDescriptions,
                               SInt64 inStartingPacket, UInt32* ioNumPackets, const void* inBuffer);

// Property sizes must be at least the property's size; *ioDataSize becomes it.
OSStatus AudioFileGetProperty(AudioFileID inAudioFile, AudioFilePropertyID inPropertyID,
                              UInt32* ioDataSize, void* outPropertyData);

// Finishes a created file's header and releases the file object in every case.
OSStatus AudioFileClose(AudioFileID inAudioFile);

#ifdef __cplusplus
}
#endif
