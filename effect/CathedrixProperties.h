// What a client of the Cathedrix effect needs to know to talk to it: the
// component codes, the custom property ids with their record layouts, and the
// preset key. Plain C layout, host byte order; shared by the effect, the
// editor and the hosts (none of them links the others for it).
#pragma once

#include <cstdint>

// Component codes of the effect (type 'aufx') and of its Carbon view.
enum : std::uint32_t {
  kCathedrixComponentType = 0x61756678u,          // 'aufx'
  kCathedrixComponentSubType = 0x43617468u,       // 'Cath'
  kCathedrixComponentManufacturer = 0x5175696Cu,  // 'Quil'
  kCathedrixViewComponentType = 0x61757677u,      // 'auvw'
  kCathedrixViewComponentSubType = 0x63645278u,   // 'cdRx'
};

#define kCathedrixBundleIdentifier "com.quillmoss.audiounit.Cathedrix"
#define kCathedrixEditorBundleName "QuillmossCathedrix_CocoaViewFactory"
#define kCathedrixEditorFactoryClass "QuillmossCathedrix_CocoaViewFactory"
// Key of the IR path in the class-info dictionary of a preset.
#define kCathedrixPresetKeyIRFilename "CathedrixIRFilename"

// Parameters (global scope, element 0); their ranges, defaults and units are
// in CathedrixParameters.h.
enum : std::uint32_t {
  kCathedrixParam_DryWetMix = 0,
  kCathedrixParam_OutputGain = 1,
};

// Custom properties, global scope, any element.
enum : std::uint32_t {
  kCathedrixProperty_IRFilename = 66800,       // UTF-8 path + zero; writable
  kCathedrixProperty_Reserved1 = 66801,        // 4096 bytes, read-only, zeros
  kCathedrixProperty_IRSamples = 66802,        // Float32 samples of channel 0
  kCathedrixProperty_Peak = 66803,             // Float32, reset by each read
  kCathedrixProperty_IRLoadingStatus = 66804,  // IRLoadingStatus; write status 4 to cancel
  kCathedrixProperty_IRInfo = 66805,           // IRInfo
  kCathedrixProperty_Reserved6 = 66806,        // SInt32, always -1
  kCathedrixProperty_IRSource = 66807,         // IRSource; read-only
  // UInt32, writable: the slice length the host renders with as a rule (an
  // LV2 host's nominal block length); 0, the default, when not known. The
  // engine's frame is this length (at most the maximum frames per slice),
  // so that a new IR comes in within one such slice; slices of any length
  // up to the maximum are rendered as exactly.
  kCathedrixProperty_NominalFramesPerSlice = 66808,
};

enum : std::int32_t {
  kIRLoadingStatus_Loading = 0,
  kIRLoadingStatus_Failed = 1,
  kIRLoadingStatus_Loaded = 2,
  kIRLoadingStatus_Cancelled = 3,
  kIRLoadingStatus_CancelRequested = 4,  // written by a client only
};

// Path of the latest background load (zero-filled) and its status.
struct IRLoadingStatus {
  char path[1024];
  std::int32_t status;
};

// The IR in use: channel count and length of channel 0 in seconds.
struct IRInfo {
  std::uint32_t numChannels;
  float seconds;
};

// Where the IR in use came from: the file's own sample rate and channel
// count, the rate it was converted to (the unit's at the load; the file was
// resampled when the two differ), and the gain the effect scaled it by to
// normalise it (linear; 1 when it was not scaled). For the unit impulse, or
// an IR given without a file, both rates and the channel count are 0.
struct IRSource {
  double fileSampleRate;
  double convertedSampleRate;
  float normalisationGain;
  std::uint32_t fileChannels;
};

static_assert(sizeof(IRLoadingStatus) == 1028, "IRLoadingStatus is a 1028-byte record");
static_assert(sizeof(IRInfo) == 8, "IRInfo is an 8-byte record");
static_assert(sizeof(IRSource) == 24, "IRSource is a 24-byte record");
