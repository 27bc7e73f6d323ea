// Audio Unit components: the types both sides share, the component entry
// protocol, and the host-side C calls with their well-known names.
//
// A component lives in a bundle (<name>.component, see CoreFoundation.h);
// its Contents/Info.plist lists it under AudioComponents with its type,
// subtype and manufacturer (four-char strings), its name and the entry symbol
// (factoryFunction). The host side finds it, dlopens the bundle's
// executable (never unloaded: a component may own threads) and calls the
// entry with one ComponentParameters record per call.
//
// Threads, for every host call below:
// - AudioUnitRender and AudioUnitScheduleParameters: the render thread only,
//   one call at a time per instance, never while AudioUnitInitialize,
//   AudioUnitUninitialize or CloseComponent runs on that instance.
// - AudioUnitGetParameter and AudioUnitSetParameter: any thread (values are
//   atomic); a value set during a render is heard from the next slice on.
// - Everything else (find, open, close, initialise, properties, listeners):
//   host or UI threads, not the render thread.
// Property listeners run on the thread that made the change, at once.
#pragma once

#include "platform/CoreAudioTypes.h"
#include "platform/CoreFoundation.h"
#include "platform/MacTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// ----- components -----

typedef struct ComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
} ComponentDescription;

typedef struct ComponentRecord* Component;
typedef struct ComponentInstanceRecord* ComponentInstance;
typedef ComponentInstance AudioUnit;
typedef ComponentInstance AudioComponentInstance;

enum {
  kAudioUnitType_Output = CATHEDRIX_FOURCC_CHARS('a', 'u', 'o', 'u'),
  kAudioUnitType_MusicDevice = CATHEDRIX_FOURCC_CHARS('a', 'u', 'm', 'u'),
  kAudioUnitType_MusicEffect = CATHEDRIX_FOURCC_CHARS('a', 'u', 'm', 'f'),
  kAudioUnitType_Effect = CATHEDRIX_FOURCC_CHARS('a', 'u', 'f', 'x'),
  kAudioUnitCarbonViewComponentType = CATHEDRIX_FOURCC_CHARS('a', 'u', 'v', 'w'),
};

enum {
  invalidComponentID = -3000,
  badComponentInstance = (OSStatus)0x80008001,
  badComponentSelector = (OSStatus)0x80008002,
};

// ----- Audio Unit basics -----

typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;
typedef UInt32 AudioUnitParameterID;
typedef Float32 AudioUnitParameterValue;
typedef UInt32 AudioUnitRenderActionFlags;

enum {
  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,
  kAudioUnitScope_Group = 3,
  kAudioUnitScope_Part = 4,
};

enum {
  kAudioUnitProperty_ClassInfo = 0,               // CFPropertyListRef, global
  kAudioUnitProperty_MakeConnection = 1,          // AudioUnitConnection, input
  kAudioUnitProperty_SampleRate = 2,              // Float64, input/output
  kAudioUnitProperty_ParameterList = 3,           // AudioUnitParameterID[], any scope
  kAudioUnitProperty_ParameterInfo = 4,           // AudioUnitParameterInfo, element = id
  kAudioUnitProperty_StreamFormat = 8,            // AudioStreamBasicDescription
  kAudioUnitProperty_ElementCount = 11,           // UInt32, any scope
  kAudioUnitProperty_Latency = 12,                // Float64 seconds, global
  kAudioUnitProperty_SupportedNumChannels = 13,   // AUChannelInfo[], global
  kAudioUnitProperty_MaximumFramesPerSlice = 14,  // UInt32, global
  kAudioUnitProperty_ParameterValueStrings = 16,  // CFArrayRef, element = id
  kAudioUnitProperty_GetUIComponentList = 18,     // ComponentDescription[], global
  kAudioUnitProperty_TailTime = 20,               // Float64 seconds, global
  kAudioUnitProperty_BypassEffect = 21,           // UInt32, global
  kAudioUnitProperty_LastRenderError = 22,        // OSStatus, global
  kAudioUnitProperty_SetRenderCallback = 23,      // AURenderCallbackStruct, input
  kAudioUnitProperty_FactoryPresets = 24,         // CFArrayRef of AUPreset, global
  kAudioUnitProperty_InPlaceProcessing = 29,      // UInt32, global
  kAudioUnitProperty_CocoaUI = 31,                // AudioUnitCocoaViewInfo, global
  kAudioUnitProperty_PresentPreset = 36,          // AUPreset, global
  kAudioUnitProperty_OfflineRender = 37,          // UInt32 (0 or 1), global
};

