/*
 * Finds, opens and drives one instance of an audio unit, and turns platform error codes into
 * values that name the call or property that failed. Set-up settles formats, slice size and the
 * input callback before the unit is initialised. During a render the unit calls back for its
 * input, which is reachable just for the length of that call. Load changes come in as property
 * notifications that bump a counter under notifyMutex_, and a waiting thread sleeps on that
 * counter. The channel count taken from the output format bounds both the input and the output
 * arrays.
 */
#include "hosts/client/CathedrixClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/CoreServices.h"

namespace cathedrix {

namespace {

constexpr const char* kBundleName = "CathedrixEffect.component";

Status status(OSStatus code, const char* call) {
  return Status{code, call};
}

// stat() follows links, so a link to a folder counts; a path that cannot be looked up counts as no
// folder.
bool isFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Two spellings of one folder compare equal.
std::pair<dev_t, ino_t> fileIdentity(const std::string& path) {
  struct stat info {};
  // A failed lookup gives inode 0. Callers must test for it, or two missing paths would compare as
  // the same folder.
  if (stat(path.c_str(), &info) != 0) return {0, 0};
  return {info.st_dev, info.st_ino};
}

// Ids are unsigned, so one comparison covers the range. setParameter() and parameter() ask this
// first, so an id outside the table is refused without reaching the unit.
bool inTable(AudioUnitParameterID id) {
  return id < kCathedrixParameterCount;
}

// A property of the global scope that holds one value of a fixed size,
// read into the result as the unit writes it; `what` names it in a failure.
template <typename T>
Result<T> globalValue(AudioUnit unit, AudioUnitPropertyID id, const char* what) {
  Result<T> result;
  // In: the room in the result. The size that comes back is not compared with it, so a shorter
  // answer still counts as success here.
  UInt32 size = sizeof result.value;
  result.status = status(AudioUnitGetProperty(unit, id, kAudioUnitScope_Global, 0, &result.value, &size), what);
  return result;
}

}  // namespace

std::string Status::codeText() const {
  // This buffer hides the member of the same name, hence this->code below.
  char code[16];
  FormatOSStatus(this->code, code, sizeof code);
  return std::string(code) + " (" + GetMacOSStatusCommentString(this->code) + ")";
}

std::string Status::text() const {
  return std::string(call) + ": " + codeText();
}

std::string programFolder() {
  char path[PATH_MAX];
  // Linux's link to the running program. readlink() writes no terminating zero, so the text is
  // built from the length it returns.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  const std::string text(path, static_cast<std::size_t>(length));
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

// Tries two places and returns the first that is a folder and registers, or "" when neither does.
// For "/opt/app/bin" these are "/opt/app/bin/CathedrixEffect.component" and
// "/opt/app/lib/cathedrix/CathedrixEffect.component", so a build folder and an installed bin
// folder both work.
std::string registerEffectBundle(const std::string& folder) {
  if (folder.empty()) return "";
  const std::size_t slash = folder.rfind('/');
  // "bin" has no slash and gets the parent "."; "/bin" gets "", which the "/lib/..." appended
  // below turns into a path from the root.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "" : folder.substr(0, slash);
  for (const std::string& candidate : {folder + "/" + kBundleName, parent + "/lib/cathedrix/" + kBundleName}) {
    if (isFolder(candidate) && RegisterComponentBundle(candidate.c_str()) == noErr) return candidate;
  }
  return "";
}

Result<std::unique_ptr<CathedrixClient>> CathedrixClient::open(const OpenOptions& options) {
  Result<std::unique_ptr<CathedrixClient>> result;
  ComponentDescription wanted{};
  wanted.componentType = kCathedrixComponentType;
  wanted.componentSubType = kCathedrixComponentSubType;
  wanted.componentManufacturer = kCathedrixComponentManufacturer;

  // A search path the user set comes first; otherwise the bundle in the
  // given folder, so that a program in the build tree never picks up an
  // older installed effect.
  const char* searchPath = std::getenv("CATHEDRIX_BUNDLE_PATH");
  // A variable that is set but empty counts as not set.
  const bool userChose = searchPath && *searchPath;
  const bool nearby = !options.bundleFolder.empty();
  std::string bundlePath;
  Component component = nullptr;
  // A bundle named outright must register: a failure ends the search here and nothing else is
  // tried.
  if (!options.componentBundle.empty()) {
    const OSStatus registered = RegisterComponentBundle(options.componentBundle.c_str());
    if (registered != noErr) {
      result.status = status(registered, "RegisterComponentBundle");
      return result;
    }
    // Of the components of this description, the one from that bundle.
    const auto identity = fileIdentity(options.componentBundle);
    // Several components may fit the description, so the walk goes on until one comes from the
    // same folder on disk, however its path is spelled.
    for (Component c = FindNextComponent(nullptr, &wanted); c && !component; c = FindNextComponent(c, &wanted)) {
      CFBundleRef bundle = GetComponentBundle(c);
      const char* path = bundle ? CFBundleGetPathPtr(bundle) : nullptr;
      if (path && identity.second != 0 && fileIdentity(path) == identity) component = c;
    }
    if (component) bundlePath = options.componentBundle;
  }
  // Without a user's search path the nearby bundle is registered before the search, since the
  // search takes the first component that fits.
  if (!component && nearby && !userChose) bundlePath = registerEffectBundle(options.bundleFolder);
  if (!component) component = FindNextComponent(nullptr, &wanted);
  // With a user's search path the order turns round: the nearby bundle is registered just when the
  // first search found nothing.
  if (!component && nearby && userChose) {
    bundlePath = registerEffectBundle(options.bundleFolder);
    component = FindNextComponent(nullptr, &wanted);
  }
  if (!component) {
    result.status = status(fnfErr, "FindNextComponent");
    return result;
  }
  // Found through the search alone, so the component is asked where it lives. The path stays empty
  // when it has no bundle to name.
  if (bundlePath.empty())
    if (CFBundleRef bundle = GetComponentBundle(component))
      if (const char* path = CFBundleGetPathPtr(bundle)) bundlePath = path;

  AudioUnit unit = nullptr;
  const OSStatus opened = OpenAComponent(component, &unit);
  // Success without an instance is treated as a failure too, with a code of its own, so that the
  // result cannot read as ok.
  if (opened != noErr || !unit) {
    result.status = status(opened != noErr ? opened : badComponentInstance, "OpenAComponent");
    return result;
  }
  // From here the client owns the instance, and the early return below closes it through the
  // destructor.
  std::unique_ptr<CathedrixClient> client(new CathedrixClient(unit, std::move(bundlePath)));
  for (AudioUnitPropertyID id : {kCathedrixProperty_IRLoadingStatus, kCathedrixProperty_IRSamples}) {
    // The listener keeps this address. The client lives on the heap, so moving the unique_ptr into
    // the result does not change it.
    const OSStatus added = AudioUnitAddPropertyListener(unit, id, &propertyChanged, client.get());
    if (added != noErr) {
      result.status = status(added, "AudioUnitAddPropertyListener");
      return result;  // the client's destructor closes the instance
    }
    // Set as soon as one listener is in place: if adding the second fails, close() still removes
    // the first.
    client->listening_ = true;
  }
  result.value = std::move(client);
  return result;
}

CathedrixClient::CathedrixClient(AudioUnit unit, std::string bundlePath)
    : unit_(unit), bundlePath_(std::move(bundlePath)) {}

CathedrixClient::~CathedrixClient() { close(); }

void CathedrixClient::close() {
  // Makes a second call harmless, such as the destructor's after an explicit close().
  if (!unit_) return;
  // The listeners go before the instance does: they carry this client as their refCon, and
  // removing them needs an open unit.
  if (listening_)
    for (AudioUnitPropertyID id : {kCathedrixProperty_IRLoadingStatus, kCathedrixProperty_IRSamples})
      AudioUnitRemovePropertyListenerWithUserData(unit_, id, &propertyChanged, this);
  listening_ = false;
  CloseComponent(unit_);
  unit_ = nullptr;
}

// ----- set-up

Status CathedrixClient::setStreamFormat(AudioUnitScope scope, UInt32 channels, double sampleRate) {
  const AudioStreamBasicDescription format = AudioStreamBasicDescriptionMakeCanonical(sampleRate, channels);
  const OSStatus code = AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, scope, 0, &format, sizeof format);
  // The list follows the output format, and just when the unit has accepted it; a new rate with
  // the same channel count keeps the list. It has no samples of its own, as render() points it at
  // the caller's memory.
  if (code == noErr && scope == kAudioUnitScope_Output && channels != channels_) {
    channels_ = channels;
    output_ = std::make_unique<BufferList>(channels);
  }
  return status(code, scope == kAudioUnitScope_Input ? "the input stream format" : "the output stream format");
}

Status CathedrixClient::setStreamFormats(UInt32 channels, double sampleRate) {
  // Input first: if it is refused the output format stays as it was. If the output is refused, the
  // input keeps its new format.
  const Status input = setStreamFormat(kAudioUnitScope_Input, channels, sampleRate);
  if (!input.ok()) return input;
  return setStreamFormat(kAudioUnitScope_Output, channels, sampleRate);
}

Status CathedrixClient::setMaximumFramesPerSlice(UInt32 frames) {
  return status(AudioUnitSetProperty(unit_, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                     &frames, sizeof frames),
                "the maximum frames per slice");
}

Status CathedrixClient::reset() {
  // The sample time that render() counts is not set back, so the next slice carries on from the
  // last one.
  return status(AudioUnitReset(unit_, kAudioUnitScope_Global, 0), "AudioUnitReset");
}

Status CathedrixClient::setOfflineRender(bool offline) {
  // The property is handed over as a 32-bit number, not as a bool, whose size differs.
  const UInt32 value = offline ? 1 : 0;
  return status(AudioUnitSetProperty(unit_, kAudioUnitProperty_OfflineRender, kAudioUnitScope_Global, 0, &value,
                                     sizeof value),
                "offline rendering (37)");
}

Status CathedrixClient::setNominalFramesPerSlice(UInt32 frames) {
  return status(AudioUnitSetProperty(unit_, kCathedrixProperty_NominalFramesPerSlice, kAudioUnitScope_Global, 0,
                                     &frames, sizeof frames),
                "nominal frames per slice (66808)");
}

Result<bool> CathedrixClient::offlineRender() const {
  const Result<UInt32> flag = globalValue<UInt32>(unit_, kAudioUnitProperty_OfflineRender, "offline rendering (37)");
  // Nonzero counts as on. The value means something just when the status is ok.
  return Result<bool>{flag.value != 0, flag.status};
}

// Stops at the first step that fails and returns its status; the steps before it stay in effect.
// Formats and slice size come before initialize() because an audio unit sets up its resources from
// them there.
Status CathedrixClient::prepare(UInt32 channels, double sampleRate, UInt32 maxFramesPerSlice) {
  Status result = setStreamFormats(channels, sampleRate);
  if (!result.ok()) return result;
  result = setMaximumFramesPerSlice(maxFramesPerSlice);
  if (!result.ok()) return result;
  result = setInputCallback();
  if (!result.ok()) return result;
  return initialize();
}

Status CathedrixClient::setInputCallback() {
  // The unit gets this client's address as refCon, so the client has to stay where it is for as
  // long as the unit may render.
  AURenderCallbackStruct callback{&supplyInput, this};
  return status(AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                     sizeof callback),
                "the input callback");
}

