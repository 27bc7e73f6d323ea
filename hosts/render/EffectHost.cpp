/*
 * Opens one Cathedrix audio unit, configures it and pulls audio through it slice by slice. The
 * constructor either leaves an open unit or throws; initialize() must come before render(),
 * because it fixes the channel count and sizes the buffer list render() fills. Input is pulled,
 * not pushed: render() parks a pointer to the caller's buffers and the unit fetches them through
 * renderInput during that same call. Loading changes reach a listener that only bumps a counter
 * under a mutex, and waitForLoad() sleeps on that counter. Refused calls become RunError through
 * check(), except where a method hands back or drops the status.
 */
#include "hosts/render/EffectHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hosts/render/RenderOptions.h"
#include "platform/CoreServices.h"

namespace render {

namespace {

constexpr const char* kBundleName = "CathedrixEffect.component";

std::string statusText(OSStatus status) {
  char code[16];
  FormatOSStatus(status, code, sizeof code);
  return std::string(code) + " (" + GetMacOSStatusCommentString(status) + ")";
}

// `what` finishes the sentence "the effect refused ...", so callers pass either a noun ("a
// parameter value") or an infinitive ("to initialise").
void check(OSStatus status, const char* what) {
  if (status != noErr) throw RunError(std::string("the effect refused ") + what + ": " + statusText(status));
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string programFolder() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "";
  path[length] = '\0';
  std::string text(path);
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

}  // namespace

// Returns the path of the bundle it registered, or an empty string. For a program in /opt/x/bin it
// tries /opt/x/bin first, then /opt/x/lib/cathedrix; a folder that exists but fails to register
// does not end the search.
std::string registerEffectBundle() {
  const std::string folder = programFolder();
  if (folder.empty()) return "";
  const std::size_t slash = folder.rfind('/');
  // For a program in /bin the parent becomes empty rather than "/", so the second candidate starts
  // with "/lib" and not "//lib".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "" : folder.substr(0, slash);
  for (const std::string& candidate : {folder + "/" + kBundleName, parent + "/lib/cathedrix/" + kBundleName}) {
    if (isFolder(candidate) && RegisterComponentBundle(candidate.c_str()) == noErr) return candidate;
  }
  return "";
}

EffectHost::EffectHost() {
  ComponentDescription wanted{};
  wanted.componentType = kCathedrixComponentType;
  wanted.componentSubType = kCathedrixComponentSubType;
  wanted.componentManufacturer = kCathedrixComponentManufacturer;
  // A search path the user set comes first; otherwise the bundle beside the
  // program, so that a program in the build tree never picks up an older
  // installed effect.
  const char* searchPath = std::getenv("CATHEDRIX_BUNDLE_PATH");
  const bool userChose = searchPath && *searchPath;
  if (!userChose) bundlePath_ = registerEffectBundle();
  Component component = FindNextComponent(nullptr, &wanted);
  // The user's search path gave no match, so fall back to the bundle beside the program and search
  // again.
  if (!component && userChose) {
    bundlePath_ = registerEffectBundle();
    component = FindNextComponent(nullptr, &wanted);
  }
  if (!component)
    throw RunError(std::string(kBundleName) +
                   ": effect not found (looked beside the program, in ../lib/cathedrix and in "
                   "CATHEDRIX_BUNDLE_PATH)");
  // Still empty when the component was found without a bundle being registered here; the path is
  // then taken from the component itself, for the message below.
  if (bundlePath_.empty()) {
    if (CFBundleRef bundle = GetComponentBundle(component))
      if (const char* path = CFBundleGetPathPtr(bundle)) bundlePath_ = path;
  }
  const OSStatus opened = OpenAComponent(component, &unit_);
  if (opened != noErr || !unit_) {
    unit_ = nullptr;
    throw RunError(bundlePath_ + ": cannot open the effect: " + statusText(opened));
  }
}

// The listener holds a pointer to this object, so it is removed before the unit is closed.
EffectHost::~EffectHost() {
  if (!unit_) return;
  if (listening_)
    AudioUnitRemovePropertyListenerWithUserData(unit_, kCathedrixProperty_IRLoadingStatus, &loadingStatusChanged, this);
  CloseComponent(unit_);
}

// The formats, slice limit and input callback are all set before AudioUnitInitialize, which
// prepares the unit for them. The unit keeps `this` as callback data, so the object must stay at
// its address from here on.
void EffectHost::initialize(double sampleRate, unsigned channels, unsigned maxFramesPerSlice) {
  channels_ = channels;
  AudioStreamBasicDescription format = AudioStreamBasicDescriptionMakeCanonical(sampleRate, channels);
  check(AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format),
        "the input stream format");
  check(AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format, sizeof format),
        "the output stream format");
  const UInt32 maxFrames = maxFramesPerSlice;
  check(AudioUnitSetProperty(unit_, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maxFrames,
                             sizeof maxFrames),
        "the maximum frames per slice");
  AURenderCallbackStruct callback{&renderInput, this};
  check(AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                             sizeof callback),
        "the input callback");
  check(AudioUnitAddPropertyListener(unit_, kCathedrixProperty_IRLoadingStatus, &loadingStatusChanged, this),
        "a loading-status listener");
  // Set before initialising, so that the destructor still removes the listener when that step
  // throws.
  listening_ = true;
  check(AudioUnitInitialize(unit_), "to initialise");

  // AudioBufferList has a variable length, so raw bytes for `channels` buffers are kept here and
  // reused by every render().
  outputListStorage_.assign(AudioBufferListByteSize(channels), 0);
}

