// Parameter and event listeners delivering on a GLib main context, coalesced
// at each listener's interval.
//
// A listener keeps, under its own mutex, the deliveries queued since the last
// one (at most one per registration, carrying the latest value) and the one
// timeout source that will deliver them on its context: due at once when
// nothing was delivered within the interval, else at the end of it. Any thread
// may post; only the context's thread delivers.
//
// Lock order: the instance's registration lock (ListenerRegistry.cpp), then a
// listener's mutex. No lock is held while a callback runs or while a
// registration is removed from its unit.
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "platform/AudioUnitUtilities.h"
#include "platform/host/ListenerRegistry.h"
#include "platform/internal/ListenerRecords.h"

namespace {

using cathedrix::listeners::InstanceHooks;

// Routes parameter and property changes from units to client callbacks. AddRegistration records a
// registration in its listener and hands it to the unit's hooks; a change then comes back through
// Post, which queues it and has ScheduleLocked set up a GLib source, and Deliver later calls the
// client. Property changes take one more step, entering through PropertyChanged. The exported
// functions check their arguments and lead into these helpers. Disposal first stops posts, then
// cancels the source, unregisters from the units and drops the owner's reference.
struct Delivery {
  ListenerRegistration* registration;  // only compared, never followed, once taken off the queue
  void* object;
  AudioUnitEvent event;
  Float32 value;
};

// One of the two procedures is set, depending on which create call made the listener. The
// procedures, user data, context and interval are filled in by Create before the handle is given
// out and stay fixed, so they are read without the mutex.
struct Listener {
  AUListenerBase base;  // first: the handle is a pointer to it
  AUParameterListenerProc parameterProc = nullptr;
  AUEventListenerProc eventProc = nullptr;
  void* userData = nullptr;
  GMainContext* context = nullptr;  // referenced
  gint64 intervalMicros = 0;
  std::atomic<int> references{1};  // the owner's, plus one per scheduled source

