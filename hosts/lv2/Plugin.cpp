#include "hosts/lv2/Plugin.h"


#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>

#include "effect/CathedrixIRText.h"
#include "effect/CathedrixParameters.h"
#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/HostLog.h"
#include "hosts/files/IRLocator.h"
#include "hosts/lv2/PluginURIs.h"
#include "hosts/files/IRProbe.h"

namespace cathedrix_lv2 {

namespace {

// Worker messages: a kind, then (for kLoad) the path's bytes, no zero, or
// (for kChoose and kChooseAndWait) the ImpulseChoice as one byte, or (for
// kFrame) the engine's new frame as a uint32_t, or (for kShape) a parameter
// id that shapes the response as a uint32_t and its value as a float.
// kChooseAndWait ends once the choice is in use.
enum : std::uint32_t {
  kLoad = 1,
  kReport = 2,
  kCancel = 3,
  kChoose = 4,
  kLoadTooLong = 5,
  kFrame = 6,
  kChooseAndWait = 7,
  kShape = 8,
  kWaitForLoad = 9  // ends once no load or rebuild is under way
};

// Slices for a host that tells no maximum block length.
constexpr unsigned kDefaultMaxFrames = 4096;
// A host that gives no nominal block length: the engine's frame is the
// longest of its first cycles.
constexpr unsigned kCyclesObserved = 16;
constexpr std::size_t kMaxPath = sizeof(Note::path) - 1;
// The sample rates an instance is made for.
constexpr double kMinSampleRate = 8000.0, kMaxSampleRate = 768000.0;

// The path must follow the kind directly: work() takes everything after the first sizeof(kind)
// bytes as path. Only the bytes in use are sent, so the array's size is a ceiling and not the size
// of a message.
struct WorkMessage {
  std::uint32_t kind;
  char path[kMaxPath];
};

// Walks the host's null-terminated feature array; a null array counts as empty. The result belongs
// to the host.
const LV2_Feature* findFeature(const LV2_Feature* const* features, const char* uri) {
  for (const LV2_Feature* const* f = features; f && *f; ++f)
    if ((*f)->URI && std::strcmp((*f)->URI, uri) == 0) return *f;
  return nullptr;
}

// Yields null both for an absent feature and for one whose data is null, so create() treats the
// two alike. T may be const, as for the options array.
template <typename T>
T* featureData(const LV2_Feature* const* features, const char* uri) {
  const LV2_Feature* f = findFeature(features, uri);
  return f ? static_cast<T*>(f->data) : nullptr;
}

// The path an atom carries: atom:Path or atom:String bytes up to the first
// zero within the atom's size (hosts send them with or without one), or a
// file: URI.
bool pathOf(const LV2_Atom* value, const URIDs& uris, const char** bytes, std::size_t* length) {
  // The result points into the atom itself and is not copied, so it holds only as long as the
  // host's buffer does; schedule() copies it within the same cycle.
  if (!value || (value->type != uris.atomPath && value->type != uris.atomString && value->type != uris.atomURI))
    return false;
  const char* body = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
  std::size_t n = strnlen(body, value->size);
  if (value->type == uris.atomURI) {
    if (n < 7 || std::strncmp(body, "file://", 7) != 0) return false;
    body += 7;
    n -= 7;
    // file://host/path: the path starts at the first slash.
    while (n > 0 && *body != '/') {
      ++body;
      --n;
    }
  }
  *bytes = body;
  *length = n;
  return true;
}

// The word generic controls show for a loading status.
const char* statusWord(std::int32_t status) {
  switch (status) {
    case kIRLoadingStatus_Loading: return "Loading";
    case kIRLoadingStatus_Failed: return "Failed";
    case kIRLoadingStatus_Loaded: return "Loaded";
    case kIRLoadingStatus_Cancelled: return "Cancelled";
    default: return "";
  }
}

}  // namespace

void URIDs::map(LV2_URID_Map* m) {
  auto u = [m](const char* uri) { return m->map(m->handle, uri); };
  atomPath = u(LV2_ATOM__Path);
  atomString = u(LV2_ATOM__String);
  atomURI = u(LV2_ATOM__URI);
  atomURID = u(LV2_ATOM__URID);
  atomInt = u(LV2_ATOM__Int);
  atomLong = u(LV2_ATOM__Long);
  atomFloat = u(LV2_ATOM__Float);
  atomObject = u(LV2_ATOM__Object);
  atomSequence = u(LV2_ATOM__Sequence);
  atomEventTransfer = u(LV2_ATOM__eventTransfer);
  patchSet = u(LV2_PATCH__Set);
  patchGet = u(LV2_PATCH__Get);
  patchProperty = u(LV2_PATCH__property);
  patchValue = u(LV2_PATCH__value);
  patchSubject = u(LV2_PATCH__subject);
  ir = u(CATHEDRIX_LV2__ir);
  irAbsolutePath = u(CATHEDRIX_LV2__irAbsolutePath);
  irFingerprint = u(CATHEDRIX_LV2__irFingerprint);
  irName = u(CATHEDRIX_LV2__irName);
  mix = u(CATHEDRIX_LV2__mix);
  gain = u(CATHEDRIX_LV2__gain);
  loadingStatus = u(CATHEDRIX_LV2__loadingStatus);
  irDescription = u(CATHEDRIX_LV2__irDescription);
  error = u(CATHEDRIX_LV2__error);
  irWaveform = u(CATHEDRIX_LV2__irWaveform);
  irSource = u(CATHEDRIX_LV2__irSource);
  status = u(CATHEDRIX_LV2__status);
  source.map(m);
  cancelLoad = u(CATHEDRIX_LV2__cancelLoad);
  atomBool = u(LV2_ATOM__Bool);
  impulse = u(CATHEDRIX_LV2__impulse);
  maxBlockLength = u(LV2_BUF_SIZE__maxBlockLength);
  nominalBlockLength = u(LV2_BUF_SIZE__nominalBlockLength);
  logNote = u(LV2_LOG__Note);
  logError = u(LV2_LOG__Error);
}

// ----------------------------------------------------------------- lifecycle

Plugin::Plugin(unsigned channels, double sampleRate, std::unique_ptr<cathedrix::CathedrixClient> client)
    : channels_(channels),
      sampleRate_(sampleRate),
      unit_(std::move(client)),
      appliedMix_(std::nanf("")),
      appliedGain_(std::nanf("")),
      appliedImpulse_(kDefaultImpulse),
      choice_(kImpulseUnit) {
  for (float& value : appliedWetPath_) value = std::nanf("");
}

Plugin* Plugin::create(unsigned channels, double sampleRate, const char* bundlePath,
                       const LV2_Feature* const* features) {
  auto* map = featureData<LV2_URID_Map>(features, LV2_URID__map);
  auto* schedule = featureData<LV2_Worker_Schedule>(features, LV2_WORKER__schedule);
  auto* options = featureData<const LV2_Options_Option>(features, LV2_OPTIONS__options);
  auto* log = map ? featureData<LV2_Log_Log>(features, LV2_LOG__log) : nullptr;
  URIDs uris{};
  if (map) uris.map(map);
  long maxBlock = 0, nominalBlock = 0;
  for (const LV2_Options_Option* o = map ? options : nullptr; o && o->key; ++o) {
    if (o->context != LV2_OPTIONS_INSTANCE || o->type != uris.atomInt || o->size < sizeof(int32_t) || !o->value)
      continue;
    const int32_t value = *static_cast<const int32_t*>(o->value);
    if (o->key == uris.maxBlockLength) maxBlock = value;
    if (o->key == uris.nominalBlockLength) nominalBlock = value;
  }
  std::string bundle = bundlePath ? bundlePath : "";
  if (!bundle.empty() && bundle.back() != '/') bundle += '/';
  auto fail = [log, &uris](const std::string& text) {
    if (log)
      log->printf(log->handle, uris.logError, "cathedrix.lv2: %s\n", text.c_str());
    else
      std::fprintf(stderr, "cathedrix.lv2: %s\n", text.c_str());
    return nullptr;
  };
  // Below 8 kHz no response is worth hearing and every file would fail to
  // convert; above 768 kHz no audio interface runs. Refused here, not at
  // each load.
  if (!(sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate)) {
    char text[128];
    std::snprintf(text, sizeof text, "the host's sample rate of %g Hz is outside %g Hz to %g Hz", sampleRate,
                  kMinSampleRate, kMaxSampleRate);
    return fail(text);
  }
  cathedrix::CathedrixClient::OpenOptions where;
  where.componentBundle = bundle + "CathedrixEffect.component";
  // Before the effect says anything: its lines never reach standard output.
  HostLog::install(where.componentBundle + "/Contents/Linux/CathedrixEffect.so");
  auto opened = cathedrix::CathedrixClient::open(where);
  if (!opened.ok())
    return fail("cannot open the effect in " + where.componentBundle + ": " + opened.status.text());
  std::unique_ptr<Plugin> self(new Plugin(channels, sampleRate, std::move(opened.value)));
  HostLog::attach(self.get(), log, map);
  self->uris_ = uris;
  self->map_ = map;
  self->log_ = log;
  self->bundle_ = bundle;
  if (schedule) {
    self->schedule_ = schedule;
  } else {
    Plugin* p = self.get();
    self->ownWorker_.reset(new OwnWorker([p](const void* data, std::uint32_t size) { p->work(data, size); }));
    self->schedule_ = self->ownWorker_->schedule();
  }
  // Without a bound from the host, slices of our own length (run() cuts
  // longer cycles); the effect then adapts its partitions to the lengths of
  // the first calls.
  self->maxFrames_ = maxBlock > 0 ? static_cast<unsigned>(maxBlock) : kDefaultMaxFrames;
  // The host's usual slice is the engine's frame, so that a new IR is heard
  // within one cycle (a host may allow slices far longer than it renders).
  self->frameChosen_ = nominalBlock > 0 && nominalBlock <= static_cast<long>(self->maxFrames_);
  if (self->frameChosen_) self->unit_->setNominalFramesPerSlice(static_cast<unsigned>(nominalBlock));
  const cathedrix::Status prepared = self->unit_->prepare(channels, sampleRate, self->maxFrames_);
  if (!prepared.ok()) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", sampleRate);
    return fail("the effect refused " + std::to_string(channels) + " channels at " + rate + " Hz: " + prepared.text());
  }
  // A reverb from the first cycle: the factory hall, in place before the
  // host runs us (a session or preset that names a file replaces it).
  const std::string hall = self->factoryPath(kDefaultImpulse);
  self->unit_->setIRFilename(hall);
  const auto loaded = self->unit_->waitForLoad(std::chrono::seconds(60));
  if (loaded.value.status == kIRLoadingStatus_Loaded && self->unit_->irFilename().value == hall)
    self->choice_.store(kDefaultImpulse);
  else
    self->complain("the factory impulse response " + hall + " did not load; the unit impulse plays");
  // Listened to from here on: the first load was the instance's own.
  self->unit_->setNotificationHandler([p = self.get()](const cathedrix::Notification& note) {
    if (note.id == kCathedrixProperty_IRLoadingStatus) p->statusChanged();
  });
  self->log(self->report());
  // One slice off the audio thread, so that the first cycles find the
  // engine warm: a whole frame of its pattern (the host's usual slice, else
  // the largest), because an IR that swaps in while the engine is inside a
  // frame (the Impulse choice of activate()) waits for the frame's end.
  if (maxBlock > 0) {
    const unsigned warm = nominalBlock > 0 && nominalBlock <= maxBlock ? static_cast<unsigned>(nominalBlock)
                                                                       : self->maxFrames_;
    std::vector<float> zeros(warm, 0.0f), sink0(warm), sink1(warm);
    const float* in[2] = {zeros.data(), zeros.data()};
    float* out[2] = {sink0.data(), sink1.data()};
    self->unit_->render(in, out, warm);
  }
  // The host's first values apply at once, not in a glide from the defaults
  // the warming slice was rendered at.
  self->unit_->reset();
  if (map) lv2_atom_forge_init(&self->forge_, map);
  return self.release();
}

