// Extended Audio File Services, as far as Cathedrix calls on it: open an
// audio file, ask its format and length, choose a client format of 32-bit
// float, non-interleaved channels at any sample rate, and read it converted.
// Decoding is libsndfile's (WAV of 8/16/24/32-bit integer and 32/64-bit float,
// WAVE_FORMAT_EXTENSIBLE, AIFF, AIFF-C, CAF, FLAC, ... found by content, so a
// WAV or AIFF body named .sdir opens as well); rate conversion is libsoxr's
// very-high-quality resampler, streamed in chunks so memory stays bounded.
//
// Lengths. kExtAudioFileProperty_FileLengthFrames always counts frames of the
// file, before and after a client format is set. The whole of a file read
// through a client format comes to exactly
// ExtAudioFileConvertedLength(file frames, file rate, client rate) frames,
// the count libsoxr itself ends the stream with: frames / (file rate /
// client rate) + 1/2, truncated, in double arithmetic. That is
// round(frames x client rate / file rate) except at exact halves, which go
// the way the rounded rate ratio leans (240 frames 48000 -> 44100 give 220,
// 80 frames give 74). At equal rates it is the file's frame count.
//
// Sizes. A file with more than kExtAudioFileMaxFrames frames, more than
// kExtAudioFileMaxChannels channels, or whose decoded (or converted) float
// data would exceed kExtAudioFileMaxFloatBytes is refused with memFullErr
// (-108) instead of being decoded. A FLAC stream whose header gives no total
// length is counted (decoded once) when opened.
//
// Files cut short. A WAV or AIFF whose audio chunk claims more bytes than the
// file holds (a streaming writer leaves 0xFFFFFFFF there; a copy may be cut
// short) yields the whole frames present, with a warning in the log, and is
// refused (kAudioFileInvalidFileError, 'dta?') only when not one is. Data
// that fails to decode, or a stream that ends before the length its header
// gives, fails ExtAudioFileRead with 'dta?' and a warning saying where: a
// response is never cut short in silence.
//
// Status codes (text forms from GetMacOSStatusErrorString/CommentString):
//   fnfErr -43                             no file at the path
//   errFSNotAFile -1302                    the path names a folder
//   kAudioFileUnsupportedFileTypeError     'typ?' content is not a known audio file (empty, random bytes)
//   kAudioFileInvalidFileError             'dta?' malformed or truncated header, no whole frame present,
//                                               or (from ExtAudioFileRead) data that fails to decode
//   kAudioFileUnsupportedDataFormatError   'fmt?' encoding, channel count or client format not supported
//   memFullErr -108                        too large to decode, or out of memory
//   kExtAudioFileError_InvalidProperty     -66561 unknown or read-only property
//   kExtAudioFileError_InvalidPropertySize -66562
//   kExtAudioFileError_NonPCMClientFormat  -66563
//   kExtAudioFileError_InvalidOperationOrder -66565 client format changed after reading
//   paramErr -50                           NULL arguments, a buffer list that does not fit the format
//
// A file object belongs to one thread at a time: calls on the same
// ExtAudioFileRef must not overlap. Different files may be used on different
// threads at once.
#pragma once

#include "platform/AudioFile.h"
#include "platform/CoreAudioTypes.h"
#include "platform/CoreFoundation.h"
#include "platform/CoreServices.h"
#include "platform/MacTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OpaqueExtAudioFile* ExtAudioFileRef;
typedef UInt32 ExtAudioFilePropertyID;

enum {
  kExtAudioFileProperty_FileDataFormat = 0x66666d74,   // 'ffmt', AudioStreamBasicDescription, read only
  kExtAudioFileProperty_ClientDataFormat = 0x63666d74, // 'cfmt', AudioStreamBasicDescription, read/write
  kExtAudioFileProperty_FileLengthFrames = 0x2366726d  // '#frm', SInt64, read only
};

enum {
  kExtAudioFileError_InvalidProperty = -66561,
  kExtAudioFileError_InvalidPropertySize = -66562,
  kExtAudioFileError_NonPCMClientFormat = -66563,
  kExtAudioFileError_InvalidChannelMap = -66564,
  kExtAudioFileError_InvalidOperationOrder = -66565,
  kExtAudioFileError_InvalidDataFormat = -66566
};

// Limits of one file (see Sizes above).
enum {
  kExtAudioFileMaxChannels = 256,
  kExtAudioFileMaxFrames = 0x7fffffff,        // 2^31 - 1
  kExtAudioFileMaxFloatBytes = 0x40000000     // 1 GiB
};

// Opens the file a reference names (FSPathMakeRef), or the file at a URL.
// The client format starts as 32-bit float, non-interleaved, at the file's
// rate. See the status codes above. Any thread.
OSStatus ExtAudioFileOpen(const FSRef* inFSRef, ExtAudioFileRef* outExtAudioFile);
OSStatus ExtAudioFileOpenURL(CFURLRef inURL, ExtAudioFileRef* outExtAudioFile);

// Releases the file; NULL answers paramErr.
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);

// *ioPropertyDataSize must be at least the property's size and becomes it.
OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32* ioPropertyDataSize, void* outPropertyData);
OSStatus ExtAudioFileGetPropertyInfo(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                     UInt32* outSize, Boolean* outWritable);

// Only kExtAudioFileProperty_ClientDataFormat is writable, with exactly
// sizeof(AudioStreamBasicDescription) bytes: linear PCM, 32-bit float
// (kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved, packed or
// not, native endian), 4 bytes per packet and frame, 1 frame per packet, the
// file's channel count, a finite sample rate within a factor of 256 of the
// file's. Set it before the first read.
OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void* inPropertyData);

// Reads up to *ioNumberFrames frames in the client format into ioData: one
// buffer per channel, each one channel wide; the count is also bounded by the
// smallest buffer's mDataByteSize / 4 (a zero-sized buffer reads nothing).
// *ioNumberFrames becomes the count delivered, 0 at the end of the file.
// On a failure it holds the frames delivered before it.
OSStatus ExtAudioFileRead(ExtAudioFileRef inExtAudioFile, UInt32* ioNumberFrames, AudioBufferList* ioData);

// Cathedrix's own helper, not a system call: the total frame count a whole
// file of fileFrames frames at fileRate yields at clientRate (see Lengths).
// 0 for non-positive or non-finite arguments.
SInt64 ExtAudioFileConvertedLength(SInt64 fileFrames, Float64 fileRate, Float64 clientRate);

#ifdef __cplusplus
}
#endif