// Result codes.
enum {
  kAudioUnitErr_InvalidProperty = -10879,
  kAudioUnitErr_InvalidParameter = -10878,
  kAudioUnitErr_InvalidElement = -10877,
  kAudioUnitErr_NoConnection = -10876,
  kAudioUnitErr_FailedInitialization = -10875,
  kAudioUnitErr_TooManyFramesToProcess = -10874,
  kAudioUnitErr_InvalidFile = -10871,
  kAudioUnitErr_FormatNotSupported = -10868,
  kAudioUnitErr_Uninitialized = -10867,
  kAudioUnitErr_InvalidScope = -10866,
  kAudioUnitErr_PropertyNotWritable = -10865,
  kAudioUnitErr_CannotDoInCurrentContext = -10863,
  kAudioUnitErr_InvalidPropertyValue = -10851,
  kAudioUnitErr_PropertyNotInUse = -10850,
  kAudioUnitErr_Initialized = -10849,
};

enum {
  kAudioUnitRenderAction_PreRender = (1U << 2),
  kAudioUnitRenderAction_PostRender = (1U << 3),
  kAudioUnitRenderAction_OutputIsSilence = (1U << 4),  // 0x10
  kAudioOfflineUnitRenderAction_Preflight = (1U << 5),
  kAudioOfflineUnitRenderAction_Render = (1U << 6),
  kAudioOfflineUnitRenderAction_Complete = (1U << 7),
  kAudioUnitRenderAction_PostRenderError = (1U << 8),
};

typedef UInt32 AudioUnitParameterUnit;
enum {
  kAudioUnitParameterUnit_Generic = 0,
  kAudioUnitParameterUnit_Indexed = 1,
  kAudioUnitParameterUnit_Boolean = 2,
  kAudioUnitParameterUnit_Percent = 3,
  kAudioUnitParameterUnit_Seconds = 4,
  kAudioUnitParameterUnit_SampleFrames = 5,
  kAudioUnitParameterUnit_Phase = 6,
  kAudioUnitParameterUnit_Rate = 7,
  kAudioUnitParameterUnit_Hertz = 8,
  kAudioUnitParameterUnit_Cents = 9,
  kAudioUnitParameterUnit_RelativeSemiTones = 10,
  kAudioUnitParameterUnit_MIDINoteNumber = 11,
  kAudioUnitParameterUnit_MIDIController = 12,
  kAudioUnitParameterUnit_Decibels = 13,
  kAudioUnitParameterUnit_LinearGain = 14,
  kAudioUnitParameterUnit_Degrees = 15,
  kAudioUnitParameterUnit_EqualPowerCrossfade = 16,
  kAudioUnitParameterUnit_MixerFaderCurve1 = 17,
  kAudioUnitParameterUnit_Pan = 18,
  kAudioUnitParameterUnit_Meters = 19,
  kAudioUnitParameterUnit_AbsoluteCents = 20,
  kAudioUnitParameterUnit_Octaves = 21,
  kAudioUnitParameterUnit_BPM = 22,
  kAudioUnitParameterUnit_Beats = 23,
  kAudioUnitParameterUnit_Milliseconds = 24,
  kAudioUnitParameterUnit_Ratio = 25,
  kAudioUnitParameterUnit_CustomUnit = 26,
};

