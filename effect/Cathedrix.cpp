#include "effect/Cathedrix.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "Convolver/ConvolverKernel.h"
#include "effect/BundleResources.h"
#include "platform/CoreFoundation.h"
#include "platform/CoreServices.h"
#include "platform/ExtendedAudioFile.h"
#include "support/LogSink.h"

using Convolver::BlockPattern;
using Convolver::Filter;
using Convolver::IR;
using Convolver::Kernel;

static_assert(std::uint32_t(kCathedrixUnit_Decibels) == std::uint32_t(kAudioUnitParameterUnit_Decibels) &&
                  std::uint32_t(kCathedrixUnit_EqualPowerCrossfade) ==
                      std::uint32_t(kAudioUnitParameterUnit_EqualPowerCrossfade),
              "the parameter table's unit codes are the platform's");

namespace {

// The effect whose loader runs on this thread (null elsewhere), so that a
// listener called by the loader never waits for its own thread.
thread_local const Cathedrix* tLoaderOwner = nullptr;

// Largest sample buffer the loader allocates for one file (all channels,
// twice the expected length): far beyond any sensible impulse response.
constexpr std::uint64_t kMaxLoaderBytes = std::uint64_t(1) << 31;

// A platform call of the loader failed.
struct LoaderError {
  char operation[256];
  OSStatus code;
  LoaderError(const char* name, OSStatus status) : code(status) {
    std::strncpy(operation, name, sizeof(operation) - 1);
    operation[sizeof(operation) - 1] = 0;
  }
};

// The file opened but cannot make an IR (no audio, absurd sizes, no memory).
struct LoadRefused {
  std::string reason;
};

[[noreturn]] void failed(const char* operation, OSStatus status) {
  char code[16];
  FormatOSStatus(status, code, sizeof(code));
  LogSink::printf(LogSink::Stream::Err, "error %s: %s\n\n", code, operation);
  throw LoaderError(operation, status);
}

void check(OSStatus status, const char* operation) {
  if (status != noErr) failed(operation, status);
}

// Releases an extended audio file on every way out of the loader.
struct FileCloser {
  ExtAudioFileRef file = nullptr;
  ~FileCloser() {
    if (file) ExtAudioFileDispose(file);
  }
};

std::string irNameFor(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return path;
  return path.substr(slash + 1);
}

// A copy of ir for another pattern that shares nothing with it, so an IR the
// engine may still be reading is never re-partitioned in place. The samples
// are the filters' own; the gain is not measured again.
boost::shared_ptr<IR> repartitionedCopy(const boost::shared_ptr<IR>& ir,
                                        boost::shared_ptr<BlockPattern> pattern) {
  std::vector<boost::shared_ptr<Filter>>& filters = ir->getFilters();
  std::vector<const float*> channels;
  for (const boost::shared_ptr<Filter>& f : filters) channels.push_back(f->samples);
  std::string name = filters.front()->name;
  std::string::size_type bracket = name.rfind('[');
  if (bracket != std::string::npos) name.erase(bracket);
  Kernel kernel(pattern);
  boost::shared_ptr<IR> copy(new IR(kernel, pattern, channels, filters.front()->length, false, name));
  copy->scale = ir->scale;
  for (boost::shared_ptr<Filter>& f : copy->getFilters()) f->modify_Scale(copy->scale);
  return copy;
}

bool builtFor(const boost::shared_ptr<IR>& ir, const boost::shared_ptr<BlockPattern>& pattern) {
  for (const boost::shared_ptr<Filter>& f : ir->getFilters())
    if (f->blockPattern.get() != pattern.get()) return false;
  return true;
}

}  // namespace

struct Cathedrix::LoaderRequest {
  std::string path;
  Cathedrix* effect;
};