Plugin::~Plugin() {
  // Our own worker calls into the effect: it stops first.
  ownWorker_.reset();
  // The effect's loader may be reporting a load through the handler right
  // now, and the handler reads the effect through unit_: the notifications
  // end (one in progress is waited for) and the loader is joined while
  // unit_ still points at the client, before anything here goes.
  unit_->close();
  unit_.reset();
  HostLog::detach(this);
}

std::string Plugin::factoryPath(int choice) const {
  if (choice < 1 || choice >= kImpulseUnit) return std::string();
  return bundle_ + "impulses/" + kFactoryIRs[choice - 1].id + ".wav";
}

void Plugin::complain(const std::string& text) const {
  if (log_)
    log_->printf(log_->handle, uris_.logError, "cathedrix.lv2: %s\n", text.c_str());
  else
    std::fprintf(stderr, "cathedrix.lv2: %s\n", text.c_str());
}

void Plugin::connect(uint32_t port, void* data) {
  const unsigned c = channels_;
  if (port < c) {
    in_[port] = static_cast<const float*>(data);
  } else if (port < 2 * c) {
    out_[port - c] = static_cast<float*>(data);
  } else if (port == portIndex(kMix, c)) {
    mix_ = static_cast<const float*>(data);
  } else if (port == portIndex(kGain, c)) {
    gain_ = static_cast<const float*>(data);
  } else if (port == portIndex(kControl, c)) {
    control_ = static_cast<const LV2_Atom_Sequence*>(data);
  } else if (port == portIndex(kNotify, c)) {
    notify_ = static_cast<LV2_Atom_Sequence*>(data);
  } else if (port == portIndex(kPeak, c)) {
    peak_ = static_cast<float*>(data);
  } else if (port == portIndex(kLatency, c)) {
    latency_ = static_cast<float*>(data);
  } else if (port == portIndex(kImpulse, c)) {
    impulse_ = static_cast<const float*>(data);
  } else {
    for (std::uint32_t id = kCathedrixParam_PreDelay; id < kCathedrixParameterCount; ++id)
      if (port == parameterPort(id, c)) wetPath_[id] = static_cast<const float*>(data);
  }
}