typedef UInt32 AudioUnitParameterOptions;
enum {
  kAudioUnitParameterFlag_CFNameRelease = (1U << 4),
  kAudioUnitParameterFlag_OmitFromPresets = (1U << 13),
  kAudioUnitParameterFlag_PlotHistory = (1U << 14),
  kAudioUnitParameterFlag_MeterReadOnly = (1U << 15),
  kAudioUnitParameterFlag_DisplayMask = (7U << 16) | (1U << 22),
  kAudioUnitParameterFlag_DisplaySquareRoot = (1U << 16),
  kAudioUnitParameterFlag_DisplaySquared = (2U << 16),
  kAudioUnitParameterFlag_DisplayCubed = (3U << 16),
  kAudioUnitParameterFlag_DisplayCubeRoot = (4U << 16),
  kAudioUnitParameterFlag_DisplayExponential = (5U << 16),
  kAudioUnitParameterFlag_HasClump = (1U << 20),
  kAudioUnitParameterFlag_ValuesHaveStrings = (1U << 21),
  kAudioUnitParameterFlag_DisplayLogarithmic = (1U << 22),
  kAudioUnitParameterFlag_IsHighResolution = (1U << 23),
  kAudioUnitParameterFlag_NonRealTime = (1U << 24),
  kAudioUnitParameterFlag_CanRamp = (1U << 25),
  kAudioUnitParameterFlag_ExpertMode = (1U << 26),
  kAudioUnitParameterFlag_HasCFNameString = (1U << 27),
  kAudioUnitParameterFlag_IsGlobalMeta = (1U << 28),
  kAudioUnitParameterFlag_IsElementMeta = (1U << 29),
  kAudioUnitParameterFlag_IsReadable = (1U << 30),
  kAudioUnitParameterFlag_IsWritable = (1U << 31),
};

typedef struct AudioUnitParameterInfo {
  char name[52];            // UTF-8, zero-terminated
  CFStringRef unitName;
  UInt32 clumpID;
  CFStringRef cfNameString;  // released by the caller when flags has CFNameRelease
  AudioUnitParameterUnit unit;
  AudioUnitParameterValue minValue;
  AudioUnitParameterValue maxValue;
  AudioUnitParameterValue defaultValue;
  AudioUnitParameterOptions flags;
} AudioUnitParameterInfo;

// Property 31: the editor bundle and its factory class name; the caller
// releases both.
typedef struct AudioUnitCocoaViewInfo {
  CFURLRef mCocoaAUViewBundleLocation;
  CFStringRef mCocoaAUViewClass[1];
} AudioUnitCocoaViewInfo;

// Property 23: where the unit pulls its input. Called on the render thread
// inside AudioUnitRender; it fills ioData (or points its buffers at its own
// memory) and may set kAudioUnitRenderAction_OutputIsSilence.
typedef OSStatus (*AURenderCallback)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                     UInt32 inNumberFrames, AudioBufferList* ioData);
typedef struct AURenderCallbackStruct {
  AURenderCallback inputProc;  // NULL removes the callback
  void* inputProcRefCon;
} AURenderCallbackStruct;

// Property 1: pull the input from another unit's output instead.
typedef struct AudioUnitConnection {
  AudioUnit sourceAudioUnit;  // NULL removes the connection
  UInt32 sourceOutputNumber;
  UInt32 destInputNumber;
} AudioUnitConnection;

typedef struct AUChannelInfo {
  SInt16 inChannels;
  SInt16 outChannels;
} AUChannelInfo;

typedef struct AUPreset {
  SInt32 presetNumber;
  CFStringRef presetName;
} AUPreset;

typedef void (*AudioUnitPropertyListenerProc)(void* inRefCon, AudioUnit inUnit,
                                              AudioUnitPropertyID inID,
                                              AudioUnitScope inScope,
                                              AudioUnitElement inElement);

// Scheduled parameter changes within the next render slice.
typedef UInt32 AUParameterEventType;
enum {
  kParameterEvent_Immediate = 1,
  kParameterEvent_Ramped = 2,
};
typedef struct AudioUnitParameterEvent {
  AudioUnitScope scope;
  AudioUnitElement element;
  AudioUnitParameterID parameter;
  AUParameterEventType eventType;
  union {
    struct {
      SInt32 startBufferOffset;
      UInt32 durationInFrames;
      AudioUnitParameterValue startValue;
      AudioUnitParameterValue endValue;
    } ramp;
    struct {
      UInt32 bufferOffset;
      AudioUnitParameterValue value;
    } immediate;
  } eventValues;
} AudioUnitParameterEvent;