class Cathedrix::IRMutexLock {
 public:
  explicit IRMutexLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~IRMutexLock() { pthread_mutex_unlock(&mutex_); }
  IRMutexLock(const IRMutexLock&) = delete;
  IRMutexLock& operator=(const IRMutexLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// ---------------------------------------------------------------- lifecycle

Cathedrix::Cathedrix(ComponentInstance component) : AUEffectBase(component, true) {
  std::memset(&loadingStatus, 0, sizeof(loadingStatus));
  LogSink::Line() << "Cathedrix::Cathedrix()";
  // The engine measures IRs with our bundle's noise.
  CathedrixResources::install();
  loadingStatus.status = kIRLoadingStatus_Loaded;
  CreateElements();
  Globals()->UseIndexedParameters(static_cast<int>(kCathedrixParameterCount));
  for (const CathedrixParameter& row : parameters) AUEffectBase::SetParameter(row.id, row.defaultValue);
  LogSink::printf(LogSink::Stream::Out, "Cathedrix::Cathedrix(): initializing with %u channels\n",
                  static_cast<unsigned>(GetNumberOfChannels()));
  pthread_mutex_init(&irMutex, nullptr);
}

void Cathedrix::PreDestructor() {
  // The loader may still call listeners: end it while the instance is whole.
  stopLoaderThread();
  AUEffectBase::PreDestructor();
}

void Cathedrix::stopLoaderThread() {
  std::lock_guard<std::recursive_mutex> lock(loaderMutex);
  if (loaderStarted) {
    loaderCancel.store(true);
    pthread_join(loaderThread, nullptr);
    loaderStarted = false;
    loaderCancel.store(false);
  }
}

Cathedrix::~Cathedrix() {
  stopLoaderThread();
  irCache.clear();
  retiredIR.reset();
  currentIR.reset();
  convolver.reset();
  pthread_mutex_destroy(&irMutex);
}

boost::shared_ptr<BlockPattern> Cathedrix::patternFor(unsigned n) {
  if (n <= 512) return boost::shared_ptr<BlockPattern>(new Convolver::TwoSizeBlockPattern(n, 8 * n, 8));
  if (n <= 1024) return boost::shared_ptr<BlockPattern>(new Convolver::TwoSizeBlockPattern(n, 4 * n, 4));
  if (n <= 2047) return boost::shared_ptr<BlockPattern>(new Convolver::TwoSizeBlockPattern(n, 2 * n, 2));
  return boost::shared_ptr<BlockPattern>(new Convolver::FixedSizeBlockPattern(n));
}

OSStatus Cathedrix::Initialize() {
  OSStatus result = AUEffectBase::Initialize();
  if (result == noErr) initializing.store(true);
  cancelIRLoadingThread();
  frameSize = std::max<UInt32>(GetMaxFramesPerSlice(), 1);
  sampleRate = GetSampleRate();

  // Everything released here goes after the lock is given back.
  boost::shared_ptr<IR> oldIR, oldRetired;
  std::map<std::string, boost::shared_ptr<IR>> oldCache;
  boost::shared_ptr<Convolver::AUConvolver> oldConvolver;
  {
    IRMutexLock lock(irMutex);
    oldIR.swap(currentIR);
    oldRetired.swap(retiredIR);
    oldCache.swap(irCache);
    irCacheStale = false;
  }
  LogSink::Line() << "Cathedrix::Initialize(): maxFramesPerSlice=" << frameSize << ", sampleRate=" << sampleRate;
  boost::shared_ptr<BlockPattern> pattern = patternFor(frameSize);
  boost::shared_ptr<Convolver::AUConvolver> engine(new Convolver::AUConvolver(*this, pattern));
  std::string remembered;
  {
    IRMutexLock lock(irMutex);
    oldConvolver.swap(convolver);
    convolver = engine;
    currentPattern = pattern;
    remembered = fileName;
  }
  oldConvolver.reset();
  oldIR.reset();

  if (result == noErr) {
    if (!remembered.empty()) {
      LogSink::Line() << "Cathedrix::Initialize(): loading IR Filename " << remembered;
      LoadUnitIR();
      LoadIR(remembered, true);
    } else {
      LoadUnitIR();
    }
    PropertyChanged(kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0);
  }
  LogSink::Line() << "Cathedrix::Initialize(): done";
  initializing.store(false);
  return result;
}

// ------------------------------------------------------------------- render

OSStatus Cathedrix::ProcessBufferLists(AudioUnitRenderActionFlags& ioActionFlags, const AudioBufferList& inBuffer,
                                       AudioBufferList& outBuffer, UInt32 inFramesToProcess) {
  // No pattern exists for empty slices: nothing to do, nothing touched.
  if (inFramesToProcess == 0) return noErr;

  const bool silent = IsInputSilent(ioActionFlags, inFramesToProcess);
  ioActionFlags |= kAudioUnitRenderAction_OutputIsSilence;
  if (silent) return noErr;

  setFrameSize(inFramesToProcess);

  // Out-of-range values (the base stores what it is given) are held to the
  // parameter ranges so the gains stay finite.
  const float mix = parameters[kCathedrixParam_DryWetMix].clamp(GetParameter(kCathedrixParam_DryWetMix));
  const float gainDb = parameters[kCathedrixParam_OutputGain].clamp(GetParameter(kCathedrixParam_OutputGain));
  const float g = static_cast<float>(std::pow(10.0, static_cast<double>(gainDb) * 0.05));
  const float m = static_cast<float>(static_cast<double>(mix) * 0.01);
  const float wet = static_cast<float>(std::sqrt(static_cast<double>(m)) * static_cast<double>(g));
  const float dry = static_cast<float>(static_cast<double>(g) * std::sqrt(1.0 - static_cast<double>(m)));

  if (convolver && frameSize == inFramesToProcess) {
    convolver->convolve(inBuffer, outBuffer, inFramesToProcess, dry, wet);
  } else {
    // The pattern could not follow this slice (irMutex was busy): the dry
    // signal alone for one slice rather than a wait.
    writeDryOnly(inBuffer, outBuffer, inFramesToProcess, dry);
  }

  ioActionFlags &= ~static_cast<AudioUnitRenderActionFlags>(kAudioUnitRenderAction_OutputIsSilence);
  notePeak(outBuffer, inFramesToProcess);
  return noErr;
}

void Cathedrix::writeDryOnly(const AudioBufferList& in, AudioBufferList& out, UInt32 frames, float dry) {
  for (UInt32 o = 0; o < out.mNumberBuffers; ++o) {
    float* y = static_cast<float*>(out.mBuffers[o].mData);
    const float* x = o < in.mNumberBuffers ? static_cast<const float*>(in.mBuffers[o].mData) : nullptr;
    for (UInt32 j = 0; j < frames; ++j) y[j] = x ? dry * x[j] : 0.0f;
  }
}

void Cathedrix::notePeak(const AudioBufferList& out, UInt32 frames) {
  if (out.mNumberBuffers == 0 || !out.mBuffers[0].mData) return;
  const float* y = static_cast<const float*>(out.mBuffers[0].mData);
  float framePeak = y[0];
  for (UInt32 j = 1; j < frames; ++j)
    if (y[j] > framePeak) framePeak = y[j];
  float seen = peak.load(std::memory_order_relaxed);
  while (framePeak > seen && !peak.compare_exchange_weak(seen, framePeak, std::memory_order_relaxed)) {
  }
}

void Cathedrix::setFrameSize(unsigned n) {
  if (n == frameSize || n == 0) return;
  // The loader or a host thread may be installing an IR: never wait for it.
  if (pthread_mutex_trylock(&irMutex) != 0) return;
  LogSink::Line() << "Cathedrix::setFrameSize() changing frameSize from " << frameSize << " to " << n;
  repattern(n);
  pthread_mutex_unlock(&irMutex);
}

void Cathedrix::repattern(unsigned n) {
  frameSize = n;
  boost::shared_ptr<BlockPattern> pattern = patternFor(n);
  if (convolver) {
    convolver->setBlockPattern(pattern);
    if (currentIR) currentIR->setBlockPattern(convolver->kernel, pattern);
  }
  currentPattern = pattern;
  // Cached IRs were partitioned for the old pattern; emptied by the next
  // user off the render thread, so no IR is freed here.
  irCacheStale = true;
}

// ------------------------------------------------------------------ loading

void Cathedrix::purgeStaleCache(std::map<std::string, boost::shared_ptr<IR>>& dropped) {
  if (!irCacheStale) return;
  dropped.swap(irCache);
  irCache.clear();
  irCacheStale = false;
}

bool Cathedrix::installIR(const std::string& name, const boost::shared_ptr<IR>& ir, const std::string* cachePath,
                          const Convolver::CancelFlag* cancel) {
  std::map<std::string, boost::shared_ptr<IR>> dropped;
  boost::shared_ptr<IR> oldRetired;
  boost::shared_ptr<IR> installed = ir;
  {
    IRMutexLock lock(irMutex);
    if (cancel && cancel->load()) return false;
    if (!convolver || installed->getFilters().empty()) return false;
    if (!builtFor(installed, currentPattern)) {
      // Built (or cached) for a pattern the render thread has left since.
      LogSink::Line() << "Cathedrix::SetIR(): re-partitioning " << installed->getFilters().front()->name
                      << " for " << currentPattern->toString();
      if (cachePath) {
        // A fresh IR of the loader's, unseen by the engine.
        Kernel kernel(currentPattern);
        installed->setBlockPattern(kernel, currentPattern);
      } else {
        installed = repartitionedCopy(installed, currentPattern);
      }
    }
    oldRetired = retiredIR;
    retiredIR = currentIR;
    fileName = name;
    currentIR = installed;
    convolver->setFilters(installed->getFilters(), 1.0f);
    tailTime.store(static_cast<double>(installed->getFilters().front()->length) / sampleRate,
                   std::memory_order_release);
    if (cachePath) {
      purgeStaleCache(dropped);
      irCache[*cachePath] = installed;
    }
  }
  return true;
}

void Cathedrix::SetIR(const std::string& name, boost::shared_ptr<IR> ir) {
  if (!ir || !installIR(name, ir, nullptr, nullptr)) return;
  PropertyChanged(kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0);
  setStatus(kIRLoadingStatus_Loaded);
  LogSink::Line() << "Cathedrix::LoadIR(): changing tail time to " << GetTailTime() << " seconds.";
}

boost::shared_ptr<Filter> Cathedrix::getMonoIR() {
  IRMutexLock lock(irMutex);
  if (currentIR && !currentIR->getFilters().empty()) return currentIR->getFilters().front();
  return boost::shared_ptr<Filter>();
}

void Cathedrix::LoadUnitIR() {
  LogSink::Line() << "Cathedrix::LoadUnitIR()";
  boost::shared_ptr<BlockPattern> pattern;
  {
    IRMutexLock lock(irMutex);
    fileName.clear();
    pattern = currentPattern;
  }
  if (!pattern) return;
  Kernel kernel(pattern);
  boost::shared_ptr<IR> unit(new Convolver::UnitIR(kernel, pattern));
  SetIR(std::string(), unit);
  LogSink::Line() << "Cathedrix::LoadUnitIR(): done";
}

void Cathedrix::LoadIR(const std::string& path, bool inbackground) {
  boost::shared_ptr<IR> cached;
  {
    std::map<std::string, boost::shared_ptr<IR>> dropped;
    IRMutexLock lock(irMutex);
    purgeStaleCache(dropped);
    auto found = irCache.find(path);
    if (found != irCache.end()) cached = found->second;
  }
  if (cached) {
    LogSink::Line() << "Cathedrix::LoadIR(): " << path << "found in cache, loading";
    SetIR(path, cached);
    return;
  }

  if (!inbackground) {
    loadFileIR(path);
    return;
  }

  if (tLoaderOwner == this) {
    // A listener on our own loader thread: it cannot replace itself.
    LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): WARNING, a load was asked for from the loader "
                                           "thread itself; ignored";
    return;
  }
  LogSink::Line() << "Cathedrix::LoadIR(inbackground=true): starting thread";
  std::lock_guard<std::recursive_mutex> lock(loaderMutex);
  cancelIRLoadingThread();
  // A listener of the cancel may have started a newer load already: that
  // one runs, and the record keeps its path.
  if (loaderStarted) return;
  {
    std::lock_guard<std::mutex> statusLock(statusMutex);
    std::memset(loadingStatus.path, 0, sizeof(loadingStatus.path));
    std::memcpy(loadingStatus.path, path.data(), std::min<std::size_t>(path.size(), sizeof(loadingStatus.path) - 1));
  }
  setStatus(kIRLoadingStatus_Loading);
  // A listener of that change may have started a newer load already.
  if (loaderStarted) return;

  LoaderRequest* request = new LoaderRequest{path, this};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int policy = SCHED_OTHER;
  sched_param parameters{};
  pthread_attr_getschedparam(&attributes, &parameters);
  LogSink::Line() << "LoadIR() default priority is " << parameters.sched_priority;
  parameters.sched_priority = sched_get_priority_min(policy);
  LogSink::Line() << "LoadIR() MIN PRIORITY IS " << parameters.sched_priority;
  pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attributes, policy);
  pthread_attr_setschedparam(&attributes, &parameters);
  loaderCancel.store(false);
  int error = pthread_create(&loaderThread, &attributes, &Cathedrix::loadIR, request);
  if (error != 0) {
    // Some systems refuse explicit scheduling; the default one will do.
    error = pthread_create(&loaderThread, nullptr, &Cathedrix::loadIR, request);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete request;
    LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): WARNING, couldn't start the loader thread ("
                                        << std::strerror(error) << ")";
    setStatus(kIRLoadingStatus_Failed);
    return;
  }
  loaderStarted = true;
}