Status CathedrixClient::initialize() {
  return status(AudioUnitInitialize(unit_), "AudioUnitInitialize");
}

Status CathedrixClient::uninitialize() {
  return status(AudioUnitUninitialize(unit_), "AudioUnitUninitialize");
}

// ----- parameters

Status CathedrixClient::setParameter(AudioUnitParameterID id, float value) {
  // Reported as the unit would report it, with the same code and call name, so callers need no
  // second case.
  if (!inTable(id)) return status(kAudioUnitErr_InvalidParameter, "AudioUnitSetParameter");
  return status(AudioUnitSetParameter(unit_, id, kAudioUnitScope_Global, 0, value, 0), "AudioUnitSetParameter");
}

Result<float> CathedrixClient::parameter(AudioUnitParameterID id) const {
  Result<float> result;
  if (!inTable(id)) {
    result.status = status(kAudioUnitErr_InvalidParameter, "AudioUnitGetParameter");
    return result;
  }
  AudioUnitParameterValue value = 0;
  result.status = status(AudioUnitGetParameter(unit_, id, kAudioUnitScope_Global, 0, &value), "AudioUnitGetParameter");
  if (result.ok()) result.value = value;
  return result;
}

// Reads every parameter in the table back from the unit and writes just those that clamping
// changes. The first failure ends it, leaving earlier rows already corrected.
Status CathedrixClient::holdParametersInRange() {
  for (const CathedrixParameter& row : kCathedrixParameters) {
    const Result<float> value = parameter(row.id);
    if (!value.ok()) return value.status;
    // NaN differs from itself, so a NaN passes this test and is replaced by what clamp makes of
    // it.
    if (row.clamp(value.value) != value.value) {
      const Status set = setParameter(row.id, row.clamp(value.value));
      if (!set.ok()) return set;
    }
  }
  return Status{};
}