void Plugin::activate() {
  firstCycle_ = true;
  // The response's shape as the ports stand, built before the first cycle.
  if (applyShapePorts()) unit_->waitForLoad(std::chrono::seconds(60));
  if (!impulse_ || !std::isfinite(*impulse_)) return;
  const int choice = static_cast<int>(std::lround(std::min<float>(std::max<float>(*impulse_, 0.0f), kImpulseUnit)));
  if (choice == appliedImpulse_) return;
  appliedImpulse_ = choice;
  if (fileRestored_.exchange(false) || choice == kImpulseFile) return;
  requestChoice(choice);
  unit_->waitForLoad(std::chrono::seconds(60));
}

// --------------------------------------------------------------------- audio

void Plugin::run(uint32_t frames) {
  if (latency_) *latency_ = 0.0f;
  // The notes queued before this cycle, at its start: a "loaded" among them
  // was queued once the new IR was heard, so this whole cycle is rendered
  // with it (one queued while the cycle renders goes with the next).
  writeNotes();

  if (mix_ && !(*mix_ == appliedMix_)) {
    appliedMix_ = *mix_;
    unit_->setParameter(kCathedrixParam_DryWetMix, kCathedrixParameters[kCathedrixParam_DryWetMix].clamp(*mix_));
  }
  if (gain_ && !(*gain_ == appliedGain_)) {
    appliedGain_ = *gain_;
    unit_->setParameter(kCathedrixParam_OutputGain,
                        kCathedrixParameters[kCathedrixParam_OutputGain].clamp(*gain_));
  }
  // A file chosen in the same cycle (a restored session's) comes after the
  // choice, so that it wins.
  if (impulse_ && std::isfinite(*impulse_)) {
    const int choice = static_cast<int>(std::lround(std::min<float>(std::max<float>(*impulse_, 0.0f), kImpulseUnit)));
    // The port's value that came with a restored file is the session's, not
    // a new choice: the file wins.
    const bool restoredFile = fileRestored_.exchange(false);
    if (choice != appliedImpulse_) {
      appliedImpulse_ = choice;
      // "File" chooses nothing by itself: the file comes by path or state.
      if (restoredFile) {
      } else if (choice != kImpulseFile && firstCycle_ && ownWorker_) {
        // A host that connects its control ports only when it runs, and
        // gives no worker (ffmpeg), set the choice before its first
        // sample, when activate() could not see it: it is in place before
        // this cycle renders, as it would be after activate(). Our own
        // worker loads it (no file is read and nothing allocated here);
        // this cycle waits for it. Such hosts render offline; a live host
        // connects its ports before activating.
        const char byte = static_cast<char>(choice);
        schedule(kChooseAndWait, &byte, 1);
        ownWorker_->waitUntilDone(ownWorker_->scheduled(), std::chrono::seconds(60));
      } else if (choice != kImpulseFile) {
        const char byte = static_cast<char>(choice);
        schedule(kChoose, &byte, 1);
      }
    }
  }
  for (std::uint32_t id = kCathedrixParam_PreDelay; id < kCathedrixParameterCount; ++id) {
    const float* port = wetPath_[id];
    if (!port || *port == appliedWetPath_[id]) continue;
    if (kCathedrixParameters[id].shapesResponse) continue;  // below
    appliedWetPath_[id] = *port;
    unit_->setParameter(id, kCathedrixParameters[id].clamp(*port));
  }
  // A new shape rebuilds the response: asked for through the worker, never
  // here. A host without a worker that sets the ports before its first
  // sample (ffmpeg, offline) has the shape in place before this cycle: our
  // own worker builds it while this cycle waits, as for the choice above.
  bool shaped = false;
  for (std::uint32_t id = kCathedrixParam_PreDelay; id < kCathedrixParameterCount; ++id) {
    const float* port = wetPath_[id];
    if (!port || *port == appliedWetPath_[id] || !kCathedrixParameters[id].shapesResponse) continue;
    char message[sizeof(std::uint32_t) + sizeof(float)];
    const float value = kCathedrixParameters[id].clamp(*port);
    std::memcpy(message, &id, sizeof id);
    std::memcpy(message + sizeof id, &value, sizeof value);
    // Tried again next cycle when the worker's queue is full.
    if (schedule(kShape, message, sizeof message)) {
      appliedWetPath_[id] = *port;
      shaped = true;
    }
  }
  if (shaped && firstCycle_ && ownWorker_) {
    schedule(kWaitForLoad, nullptr, 0);
    ownWorker_->waitUntilDone(ownWorker_->scheduled(), std::chrono::seconds(60));
  }
  readControl();
  if (!frameChosen_ && frames > 0) observeCycle(frames);

  bool connected = true;
  for (unsigned c = 0; c < channels_; ++c) connected = connected && in_[c] && out_[c];
  float peak = 0.0f;
  if (connected) {
    // A host that breaks its own bound still gets whole output, in slices
    // the effect accepts.
    for (uint32_t done = 0; done < frames;) {
      const unsigned n = std::min<uint32_t>(frames - done, maxFrames_);
      const float* in[2];
      float* out[2];
      for (unsigned c = 0; c < channels_; ++c) {
        in[c] = in_[c] + done;
        out[c] = out_[c] + done;
      }
      // Silent input lets the effect rest once its tail has rung out; it
      // then leaves the output to us.
      bool silent = true;
      for (unsigned c = 0; c < channels_ && silent; ++c)
        for (unsigned j = 0; j < n && silent; ++j) silent = in[c][j] == 0.0f;
      AudioUnitRenderActionFlags flags = 0;
      const bool rendered = unit_->render(in, out, n, silent, &flags).ok();
      if (!rendered || (flags & kAudioUnitRenderAction_OutputIsSilence))
        for (unsigned c = 0; c < channels_; ++c) std::memset(out[c], 0, n * sizeof(float));
      done += n;
    }
    for (unsigned c = 0; c < channels_; ++c)
      for (uint32_t j = 0; j < frames; ++j) peak = std::max(peak, std::fabs(out_[c][j]));
  }
  if (peak_) *peak_ = peak;
  if (frames > 0) firstCycle_ = false;
}