void* Cathedrix::loadIR(void* argument) {
  std::unique_ptr<LoaderRequest> request(static_cast<LoaderRequest*>(argument));
  tLoaderOwner = request->effect;
  LogSink::Line() << "THREAD: loadImpulseResponse()"
                  << "\t filename is: " << request->path;
  request->effect->LoadIRInBackground(request->path);
  request.reset();
  LogSink::Line() << "THREAD: exiting";
  tLoaderOwner = nullptr;
  return nullptr;
}

void Cathedrix::LoadIRInBackground(const std::string& path) {
  try {
    LoadIR(path, false);
    return;
  } catch (const Convolver::Cancelled&) {
    LogSink::Line() << "Cathedrix::LoadIR(): cancelled";
    return;
  } catch (const LoaderError& error) {
    if (!loaderCancel.load())
      LogSink::Line(LogSink::Stream::Err)
          << "Cathedrix::Initialize(): WARNING, couldn't load stuff. An error occurred in " << error.operation;
  } catch (const LoadRefused& refused) {
    if (!loaderCancel.load()) LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): WARNING, " << refused.reason;
  } catch (const std::bad_alloc&) {
    if (!loaderCancel.load())
      LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): WARNING, out of memory while loading " << path;
  } catch (...) {
    if (!loaderCancel.load())
      LogSink::Line() << "Cathedrix::Initialize(): WARNING, couldn't load stuff. An unknown exception occurred.";
  }
  // A cancelled load reports no failure: the canceller reports status 3.
  if (!loaderCancel.load()) setStatus(kIRLoadingStatus_Failed);
}

