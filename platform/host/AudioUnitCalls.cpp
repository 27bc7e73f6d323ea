// Host side: the Audio Unit calls, each one record through the component's
// entry.
#include "platform/AudioUnit.h"
#include "platform/internal/ComponentRecords.h"

using cathedrix::component::CallInstance;

namespace {

// Turns each Audio Unit call into a parameter record and sends it to the unit through
// CallInstance. Make starts the record with its selector, the calling function fills the member of
// params that belongs to that selector, and the status from CallInstance goes back to the caller
// unchanged. The records live on the stack for the length of one call and hold the caller's
// pointers as they are, so results are written straight into the caller's memory.
ComponentParameters Make(SInt32 what) {
  ComponentParameters params = {};
  params.what = what;
  return params;
}

}  // namespace

extern "C" {

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
  ComponentParameters p = Make(kAudioUnitInitializeSelect);
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
  ComponentParameters p = Make(kAudioUnitUninitializeSelect);
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitReset(AudioUnit inUnit, AudioUnitScope inScope, AudioUnitElement inElement) {
  ComponentParameters p = Make(kAudioUnitResetSelect);
  // Scope and element travel unchecked; judging whether they exist is left to the receiving side.
  p.params.reset.inScope = inScope;
  p.params.reset.inElement = inElement;
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, UInt32* outDataSize, Boolean* outWritable) {
  ComponentParameters p = Make(kAudioUnitGetPropertyInfoSelect);
  // The braces fill the members by position, so their order must follow the record's declaration.
  // Both out pointers are passed on as given, null included.
  p.params.getPropertyInfo = {inID, inScope, inElement, outDataSize, outWritable};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  // The size is both input and output, so a call without it is refused before a record is built. A
  // null outData is let through.
  if (!ioDataSize) return paramErr;
  ComponentParameters p = Make(kAudioUnitGetPropertySelect);
  p.params.getProperty = {inID, inScope, inElement, outData, ioDataSize};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  ComponentParameters p = Make(kAudioUnitSetPropertySelect);
  p.params.setProperty = {inID, inScope, inElement, inData, inDataSize};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue) {
  // Refused here, so the unit is not entered for a value that has nowhere to go.
  if (!outValue) return paramErr;
  ComponentParameters p = Make(kAudioUnitGetParameterSelect);
  p.params.getParameter = {inID, inScope, inElement, outValue};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue,
                               UInt32 inBufferOffsetInFrames) {
  ComponentParameters p = Make(kAudioUnitSetParameterSelect);
  p.params.setParameter = {inID, inScope, inElement, inValue, inBufferOffsetInFrames};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitScheduleParameters(AudioUnit inUnit, const AudioUnitParameterEvent* inParameterEvent,
                                     UInt32 inNumParamEvents) {
  ComponentParameters p = Make(kAudioUnitScheduleParametersSelect);
  // Only the pointer and the count go into the record; the event array itself stays the caller's.
  p.params.scheduleParameters = {inParameterEvent, inNumParamEvents};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData) {
  ComponentParameters p = Make(kAudioUnitRenderSelect);
  // The flags, time stamp and buffer list are handed over by address, so what the unit changes in
  // the flags or buffers is seen directly by the caller.
  p.params.render = {ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames, ioData};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitAddPropertyListener(AudioUnit inUnit, AudioUnitPropertyID inID,
                                      AudioUnitPropertyListenerProc inProc, void* inProcUserData) {
  ComponentParameters p = Make(kAudioUnitAddPropertyListenerSelect);
  // Add and both remove calls share this one record member; the selector tells them apart.
  p.params.propertyListener = {inID, inProc, inProcUserData};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitRemovePropertyListener(AudioUnit inUnit, AudioUnitPropertyID inID,
                                         AudioUnitPropertyListenerProc inProc) {
  ComponentParameters p = Make(kAudioUnitRemovePropertyListenerSelect);
  // This form has no user data to match on, so the field is null; the selector, not the null,
  // marks the difference from the call below.
  p.params.propertyListener = {inID, inProc, nullptr};
  return CallInstance(inUnit, p);
}

OSStatus AudioUnitRemovePropertyListenerWithUserData(AudioUnit inUnit, AudioUnitPropertyID inID,
                                                     AudioUnitPropertyListenerProc inProc,
                                                     void* inProcUserData) {
  ComponentParameters p = Make(kAudioUnitRemovePropertyListenerWithUserDataSelect);
  // The user data picks out one of several registrations of the same procedure. The listener code
  // relies on this, since it registers one shared procedure with a different pointer each time.
  p.params.propertyListener = {inID, inProc, inProcUserData};
  return CallInstance(inUnit, p);
}

}  // extern "C"