void Plugin::observeCycle(uint32_t frames) {
  longestCycle_ = std::max<uint32_t>(longestCycle_, std::min<uint32_t>(frames, maxFrames_));
  if (++cyclesSeen_ < kCyclesObserved) return;
  frameChosen_ = true;
  // The worker gives the effect the new frame; the effect hands its render
  // call an engine for it, without a break in the sound.
  if (longestCycle_ < maxFrames_) {
    const std::uint32_t frame = longestCycle_;
    schedule(kFrame, reinterpret_cast<const char*>(&frame), sizeof frame);
  }
}

void Plugin::readControl() {
  if (!control_ || !map_) return;
  LV2_ATOM_SEQUENCE_FOREACH(control_, event) {
    if (event->body.type != uris_.atomObject) continue;
    const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
    if (object->body.otype == uris_.patchSet) {
      const LV2_Atom* property = nullptr;
      const LV2_Atom* value = nullptr;
      lv2_atom_object_get(object, uris_.patchProperty, &property, uris_.patchValue, &value, 0);
      if (!property || property->type != uris_.atomURID || property->size < sizeof(LV2_URID)) continue;
      const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
      if (key == uris_.cancelLoad) {
        // true (a Bool or an Int other than 0) cancels; false does nothing.
        if (value && (value->type == uris_.atomBool || value->type == uris_.atomInt) &&
            value->size >= sizeof(int32_t) && reinterpret_cast<const LV2_Atom_Int*>(value)->body != 0)
          schedule(kCancel, nullptr, 0);
        continue;
      }
      if (key != uris_.ir) continue;
      const char* bytes = nullptr;
      std::size_t length = 0;
      if (pathOf(value, uris_, &bytes, &length)) schedule(kLoad, bytes, length);
    } else if (object->body.otype == uris_.patchGet) {
      const LV2_Atom* property = nullptr;
      lv2_atom_object_get(object, uris_.patchProperty, &property, 0);
      schedule(kReport, nullptr, 0);
    }
  }
}