void Cathedrix::checkCancelled() const {
  if (loaderCancel.load()) throw Convolver::Cancelled();
}

void Cathedrix::loadFileIR(const std::string& path) {
  LogSink::Line() << "Cathedrix::LoadIR(inbackground=false) {";
  LogSink::Line() << "\t loading IR: " << path;
  const double r = sampleRate;
  checkCancelled();

  FSRef ref;
  check(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), "FSPathMakeRef");
  FileCloser file;
  check(ExtAudioFileOpen(&ref, &file.file), "ExtAudioFileOpen");

  AudioStreamBasicDescription fileFormat;
  std::memset(&fileFormat, 0, sizeof(fileFormat));
  UInt32 size = sizeof(fileFormat);
  check(ExtAudioFileGetProperty(file.file, kExtAudioFileProperty_FileDataFormat, &size, &fileFormat),
        "kExtAudioFileProperty_FileDataFormat");
  const UInt32 c = fileFormat.mChannelsPerFrame;

  SInt64 frames = 0;
  size = sizeof(frames);
  check(ExtAudioFileGetProperty(file.file, kExtAudioFileProperty_FileLengthFrames, &size, &frames),
        "kExtAudioFileProperty_FileLengthFrames");

  if (c == 0) throw LoadRefused{"the file has no channels: " + path};
  if (!(fileFormat.mSampleRate > 0.0) || !std::isfinite(fileFormat.mSampleRate))
    throw LoadRefused{"the file has no valid sample rate: " + path};

  // 32-bit float, one buffer per channel, at the unit's rate.
  AudioStreamBasicDescription client = AudioStreamBasicDescriptionMakeCanonical(r, c);
  check(ExtAudioFileSetProperty(file.file, kExtAudioFileProperty_ClientDataFormat, sizeof(client), &client),
        "kExtAudioFileProperty_ClientDataFormat");

  size = sizeof(frames);
  check(ExtAudioFileGetProperty(file.file, kExtAudioFileProperty_FileLengthFrames, &size, &frames),
        "kExtAudioFileProperty_FileLengthFrames");
  LogSink::Line() << "Cathedrix::LoadIR(): file has " << static_cast<long long>(frames) << "samples";
  if (frames <= 0) throw LoadRefused{"the file has no frames: " + path};

  // Expected converted length, and room for twice as much per channel.
  double expected = std::ceil((r / fileFormat.mSampleRate) * static_cast<double>(frames));
  expected = std::min(4294967295.0, std::max(0.0, expected));
  const std::uint64_t n = static_cast<std::uint32_t>(expected);
  const std::uint64_t capacity = 2 * n;
  const std::uint64_t bytes = capacity * c * sizeof(float);
  if (n == 0) throw LoadRefused{"the file converts to no frames: " + path};
  if (bytes > kMaxLoaderBytes || capacity * sizeof(float) > 0xffffffffu)
    throw LoadRefused{"the file is too long to be an impulse response: " + path};
  checkCancelled();

  std::unique_ptr<float[]> samples(new (std::nothrow) float[capacity * c]());
  std::unique_ptr<unsigned char[]> listBytes(new (std::nothrow) unsigned char[AudioBufferListByteSize(c)]);
  if (!samples || !listBytes) throw LoadRefused{"not enough memory to read " + path};
  AudioBufferList* list = reinterpret_cast<AudioBufferList*>(listBytes.get());
  list->mNumberBuffers = c;
  for (UInt32 i = 0; i < c; ++i) {
    list->mBuffers[i].mNumberChannels = 1;
    list->mBuffers[i].mDataByteSize = static_cast<UInt32>(capacity * sizeof(float));
    list->mBuffers[i].mData = samples.get() + i * capacity;
  }
  UInt32 delivered = static_cast<UInt32>(std::min<std::uint64_t>(capacity, 2147483647u));
  check(ExtAudioFileRead(file.file, &delivered, list), "ExtAudioFileRead");
  ExtAudioFileDispose(file.file);
  file.file = nullptr;
  if (delivered == 0) throw LoadRefused{"no audio could be read from " + path};
  checkCancelled();

  std::vector<const float*> channels(c);
  for (UInt32 i = 0; i < c; ++i) channels[i] = samples.get() + i * capacity;

  boost::shared_ptr<BlockPattern> pattern;
  {
    IRMutexLock lock(irMutex);
    pattern = currentPattern;
  }
  if (!pattern) throw LoadRefused{"the effect has no engine"};
  // A private kernel: the engine's belongs to the render thread.
  boost::shared_ptr<IR> ir;
  {
    Kernel kernel(pattern);
    ir.reset(new IR(kernel, pattern, channels, delivered, true, irNameFor(path), &loaderCancel));
  }
  samples.reset();
  checkCancelled();

  if (!installIR(path, ir, &path, &loaderCancel)) throw Convolver::Cancelled();
  PropertyChanged(kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0);
  setStatus(kIRLoadingStatus_Loaded);
  LogSink::Line() << "Cathedrix::LoadIR(): changing tail time to " << GetTailTime() << " seconds.";
  LogSink::Line() << "Cathedrix::LoadIR(): exiting";
}

