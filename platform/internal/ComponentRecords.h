// Layout of component and instance handles. A host and the components and
// editors it loads each link their own copy of the platform layer, and an
// instance handle crosses between them (an editor is given the AudioUnit,
// a unit pulls its input from another unit through a connection), so every
// copy compiles this same layout and calls a component only through the
// entry pointer stored in the record.
#pragma once

#include "platform/AudioUnit.h"

constexpr UInt32 kComponentRecordMagic = 0x43584350;          // "CXCP"
constexpr UInt32 kComponentInstanceRecordMagic = 0x43584349;  // "CXCI"

struct ComponentRecord {
  UInt32 magic;
  ComponentDescription description;
  CFStringRef name;
  char* entryName;
  CFBundleRef bundle;
  ComponentEntryProc entry;  // resolved at the first open, under the registry's lock
};

struct ComponentInstanceRecord {
  UInt32 magic;
  UInt32 recordSize;
  ComponentEntryProc entry;
  void* storage;  // what the entry's open answered
  Component component;
  ComponentDescription description;
  // Installed by the listener services (the copy of the layer that first adds a
  // parameter listener on this instance); NULL until then. Read and written
  // with the __atomic builtins.
  struct ComponentListenerHooks* listenerHooks;
};

// How a component reaches the listener services of whichever copy of the
// layer installed them: listener registrations are kept per instance, so an
// editor's copy and a host's copy see the same registrations.
//
// The listener services build on what is here: an event listener registers a
// property listener (AudioUnitAddPropertyListener with its own registration
// as user data) whose procedure only queues the event and wakes the
// listener's main context, which delivers it at the listener's interval;
// AUParameterSet sets the value with AudioUnitSetParameter and then calls the
// parameter listeners registered on the instance (found through these hooks),
// as does AUParameterListenerNotify; a restored state reaches them through
// allParametersChanged. The hooks are installed by the first copy that
// registers anything on the instance and freed by CloseComponent through
// instanceClosed.
struct ListenerRegistration;
struct ComponentListenerHooks {
  UInt32 size;  // sizeof(ComponentListenerHooks)
  void* context;
  // Every parameter of the instance may have changed (a restored state).
  // Called on the thread that made the change.
  void (*allParametersChanged)(void* context, ComponentInstance instance);
  // The registrations of the instance (see internal/ListenerRecords.h).
  // Any thread; add and remove answer noErr or the listener calls' codes.
  OSStatus (*addRegistration)(void* context, ListenerRegistration* registration);
  OSStatus (*removeRegistration)(void* context, ListenerRegistration* registration);
  // Hands the event to every matching registration except the sending pair;
  // hasValue false: each registration reads its parameter's current value.
  void (*notify)(void* context, const void* sendingListener, const void* sendingObject,
                 const void* event, Float32 value, Boolean hasValue);
  // The instance is being closed: registrations left over are cut loose and
  // the hooks with their context are freed. Host thread, from CloseComponent.
  void (*instanceClosed)(void* context, ComponentInstance instance);
};

namespace cathedrix::component {

inline bool IsInstance(ComponentInstance instance) {
  return instance && instance->magic == kComponentInstanceRecordMagic && instance->entry;
}

// Calls the component behind instance; fills size and instance.
inline ComponentListenerHooks* ListenerHooks(ComponentInstance instance) {
  return IsInstance(instance) ? __atomic_load_n(&instance->listenerHooks, __ATOMIC_ACQUIRE) : nullptr;
}

inline OSStatus CallInstance(ComponentInstance instance, ComponentParameters& params) {
  if (!IsInstance(instance)) return badComponentInstance;
  params.size = sizeof(ComponentParameters);
  params.instance = instance;
  return instance->entry(&params, instance->storage);
}

}  // namespace cathedrix::component