bool Plugin::applyShapePorts() {
  bool changed = false;
  for (std::uint32_t id = kCathedrixParam_PreDelay; id < kCathedrixParameterCount; ++id) {
    const float* port = wetPath_[id];
    if (!port || *port == appliedWetPath_[id] || !kCathedrixParameters[id].shapesResponse) continue;
    appliedWetPath_[id] = *port;
    unit_->setParameter(id, kCathedrixParameters[id].clamp(*port));
    changed = true;
  }
  return changed;
}

bool Plugin::schedule(std::uint32_t kind, const char* bytes, std::size_t length) {
  WorkMessage message;
  message.kind = kind;
  // A longer path than the effect's status record holds is refused by the
  // worker, named by its first bytes, not cut short into another file.
  const std::size_t n = std::min(length, kMaxPath);
  if (n) std::memcpy(message.path, bytes, n);
  if (kind == kLoad && length > kMaxPath) message.kind = kLoadTooLong;
  return schedule_->schedule_work(schedule_->handle, static_cast<uint32_t>(sizeof(message.kind) + n), &message) ==
         LV2_WORKER_SUCCESS;
}

void Plugin::writeNotes() {
  if (!notify_ || !map_) return;
  const uint32_t capacity = notify_->atom.size;
  lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(notify_), capacity);
  LV2_Atom_Forge_Frame frame;
  if (!lv2_atom_forge_sequence_head(&forge_, &frame, 0)) return;
  while (const Note* note = notes_.front()) {
    // Room for the largest note, so a note is never cut in half.
    if (capacity - forge_.offset < sizeof(Note) + 1024) break;
    writeNote(*note);
    notes_.release();
  }
  lv2_atom_forge_pop(&forge_, &frame);
}

bool Plugin::writeNote(const Note& note) {
  auto set = [this](LV2_URID property, auto&& writeValue) {
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_frame_time(&forge_, 0);
    lv2_atom_forge_object(&forge_, &frame, 0, uris_.patchSet);
    lv2_atom_forge_key(&forge_, uris_.patchProperty);
    lv2_atom_forge_urid(&forge_, property);
    lv2_atom_forge_key(&forge_, uris_.patchValue);
    writeValue();
    lv2_atom_forge_pop(&forge_, &frame);
  };
  auto text = [this](const char* s) { lv2_atom_forge_string(&forge_, s, static_cast<uint32_t>(strlen(s))); };
  switch (note.kind) {
    case Note::kStatus:
      set(uris_.loadingStatus, [&] { lv2_atom_forge_int(&forge_, note.status); });
      set(uris_.status, [&] { text(statusWord(note.status)); });
      break;
    case Note::kMissing:
      set(uris_.error, [&] { text(note.error); });
      break;
    case Note::kReport:
      set(uris_.ir, [&] { lv2_atom_forge_path(&forge_, note.path, static_cast<uint32_t>(strlen(note.path))); });
      set(uris_.loadingStatus, [&] { lv2_atom_forge_int(&forge_, note.status); });
      set(uris_.status, [&] { text(statusWord(note.status)); });
      set(uris_.irDescription, [&] { text(note.description); });
      set(uris_.error, [&] { text(note.error); });
      // Before the waveform, after which an editor elsewhere redraws its description.
      set(uris_.irSource, [&] {
        const IRSource source = {note.fileSampleRate, note.convertedSampleRate, note.normalisationGain,
                                 note.fileChannels};
        ForgeIRSource(&forge_, uris_.source, source);
      });
      set(uris_.irWaveform, [&] { text(note.waveform); });
      break;
  }
  return true;
}

// ------------------------------------------------------------------- worker