// ----- the component entry protocol -----
//
// Every call into a component is one record. The host side fills `what`,
// `size` (sizeof(ComponentParameters), so that a component built against a
// different layout refuses with badComponentSelector), the instance, and the
// arguments of that selector; the entry answers an OSStatus.

enum {
  kComponentOpenSelect = -1,   // construct; the entry writes the new storage
  kComponentCloseSelect = -2,  // destroy the storage
  kComponentCanDoSelect = -3,  // does the component answer `canDo.selector`?
  kComponentVersionSelect = -4,

  kAudioUnitInitializeSelect = 1,
  kAudioUnitUninitializeSelect = 2,
  kAudioUnitGetPropertyInfoSelect = 3,
  kAudioUnitGetPropertySelect = 4,
  kAudioUnitSetPropertySelect = 5,
  kAudioUnitGetParameterSelect = 6,
  kAudioUnitSetParameterSelect = 7,
  kAudioUnitResetSelect = 9,
  kAudioUnitAddPropertyListenerSelect = 10,
  kAudioUnitRemovePropertyListenerSelect = 11,
  kAudioUnitRenderSelect = 14,
  kAudioUnitScheduleParametersSelect = 17,
  kAudioUnitRemovePropertyListenerWithUserDataSelect = 18,

  // X11 view components (type 'auvw'), AudioUnitCarbonView.h.
  kAudioUnitCarbonViewCreateSelect = 0x0101,
  kAudioUnitCarbonViewSetEventListenerSelect = 0x0102,
};

typedef struct ComponentParameters {
  SInt32 what;  // selector
  UInt32 size;  // sizeof(ComponentParameters)
  ComponentInstance instance;
  union {
    struct {
      void** outStorage;
    } open;
    struct {
      SInt32 selector;
    } canDo;
    struct {
      AudioUnitPropertyID inID;
      AudioUnitScope inScope;
      AudioUnitElement inElement;
      UInt32* outDataSize;   // may be NULL
      Boolean* outWritable;  // may be NULL
    } getPropertyInfo;
    struct {
      AudioUnitPropertyID inID;
      AudioUnitScope inScope;
      AudioUnitElement inElement;
      void* outData;
      UInt32* ioDataSize;
    } getProperty;
    struct {
      AudioUnitPropertyID inID;
      AudioUnitScope inScope;
      AudioUnitElement inElement;
      const void* inData;
      UInt32 inDataSize;
    } setProperty;
    struct {
      AudioUnitParameterID inID;
      AudioUnitScope inScope;
      AudioUnitElement inElement;
      AudioUnitParameterValue* outValue;
    } getParameter;
    struct {
      AudioUnitParameterID inID;
      AudioUnitScope inScope;
      AudioUnitElement inElement;
      AudioUnitParameterValue inValue;
      UInt32 inBufferOffsetInFrames;
    } setParameter;
    struct {
      AudioUnitScope inScope;
      AudioUnitElement inElement;
    } reset;
    struct {
      AudioUnitPropertyID inID;
      AudioUnitPropertyListenerProc inProc;
      void* inProcUserData;  // ignored by RemovePropertyListener (every match goes)
    } propertyListener;
    struct {
      AudioUnitRenderActionFlags* ioActionFlags;
      const AudioTimeStamp* inTimeStamp;
      UInt32 inOutputBusNumber;
      UInt32 inNumberFrames;
      AudioBufferList* ioData;
    } render;
    struct {
      const AudioUnitParameterEvent* inParameterEvent;
      UInt32 inNumParamEvents;
    } scheduleParameters;
    struct {
      ComponentInstance inAudioUnit;
      UInt64 inWindow;  // X11 window id
      void* inParentControl;
      const Float32* inLocation;  // x, y
      const Float32* inSize;      // width, height
      void** outControl;
    } carbonViewCreate;
    struct {
      void* inCallback;
      void* inUserData;
    } carbonViewEventListener;
  } params;
} ComponentParameters;

// The entry every component exports (its name is the factoryFunction of
// Info.plist). `storage` is what open wrote (NULL for open itself).
typedef OSStatus (*ComponentEntryProc)(ComponentParameters* params, void* storage);

// ----- host side (target cathedrix_platform_host) -----