// ----- the IR

Status CathedrixClient::setIRFilename(const std::string& path, PathSize size) {
  // The effect reads the path up to its terminating zero, which c_str()
  // supplies either way.
  const auto bytes = static_cast<UInt32>(path.size() + (size == PathSize::WithZero ? 1 : 0));
  // For "ir.wav" the size is 6, or 7 with the zero.
  return status(AudioUnitSetProperty(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, path.c_str(),
                                     bytes),
                "the IR path (66800)");
}

Result<std::string> CathedrixClient::irFilename() const {
  Result<std::string> result;
  // Asked in two steps: first how many bytes the path takes, then the bytes themselves.
  UInt32 size = 0;
  result.status = status(
      AudioUnitGetPropertyInfo(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, &size, nullptr),
      "the IR path (66800)");
  if (!result.ok()) return result;
  // One byte more than announced, so the text ends in a zero whatever comes.
  std::vector<char> text(static_cast<std::size_t>(size) + 1, '\0');
  // The size passed in is the announced one, not the buffer's, which keeps the extra last byte out
  // of the unit's room.
  result.status = status(
      AudioUnitGetProperty(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, text.data(), &size),
      "the IR path (66800)");
  // Ends at the first zero or at the bytes delivered, whichever comes first, so it works whether
  // or not the unit counts the zero. With 7 bytes for "ir.wav" and its zero, the text is 6 long.
  // The min() keeps the scan inside the buffer if the returned size is larger.
  if (result.ok()) result.value = std::string(text.data(), strnlen(text.data(), std::min<std::size_t>(size, text.size())));
  return result;
}