  std::mutex mutex;  // guards everything below
  // Goes from false to true once, in AUListenerDispose. The record may outlive that moment while a
  // delivery source still holds a reference, so the code that takes the mutex has to look at this
  // flag.
  bool disposed = false;
  std::vector<ListenerRegistration*> registrations;  // owned
  std::vector<Delivery> queued;
  GSource* source = nullptr;  // scheduled delivery, referenced
  // Monotonic time in microseconds, the same unit as intervalMicros.
  gint64 lastDelivery = 0;
  bool delivered = false;  // lastDelivery is set
};

// A null handle or a record with another magic gives null, which the exported functions report as
// paramErr.
Listener* FromHandle(AUParameterListenerRef handle) {
  auto* listener = reinterpret_cast<Listener*>(handle);
  return listener && listener->base.magic == kListenerRecordMagic ? listener : nullptr;
}

// Drops one reference and frees the listener with the last. It serves both as the sources' destroy
// notify and as the owner's release. With one source pending the count is 2: destroying the source
// makes it 1, and the owner's release then deletes the record.
void Unreference(gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  if (listener->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (listener->context) g_main_context_unref(listener->context);
  listener->base.magic = 0;
  delete listener;
}

// Relies on the order of the event types: the parameter kinds come first and the property change
// after them. SameAddress and UnitOf use the answer to choose which member of mArgument to read.
bool IsParameterEvent(AudioUnitEventType type) { return type <= kAudioUnitEvent_EndParameterChangeGesture; }

// Delivers the queued events on the context's thread. A callback may dispose
// of the listener or remove registrations: each delivery is checked first.
gboolean Deliver(gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  std::vector<Delivery> batch;
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    // Clearing the pointer lets a Post made during the callbacks below schedule the next source.
    // GLib keeps its own reference to the running one.
    if (listener->source) {
      g_source_unref(listener->source);
      listener->source = nullptr;
    }
    if (listener->disposed) return G_SOURCE_REMOVE;
    // Taking the whole queue at once lets the callbacks run without the mutex, while new changes
    // gather for the next delivery.
    batch.swap(listener->queued);
    // Stamped before the callbacks, so the interval counts from the start of a delivery and not
    // from the end of slow callbacks.
    listener->lastDelivery = g_get_monotonic_time();
    listener->delivered = true;
  }
  for (const Delivery& delivery : batch) {
    {
      std::lock_guard<std::mutex> lock(listener->mutex);
      if (listener->disposed) break;
      const auto& list = listener->registrations;
      // An earlier callback in this batch, or another thread, may have removed the registration.
      // Its pointer is then no longer in the list, and the delivery is skipped.
      if (std::find(list.begin(), list.end(), delivery.registration) == list.end()) continue;
    }
    if (listener->eventProc) {
      // The time handed over is that of this call, not of the change that was queued.
      listener->eventProc(listener->userData, delivery.object, &delivery.event,
                          static_cast<UInt64>(g_get_monotonic_time()), delivery.value);
    } else if (delivery.event.mEventType == kAudioUnitEvent_ParameterValueChange) {
      listener->parameterProc(listener->userData, delivery.object, &delivery.event.mArgument.mParameter,
                              delivery.value);
    }
  }
  // Each source fires once. Its removal runs Unreference, so the listener stays valid up to this
  // point even if a callback disposed of it.
  return G_SOURCE_REMOVE;
}

// Caller holds listener->mutex.
void ScheduleLocked(Listener* listener) {
  // A source already pending will deliver the new entry too, so a second one is not needed.
  if (listener->source || listener->disposed) return;
  gint64 delayMicros = 0;
  if (listener->delivered) {
    const gint64 due = listener->lastDelivery + listener->intervalMicros;
    // With an interval of 100000, a last delivery at 5000000 and the time now 5030000, the delay
    // is 70000. Once the interval has passed the difference is negative and becomes 0.
    delayMicros = std::max<gint64>(0, due - g_get_monotonic_time());
  }
  // GLib takes milliseconds, so the delay is rounded up to keep the source from firing early: 2500
  // microseconds give 3 ms, and 0 stays 0.
  GSource* source = g_timeout_source_new(static_cast<guint>((delayMicros + 999) / 1000));
  // Taken before the source is given its destroy notify, which gives this reference back.
  listener->references.fetch_add(1, std::memory_order_relaxed);
  g_source_set_callback(source, Deliver, listener, Unreference);
  g_source_set_name(source, "Audio Unit listener delivery");
  listener->source = source;  // keeps the reference g_timeout_source_new gave
  // Attached last, because the context's thread may dispatch it from here on. Deliver then waits
  // for the mutex the caller still holds.
  g_source_attach(source, listener->context);
}

// AUListenerBase::post. Any thread.
void Post(AUListenerBase* base, ListenerRegistration* registration, const AudioUnitEvent* event, Float32 value) {
  auto* listener = reinterpret_cast<Listener*>(base);
  std::lock_guard<std::mutex> lock(listener->mutex);
  if (listener->disposed) return;
  // A registration already queued keeps its place and takes the newer event and value: posts of
  // 0.2, 0.5 and 0.7 before a delivery lead to one callback with 0.7.
  for (Delivery& delivery : listener->queued) {
    if (delivery.registration == registration) {
      delivery.event = *event;
      delivery.value = value;
      return;
    }
  }
  try {
    // The object is copied into the delivery so that Deliver can pass it on without following the
    // registration pointer.
    listener->queued.push_back({registration, registration->object, *event, value});
  } catch (const std::bad_alloc&) {
    return;  // this change is not reported; a later one will be
  }
  ScheduleLocked(listener);
}

// The unit's property listener of a property-change registration: only queues.
void PropertyChanged(void* refCon, AudioUnit, AudioUnitPropertyID, AudioUnitScope inScope,
                     AudioUnitElement inElement) {
  auto* registration = static_cast<ListenerRegistration*>(refCon);
  const AudioUnitProperty& wanted = registration->event.mArgument.mProperty;
  // The unit's listener was added by property ID alone, so changes in other scopes and elements
  // arrive as well: a registration for element 0 ignores a change on element 1.
  if (wanted.mScope != inScope || wanted.mElement != inElement) return;
  registration->listener->post(registration->listener, registration, &registration->event, 0.0f);
}

// Shared by both create calls. The handle is cleared first and set only on success, and the new
// listener starts with the owner's single reference.
OSStatus Create(AUParameterListenerProc parameterProc, AUEventListenerProc eventProc, void* userData,
                CFRunLoopRef runLoop, Float32 interval, AUParameterListenerRef* outListener) {
  if (!outListener) return paramErr;
  *outListener = nullptr;
  // Written as a negated comparison so that NaN is refused along with negative intervals; the
  // second test refuses infinity. Zero is allowed and means no waiting between deliveries.
  if ((!parameterProc && !eventProc) || !(interval >= 0.0f) || !std::isfinite(interval)) return paramErr;
  auto* listener = new (std::nothrow) Listener;
  if (!listener) return memFullErr;
  listener->base.magic = kListenerRecordMagic;
  listener->base.size = sizeof(AUListenerBase);
  listener->base.post = Post;
  listener->parameterProc = parameterProc;
  listener->eventProc = eventProc;
  listener->userData = userData;
  // A run loop reference is a GLib context under another type. Null selects the context of the
  // thread that creates the listener.
  GMainContext* context = runLoop ? reinterpret_cast<GMainContext*>(runLoop)
                                  : reinterpret_cast<GMainContext*>(CFRunLoopGetCurrent());
  listener->context = g_main_context_ref(context);
  // Seconds become whole microseconds: 0.05 gives 50000.
  listener->intervalMicros = static_cast<gint64>(std::llround(static_cast<double>(interval) * 1e6));
  *outListener = &listener->base;
  return noErr;
}

bool SameAddress(const AudioUnitEvent& a, const AudioUnitEvent& b) {
  // The type is compared first because it decides which address member is valid. Thus a value
  // change and a gesture on the same parameter count as different registrations.
  if (a.mEventType != b.mEventType) return false;
  if (IsParameterEvent(a.mEventType)) {
    const AudioUnitParameter &x = a.mArgument.mParameter, &y = b.mArgument.mParameter;
    return x.mAudioUnit == y.mAudioUnit && x.mParameterID == y.mParameterID && x.mScope == y.mScope &&
           x.mElement == y.mElement;
  }
  const AudioUnitProperty &x = a.mArgument.mProperty, &y = b.mArgument.mProperty;
  return x.mAudioUnit == y.mAudioUnit && x.mPropertyID == y.mPropertyID && x.mScope == y.mScope &&
         x.mElement == y.mElement;
}

AudioUnit UnitOf(const AudioUnitEvent& event) {
  return IsParameterEvent(event.mEventType) ? event.mArgument.mParameter.mAudioUnit
                                            : event.mArgument.mProperty.mAudioUnit;
}

// Adds the registration to the listener's list, then to the unit, and undoes the first step if the
// second fails.
OSStatus AddRegistration(Listener* listener, void* object, const AudioUnitEvent& event) {
  if (event.mEventType > kAudioUnitEvent_PropertyChange) return paramErr;
  const AudioUnit unit = UnitOf(event);
  ComponentListenerHooks* hooks = InstanceHooks(unit, true);
  // Missing hooks on a valid instance are reported as lack of memory, and anything else as a bad
  // instance.
  if (!hooks) return cathedrix::component::IsInstance(unit) ? OSStatus{memFullErr} : OSStatus{badComponentInstance};
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    if (listener->disposed) return paramErr;
    // Adding the same object and address twice succeeds without a second entry, so one change is
    // not reported twice. The same address with another object is a separate registration.
    for (const ListenerRegistration* r : listener->registrations)
      if (r->object == object && SameAddress(r->event, event)) return noErr;
  }
  auto* registration = new (std::nothrow) ListenerRegistration{&listener->base, object, event, 0};
  if (!registration) return memFullErr;
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    try {
      // Listed before the unit knows of it, since Deliver discards deliveries whose registration
      // is not in the list, and a change could arrive as soon as the hooks have it.
      listener->registrations.push_back(registration);
    } catch (const std::bad_alloc&) {
      delete registration;
      return memFullErr;
    }
  }
  OSStatus result = hooks->addRegistration(hooks->context, registration);
  if (result == noErr && event.mEventType == kAudioUnitEvent_PropertyChange) {
    // Property changes also need the unit's own listener, with the registration as its user data
    // so that PropertyChanged can find its way back.
    result = AudioUnitAddPropertyListener(unit, event.mArgument.mProperty.mPropertyID, PropertyChanged, registration);
    if (result != noErr) hooks->removeRegistration(hooks->context, registration);
  }
  if (result != noErr) {
    // The registration was not accepted, so it leaves the list before its memory is freed.
    std::lock_guard<std::mutex> lock(listener->mutex);
    auto& list = listener->registrations;
    list.erase(std::remove(list.begin(), list.end(), registration), list.end());
    delete registration;
  }
  return result;
}