void EffectHost::setParameter(AudioUnitParameterID id, float value) {
  check(AudioUnitSetParameter(unit_, id, kAudioUnitScope_Global, 0, value, 0), "a parameter value");
}

float EffectHost::parameter(AudioUnitParameterID id) const {
  AudioUnitParameterValue value = 0;
  check(AudioUnitGetParameter(unit_, id, kAudioUnitScope_Global, 0, &value), "to tell a parameter value");
  return value;
}

void EffectHost::loadIR(const std::string& path) {
  // The effect reads the path up to its terminating zero; send it along.
  check(AudioUnitSetProperty(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, path.c_str(),
                             static_cast<UInt32>(path.size() + 1)),
        "the IR file name");
}

IRLoadingStatus EffectHost::loadingStatus() const {
  IRLoadingStatus record{};
  UInt32 size = sizeof record;
  check(AudioUnitGetProperty(unit_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record, &size),
        "to tell the loading status");
  // Forces an end to the path, so that it can be read as a C string even if the record was filled
  // to its last byte.
  record.path[sizeof record.path - 1] = '\0';
  return record;
}

// Returns the last record read. On a timeout or an interruption its status is still Loading, so
// the caller must check it; the load itself is not cancelled here.
IRLoadingStatus EffectHost::waitForLoad(double timeoutSeconds, const std::function<bool()>& interrupted) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  for (;;) {
    std::uint64_t seen;
    {
      // Released before the unit is asked for its status, because the listener takes the same
      // mutex.
      std::lock_guard<std::mutex> lock(statusMutex_);
      seen = statusChanges_;
    }
    // Read after noting the count: a change from now on wakes the wait below.
    IRLoadingStatus record = loadingStatus();
    if (record.status != kIRLoadingStatus_Loading) return record;
    if (interrupted() || Clock::now() >= deadline) return record;
    std::unique_lock<std::mutex> lock(statusMutex_);
    // Wakes at least every 200 ms to poll interrupted(). With a timeout of 0.5 s and no change,
    // the status is read at about 0, 200, 400 and 500 ms.
    statusChanged_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(200)),
                              [&] { return statusChanges_ != seen; });
  }
}

// Only makes the request: a refusal is dropped, and the outcome has to be read from the loading
// status.
void EffectHost::cancelLoad() {
  IRLoadingStatus request{};
  request.status = kIRLoadingStatus_CancelRequested;
  AudioUnitSetProperty(unit_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &request, sizeof request);
}