Result<IRLoadingStatus> CathedrixClient::loadingStatus() const {
  Result<IRLoadingStatus> result;
  UInt32 size = sizeof result.value;
  result.status = status(AudioUnitGetProperty(unit_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0,
                                              &result.value, &size),
                         "the IR loading status (66804)");
  // Unlike the other records, a short one is a failure: the status follows the path.
  if (result.ok() && size != sizeof result.value)
    result.status = status(kAudioUnitErr_InvalidPropertyValue, "the IR loading status (66804)");
  // Done on failure as well, so the path can be read as C text in every case. A path that fills
  // the whole field loses its last byte.
  result.value.path[sizeof result.value.path - 1] = '\0';
  return result;
}

Status CathedrixClient::requestCancel() {
  // Everything but the status stays zero. An ok result speaks for the write alone; loadingStatus()
  // or waitForLoad() tell how the load stands.
  IRLoadingStatus request{};
  request.status = kIRLoadingStatus_CancelRequested;
  return status(AudioUnitSetProperty(unit_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &request,
                                     sizeof request),
                "the IR loading status (66804)");
}

Result<IRInfo> CathedrixClient::irInfo() const {
  return globalValue<IRInfo>(unit_, kCathedrixProperty_IRInfo, "the IR description (66805)");
}

Result<IRSource> CathedrixClient::irSource() const {
  return globalValue<IRSource>(unit_, kCathedrixProperty_IRSource, "the IR's source (66807)");
}

