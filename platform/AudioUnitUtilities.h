// Audio Unit listener services: parameter listeners and event listeners with
// their well-known C calls (target cathedrix_platform_listeners, which links
// GLib; a process that uses no listener never loads GLib).
//
// A listener belongs to one GLib main context, its "run loop": every callback
// runs on the thread that iterates that context, never on the thread that made
// the change. Changes reported on other threads (a loader thread announcing a
// new impulse response, a host thread setting a parameter) are queued and
// handed over to that context. Within a listener, changes are coalesced: each
// registered item is delivered at most once per notification interval, with
// its latest value, and a listener delivers at most once per interval.
//
// Parameter registrations are kept on the unit's instance record, so every
// copy of the platform layer in a process (the host's, an editor bundle's)
// sees the same listeners: AUParameterSet from a host reaches the editor.
// A restored state (class info set on the unit) notifies every registered
// parameter of that unit.
//
// Threads:
// - AUListenerCreate, AUEventListenerCreate, the add and remove calls and the
//   dispose calls: any thread but the render thread; a listener is best
//   disposed on the thread of its context (see AUListenerDispose).
// - AUParameterSet, AUParameterListenerNotify, AUEventListenerNotify: any
//   thread but the render thread.
// Remove every registration of a unit (or dispose its listeners) before
// closing it.
#pragma once

#include "platform/AudioUnit.h"

#ifdef __cplusplus
extern "C" {
#endif

// ----- run loops -----

// A run loop is a GLib main context (GMainContext*, cast). Modes do not
// exist in GLib: the mode arguments below are accepted and ignored.
typedef struct __CFRunLoop* CFRunLoopRef;
// The calling thread's default main context (GLib's global default context
// unless the thread pushed its own). Not retained.
CFRunLoopRef CFRunLoopGetCurrent(void);
// GLib's global default main context. Not retained.
CFRunLoopRef CFRunLoopGetMain(void);
#define kCFRunLoopDefaultMode CFSTR("kCFRunLoopDefaultMode")
#define kCFRunLoopCommonModes CFSTR("kCFRunLoopCommonModes")

// ----- addresses and events -----

typedef struct AudioUnitParameter {
  AudioUnit mAudioUnit;
  AudioUnitParameterID mParameterID;
  AudioUnitScope mScope;
  AudioUnitElement mElement;
} AudioUnitParameter;

typedef struct AudioUnitProperty {
  AudioUnit mAudioUnit;
  AudioUnitPropertyID mPropertyID;
  AudioUnitScope mScope;
  AudioUnitElement mElement;
} AudioUnitProperty;

// A parameter id that stands for every parameter of the unit (in
// AUParameterListenerNotify).
enum { kAUParameterListener_AnyParameter = 0xFFFFFFFF };

typedef UInt32 AudioUnitEventType;
enum {
  kAudioUnitEvent_ParameterValueChange = 0,
  kAudioUnitEvent_BeginParameterChangeGesture = 1,
  kAudioUnitEvent_EndParameterChangeGesture = 2,
  kAudioUnitEvent_PropertyChange = 3,
};

typedef struct AudioUnitEvent {
  AudioUnitEventType mEventType;
  union {
    AudioUnitParameter mParameter;  // event types 0, 1, 2
    AudioUnitProperty mProperty;    // event type 3
  } mArgument;
} AudioUnitEvent;

// ----- listeners -----

typedef struct AUListenerBase* AUParameterListenerRef;
// An event listener is also a parameter listener: the parameter calls accept it.
typedef AUParameterListenerRef AUEventListenerRef;

// Called on the listener's context with the object given at registration and
// the parameter's latest value.
typedef void (*AUParameterListenerProc)(void* inRefCon, void* inObject,
                                        const AudioUnitParameter* inParameter,
                                        AudioUnitParameterValue inValue);
// Called on the listener's context. inEventHostTime is the delivery time in
// microseconds of the monotonic clock; inParameterValue is meaningful for
// parameter value changes only.
typedef void (*AUEventListenerProc)(void* inCallbackRefCon, void* inObject,
                                    const AudioUnitEvent* inEvent, UInt64 inEventHostTime,
                                    AudioUnitParameterValue inParameterValue);

// inRunLoop NULL: the calling thread's context (CFRunLoopGetCurrent).
// inNotificationInterval in seconds, >= 0 (0: deliver at the next iteration
// of the context). paramErr for a NULL proc or out pointer or a negative
// interval.
OSStatus AUListenerCreate(AUParameterListenerProc inProc, void* inUserData,
                          CFRunLoopRef inRunLoop, CFStringRef inRunLoopMode,
                          Float32 inNotificationInterval, AUParameterListenerRef* outListener);
// inValueChangeGranularity (seconds, >= 0) is accepted for the familiar
// signature; parameter value changes are coalesced at the notification
// interval like every other event.
OSStatus AUEventListenerCreate(AUEventListenerProc inProc, void* inUserData,
                               CFRunLoopRef inRunLoop, CFStringRef inRunLoopMode,
                               Float32 inNotificationInterval,
                               Float32 inValueChangeGranularity, AUEventListenerRef* outListener);

// Ends every registration of the listener and drops the deliveries still
// queued: once it returns on the context's thread, the callback is not called
// again (also when it is called from inside the callback). Called on another
// thread, a delivery already running on the context's thread may finish.
OSStatus AUListenerDispose(AUParameterListenerRef inListener);
#define AUEventListenerDispose AUListenerDispose

// Registers (listener, object, parameter); registering the same triple twice
// keeps one registration. paramErr for a NULL listener or parameter,
// badComponentInstance when the parameter's unit is no open instance.
OSStatus AUListenerAddParameter(AUParameterListenerRef inListener, void* inObject,
                                const AudioUnitParameter* inParameter);
// kAudioUnitErr_InvalidParameter (-10878) when the triple is not registered.
OSStatus AUListenerRemoveParameter(AUParameterListenerRef inListener, void* inObject,
                                   const AudioUnitParameter* inParameter);

// Property changes register a property listener on the unit; parameter
// events (value changes and gestures) go with the parameter registrations.
OSStatus AUEventListenerAddEventType(AUEventListenerRef inListener, void* inObject,
                                     const AudioUnitEvent* inEvent);
OSStatus AUEventListenerRemoveEventType(AUEventListenerRef inListener, void* inObject,
                                        const AudioUnitEvent* inEvent);

// Sets the parameter (AudioUnitSetParameter) and notifies every listener
// registered for it except the registration (inSendingListener,
// inSendingObject): a listener registered with no object still hears a
// change sent with an object of its own.
OSStatus AUParameterSet(AUParameterListenerRef inSendingListener, void* inSendingObject,
                        const AudioUnitParameter* inParameter, AudioUnitParameterValue inValue,
                        UInt32 inBufferOffsetInFrames);
// Notifies the listeners of the parameter (or of every parameter of the unit
// with kAUParameterListener_AnyParameter) with its current value, except the
// sending registration; sets nothing.
OSStatus AUParameterListenerNotify(AUParameterListenerRef inSendingListener, void* inSendingObject,
                                   const AudioUnitParameter* inParameter);
// Sends an event to the listeners registered for it, except the sending
// registration: gestures and value changes of parameters (a value change
// carries the parameter's current value), or a property change.
OSStatus AUEventListenerNotify(AUEventListenerRef inSendingListener, void* inSendingObject,
                               const AudioUnitEvent* inEvent);

#ifdef __cplusplus
}  // extern "C"
#endif