void Cathedrix::cancelIRLoadingThread() {
  if (tLoaderOwner == this) {
    // Called back on our own loader thread: ask it to stop where it is.
    loaderCancel.store(true);
    setStatus(kIRLoadingStatus_Cancelled);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(loaderMutex);
  stopLoaderThread();
  setStatus(kIRLoadingStatus_Cancelled);
}

void Cathedrix::setStatus(SInt32 value) {
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    loadingStatus.status = value;
  }
  PropertyChanged(kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0);
}

void Cathedrix::readStatus(IRLoadingStatus& out) {
  std::lock_guard<std::mutex> lock(statusMutex);
  std::memcpy(&out, &loadingStatus, sizeof(out));
}

// --------------------------------------------------------------- parameters

OSStatus Cathedrix::GetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                     AudioUnitParameterInfo& outParameterInfo) {
  if (inScope != kAudioUnitScope_Global || inParameterID >= kCathedrixParameterCount)
    return kAudioUnitErr_InvalidParameter;
  const CathedrixParameter& row = parameters[inParameterID];
  outParameterInfo.cfNameString = __CFStringMakeConstantString(row.name);
  outParameterInfo.flags = row.flags | kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable |
                           kAudioUnitParameterFlag_HasCFNameString;
  CFStringGetCString(outParameterInfo.cfNameString, outParameterInfo.name, sizeof(outParameterInfo.name),
                     kCFStringEncodingUTF8);
  outParameterInfo.unit = row.unit;
  outParameterInfo.minValue = row.minimum;
  outParameterInfo.maxValue = row.maximum;
  outParameterInfo.defaultValue = row.defaultValue;
  return noErr;
}