void EffectHost::loadingStatusChanged(void* refCon, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {
  auto* self = static_cast<EffectHost*>(refCon);
  {
    // Counting under the mutex keeps a change from slipping in between the waiter's test of the
    // count and its sleep.
    std::lock_guard<std::mutex> lock(self->statusMutex_);
    ++self->statusChanges_;
  }
  self->statusChanged_.notify_all();
}

IRInfo EffectHost::irInfo() const {
  IRInfo info{};
  UInt32 size = sizeof info;
  check(AudioUnitGetProperty(unit_, kCathedrixProperty_IRInfo, kAudioUnitScope_Global, 0, &info, &size),
        "to describe the IR");
  return info;
}

std::string EffectHost::irFilename() const {
  UInt32 size = 0;
  check(AudioUnitGetPropertyInfo(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, &size, nullptr),
        "to tell the IR file name");
  std::vector<char> text(size + 1, '\0');
  check(AudioUnitGetProperty(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, text.data(), &size),
        "to tell the IR file name");
  // The second call may report another size; the clamp keeps the zero inside the buffer. With a
  // first size of 10 the buffer has 11 bytes and the last index is 10.
  text[std::min<std::size_t>(size, text.size() - 1)] = '\0';
  return text.data();
}

std::vector<float> EffectHost::irSamples() const {
  UInt32 size = 0;
  check(AudioUnitGetPropertyInfo(unit_, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, &size, nullptr),
        "to tell the IR's length");
  std::vector<float> samples(size / sizeof(float));
  UInt32 bytes = static_cast<UInt32>(samples.size() * sizeof(float));
  check(AudioUnitGetProperty(unit_, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, samples.data(), &bytes),
        "to hand over the IR's samples");
  // Keeps only what was delivered: 4096 bytes announced but 2048 written leaves 512 samples of
  // 1024.
  samples.resize(bytes / sizeof(float));
  return samples;
}

double EffectHost::tailTimeSeconds() const {
  Float64 seconds = 0;
  UInt32 size = sizeof seconds;
  check(AudioUnitGetProperty(unit_, kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &seconds, &size),
        "to tell its tail time");
  return seconds;
}

CFPropertyListRef EffectHost::copyClassInfo() const {
  CFPropertyListRef classInfo = nullptr;
  UInt32 size = sizeof classInfo;
  check(AudioUnitGetProperty(unit_, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &classInfo, &size),
        "to save its state");
  return classInfo;
}

// Hands the status back instead of throwing, so the caller decides what a refused state means. The
// value passed is the reference itself, hence the size of a pointer.
OSStatus EffectHost::restoreClassInfo(CFPropertyListRef classInfo) {
  return AudioUnitSetProperty(unit_, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &classInfo,
                              sizeof classInfo);
}

OSStatus EffectHost::renderInput(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                                 UInt32 frames, AudioBufferList* data) {
  auto* self = static_cast<EffectHost*>(refCon);
  // Input exists only while render() is running; a pull at any other time is refused.
  if (!self->currentInput_ || !data) return paramErr;
  const std::vector<float*>& input = *self->currentInput_;
  for (UInt32 b = 0; b < data->mNumberBuffers && b < input.size(); ++b) {
    AudioBuffer& buffer = data->mBuffers[b];
    if (buffer.mData == nullptr) {
      // The unit brought no memory, so it is lent the caller's buffer without a copy. Otherwise
      // the copy below stops at the smaller size: 512 frames need 2048 bytes, but a 1024-byte
      // buffer gets 1024.
      buffer.mData = input[b];
      buffer.mDataByteSize = frames * sizeof(float);
    } else {
      const UInt32 bytes = std::min<UInt32>(buffer.mDataByteSize, frames * sizeof(float));
      std::memcpy(buffer.mData, input[b], bytes);
    }
  }
  return noErr;
}

// `output` needs at least channels_ pointers, each with room for `frames` floats.
void EffectHost::render(const std::vector<float*>& input, const std::vector<float*>& output, unsigned frames) {
  auto* list = reinterpret_cast<AudioBufferList*>(outputListStorage_.data());
  list->mNumberBuffers = channels_;
  for (unsigned c = 0; c < channels_; ++c) {
    list->mBuffers[c].mNumberChannels = 1;
    list->mBuffers[c].mDataByteSize = frames * sizeof(float);
    list->mBuffers[c].mData = output[c];
  }
  AudioTimeStamp timeStamp{};
  timeStamp.mSampleTime = sampleTime_;
  timeStamp.mFlags = kAudioTimeStampSampleTimeValid;
  AudioUnitRenderActionFlags flags = 0;

  currentInput_ = &input;
  const OSStatus status = AudioUnitRender(unit_, &flags, &timeStamp, 0, frames, list);
  // Cleared before the status is tested, so that a throw leaves no pointer to the caller's vector
  // behind.
  currentInput_ = nullptr;
  if (status != noErr) throw RunError("the effect failed to render: " + statusText(status));

  // The unit may have pointed the buffers at its own memory.
  for (unsigned c = 0; c < channels_; ++c) {
    const auto* data = static_cast<const float*>(list->mBuffers[c].mData);
    if (data != output[c]) {
      // A null buffer after a successful render is written out as silence.
      if (data)
        std::memcpy(output[c], data, frames * sizeof(float));
      else
        std::memset(output[c], 0, frames * sizeof(float));
    }
  }
  // Advances only after success, keeping slices contiguous: 512, 512 and 100 frames start at 0,
  // 512 and 1024.
  sampleTime_ += frames;
}

}  // namespace render