// Takes the registration off its unit; no post for it runs once this returns
// (unless called from inside one of the unit's own notifications).
void Unregister(ListenerRegistration* registration) {
  // Once this flag is set, the unit is not called any more and there is nothing left to take the
  // registration off.
  if (__atomic_load_n(&registration->unitClosed, __ATOMIC_ACQUIRE)) return;
  const AudioUnit unit = UnitOf(registration->event);
  if (registration->event.mEventType == kAudioUnitEvent_PropertyChange)
    AudioUnitRemovePropertyListenerWithUserData(unit, registration->event.mArgument.mProperty.mPropertyID,
                                                PropertyChanged, registration);
  if (ComponentListenerHooks* hooks = InstanceHooks(unit, false))
    hooks->removeRegistration(hooks->context, registration);
}

// Finds the registration by object and address; an unknown one gives
// kAudioUnitErr_InvalidParameter. Erasing it from the list passes its ownership to this function.
OSStatus RemoveRegistration(Listener* listener, void* object, const AudioUnitEvent& event) {
  ListenerRegistration* registration = nullptr;
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    auto& list = listener->registrations;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->object == object && SameAddress((*it)->event, event)) {
        registration = *it;
        list.erase(it);
        break;
      }
    }
    if (!registration) return kAudioUnitErr_InvalidParameter;
    auto& queued = listener->queued;
    // Changes already queued for it are dropped, not delivered late.
    queued.erase(std::remove_if(queued.begin(), queued.end(),
                                [&](const Delivery& d) { return d.registration == registration; }),
                 queued.end());
  }
  // Must come before the delete, because the unit's hooks and property listener hold this pointer
  // until then.
  Unregister(registration);
  delete registration;
  return noErr;
}