OSStatus Cathedrix::GetParameterValueStrings(AudioUnitScope, AudioUnitParameterID, CFArrayRef*) {
  return kAudioUnitErr_InvalidProperty;
}

void Cathedrix::GetUIComponentDescs(ComponentDescription* inDescArray) {
  inDescArray[0].componentType = kCathedrixViewComponentType;
  inDescArray[0].componentSubType = kCathedrixViewComponentSubType;
  inDescArray[0].componentManufacturer = kCathedrixComponentManufacturer;
  inDescArray[0].componentFlags = 0;
  inDescArray[0].componentFlagsMask = 0;
}

// --------------------------------------------------------------- properties

OSStatus Cathedrix::GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                    UInt32& outDataSize, Boolean& outWritable) {
  if (inScope == kAudioUnitScope_Global) {
    switch (inID) {
      case kAudioUnitProperty_CocoaUI:
        outDataSize = sizeof(AudioUnitCocoaViewInfo);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRFilename: {
        IRMutexLock lock(irMutex);
        outDataSize = static_cast<UInt32>(fileName.size() + 1);
        outWritable = true;
        return noErr;
      }
      case kCathedrixProperty_Reserved1:
        outDataSize = 4096;
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRSamples: {
        IRMutexLock lock(irMutex);
        if (!currentIR) return kAudioUnitErr_Uninitialized;
        outDataSize = currentIR->getFilters().empty()
                          ? 0
                          : static_cast<UInt32>(4 * currentIR->getFilters().front()->length);
        outWritable = false;
        return noErr;
      }
      case kCathedrixProperty_Peak:
        outDataSize = sizeof(Float32);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRLoadingStatus:
        outDataSize = sizeof(IRLoadingStatus);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_IRInfo:
        outDataSize = sizeof(IRInfo);
        outWritable = false;
        return noErr;
      case kCathedrixProperty_Reserved6:
        outDataSize = sizeof(SInt32);
        outWritable = false;
        return noErr;
      default:
        break;
    }
  }
  return AUEffectBase::GetPropertyInfo(inID, inScope, inElement, outDataSize, outWritable);
}