// Our own: registers a component bundle (a *.component folder), or every
// *.component in a folder, ahead of the CATHEDRIX_BUNDLE_PATH search. noErr,
// fnfErr when nothing is there, invalidComponentID for a bundle whose
// Info.plist cannot be read.
OSStatus RegisterComponentBundle(const char* path);

// The next component after aComponent (NULL: the first) that matches desc;
// zero fields of desc match anything. A search from NULL looks again through
// CATHEDRIX_BUNDLE_PATH and <install prefix>/lib/cathedrix for bundles not
// seen yet. Components are never unregistered.
Component FindNextComponent(Component aComponent, ComponentDescription* looking);
Component FindNextComponentMatching(Component aComponent, const ComponentDescription* looking);
long CountComponents(ComponentDescription* looking);
OSStatus GetComponentDescription(Component aComponent, ComponentDescription* outDesc);
// The component's name from Info.plist; the caller releases it.
OSStatus CopyComponentName(Component aComponent, CFStringRef* outName);
// The bundle the component lives in.
CFBundleRef GetComponentBundle(Component aComponent);

// Loads the bundle's executable if needed and opens an instance. Open's
// failure code is returned as given by the component (-108 out of memory).
OSStatus OpenAComponent(Component aComponent, ComponentInstance* outInstance);
OSStatus CloseComponent(ComponentInstance instance);
// The component an instance was opened from, and its description (any copy
// of the layer can read these from an instance handle).
Component GetComponentFromInstance(ComponentInstance instance);
OSStatus GetComponentInstanceDescription(ComponentInstance instance,
                                         ComponentDescription* outDesc);

OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioUnitReset(AudioUnit inUnit, AudioUnitScope inScope, AudioUnitElement inElement);
// Size of the property's value and whether it may be set (either out may be NULL).
OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID,
                                  AudioUnitScope inScope, AudioUnitElement inElement,
                                  UInt32* outDataSize, Boolean* outWritable);
// Copies at most *ioDataSize bytes and sets *ioDataSize to the bytes copied.
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                              AudioUnitScope inScope, AudioUnitElement inElement,
                              void* outData, UInt32* ioDataSize);
// The render callback (23) and the connection (1) may be changed while the
// unit renders; they take effect at the next render.
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                              AudioUnitScope inScope, AudioUnitElement inElement,
                              const void* inData, UInt32 inDataSize);
OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID,
                               AudioUnitScope inScope, AudioUnitElement inElement,
                               AudioUnitParameterValue* outValue);
OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID,
                               AudioUnitScope inScope, AudioUnitElement inElement,
                               AudioUnitParameterValue inValue,
                               UInt32 inBufferOffsetInFrames);
// Changes for the next AudioUnitRender only: the unit splits that slice at
// each event's offset. Render thread.
OSStatus AudioUnitScheduleParameters(AudioUnit inUnit,
                                     const AudioUnitParameterEvent* inParameterEvent,
                                     UInt32 inNumParamEvents);
// Renders inNumberFrames frames (at most the maximum frames per slice) of
// output bus inOutputBusNumber into ioData: one non-interleaved buffer per
// output channel, each of at least inNumberFrames floats. A buffer whose
// mData is NULL receives a pointer to the unit's own memory, valid until the
// next render. 0 frames answers noErr at once. Render thread.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData);
OSStatus AudioUnitAddPropertyListener(AudioUnit inUnit, AudioUnitPropertyID inID,
                                      AudioUnitPropertyListenerProc inProc,
                                      void* inProcUserData);
// Removes every registration of inProc for inID.
OSStatus AudioUnitRemovePropertyListener(AudioUnit inUnit, AudioUnitPropertyID inID,
                                         AudioUnitPropertyListenerProc inProc);
// Removes the registration of (inProc, inProcUserData) for inID. Once it
// returns, that listener is not running and will not be called again.
OSStatus AudioUnitRemovePropertyListenerWithUserData(AudioUnit inUnit,
                                                     AudioUnitPropertyID inID,
                                                     AudioUnitPropertyListenerProc inProc,
                                                     void* inProcUserData);

#ifdef __cplusplus
}  // extern "C"
#endif
