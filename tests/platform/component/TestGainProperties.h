// What the test component answers besides the standard properties, shared by
// the component and the host-level tests.
#pragma once

#include "platform/AudioUnit.h"

namespace test_gain {

constexpr OSType kType = kAudioUnitType_Effect;
constexpr OSType kSubType = CATHEDRIX_FOURCC("Gain");
constexpr OSType kManufacturer = CATHEDRIX_FOURCC("Test");
// Components whose constructors throw.
constexpr OSType kThrowsBadAlloc = CATHEDRIX_FOURCC("BdAl");
constexpr OSType kThrowsInteger = CATHEDRIX_FOURCC("BdIn");
constexpr OSType kThrowsOther = CATHEDRIX_FOURCC("BdXx");
constexpr int kThrownInteger = -4242;

constexpr const char* kBundleIdentifier = "org.cathedrix.test.gain";

// Parameter 0: linear gain applied to every sample.
constexpr AudioUnitParameterID kGain = 0;
// Parameter 1: unused by the signal path, omitted from presets.
constexpr AudioUnitParameterID kScratch = 1;

enum : AudioUnitPropertyID {
  // Read: the slices ProcessBufferLists saw since the last read, as SliceRecord
  // entries; reading empties the log.
  kSliceLog = 70000,
  // Float64, read/write: the tail time the unit reports.
  kTailSeconds = 70001,
  // UInt32 write: 1 notifies kNotified on the calling thread, 2 from a
  // thread of the component's own (joined before the write returns).
  kNotify = 70002,
  kNotified = 70003,
  // UInt32 write: sets the size kBlob announces.
  kBlobSize = 70004,
  // Read: as many bytes as announced, byte i = i & 0xff; writes no more than
  // the capacity the base gives.
  kBlob = 70005,
  // Read: the path of the component's resource "hello" of type "txt",
  // found through its own bundle (zero-terminated, up to 1024 bytes).
  kResourcePath = 70006,
};

struct SliceRecord {
  UInt32 frames;
  Float32 gain;
  UInt32 silent;  // IsInputSilent answered true
};
constexpr UInt32 kMaxSliceRecords = 64;

}  // namespace test_gain