Result<std::vector<float>> CathedrixClient::irSamples() const {
  Result<std::vector<float>> result;
  UInt32 size = 0;
  result.status = status(
      AudioUnitGetPropertyInfo(unit_, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, &size, nullptr),
      "the IR's samples (66802)");
  if (!result.ok()) return result;
  // Whole samples only: an announced size of 10 bytes makes room for 2 floats, and 8 bytes are
  // asked for.
  result.value.resize(size / sizeof(float));
  UInt32 bytes = static_cast<UInt32>(result.value.size() * sizeof(float));
  // The byte count goes in as the room and comes back as what was delivered. Fewer bytes shorten
  // the vector, and a failure empties it.
  result.status = status(AudioUnitGetProperty(unit_, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0,
                                              result.value.data(), &bytes),
                         "the IR's samples (66802)");
  // The IR may have changed between the two calls.
  result.value.resize(result.ok() ? bytes / sizeof(float) : 0);
  return result;
}

Result<float> CathedrixClient::peak() {
  return globalValue<Float32>(unit_, kCathedrixProperty_Peak, "the peak (66803)");
}

Result<double> CathedrixClient::tailTimeSeconds() const {
  return globalValue<Float64>(unit_, kAudioUnitProperty_TailTime, "the tail time");
}

Result<double> CathedrixClient::latencySeconds() const {
  return globalValue<Float64>(unit_, kAudioUnitProperty_Latency, "the latency");
}

Result<IRLoadingStatus> CathedrixClient::waitForLoad(std::chrono::milliseconds timeout,
                                                     const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so setting the system time neither stretches nor cuts the wait. A timeout of
  // zero still reads the status once.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The count must be noted before the status is read. The other way round, a change between the
    // two would already be counted and the wait would sleep through it.
    std::uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(notifyMutex_);
      seen = statusChanges_;
    }
    // Read after noting the count: a change from now on wakes the wait below.
    Result<IRLoadingStatus> record = loadingStatus();
    // A failed read ends the wait too, with its error.
    if (!record.ok() || record.value.status != kIRLoadingStatus_Loading) return record;
    // Giving up returns an ok record that still says Loading; that status is how a caller tells it
    // from a finished load. The stop function runs without the mutex held.
    if ((stop && stop()) || Clock::now() >= deadline) return record;
    std::unique_lock<std::mutex> lock(notifyMutex_);
    // Sleeps at most 200 ms at a time, so that stop is asked again even when no notification
    // comes. With a timeout of 500 ms and no news, the status is read at about 0, 200, 400 and 500
    // ms.
    statusChanged_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)),
                              [&] { return statusChanges_ != seen; });
  }
}

void CathedrixClient::setNotificationHandler(std::function<void(const Notification&)> handler) {
  // Guards against propertyChanged() copying the handler at the same moment. A call already under
  // way uses its own copy, so the old handler may still be running after this returns.
  std::lock_guard<std::mutex> lock(notifyMutex_);
  handler_ = std::move(handler);
}

void CathedrixClient::propertyChanged(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope,
                                      AudioUnitElement) {
  auto* self = static_cast<CathedrixClient*>(refCon);
  // A status of -1 means none was read: the change was to another property, or reading the record
  // failed.
  Notification note{id, -1};
  if (id == kCathedrixProperty_IRLoadingStatus) {
    IRLoadingStatus record{};
    UInt32 size = sizeof record;
    if (AudioUnitGetProperty(unit, id, kAudioUnitScope_Global, 0, &record, &size) == noErr) note.status = record.status;
  }
  // Copied under the lock and called outside it, so a handler may itself call
  // setNotificationHandler() without a deadlock.
  std::function<void(const Notification&)> handler;
  {
    std::lock_guard<std::mutex> lock(self->notifyMutex_);
    handler = self->handler_;
  }
  // The handler first: a wait that this change ends returns after the
  // handler has seen it.
  if (handler) handler(note);
  // Changes of the samples reach the handler but wake no waiter, since a wait looks at the loading
  // status alone.
  if (id != kCathedrixProperty_IRLoadingStatus) return;
  {
    // Counted under the mutex the waiter tests the count with, so the change cannot slip in
    // between its test and its sleep and be missed.
    std::lock_guard<std::mutex> lock(self->notifyMutex_);
    ++self->statusChanges_;
  }
  self->statusChanged_.notify_all();
}

// ----- presets