OSStatus Cathedrix::GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                void* outData) {
  if (inScope != kAudioUnitScope_Global)
    return AUEffectBase::GetProperty(inID, inScope, inElement, outData);
  // What the preceding info call announced: never write beyond it, even if
  // the value has grown since.
  const std::size_t capacity = AUBase::PropertyDataCapacity();
  switch (inID) {
    case kAudioUnitProperty_CocoaUI: {
      CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR(kCathedrixBundleIdentifier));
      if (!bundle) {
        LogSink::Line() << "WARNING: failed to load our bundle, where'd it go?";
        return fnfErr;
      }
      CFURLRef url =
          CFBundleCopyResourceURL(bundle, CFSTR(kCathedrixEditorBundleName), CFSTR("bundle"), nullptr);
      if (!url) return fnfErr;
      if (capacity < sizeof(AudioUnitCocoaViewInfo)) {
        CFRelease(url);
        return kAudioUnitErr_InvalidPropertyValue;
      }
      AudioUnitCocoaViewInfo info;
      info.mCocoaAUViewBundleLocation = url;
      info.mCocoaAUViewClass[0] = CFSTR(kCathedrixEditorFactoryClass);
      std::memcpy(outData, &info, sizeof(info));
      return noErr;
    }
    case kCathedrixProperty_Reserved6: {
      const SInt32 value = -1;
      std::memcpy(outData, &value, std::min(capacity, sizeof(value)));
      return noErr;
    }
    case kCathedrixProperty_IRFilename:
    case kCathedrixProperty_Reserved1:
    case kCathedrixProperty_IRSamples:
    case kCathedrixProperty_Peak:
    case kCathedrixProperty_IRLoadingStatus:
    case kCathedrixProperty_IRInfo:
      if (!ready()) return kAudioUnitErr_Uninitialized;
      break;
    default:
      return AUEffectBase::GetProperty(inID, inScope, inElement, outData);
  }

  switch (inID) {
    case kCathedrixProperty_IRFilename: {
      std::string name;
      {
        IRMutexLock lock(irMutex);
        name = fileName;
      }
      if (name.empty()) {
        LogSink::Line() << "Cathedrix::GetProperty(): no fileName, returning null for unit impulse";
        if (capacity > 0) static_cast<char*>(outData)[0] = 0;
      } else {
        LogSink::Line() << "Cathedrix::GetProperty(): returning fileName " << name;
        std::memcpy(outData, name.c_str(), std::min(capacity, name.size() + 1));
      }
      return noErr;
    }
    case kCathedrixProperty_Reserved1:
      std::memset(outData, 0, std::min<std::size_t>(capacity, 4096));
      return noErr;
    case kCathedrixProperty_IRSamples: {
      boost::shared_ptr<Filter> filter = getMonoIR();
      if (filter) {
        const std::size_t count = std::min<std::size_t>(capacity / sizeof(float), filter->length);
        std::memcpy(outData, filter->samples, count * sizeof(float));
      }
      return noErr;
    }
    case kCathedrixProperty_Peak: {
      const Float32 value = peak.exchange(0.0f);
      std::memcpy(outData, &value, std::min(capacity, sizeof(value)));
      return noErr;
    }
    case kCathedrixProperty_IRLoadingStatus: {
      IRLoadingStatus record;
      readStatus(record);
      std::memcpy(outData, &record, std::min(capacity, sizeof(record)));
      return noErr;
    }
    case kCathedrixProperty_IRInfo: {
      IRInfo info = {0, 0.0f};
      {
        IRMutexLock lock(irMutex);
        if (currentIR && !currentIR->getFilters().empty()) {
          info.numChannels = static_cast<UInt32>(currentIR->getFilters().size());
          const float length = static_cast<float>(currentIR->getFilters().front()->length);
          info.seconds = static_cast<float>(static_cast<double>(length) / sampleRate);
        }
      }
      std::memcpy(outData, &info, std::min(capacity, sizeof(info)));
      return noErr;
    }
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

OSStatus Cathedrix::SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                                const void* inData, UInt32 inDataSize) {
  if (inScope == kAudioUnitScope_Global) {
    switch (inID) {
      case kCathedrixProperty_IRFilename: {
        // The path is the given bytes up to the first zero among them; the
        // editor passes the length without the zero.
        const char* bytes = static_cast<const char*>(inData);
        const std::string path(bytes, strnlen(bytes, inDataSize));
        bool haveEngine;
        {
          IRMutexLock lock(irMutex);
          haveEngine = static_cast<bool>(convolver);
          if (!haveEngine) fileName = path;
        }
        if (haveEngine) LoadIR(path, true);
        return noErr;
      }
      case kCathedrixProperty_IRLoadingStatus: {
        if (inDataSize < sizeof(IRLoadingStatus)) return kAudioUnitErr_InvalidPropertyValue;
        SInt32 requested;
        std::memcpy(&requested, static_cast<const char*>(inData) + offsetof(IRLoadingStatus, status),
                    sizeof(requested));
        if (requested != kIRLoadingStatus_CancelRequested) return kAudioUnitErr_InvalidPropertyValue;
        LogSink::Line() << "Cathedrix::SetProperty(IRLoadingStatus): cancelling background thread";
        cancelIRLoadingThread();
        return noErr;
      }
      default:
        break;
    }
  }
  return AUEffectBase::SetProperty(inID, inScope, inElement, inData, inDataSize);
}

