/*
 * Stands in for an effect instance that runs in another process. Platform calls on the handle
 * reach Entry, which hands them to dispatch; gets are answered from cached members, while setting
 * a parameter, a path or a cancel goes out through send_. Reports from the other side enter by
 * methods such as parameterChanged, waveform and loadingStatus, which refresh the cache first and
 * then call listeners. The property calls share one table, kProperties. The handle and the unit
 * are made together by open(), and the close call deletes the unit. No lock guards the cache, so
 * every call must stay on one thread.
 */
#include "hosts/lv2ui/RemoteUnit.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "effect/CathedrixParameters.h"
#include "hosts/lv2/SharedWaveform.h"
#include "hosts/lv2ui/EditorPipe.h"
#include "platform/AudioUnitUtilities.h"
#include "platform/host/ListenerRegistry.h"
#include "platform/internal/ComponentRecords.h"
#include "platform/internal/ListenerRecords.h"

namespace cathedrix_lv2ui {

// The cache starts at the effect's defaults, so a get before the first report has an answer, and
// parameterChanged tells listeners only of values that differ from them.
RemoteUnit::RemoteUnit(Send send) : send_(std::move(send)) {
  for (std::uint32_t id = 0; id < kCathedrixParameterCount; ++id) parameters_[id] = cathedrixParameter(id).defaultValue;
}

AudioUnit RemoteUnit::open(Send send) {
  // A record laid out as the component manager lays out its own, so every
  // platform call and the listener services take it as an open instance.
  auto* record = static_cast<ComponentInstanceRecord*>(std::calloc(1, sizeof(ComponentInstanceRecord)));
  // Checked before the unit is made, so a failed allocation leaves nothing to undo.
  if (!record) return nullptr;
  auto* unit = new RemoteUnit(std::move(send));
  record->recordSize = sizeof(ComponentInstanceRecord);
  record->storage = unit;
  record->description = {kCathedrixComponentType, kCathedrixComponentSubType, kCathedrixComponentManufacturer, 0, 0};
  __atomic_store_n(&record->entry, &RemoteUnit::Entry, __ATOMIC_RELEASE);
  // The magic number goes in after the other fields, with release order: a thread that reads it
  // with acquire also sees the entry, storage and description. Storing it earlier would let a
  // half-filled record pass for an instance.
  __atomic_store_n(&record->magic, kComponentInstanceRecordMagic, __ATOMIC_RELEASE);
  // Needed before the first update or relayGestures(): listeners and gesture registrations are
  // given this handle as the unit.
  unit->handle_ = record;
  return record;
}

struct RemoteUnit::GestureRelay {
  AUListenerBase base;  // first: the registrations point at it
  RemoteUnit* unit;
  ComponentListenerHooks* hooks;
  std::vector<ListenerRegistration> registrations;  // never resized once listed

