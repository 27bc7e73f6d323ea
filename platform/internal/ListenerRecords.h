// Layout of listener handles and registrations. A registration made by one
// copy of the platform layer (an editor bundle's) is found and notified by
// another copy (the host's) through the instance's listener hooks
// (ComponentRecords.h), so every copy compiles this same layout and reaches a
// listener only through the function pointer stored in it.
#pragma once

#include "platform/AudioUnitUtilities.h"
#include "platform/internal/ComponentRecords.h"

constexpr UInt32 kListenerRecordMagic = 0x4358414C;  // "CXAL"

struct AUListenerBase {
  UInt32 magic;
  UInt32 size;  // sizeof(AUListenerBase)
  // Queues one delivery of event for registration, with value (parameter
  // value changes). Any thread; takes only the listener's own lock and never
  // blocks on its context.
  void (*post)(AUListenerBase* listener, ListenerRegistration* registration,
               const AudioUnitEvent* event, Float32 value);
};

// One AUListenerAddParameter or AUEventListenerAddEventType. Owned by its
// listener; listed in the instance's hooks while registered.
struct ListenerRegistration {
  AUListenerBase* listener;
  void* object;
  AudioUnitEvent event;  // type and address as registered
  // Set (with the __atomic builtins) by instanceClosed: the unit is gone, so
  // removing the registration must not touch it.
  int unitClosed;
};
