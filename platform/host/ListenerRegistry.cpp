// The listener registrations of one instance, behind its listener hooks: the
// one list that every copy of the platform layer in the process adds to and
// notifies through.
//
// Lock: InstanceRegistrations::mutex guards the list. A notification posts to
// the matching listeners while holding it (a post takes only the listener's
// own lock and never blocks), so once a registration is removed no post for
// it is running or will start.
#include "platform/host/ListenerRegistry.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "platform/internal/ListenerRecords.h"

namespace {

struct InstanceRegistrations {
  ComponentListenerHooks hooks;  // what the instance record points at
  std::mutex mutex;
  std::vector<ListenerRegistration*> registrations;
};

InstanceRegistrations* FromContext(void* context) { return static_cast<InstanceRegistrations*>(context); }

bool IsParameterEvent(AudioUnitEventType type) {
  return type == kAudioUnitEvent_ParameterValueChange || type == kAudioUnitEvent_BeginParameterChangeGesture ||
         type == kAudioUnitEvent_EndParameterChangeGesture;
}

// Does a notification of `sent` reach a registration for `registered`?
bool Matches(const AudioUnitEvent& registered, const AudioUnitEvent& sent) {
  if (registered.mEventType != sent.mEventType) return false;
  if (IsParameterEvent(sent.mEventType)) {
    const AudioUnitParameter& r = registered.mArgument.mParameter;
    const AudioUnitParameter& s = sent.mArgument.mParameter;
    if (r.mAudioUnit != s.mAudioUnit) return false;
    if (s.mParameterID == kAUParameterListener_AnyParameter) return true;
    return r.mParameterID == s.mParameterID && r.mScope == s.mScope && r.mElement == s.mElement;
  }
  const AudioUnitProperty& r = registered.mArgument.mProperty;
  const AudioUnitProperty& s = sent.mArgument.mProperty;
  return r.mAudioUnit == s.mAudioUnit && r.mPropertyID == s.mPropertyID && r.mScope == s.mScope &&
         r.mElement == s.mElement;
}

OSStatus AddRegistration(void* context, ListenerRegistration* registration) {
  InstanceRegistrations* self = FromContext(context);
  std::lock_guard<std::mutex> lock(self->mutex);
  try {
    self->registrations.push_back(registration);
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return noErr;
}

OSStatus RemoveRegistration(void* context, ListenerRegistration* registration) {
  InstanceRegistrations* self = FromContext(context);
  std::lock_guard<std::mutex> lock(self->mutex);
  auto& list = self->registrations;
  const auto it = std::find(list.begin(), list.end(), registration);
  if (it == list.end()) return kAudioUnitErr_InvalidParameter;
  list.erase(it);
  return noErr;
}

void Notify(void* context, const void* sendingListener, const void* sendingObject, const void* eventPointer,
            Float32 value, Boolean hasValue) {
  InstanceRegistrations* self = FromContext(context);
  const AudioUnitEvent& sent = *static_cast<const AudioUnitEvent*>(eventPointer);
  std::lock_guard<std::mutex> lock(self->mutex);
  for (ListenerRegistration* registration : self->registrations) {
    if (!Matches(registration->event, sent)) continue;
    if (registration->listener == sendingListener && registration->object == sendingObject) continue;
    // Delivered with the registered address (a notification for every
    // parameter reaches each registration as its own parameter).
    const AudioUnitEvent& delivered = registration->event;
    Float32 current = value;
    if (!hasValue && delivered.mEventType == kAudioUnitEvent_ParameterValueChange) {
      const AudioUnitParameter& p = delivered.mArgument.mParameter;
      if (AudioUnitGetParameter(p.mAudioUnit, p.mParameterID, p.mScope, p.mElement, &current) != noErr) continue;
    }
    registration->listener->post(registration->listener, registration, &delivered, current);
  }
}

void AllParametersChanged(void* context, ComponentInstance instance) {
  AudioUnitEvent every = {};
  every.mEventType = kAudioUnitEvent_ParameterValueChange;
  every.mArgument.mParameter = {instance, kAUParameterListener_AnyParameter, kAudioUnitScope_Global, 0};
  Notify(context, nullptr, nullptr, &every, 0.0f, false);
}

void InstanceClosed(void* context, ComponentInstance instance) {
  InstanceRegistrations* self = FromContext(context);
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    for (ListenerRegistration* registration : self->registrations)
      __atomic_store_n(&registration->unitClosed, 1, __ATOMIC_RELEASE);
    self->registrations.clear();
  }
  __atomic_store_n(&instance->listenerHooks, static_cast<ComponentListenerHooks*>(nullptr), __ATOMIC_RELEASE);
  delete self;
}

}  // namespace

namespace cathedrix::listeners {

ComponentListenerHooks* InstanceHooks(ComponentInstance instance, bool create) {
  if (!cathedrix::component::IsInstance(instance)) return nullptr;
  ComponentListenerHooks* hooks = cathedrix::component::ListenerHooks(instance);
  if (hooks || !create) return hooks && hooks->size >= sizeof(ComponentListenerHooks) ? hooks : nullptr;
  auto* fresh = new (std::nothrow) InstanceRegistrations;
  if (!fresh) return nullptr;
  fresh->hooks.size = sizeof(ComponentListenerHooks);
  fresh->hooks.context = fresh;
  fresh->hooks.allParametersChanged = AllParametersChanged;
  fresh->hooks.addRegistration = AddRegistration;
  fresh->hooks.removeRegistration = RemoveRegistration;
  fresh->hooks.notify = Notify;
  fresh->hooks.instanceClosed = InstanceClosed;
  ComponentListenerHooks* expected = nullptr;
  if (__atomic_compare_exchange_n(&instance->listenerHooks, &expected, &fresh->hooks, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return &fresh->hooks;
  delete fresh;  // another copy of the layer was first
  return expected->size >= sizeof(ComponentListenerHooks) ? expected : nullptr;
}

}  // namespace cathedrix::listeners