  // AUListenerBase::post, called by the unit's hooks with their lock held,
  // on the thread that notified (the editor's GTK thread): sends only.
  static void Post(AUListenerBase* base, ListenerRegistration*, const AudioUnitEvent* event, Float32) {
    // Holds only while base is the first member, so that its address is the relay's own.
    auto* self = reinterpret_cast<GestureRelay*>(base);
    const std::uint32_t id = event->mArgument.mParameter.mParameterID;
    // Only begin and end events are registered, so whatever is not a begin is an end.
    const std::uint32_t begins = event->mEventType == kAudioUnitEvent_BeginParameterChangeGesture ? 1 : 0;
    // Id, then flag, four bytes each in native order: a drag that starts on parameter 3 is sent as
    // 3, 1 and its end as 3, 0. The receiver ignores a payload that is not 8 bytes.
    char payload[8];
    std::memcpy(payload, &id, 4);
    std::memcpy(payload + 4, &begins, 4);
    self->unit->send_(kGesture, std::string(payload, sizeof payload));
  }
};

// The hooks hold pointers into the relay, so its registrations must come off before the members
// are freed.
RemoteUnit::~RemoteUnit() { stopRelayingGestures(); }

void RemoteUnit::relayGestures() {
  if (gestures_) return;
  ComponentListenerHooks* hooks = cathedrix::listeners::InstanceHooks(handle_, true);
  if (!hooks) return;
  auto relay = std::make_unique<GestureRelay>();
  relay->base.magic = kListenerRecordMagic;
  relay->base.size = sizeof(AUListenerBase);
  relay->base.post = &GestureRelay::Post;
  relay->unit = this;
  relay->hooks = hooks;
  // Two for each parameter, a begin and an end.
  relay->registrations.reserve(2 * kCathedrixParameterCount);
  for (std::uint32_t id = 0; id < kCathedrixParameterCount; ++id)
    for (AudioUnitEventType type : {kAudioUnitEvent_BeginParameterChangeGesture, kAudioUnitEvent_EndParameterChangeGesture}) {
      AudioUnitEvent event = {};
      event.mEventType = type;
      event.mArgument.mParameter = {handle_, id, kAudioUnitScope_Global, 0};
      relay->registrations.push_back({&relay->base, nullptr, event, 0});
    }
  // Stored before anything is listed, so that stopRelayingGestures() finds the relay if an add
  // fails. Moving the unique_ptr leaves the relay where it is, so the pointers to its base stay
  // good.
  gestures_ = std::move(relay);
  for (ListenerRegistration& registration : gestures_->registrations)
    if (hooks->addRegistration(hooks->context, &registration) != noErr) {
      // What was listed is taken off again: no relay rather than half a one.
      stopRelayingGestures();
      // The loop must end here: the vector it walks went with the relay.
      return;
    }
}

void RemoteUnit::stopRelayingGestures() {
  if (!gestures_) return;
  // The hooks live until the unit's close has returned. A registration
  // that was never listed (a failed add) is refused and nothing changes.
  for (ListenerRegistration& registration : gestures_->registrations)
    gestures_->hooks->removeRegistration(gestures_->hooks->context, &registration);
  // Only now may the registrations be freed. With gestures_ null, another stop does nothing.
  gestures_.reset();
}

// Comparing the entry tells this class's handles from other open instances, whose storage is not a
// RemoteUnit; those give null, as does a handle that is no instance.
RemoteUnit* RemoteUnit::fromHandle(AudioUnit unit) {
  return cathedrix::component::IsInstance(unit) && unit->entry == &RemoteUnit::Entry
             ? static_cast<RemoteUnit*>(unit->storage)
             : nullptr;
}

OSStatus RemoteUnit::Entry(ComponentParameters* params, void* storage) {
  if (!params || params->size != sizeof(ComponentParameters)) return badComponentSelector;
  if (params->what == kComponentOpenSelect) return badComponentSelector;  // made by open() only
  auto* self = static_cast<RemoteUnit*>(storage);
  if (!self) return badComponentInstance;
  if (params->what == kComponentCloseSelect) {
    // Its registrations end before the unit does (the hooks are freed
    // after this close).
    delete self;
    // The unit is gone, so nothing after the delete may touch self.
    return noErr;
  }
  return self->dispatch(*params);
}

OSStatus RemoteUnit::dispatch(ComponentParameters& p) {
  switch (p.what) {
    // Answers 1 or 0, not an error code. The list mirrors the cases below; a selector added there
    // must be added here too, or callers that ask first will take it as unsupported.
    case kComponentCanDoSelect:
      switch (p.params.canDo.selector) {
        case kAudioUnitGetPropertyInfoSelect: case kAudioUnitGetPropertySelect: case kAudioUnitSetPropertySelect:
        case kAudioUnitGetParameterSelect: case kAudioUnitSetParameterSelect: case kAudioUnitAddPropertyListenerSelect:
        case kAudioUnitRemovePropertyListenerSelect: case kAudioUnitRemovePropertyListenerWithUserDataSelect:
          return 1;
        default:
          return 0;
      }
    case kAudioUnitGetPropertyInfoSelect: {
      auto& a = p.params.getPropertyInfo;
      if (a.inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
      return getPropertyInfo(a.inID, a.outDataSize, a.outWritable);
    }
    case kAudioUnitGetPropertySelect: {
      auto& a = p.params.getProperty;
      if (a.inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
      // The getters write through both pointers without checking them again.
      if (!a.outData || !a.ioDataSize) return paramErr;
      return getProperty(a.inID, a.outData, a.ioDataSize);
    }
    case kAudioUnitSetPropertySelect: {
      auto& a = p.params.setProperty;
      if (a.inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
      return setProperty(a.inID, a.inData, a.inDataSize);
    }
    case kAudioUnitGetParameterSelect: {
      auto& a = p.params.getParameter;
      // The effect has parameters in the global scope only.
      if (a.inScope != kAudioUnitScope_Global || a.inID >= kCathedrixParameterCount)
        return kAudioUnitErr_InvalidParameter;
      *a.outValue = parameters_[a.inID];
      return noErr;
    }
    case kAudioUnitSetParameterSelect: {
      auto& a = p.params.setParameter;
      if (a.inScope != kAudioUnitScope_Global || a.inID >= kCathedrixParameterCount)
        return kAudioUnitErr_InvalidParameter;
      // The clamped value is both kept and sent, so the two sides agree. A get sees it at once,
      // and when the DSP reports the same value back, parameterChanged finds no difference and
      // stays quiet.
      const float value = cathedrixParameter(a.inID).clamp(a.inValue);
      parameters_[a.inID] = value;
      char payload[8];
      std::memcpy(payload, &a.inID, 4);
      std::memcpy(payload + 4, &value, 4);
      send_(kSetParameter, std::string(payload, sizeof payload));
      return noErr;
    }
    case kAudioUnitAddPropertyListenerSelect: {
      auto& a = p.params.propertyListener;
      // propertyChanged calls each proc unchecked, so a null one must not get into the list.
      if (!a.inProc) return paramErr;
      // Duplicates are kept: a proc added twice is called twice, and one matching removal takes
      // off both.
      listeners_.push_back({a.inID, a.inProc, a.inProcUserData});
      return noErr;
    }
    case kAudioUnitRemovePropertyListenerSelect:
    case kAudioUnitRemovePropertyListenerWithUserDataSelect: {
      auto& a = p.params.propertyListener;
      // The selector without user data matches on id and proc alone. With one proc listed for user
      // data A and B, it removes both, while the other selector removes just the one named.
      const bool anyUserData = p.what == kAudioUnitRemovePropertyListenerSelect;
      listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                      [&](const Listener& l) {
                                        return l.id == a.inID && l.proc == a.inProc &&
                                               (anyUserData || l.userData == a.inProcUserData);
                                      }),
                       listeners_.end());
      return noErr;
    }
    default:
      return badComponentSelector;
  }
}

// The custom properties the editor reads; their sizes and writability are
// the effect's own (CathedrixProperties.h), their values what the DSP last
// reported.
const RemoteUnit::Property RemoteUnit::kProperties[] = {
    {kCathedrixProperty_IRFilename, &RemoteUnit::irFilenameSize, &RemoteUnit::getIRFilename,
     &RemoteUnit::setIRFilename},
    {kCathedrixProperty_IRSamples, &RemoteUnit::irSamplesSize, &RemoteUnit::getIRSamples, nullptr},
    {kCathedrixProperty_IRInfo, nullptr, &RemoteUnit::getIRInfo, nullptr},
    {kCathedrixProperty_IRSource, nullptr, &RemoteUnit::getIRSource, nullptr},
    {kCathedrixProperty_Peak, nullptr, &RemoteUnit::getPeak, nullptr},
    {kCathedrixProperty_IRLoadingStatus, nullptr, &RemoteUnit::getIRLoadingStatus, &RemoteUnit::setIRLoadingStatus},
};

const RemoteUnit::Property* RemoteUnit::property(AudioUnitPropertyID id) {
  for (const Property& row : kProperties)
    if (row.id == id) return &row;
  return nullptr;
}

OSStatus RemoteUnit::getPropertyInfo(AudioUnitPropertyID id, UInt32* size, Boolean* writable) {
  const Property* row = property(id);
  if (!row) return kAudioUnitErr_InvalidProperty;
  // Dereferenced unchecked, so each id in kProperties must have a description as well; a new row
  // needs both.
  const CathedrixPropertyDescription& what = *cathedrixPropertyDescription(id);
  // The path and the samples vary in length and are measured on each call.
  if (size) *size = row->measure ? (this->*row->measure)() : what.size;
  if (writable) *writable = what.writable;
  return noErr;
}

OSStatus RemoteUnit::getProperty(AudioUnitPropertyID id, void* data, UInt32* size) {
  const Property* row = property(id);
  if (!row) return kAudioUnitErr_InvalidProperty;
  return (this->*row->get)(data, size);
}

OSStatus RemoteUnit::setProperty(AudioUnitPropertyID id, const void* data, UInt32 size) {
  const Property* row = property(id);
  // A read-only property is refused with the same error as an unknown one.
  if (!row || !row->set) return kAudioUnitErr_InvalidProperty;
  return (this->*row->set)(data, size);
}

// A fixed-size record: refused when it does not fit.
template <typename T>
OSStatus RemoteUnit::putRecord(const T& value, void* data, UInt32* size) {
  // For a 24-byte record, room for 20 is refused with nothing written, and room for 32 succeeds
  // with *size set to 24.
  if (*size < sizeof(T)) return kAudioUnitErr_InvalidPropertyValue;
  std::memcpy(data, &value, sizeof value);
  *size = sizeof value;
  return noErr;
}

// One more than the path's length, for the terminating zero.
UInt32 RemoteUnit::irFilenameSize() const { return static_cast<UInt32>(path_.size() + 1); }

UInt32 RemoteUnit::irSamplesSize() const { return static_cast<UInt32>(samples_.size() * sizeof(float)); }

OSStatus RemoteUnit::getIRFilename(void* data, UInt32* size) {
  const std::string value = path_ + '\0';
  // A short buffer gets a cut path without its zero: "/a.wav" measures 7, and room for 4 yields
  // "/a.w". Callers that need the terminator should ask for the size first.
  const UInt32 n = std::min<UInt32>(*size, static_cast<UInt32>(value.size()));
  std::memcpy(data, value.data(), n);
  *size = n;
  return noErr;
}

OSStatus RemoteUnit::setIRFilename(const void* data, UInt32 size) {
  if (!data || size == 0) return kAudioUnitErr_InvalidPropertyValue;
  const auto* bytes = static_cast<const char*>(data);
  // Stops at the first zero or at size, so the caller's terminator is optional.
  const std::string path(bytes, strnlen(bytes, size));
  // The path and its zero must fit the status record that getIRLoadingStatus fills.
  if (path.empty() || path.size() >= sizeof(IRLoadingStatus::path)) return kAudioUnitErr_InvalidPropertyValue;
  // path_ is left alone: it names the IR in use until the DSP reports another.
  loadingPath_ = path;
  send_(kSetIRPath, path);
  return noErr;
}

OSStatus RemoteUnit::getIRSamples(void* data, UInt32* size) {
  // Rounded down to whole samples: with three stored (12 bytes), room for 10 yields 8 bytes, two
  // samples.
  const UInt32 n = std::min<UInt32>(*size, irSamplesSize()) / sizeof(float) * sizeof(float);
  if (n) std::memcpy(data, samples_.data(), n);
  *size = n;
  return noErr;
}

OSStatus RemoteUnit::getIRInfo(void* data, UInt32* size) { return putRecord(info_, data, size); }

OSStatus RemoteUnit::getIRSource(void* data, UInt32* size) { return putRecord(source_, data, size); }

OSStatus RemoteUnit::getPeak(void* data, UInt32* size) {
  const OSStatus status = putRecord(peak_, data, size);
  // Only after a successful read, so a buffer that is too small does not lose the peak.
  if (status == noErr) peak_ = 0;  // reset by each read, as the effect's
  return status;
}

OSStatus RemoteUnit::getIRLoadingStatus(void* data, UInt32* size) {
  IRLoadingStatus record;
  // Clears the tail of the path and any padding; as at most size - 1 characters are copied, the
  // path always ends in a zero.
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.path, loadingPath_.data(), std::min(loadingPath_.size(), sizeof record.path - 1));
  record.status = status_;
  return putRecord(record, data, size);
}

OSStatus RemoteUnit::setIRLoadingStatus(const void* data, UInt32 size) {
  // Status 4 asks for a cancel, as with the effect; the DSP reports the
  // cancelled status once its load has stopped.
  if (!data || size < sizeof(IRLoadingStatus)) return kAudioUnitErr_InvalidPropertyValue;
  std::int32_t requested;
  // Copied out because the caller's bytes need not be aligned for the record. The path in it is
  // ignored.
  std::memcpy(&requested, static_cast<const char*>(data) + offsetof(IRLoadingStatus, status), sizeof requested);
  if (requested != kIRLoadingStatus_CancelRequested) return kAudioUnitErr_InvalidPropertyValue;
  send_(kCancelLoad, std::string());
  return noErr;
}

void RemoteUnit::propertyChanged(AudioUnitPropertyID id) {
  // Walking a copy also means that a listener removed during the round is still called in it, and
  // one added waits for the next change.
  const std::vector<Listener> listeners = listeners_;  // a listener may remove itself
  for (const Listener& l : listeners)
    if (l.id == id) l.proc(l.userData, handle_, id, kAudioUnitScope_Global, 0);
}

void RemoteUnit::parameterChanged(std::uint32_t id, float value) {
  if (id >= kCathedrixParameterCount || parameters_[id] == value) return;
  // Stored before the notification, so a listener that reads the parameter gets the new value.
  parameters_[id] = value;
  const AudioUnitParameter parameter = {handle_, id, kAudioUnitScope_Global, 0};
  AUParameterListenerNotify(nullptr, nullptr, &parameter);
}

// Holds the highest value between reads: after 0.2, 0.9 and 0.4 a read gives 0.9, and the next
// starts from 0.
void RemoteUnit::peak(float value) { peak_ = std::max(peak_, value); }

void RemoteUnit::irPath(const std::string& path) {
  path_ = path;  // told with the waveform, which follows it
}

void RemoteUnit::waveform(const std::string& line) {
  cathedrix_lv2::SharedWaveform::Parsed parsed;
  cathedrix_lv2::SharedWaveform::read(line, &parsed);  // gone already: no waveform until the next
  samples_ = std::move(parsed.samples);
  info_ = {parsed.channels, parsed.seconds};
  // Comes after samples and info are both stored. The path and source send no notice of their own,
  // so this one stands for the whole set.
  propertyChanged(kCathedrixProperty_IRSamples);  // the effect tells a new IR so
}

void RemoteUnit::loadingStatus(std::int32_t status) {
  status_ = status;
  // A load that ended well made the IR in use, whose path came just before;
  // a failed one keeps the path the editor asked for.
  if (status == kIRLoadingStatus_Loaded) loadingPath_ = path_;
  // Sent even when the status is unchanged, so two good loads in a row are each told.
  propertyChanged(kCathedrixProperty_IRLoadingStatus);
}

void RemoteUnit::description(const std::string& text) { description_ = text; }

}  // namespace cathedrix_lv2ui