// ------------------------------------------------------------------ presets

OSStatus Cathedrix::SaveState(CFPropertyListRef* outData) {
  LogSink::Line() << "Cathedrix::SateState()";
  OSStatus result = AUEffectBase::SaveState(outData);
  if (result != noErr) return result;
  std::string name;
  {
    IRMutexLock lock(irMutex);
    name = fileName;
  }
  if (!name.empty()) {
    LogSink::Line() << "Cathedrix::SaveState(): saving ir filename " << name;
    CFStringRef value = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(name.data()),
                                                static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false);
    if (value && outData && *outData && CFGetTypeID(*outData) == CFDictionaryGetTypeID()) {
      CFDictionarySetValue(reinterpret_cast<CFMutableDictionaryRef>(const_cast<void*>(*outData)),
                           CFSTR(kCathedrixPresetKeyIRFilename), value);
    } else {
      LogSink::Line(LogSink::Stream::Err) << "Cathedrix::SaveState(): WARNING, couldn't store the IR filename "
                                          << name;
    }
    if (value) CFRelease(value);
  } else {
    LogSink::Line() << "Cathedrix::SaveState(): no filename to save, skipping";
  }
  return noErr;
}

OSStatus Cathedrix::RestoreState(CFPropertyListRef inData) {
  LogSink::Line() << "Cathedrix::RestoreState()";
  OSStatus result = AUEffectBase::RestoreState(inData);
  if (result != noErr) return result;

  CFTypeRef value = nullptr;
  if (inData && CFGetTypeID(inData) == CFDictionaryGetTypeID())
    value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(inData), CFSTR(kCathedrixPresetKeyIRFilename));
  if (value && CFGetTypeID(value) == CFStringGetTypeID()) {
    CFStringRef string = static_cast<CFStringRef>(value);
    std::vector<char> buffer(static_cast<std::size_t>(CFStringGetUTF8Length(string)) + 1);
    CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8);
    const std::string path(buffer.data());
    LogSink::Line() << "Cathedrix::RestoreState(): found IR filename " << path;
    if (IsInitialized()) {
      LogSink::Line() << "Cathedrix::RestoreState(): initialized already, loading file";
      LoadIR(path, true);
    } else {
      LogSink::Line() << "Cathedrix::RestoreState(): not initialized yet, caching filename";
      // A load still running from before the unit was uninitialised would
      // name its own file when it ends: it is cancelled, the restored name
      // wins.
      std::unique_lock<std::recursive_mutex> starting(loaderMutex, std::defer_lock);
      if (tLoaderOwner != this) starting.lock();
      if (tLoaderOwner == this || loaderStarted) cancelIRLoadingThread();
      IRMutexLock lock(irMutex);
      fileName = path;
    }
  } else {
    LogSink::Line() << "Cathedrix::RestoreState(): didn't find an IR filename to restore";
  }
  return result;
}

CATHEDRIX_COMPONENT_ENTRY(Cathedrix, CathedrixEntry)
