// Audio data descriptions shared by hosts, components and the file services.
//
// Audio in this system is 32-bit float, one buffer per channel
// (non-interleaved), described by an AudioStreamBasicDescription whose flags
// are kAudioFormatFlagsAudioUnitCanonical.
#pragma once

#include "platform/MacTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// 40 bytes, field for field the platform's stream description.
typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

enum {
  kAudioFormatLinearPCM = CATHEDRIX_FOURCC_CHARS('l', 'p', 'c', 'm'),
};

enum {
  kAudioFormatFlagIsFloat = (1U << 0),
  kAudioFormatFlagIsBigEndian = (1U << 1),
  kAudioFormatFlagIsSignedInteger = (1U << 2),
  kAudioFormatFlagIsPacked = (1U << 3),
  kAudioFormatFlagIsAlignedHigh = (1U << 4),
  kAudioFormatFlagIsNonInterleaved = (1U << 5),
  kAudioFormatFlagIsNonMixable = (1U << 6),

  kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat,
  kLinearPCMFormatFlagIsBigEndian = kAudioFormatFlagIsBigEndian,
  kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger,
  kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked,
  kLinearPCMFormatFlagIsAlignedHigh = kAudioFormatFlagIsAlignedHigh,
  kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved,

  // This machine is little-endian.
  kAudioFormatFlagsNativeEndian = 0,
  kAudioFormatFlagsNativeFloatPacked =
      kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked,
  // 32-bit float, packed, one buffer per channel: 41.
  kAudioFormatFlagsAudioUnitCanonical =
      kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved,
};

typedef struct AudioBuffer {
  UInt32 mNumberChannels;  // 1 for non-interleaved audio
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

// Variable length: allocate AudioBufferListByteSize(n) bytes for n buffers.
typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
} AudioBufferList;

// The canonical format of audio between hosts, units and the file service:
// 32-bit float, one buffer per channel.
static inline AudioStreamBasicDescription AudioStreamBasicDescriptionMakeCanonical(Float64 sampleRate,
                                                                                   UInt32 channels) {
  AudioStreamBasicDescription format;
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagsAudioUnitCanonical;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  format.mReserved = 0;
  return format;
}

static inline size_t AudioBufferListByteSize(UInt32 numberBuffers) {
  return offsetof(AudioBufferList, mBuffers) +
         (size_t)(numberBuffers ? numberBuffers : 1) * sizeof(AudioBuffer);
}

typedef struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
} SMPTETime;

enum {
  kAudioTimeStampSampleTimeValid = (1U << 0),
  kAudioTimeStampHostTimeValid = (1U << 1),
  kAudioTimeStampRateScalarValid = (1U << 2),
  kAudioTimeStampWordClockTimeValid = (1U << 3),
  kAudioTimeStampSMPTETimeValid = (1U << 4),
};

typedef struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

#ifdef __cplusplus
}  // extern "C"
#endif