LV2_Worker_Status Plugin::work(const void* data, uint32_t size) {
  if (size < sizeof(std::uint32_t)) return LV2_WORKER_ERR_UNKNOWN;
  std::uint32_t kind;
  std::memcpy(&kind, data, sizeof kind);
  const char* bytes = static_cast<const char*>(data) + sizeof kind;
  const std::size_t length = size - sizeof kind;
  if (kind == kLoad) {
    choice_.store(kImpulseFile);
    requestLoad(std::string(bytes, strnlen(bytes, length)));
  } else if (kind == kLoadTooLong) {
    refuseLongPath(std::string(bytes, strnlen(bytes, length)));
  } else if (kind == kChoose && length >= 1) {
    requestChoice(static_cast<unsigned char>(bytes[0]));
  } else if (kind == kChooseAndWait && length >= 1) {
    requestChoice(static_cast<unsigned char>(bytes[0]));
    unit_->waitForLoad(std::chrono::seconds(60));
  } else if (kind == kReport) {
    notes_.push(report());
  } else if (kind == kFrame) {
    std::uint32_t frame = 0;
    if (length >= sizeof frame) std::memcpy(&frame, bytes, sizeof frame);
    if (frame > 0) unit_->setNominalFramesPerSlice(frame);
  } else if (kind == kWaitForLoad) {
    unit_->waitForLoad(std::chrono::seconds(60));
  } else if (kind == kShape && length >= sizeof(std::uint32_t) + sizeof(float)) {
    std::uint32_t id;
    float value;
    std::memcpy(&id, bytes, sizeof id);
    std::memcpy(&value, bytes + sizeof id, sizeof value);
    if (id < kCathedrixParameterCount && kCathedrixParameters[id].shapesResponse) unit_->setParameter(id, value);
  } else if (kind == kCancel) {
    // As the effect's own cancel: a load in progress ends as cancelled (its
    // listener reports it); with none, nothing changes.
    unit_->requestCancel();
  }
  return LV2_WORKER_SUCCESS;
}

void Plugin::requestLoad(const std::string& path, const std::string& changedName) {
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    missing_.reset();
    changed_ = changedName;
  }
  const cathedrix::Status sent = unit_->setIRFilename(path);
  if (!sent.ok()) {
    Note note = report();
    Note::copy(note.error, sizeof note.error, path + ": " + sent.text());
    notes_.push(note);
  }
}

void Plugin::refuseLongPath(const std::string& start) {
  // Room in the note for the reason after the name; cut on a character.
  std::size_t n = std::min<std::size_t>(start.size(), 512);
  while (n > 0 && n < start.size() && (static_cast<unsigned char>(start[n]) & 0xC0) == 0x80) --n;
  Note note = report();
  Note::copy(note.error, sizeof note.error,
             start.substr(0, n) + "...: path too long (the effect takes paths of up to " + std::to_string(kMaxPath) +
                 " bytes); the IR in use stays");
  log(note);
  notes_.push(note);
}

void Plugin::requestChoice(int choice) {
  if (choice <= kImpulseFile || choice > kImpulseUnit) return;
  const std::string path = choice == kImpulseUnit ? std::string() : factoryPath(choice);
  // A preset gives the same IR twice, by its port and by its state: it
  // loads once.
  std::error_code error;
  auto same = [&](const std::string& other) {
    if (path.empty() || other.empty()) return path.empty() && other.empty();
    return std::filesystem::equivalent(path, other, error);
  };
  const IRLoadingStatus record = unit_->loadingStatus().value;
  const bool loading = record.status == kIRLoadingStatus_Loading;
  choice_.store(choice);
  {
    // A missing file of a session is no longer what the user wants.
    std::lock_guard<std::mutex> lock(hostMutex_);
    missing_.reset();
  }
  if (loading ? same(record.path) : same(unit_->irFilename().value)) return;
  requestLoad(path);
}

// Queues a short note when a load begins and a full report for every other status. The record is
// read at the time of the call, since the notification tells only that the status changed.
void Plugin::statusChanged() {
  const IRLoadingStatus record = unit_->loadingStatus().value;
  if (record.status == kIRLoadingStatus_Loading) {
    Note note;
    note.kind = Note::kStatus;
    note.status = record.status;
    Note::copy(note.path, sizeof note.path, record.path);
    notes_.push(note);
    return;
  }
  const Note note = report();
  log(note);
  notes_.push(note);
}

// An error text wins over the status, so a missing file is logged as an error. A cancelled load
// has neither an error nor the loaded status and leaves no line.
void Plugin::log(const Note& note) {
  if (!log_) return;
  if (note.error[0])
    log_->printf(log_->handle, uris_.logError, "cathedrix.lv2: %s\n", note.error);
  else if (note.status == kIRLoadingStatus_Loaded)
    log_->printf(log_->handle, uris_.logNote, "cathedrix.lv2: impulse response %s\n", note.description);
}