// Passes the event to the hooks of its unit, with the sender's listener and object alongside. The
// last argument says whether value is to be taken as given. A valid unit without hooks is still a
// success.
OSStatus NotifyThroughHooks(AUParameterListenerRef sendingListener, void* sendingObject, const AudioUnitEvent& event,
                            Float32 value, bool hasValue) {
  const AudioUnit unit = UnitOf(event);
  if (!cathedrix::component::IsInstance(unit)) return badComponentInstance;
  // No hooks: nobody ever registered on this unit.
  if (ComponentListenerHooks* hooks = InstanceHooks(unit, false))
    hooks->notify(hooks->context, sendingListener, sendingObject, &event, value, hasValue);
  return noErr;
}

AudioUnitEvent ParameterEvent(AudioUnitEventType type, const AudioUnitParameter& parameter) {
  AudioUnitEvent event = {};
  event.mEventType = type;
  event.mArgument.mParameter = parameter;
  return event;
}

}  // namespace

extern "C" {

CFRunLoopRef CFRunLoopGetCurrent(void) {
  // GLib returns null for a thread that has no default context of its own; the global default
  // stands in. No reference is added, so a caller that keeps the result must take one, as Create
  // does.
  GMainContext* context = g_main_context_get_thread_default();
  return reinterpret_cast<CFRunLoopRef>(context ? context : g_main_context_default());
}

CFRunLoopRef CFRunLoopGetMain(void) { return reinterpret_cast<CFRunLoopRef>(g_main_context_default()); }

OSStatus AUListenerCreate(AUParameterListenerProc inProc, void* inUserData, CFRunLoopRef inRunLoop, CFStringRef,
                          Float32 inNotificationInterval, AUParameterListenerRef* outListener) {
  if (!inProc) {
    // Cleared on failure as well, so the caller is not left with an old handle.
    if (outListener) *outListener = nullptr;
    return paramErr;
  }
  return Create(inProc, nullptr, inUserData, inRunLoop, inNotificationInterval, outListener);
}

OSStatus AUEventListenerCreate(AUEventListenerProc inProc, void* inUserData, CFRunLoopRef inRunLoop, CFStringRef,
                               Float32 inNotificationInterval, Float32 inValueChangeGranularity,
                               AUEventListenerRef* outListener) {
  // The negated comparison refuses a NaN granularity as well as a negative one.
  if (!inProc || !(inValueChangeGranularity >= 0.0f)) {
    if (outListener) *outListener = nullptr;
    return paramErr;
  }
  return Create(nullptr, inProc, inUserData, inRunLoop, inNotificationInterval, outListener);
}

OSStatus AUListenerDispose(AUParameterListenerRef inListener) {
  Listener* listener = FromHandle(inListener);
  if (!listener) return paramErr;
  std::vector<ListenerRegistration*> registrations;
  GSource* source = nullptr;
  {
    std::lock_guard<std::mutex> lock(listener->mutex);
    // Catches a second dispose made from a callback, while the running source still keeps the
    // record alive.
    if (listener->disposed) return paramErr;
    listener->disposed = true;  // posts from now on are dropped
    // Moved out so that the units can be called below without holding the mutex.
    registrations.swap(listener->registrations);
    listener->queued.clear();
    source = listener->source;
    listener->source = nullptr;
  }
  if (source) {
    // The owner's reference is still held here, so this cannot free the listener.
    g_source_destroy(source);  // its destroy notify drops its reference
    g_source_unref(source);
  }
  for (ListenerRegistration* registration : registrations) {
    Unregister(registration);
    delete registration;
  }
  // If Deliver is running at this moment, its source still holds a reference and the record is
  // freed only after it returns.
  Unreference(listener);
  return noErr;
}

OSStatus AUListenerAddParameter(AUParameterListenerRef inListener, void* inObject,
                                const AudioUnitParameter* inParameter) {
  Listener* listener = FromHandle(inListener);
  if (!listener || !inParameter) return paramErr;
  // A plain parameter becomes a value-change event, so both kinds of listener share one path.
  return AddRegistration(listener, inObject, ParameterEvent(kAudioUnitEvent_ParameterValueChange, *inParameter));
}

OSStatus AUListenerRemoveParameter(AUParameterListenerRef inListener, void* inObject,
                                   const AudioUnitParameter* inParameter) {
  Listener* listener = FromHandle(inListener);
  if (!listener || !inParameter) return paramErr;
  return RemoveRegistration(listener, inObject, ParameterEvent(kAudioUnitEvent_ParameterValueChange, *inParameter));
}

OSStatus AUEventListenerAddEventType(AUEventListenerRef inListener, void* inObject, const AudioUnitEvent* inEvent) {
  Listener* listener = FromHandle(inListener);
  if (!listener || !inEvent) return paramErr;
  return AddRegistration(listener, inObject, *inEvent);
}

OSStatus AUEventListenerRemoveEventType(AUEventListenerRef inListener, void* inObject,
                                        const AudioUnitEvent* inEvent) {
  Listener* listener = FromHandle(inListener);
  if (!listener || !inEvent) return paramErr;
  return RemoveRegistration(listener, inObject, *inEvent);
}

OSStatus AUParameterSet(AUParameterListenerRef inSendingListener, void* inSendingObject,
                        const AudioUnitParameter* inParameter, AudioUnitParameterValue inValue,
                        UInt32 inBufferOffsetInFrames) {
  if (!inParameter) return paramErr;
  const OSStatus result = AudioUnitSetParameter(inParameter->mAudioUnit, inParameter->mParameterID,
                                                inParameter->mScope, inParameter->mElement, inValue,
                                                inBufferOffsetInFrames);
  // Listeners are told only of a change the unit accepted.
  if (result != noErr) return result;
  // The unit may hold the value to its range: report what it kept.
  AudioUnitParameterValue kept = inValue;
  AudioUnitGetParameter(inParameter->mAudioUnit, inParameter->mParameterID, inParameter->mScope,
                        inParameter->mElement, &kept);
  return NotifyThroughHooks(inSendingListener, inSendingObject,
                            ParameterEvent(kAudioUnitEvent_ParameterValueChange, *inParameter), kept, true);
}

OSStatus AUParameterListenerNotify(AUParameterListenerRef inSendingListener, void* inSendingObject,
                                   const AudioUnitParameter* inParameter) {
  if (!inParameter) return paramErr;
  // The caller supplies no value, so the 0.0 is marked as not to be used.
  return NotifyThroughHooks(inSendingListener, inSendingObject,
                            ParameterEvent(kAudioUnitEvent_ParameterValueChange, *inParameter), 0.0f, false);
}

OSStatus AUEventListenerNotify(AUEventListenerRef inSendingListener, void* inSendingObject,
                               const AudioUnitEvent* inEvent) {
  if (!inEvent || inEvent->mEventType > kAudioUnitEvent_PropertyChange) return paramErr;
  // Only a value change has a value to look up; gestures and property changes go out with 0.0 as
  // given.
  const bool readsValue = inEvent->mEventType == kAudioUnitEvent_ParameterValueChange;
  return NotifyThroughHooks(inSendingListener, inSendingObject, *inEvent, 0.0f, !readsValue);
}

}  // extern "C"