Result<CFReference> CathedrixClient::copyState() const {
  Result<CFReference> result;
  CFPropertyListRef state = nullptr;
  UInt32 size = sizeof state;
  result.status = status(
      AudioUnitGetProperty(unit_, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size),
      "the effect's state (class info)");
  // The state comes with a reference that is the caller's to release; CFReference takes it over
  // without retaining again.
  if (result.ok()) result.value = CFReference(state);
  return result;
}

Status CathedrixClient::restoreState(CFPropertyListRef state) {
  // What is handed over is the address of the reference and the size of a pointer, not the
  // object's bytes. The caller's own reference is not released here.
  return status(AudioUnitSetProperty(unit_, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state,
                                     sizeof state),
                "the effect's state (class info)");
}

// ----- render

OSStatus CathedrixClient::supplyInput(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32,
                                      UInt32 frames, AudioBufferList* data) {
  auto* self = static_cast<CathedrixClient*>(refCon);
  // currentInput_ is set just while render() is inside AudioUnitRender, so a call at another time
  // is refused instead of reading stale pointers.
  if (!self->currentInput_ || !data) return paramErr;
  // Bounded by both counts: buffers beyond the client's channels are left as they came.
  for (UInt32 b = 0; b < data->mNumberBuffers && b < self->channels_; ++b) {
    AudioBuffer& buffer = data->mBuffers[b];
    const float* input = self->currentInput_[b];
    if (buffer.mData == nullptr) {
      // The unit asks for the host's memory (it only reads it).
      buffer.mData = const_cast<float*>(input);
      buffer.mDataByteSize = frames * sizeof(float);
    } else if (buffer.mData != input) {
      // Copies no more than the buffer says it holds: for 512 frames (2048 bytes) a buffer of 1024
      // bytes gets the first 256. A buffer that already points at the input needs no copy.
      std::memcpy(buffer.mData, input, std::min<UInt32>(buffer.mDataByteSize, frames * sizeof(float)));
    }
  }
  // A hint on top of the samples, which are supplied either way; the flag is added to what the
  // unit passed in.
  if (self->currentInputSilent_ && flags) *flags |= kAudioUnitRenderAction_OutputIsSilence;
  return noErr;
}

Status CathedrixClient::render(const float* const* input, float* const* output, UInt32 frames, bool inputIsSilent,
                               AudioUnitRenderActionFlags* flags) {
  // No output format has made the list yet, so the unit is not asked.
  if (!output_) return status(kAudioUnitErr_Uninitialized, "AudioUnitRender");
  // The unit is offered the caller's own memory, so in the usual case its result lands there
  // without a copy.
  output_->point(output, frames);
  AudioTimeStamp timeStamp{};
  timeStamp.mSampleTime = sampleTime_;
  timeStamp.mFlags = kAudioTimeStampSampleTimeValid;
  // Starts from zero for every slice: the caller's flags are an output, and what they held before
  // is not passed to the unit.
  AudioUnitRenderActionFlags actionFlags = 0;

  currentInput_ = input;
  currentInputSilent_ = inputIsSilent;
  const OSStatus code = AudioUnitRender(unit_, &actionFlags, &timeStamp, 0, frames, output_->list());
  // Cleared before the caller's arrays can go away.
  currentInput_ = nullptr;
  // Moves on even when the slice failed, so the time stays in step with the frames asked for:
  // after a slice of 512 at 1024, the next starts at 1536.
  sampleTime_ += frames;
  // Handed back before the error check, so the caller sees the flags of a failed slice too.
  if (flags) *flags = actionFlags;
  if (code != noErr) return status(code, "AudioUnitRender");

  // The unit may have pointed the buffers at its own memory.
  for (UInt32 c = 0; c < channels_; ++c) {
    const float* data = output_->samples(c);
    // The unit wrote straight into the caller's memory, and memcpy() must not be given overlapping
    // ranges.
    if (data == output[c]) continue;
    // A buffer left without data becomes silence, so the caller does not hear what its memory held
    // before.
    if (data)
      std::memcpy(output[c], data, frames * sizeof(float));
    else
      std::memset(output[c], 0, frames * sizeof(float));
  }
  return Status{};
}

}  // namespace cathedrix