Note Plugin::report() {
  Note note;
  note.kind = Note::kReport;
  const IRLoadingStatus record = unit_->loadingStatus().value;
  note.status = record.status;
  const std::string inUse = unit_->irFilename().value;
  Note::copy(note.path, sizeof note.path, inUse);
  const IRInfo info = unit_->irInfo().value;
  // The editor's line ("Split Stereo, 2.0 seconds, 44.1 kHz file, -34.3 dB")
  // after the file's name, and the rate the IR plays at.
  std::string description = inUse.empty() ? "Unit impulse" : baseName(inUse);
  description += ": " + CathedrixIRShapeText(info.numChannels, info.seconds) +
                 CathedrixIRSourceText(unit_->irSource().value) + ", played at " + CathedrixRateText(sampleRate_);
  std::string changed;
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    if (!changed_.empty() && record.status != kIRLoadingStatus_Loading) changed = changed_;
  }
  // Only while that file is the one in use (a failed load leaves the one before).
  if (!changed.empty() && baseName(inUse) != changed) changed.clear();
  if (!changed.empty()) description += " (changed since the state was saved)";
  Note::copy(note.description, sizeof note.description, description);
  Note::copy(note.waveform, sizeof note.waveform,
             waveform_.publish(unit_->irSamples().value, info.numChannels, info.seconds));
  const IRSource source = unit_->irSource().value;
  note.fileSampleRate = source.fileSampleRate;
  note.convertedSampleRate = source.convertedSampleRate;
  note.normalisationGain = source.normalisationGain;
  note.fileChannels = source.fileChannels;
  if (record.status == kIRLoadingStatus_Failed) {
    const std::string failed = record.path;
    std::string reason = render::probeIRFile(failed, sampleRate_);
    if (reason.empty()) reason = "The effect could not make an impulse response of it";
    Note::copy(note.error, sizeof note.error,
               failed + ": the IR failed to load: WARNING, couldn't load stuff. " + reason);
  } else if (record.status != kIRLoadingStatus_Cancelled) {  // a cancelled load was replaced: no error
    std::lock_guard<std::mutex> lock(hostMutex_);
    if (missing_) Note::copy(note.error, sizeof note.error, "IR missing: " + missing_->name);
    else if (!changed.empty())
      Note::copy(note.error, sizeof note.error,
                 "IR changed since the state was saved: " + inUse +
                     " is not the file the state was saved with (its samples differ)");
  }
  return note;
}

// -------------------------------------------------------------------- state

namespace {

// Turns a path from the state into one on this machine. Without the host's mapping, or when it
// returns null, the path comes back unchanged.
std::string mapAbsolute(const LV2_State_Map_Path* mapPath, const LV2_State_Free_Path* freePath,
                        const std::string& abstract) {
  if (!mapPath) return abstract;
  char* absolute = mapPath->absolute_path(mapPath->handle, abstract.c_str());
  if (!absolute) return abstract;
  std::string result = absolute;
  // The string is copied first, then freed by the host's own function if it offers one, otherwise
  // with free(), as LV2's state extension lays down.
  if (freePath)
    freePath->free_path(freePath->handle, absolute);
  else
    std::free(absolute);
  return result;
}

// The reverse of mapAbsolute(), used when saving, with the same fallbacks and the same rule for
// freeing.
std::string mapAbstract(const LV2_State_Map_Path* mapPath, const LV2_State_Free_Path* freePath,
                        const std::string& absolute) {
  if (!mapPath) return absolute;
  char* abstract = mapPath->abstract_path(mapPath->handle, absolute.c_str());
  if (!abstract) return absolute;
  std::string result = abstract;
  if (freePath)
    freePath->free_path(freePath->handle, abstract);
  else
    std::free(abstract);
  return result;
}

// An absent key and a value of another type both give an empty text, which restore() takes as not
// stored. The read stops at the value's size even without a terminating zero.
std::string retrieveText(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, LV2_URID key,
                         const URIDs& uris) {
  size_t size = 0;
  uint32_t type = 0, flags = 0;
  const void* value = retrieve(handle, key, &size, &type, &flags);
  if (!value || (type != uris.atomString && type != uris.atomPath)) return "";
  const char* bytes = static_cast<const char*>(value);
  return std::string(bytes, strnlen(bytes, size));
}

}  // namespace

LV2_State_Status Plugin::save(LV2_State_Store_Function store, LV2_State_Handle handle,
                              const LV2_Feature* const* features) {
  // State keys are URIDs: a host without urid:map has no state either.
  if (!map_) return LV2_STATE_ERR_NO_FEATURE;
  auto* mapPath = featureData<LV2_State_Map_Path>(features, LV2_STATE__mapPath);
  auto* freePath = featureData<LV2_State_Free_Path>(features, LV2_STATE__freePath);
  const uint32_t flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;

  std::string path, absolute, fingerprint, name;
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    if (missing_) {
      path = missing_->mappedPath;
      absolute = missing_->absolutePath;
      fingerprint = missing_->fingerprint;
      name = missing_->name;
    }
  }
  if (path.empty() && absolute.empty()) {
    // A load in progress is what the user chose last; otherwise the IR in
    // use (a failed choice left it in place).
    const IRLoadingStatus record = unit_->loadingStatus().value;
    path = record.status == kIRLoadingStatus_Loading ? std::string(record.path) : unit_->irFilename().value;
    absolute = path;
    if (!path.empty()) {
      fingerprint = fingerprintOf(path);
      name = baseName(path);
    }
  }
  auto storeText = [&](LV2_URID key, const std::string& text, LV2_URID type) {
    return store(handle, key, text.c_str(), text.size() + 1, type, flags);
  };
  if (!path.empty()) {
    const std::string abstract = mapAbstract(mapPath, freePath, path);
    LV2_State_Status status = storeText(uris_.ir, abstract, uris_.atomPath);
    if (status != LV2_STATE_SUCCESS) return status;
    storeText(uris_.irAbsolutePath, absolute, uris_.atomString);
    if (!fingerprint.empty()) storeText(uris_.irFingerprint, fingerprint, uris_.atomString);
    storeText(uris_.irName, name, uris_.atomString);
  }
  const float mix = unit_->parameter(kCathedrixParam_DryWetMix).value;
  const float gain = unit_->parameter(kCathedrixParam_OutputGain).value;
  store(handle, uris_.mix, &mix, sizeof mix, uris_.atomFloat, flags);
  store(handle, uris_.gain, &gain, sizeof gain, uris_.atomFloat, flags);
  const int32_t choice = choice_.load();
  store(handle, uris_.impulse, &choice, sizeof choice, uris_.atomInt, flags);
  return LV2_STATE_SUCCESS;
}

