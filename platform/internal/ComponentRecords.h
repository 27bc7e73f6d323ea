// Layout of component and instance handles. A host and the components and
// editors it loads each link their own copy of the platform layer, and an
// instance handle crosses between them (an editor is given the AudioUnit,
// a unit pulls its input from another unit through a connection), so every
// copy compiles this same layout and calls a component only through the
// entry pointer stored in the record.
//
// Instance records are never freed: CloseComponent marks the record closed
// and keeps it, so that a stale handle, in whichever copy it is used, reads
// a closed record and is refused instead of reading freed memory (a record
// is 64 bytes; a host opens few units).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>

#include "platform/AudioUnit.h"

constexpr UInt32 kComponentRecordMagic = 0x43584350;          // "CXCP"
constexpr UInt32 kComponentInstanceRecordMagic = 0x43584349;  // "CXCI"
constexpr UInt32 kComponentInstanceClosedMagic = 0x43584358;  // "CXCX": closed, kept

struct ComponentRecord {
  UInt32 magic;
  ComponentDescription description;
  CFStringRef name;
  char* entryName;
  CFBundleRef bundle;
  ComponentEntryProc entry;  // resolved at the first open, under the registry's lock
};

struct ComponentInstanceRecord {
  UInt32 magic;  // read and written with the __atomic builtins, as is entry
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

// For handles this process made (or was given by a host that made them):
// true for an open instance, false for NULL and for a closed one.
inline bool IsInstance(ComponentInstance instance) {
  return instance && __atomic_load_n(&instance->magic, __ATOMIC_ACQUIRE) == kComponentInstanceRecordMagic &&
         __atomic_load_n(&instance->entry, __ATOMIC_ACQUIRE);
}

// Copies size bytes from from, which may point anywhere; false (and nothing
// read by this process) when they are not all readable. A system call: not
// for the render thread.
inline bool CopyFromAnywhere(void* to, const void* from, std::size_t size) {
  iovec local = {to, size};
  iovec remote = {const_cast<void*>(from), size};
  const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (got >= 0) return static_cast<std::size_t>(got) == size;
  if (errno != EPERM && errno != ENOSYS) return false;
  // Where the call is not allowed: the kernel reads the bytes into a pipe
  // instead (EFAULT when it cannot).
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const bool ok = ::write(ends[1], from, size) == static_cast<ssize_t>(size) &&
                  ::read(ends[0], to, size) == static_cast<ssize_t>(size);
  ::close(ends[0]);
  ::close(ends[1]);
  return ok;
}

// For a handle from outside (the source of a connection): true only when it
// points at readable memory holding an open instance record. Never faults,
// whatever the handle. Not for the render thread.
inline bool IsInstanceHandle(ComponentInstance instance) {
  if (!instance || reinterpret_cast<std::uintptr_t>(instance) % alignof(ComponentInstanceRecord) != 0) return false;
  ComponentInstanceRecord copy;
  if (!CopyFromAnywhere(&copy, instance, sizeof copy)) return false;
  return copy.magic == kComponentInstanceRecordMagic && copy.recordSize == sizeof(ComponentInstanceRecord) &&
         copy.entry && IsInstance(instance);
}

// Calls the component behind instance; fills size and instance.
inline ComponentListenerHooks* ListenerHooks(ComponentInstance instance) {
  return IsInstance(instance) ? __atomic_load_n(&instance->listenerHooks, __ATOMIC_ACQUIRE) : nullptr;
}

inline OSStatus CallInstance(ComponentInstance instance, ComponentParameters& params) {
  if (!IsInstance(instance)) return badComponentInstance;
  params.size = sizeof(ComponentParameters);
  params.instance = instance;
  ComponentEntryProc entry = __atomic_load_n(&instance->entry, __ATOMIC_ACQUIRE);
  if (!entry) return badComponentInstance;
  return entry(&params, instance->storage);
}

}  // namespace cathedrix::component