LV2_State_Status Plugin::restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                                 const LV2_Feature* const* features) {
  if (!map_) return LV2_STATE_ERR_NO_FEATURE;
  auto* mapPath = featureData<LV2_State_Map_Path>(features, LV2_STATE__mapPath);
  auto* freePath = featureData<LV2_State_Free_Path>(features, LV2_STATE__freePath);

  // A factory IR or the unit impulse comes from this bundle, wherever the
  // state was saved.
  int saved = -1;
  {
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* value = retrieve(handle, uris_.impulse, &size, &type, &flags);
    if (value && type == uris_.atomInt && size >= sizeof(int32_t)) {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      saved = v;
    } else if (value && type == uris_.atomLong && size >= sizeof(int64_t)) {
      // A state written by hand with a plain integer.
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      saved = v >= 0 && v <= kImpulseUnit ? static_cast<int>(v) : -1;
    }
  }
  if (saved > kImpulseFile && saved <= kImpulseUnit) {
    fileRestored_.store(false);
    requestChoice(saved);
    return LV2_STATE_SUCCESS;
  }

  // The parameters' values come back through the host's control ports; the
  // state keeps them for offline renderers.
  const std::string abstract = retrieveText(retrieve, handle, uris_.ir, uris_);
  const std::string absolute = retrieveText(retrieve, handle, uris_.irAbsolutePath, uris_);
  const std::string fingerprint = retrieveText(retrieve, handle, uris_.irFingerprint, uris_);
  std::string name = retrieveText(retrieve, handle, uris_.irName, uris_);
  if (abstract.empty() && absolute.empty()) {
    // Saved before there was an Impulse choice, with no file (every save
    // stored the mix): that instance played the unit impulse, and the
    // session keeps sounding as it did. A state with none of our keys (a
    // host's default state of the plug-in) changes nothing.
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const bool ours = retrieve(handle, uris_.mix, &size, &type, &flags) != nullptr;
    if (saved < 0 && ours) requestChoice(kImpulseUnit);
    return LV2_STATE_SUCCESS;
  }
  choice_.store(kImpulseFile);
  fileRestored_.store(true);

  const std::string mapped = abstract.empty() ? std::string() : mapAbsolute(mapPath, freePath, abstract);
  if (name.empty()) name = baseName(!mapped.empty() ? mapped : absolute);

  std::string found;
  bool changed = false;
  for (const std::string& candidate : {mapped, absolute})
    if (!candidate.empty() && candidate[0] == '/' && isRegularFile(candidate) &&
        (fingerprint.empty() || fingerprintOf(candidate) == fingerprint)) {
      found = candidate;
      break;
    }
  if (found.empty()) {
    // Moved or shared: the session's folder, the folders the paths named,
    // and the user's IR folder.
    std::vector<std::string> folders;
    const std::string session = mapAbsolute(mapPath, freePath, "");
    if (!session.empty() && session[0] == '/') folders.push_back(session);
    if (!mapped.empty()) folders.push_back(folderOf(mapped));
    if (!absolute.empty()) folders.push_back(folderOf(absolute));
    folders.push_back(userImpulseFolder());
    found = findIR(folders, name, fingerprint);
    // A file of the same name whose content changed is still the user's
    // file at the stored place: better than nothing, but said, since it
    // sounds otherwise than the session did.
    if (found.empty())
      for (const std::string& candidate : {mapped, absolute})
        if (!candidate.empty() && candidate[0] == '/' && isRegularFile(candidate)) {
          found = candidate;
          changed = !fingerprint.empty();
          break;
        }
  }
  if (!found.empty()) {
    requestLoad(found, changed ? name : std::string());
    return LV2_STATE_SUCCESS;
  }
  {
    std::lock_guard<std::mutex> lock(hostMutex_);
    missing_.reset(new Missing{mapped.empty() ? absolute : mapped, absolute.empty() ? mapped : absolute, fingerprint,
                               name});
  }
  Note note;
  note.kind = Note::kMissing;
  Note::copy(note.error, sizeof note.error, "IR missing: " + name);
  log(note);
  notes_.push(note);
  return LV2_STATE_SUCCESS;
}

}  // namespace cathedrix_lv2
