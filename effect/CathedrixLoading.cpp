// IR loading: the unit impulse, the cache, installing an IR, asking the
// loader for one, and what the loader does with a request (read the file,
// build its IR, install it).

#include "effect/Cathedrix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "Convolver/ConvolverKernel.h"
#include "platform/CoreServices.h"
#include "platform/ExtendedAudioFile.h"
#include "support/LogSink.h"

using Convolver::BlockPattern;
using Convolver::Filter;
using Convolver::IR;
using Convolver::Kernel;

namespace {

// Largest sample buffer the loader allocates for one file (all channels,
// twice the expected length): far beyond any sensible impulse response.
constexpr std::uint64_t kMaxLoaderBytes = std::uint64_t(1) << 31;

// How long a rebuild for a new shape waits for a newer one first.
constexpr std::chrono::milliseconds kReshapeSettle{30};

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

// An IR file opened for reading as 32-bit float at the unit's rate, one
// buffer per channel: its own format, and the frames to make room for.
struct OpenedFile {
  FileCloser file;
  AudioStreamBasicDescription format{};
  std::uint64_t capacity = 0;  // frames per channel: twice the expected converted length
};

// Opens path and checks that it can make an IR of a sensible size. Throws
// LoaderError or LoadRefused.
void openForReading(const std::string& path, double rate, OpenedFile& opened) {
  FSRef ref;
  check(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), "FSPathMakeRef");
  check(ExtAudioFileOpen(&ref, &opened.file.file), "ExtAudioFileOpen");

  AudioStreamBasicDescription& fileFormat = opened.format;
  std::memset(&fileFormat, 0, sizeof(fileFormat));
  UInt32 size = sizeof(fileFormat);
  check(ExtAudioFileGetProperty(opened.file.file, kExtAudioFileProperty_FileDataFormat, &size, &fileFormat),
        "kExtAudioFileProperty_FileDataFormat");
  const UInt32 c = fileFormat.mChannelsPerFrame;

  SInt64 frames = 0;
  size = sizeof(frames);
  check(ExtAudioFileGetProperty(opened.file.file, kExtAudioFileProperty_FileLengthFrames, &size, &frames),
        "kExtAudioFileProperty_FileLengthFrames");

  if (c == 0) throw LoadRefused{"the file has no channels: " + path};
  if (!(fileFormat.mSampleRate > 0.0) || !std::isfinite(fileFormat.mSampleRate))
    throw LoadRefused{"the file has no valid sample rate: " + path};

  // 32-bit float, one buffer per channel, at the unit's rate.
  AudioStreamBasicDescription client = AudioStreamBasicDescriptionMakeCanonical(rate, c);
  check(ExtAudioFileSetProperty(opened.file.file, kExtAudioFileProperty_ClientDataFormat, sizeof(client), &client),
        "kExtAudioFileProperty_ClientDataFormat");

  size = sizeof(frames);
  check(ExtAudioFileGetProperty(opened.file.file, kExtAudioFileProperty_FileLengthFrames, &size, &frames),
        "kExtAudioFileProperty_FileLengthFrames");
  LogSink::Line() << "Cathedrix::LoadIR(): file has " << static_cast<long long>(frames) << "samples";
  if (frames <= 0) throw LoadRefused{"the file has no frames: " + path};

  // Expected converted length, and room for twice as much per channel.
  double expected = std::ceil((rate / fileFormat.mSampleRate) * static_cast<double>(frames));
  expected = std::min(4294967295.0, std::max(0.0, expected));
  const std::uint64_t n = static_cast<std::uint32_t>(expected);
  const std::uint64_t capacity = 2 * n;
  const std::uint64_t bytes = capacity * c * sizeof(float);
  if (n == 0) throw LoadRefused{"the file converts to no frames: " + path};
  if (bytes > kMaxLoaderBytes || capacity * sizeof(float) > 0xffffffffu)
    throw LoadRefused{"the file is too long to be an impulse response: " + path};
  opened.capacity = capacity;
}

// What one read of a file delivered: channel i's frames start at
// samples + i * capacity.
struct FileFrames {
  std::unique_ptr<float[]> samples;
  std::uint64_t capacity = 0;
  UInt32 channels = 0, delivered = 0;
};

// Reads the opened file to its end and closes it. Throws LoaderError or
// LoadRefused.
FileFrames readFrames(const std::string& path, OpenedFile& opened) {
  FileFrames read;
  const UInt32 c = opened.format.mChannelsPerFrame;
  const std::uint64_t capacity = opened.capacity;
  read.capacity = capacity;
  read.channels = c;
  // Not cleared: only the frames the read delivers are ever looked at.
  read.samples.reset(new (std::nothrow) float[capacity * c]);
  std::unique_ptr<unsigned char[]> listBytes(new (std::nothrow) unsigned char[AudioBufferListByteSize(c)]);
  if (!read.samples || !listBytes) throw LoadRefused{"not enough memory to read " + path};
  AudioBufferList* list = reinterpret_cast<AudioBufferList*>(listBytes.get());
  list->mNumberBuffers = c;
  for (UInt32 i = 0; i < c; ++i) {
    list->mBuffers[i].mNumberChannels = 1;
    list->mBuffers[i].mDataByteSize = static_cast<UInt32>(capacity * sizeof(float));
    list->mBuffers[i].mData = read.samples.get() + i * capacity;
  }
  read.delivered = static_cast<UInt32>(std::min<std::uint64_t>(capacity, 2147483647u));
  check(ExtAudioFileRead(opened.file.file, &read.delivered, list), "ExtAudioFileRead");
  ExtAudioFileDispose(opened.file.file);
  opened.file.file = nullptr;
  if (read.delivered == 0) throw LoadRefused{"no audio could be read from " + path};
  return read;
}

// The frames read, checked and kept one vector per channel; the read's
// buffer goes. Throws LoadRefused.
std::shared_ptr<const DecodedFile> decode(const std::string& path, FileFrames read, double fileRate, double rate) {
  const UInt32 c = read.channels;
  std::vector<const float*> channels(c);
  for (UInt32 i = 0; i < c; ++i) channels[i] = read.samples.get() + i * read.capacity;
  // One sample that is not a finite number would make every output sample
  // of the engine non-finite, for as long as the IR is in use.
  for (UInt32 i = 0; i < c; ++i)
    for (UInt32 j = 0; j < read.delivered; ++j)
      if (!std::isfinite(channels[i][j]))
        throw LoadRefused{"sample " + std::to_string(j) + " of channel " + std::to_string(i) +
                          " is not a finite number: " + path};

  auto decoded = std::make_shared<DecodedFile>();
  decoded->channels.resize(c);
  for (UInt32 i = 0; i < c; ++i) decoded->channels[i].assign(channels[i], channels[i] + read.delivered);
  decoded->source = IRSource{fileRate, rate, 1.0f, c};
  return decoded;
}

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

bool Cathedrix::installIR(const std::string& name, const boost::shared_ptr<IR>& ir, const std::string* cachePath,
                          const Convolver::CancelFlag* cancel, const IRSource* source, const ResponseShape* shape) {
  boost::shared_ptr<IR> oldRetired, replacedInCache;
  boost::shared_ptr<IR> installed = ir;
  if (installed->getFilters().empty()) return false;
  for (;;) {
    boost::shared_ptr<BlockPattern> pattern;
    {
      std::lock_guard<std::mutex> lock(irMutex);
      if (cancel && cancel->load()) return false;
      if (!convolver) return false;
      pattern = currentPattern;
    }
    if (!builtFor(installed, pattern)) {
      // Built (or cached) for the pattern of an engine replaced since; the
      // lock is not held meanwhile, so render and other users go on.
      LogSink::Line() << "Cathedrix::SetIR(): re-partitioning " << installed->getFilters().front()->name
                      << " for " << pattern->toString();
      installed = repartitionedCopy(installed, pattern);
    }
    std::lock_guard<std::mutex> lock(irMutex);
    if (cancel && cancel->load()) return false;
    if (!convolver) return false;
    if (currentPattern != pattern) continue;  // replaced again meanwhile
    oldRetired = retiredIR;
    retiredIR = currentIR;
    fileName = name;
    currentIR = installed;
    currentSource = source ? *source : IRSource{0.0, 0.0, 1.0f, 0};
    currentSource.normalisationGain = installed->scale;
    convolver->setFilters(installed->getFilters(), 1.0f);
    installedTicket = convolver->latestTicket();
    tailTime.store(static_cast<double>(installed->getFilters().front()->length) / sampleRate,
                   std::memory_order_release);
    if (cachePath) {
      boost::shared_ptr<IR>& entry = irCache[*cachePath];
      replacedInCache.swap(entry);
      entry = installed;
      sourceCache[*cachePath] = currentSource;
      shapeCache[*cachePath] = shape ? *shape : ResponseShape{};
    }
    return true;
  }
}

void Cathedrix::reportInstalled(std::uint64_t asked, const Convolver::CancelFlag* cancel) {
  // Reported once the render thread plays it, unless cancelled meanwhile
  // (the canceller reports then).
  if (!waitUntilHeard(cancel)) return;
  PropertyChanged(kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0);
  // A listener of that change asked for another load: the status is that
  // load's.
  if (loader.posted() != asked) return;
  setStatus(kIRLoadingStatus_Loaded);
  LogSink::Line() << "Cathedrix::LoadIR(): changing tail time to " << GetTailTime() << " seconds.";
}

bool Cathedrix::installCached(const std::string& path, const ResponseShape& shape,
                              const Convolver::CancelFlag* cancel) {
  boost::shared_ptr<IR> cached;
  IRSource source{0.0, 0.0, 1.0f, 0};
  {
    std::lock_guard<std::mutex> lock(irMutex);
    auto found = irCache.find(path);
    if (found == irCache.end() || !found->second) return false;
    // Built with another shape: the loader builds this one from the file.
    auto shaped = shapeCache.find(path);
    if ((shaped == shapeCache.end() ? ResponseShape{} : shaped->second) != shape) return false;
    cached = found->second;
    auto known = sourceCache.find(path);
    if (known != sourceCache.end()) source = known->second;
  }
  LogSink::Line() << "Cathedrix::LoadIR(): " << path << "found in cache, loading";
  const std::uint64_t asked = loader.posted();
  if (installIR(path, cached, nullptr, cancel, &source)) reportInstalled(asked, cancel);
  return true;
}

boost::shared_ptr<Filter> Cathedrix::getMonoIR() {
  std::lock_guard<std::mutex> lock(irMutex);
  if (currentIR && !currentIR->getFilters().empty()) return currentIR->getFilters().front();
  return boost::shared_ptr<Filter>();
}

bool Cathedrix::LoadUnitIR() {
  LogSink::Line() << "Cathedrix::LoadUnitIR()";
  boost::shared_ptr<BlockPattern> pattern;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    fileName.clear();
    pattern = currentPattern;
  }
  if (!pattern) return false;
  Kernel kernel(pattern);
  boost::shared_ptr<IR> unit(new Convolver::UnitIR(kernel, pattern));
  return installIR(std::string(), unit, nullptr, nullptr);
}


void Cathedrix::setResponseShape(const ResponseShape& shape, bool rebuild) {
  // The file of a load still under way, else the one in use (a file whose
  // load failed is not asked for again).
  bool loading;
  {
    std::lock_guard<std::mutex> statusLock(statusMutex);
    loading = loadingStatus.status == kIRLoadingStatus_Loading;
  }
  std::string path;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    if (shape == wantedShape) return;
    wantedShape = shape;
    if (!rebuild) return;
    path = loading ? requestedPath : fileName;
    // Not initialised: the load of Initialize takes the shape.
    if (!convolver) return;
  }
  if (path.empty()) return;  // the unit impulse
  LogSink::Line() << "Cathedrix::setResponseShape(): rebuilding " << path;
  setStatus(kIRLoadingStatus_Loading);
  if (!loader.post(IRRequest{path, shape, true})) setStatus(kIRLoadingStatus_Failed);
  rebuildPosted.store(loader.posted());
}

void Cathedrix::LoadIR(const std::string& path) {
  ResponseShape shape;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    shape = wantedShape;
    requestedPath = path;
  }
  if (installCached(path, shape, nullptr)) return;
  if (loader.onLoaderThread())
    LogSink::Line() << "Cathedrix::LoadIR(inbackground=true): asked for on the loader thread, following the "
                       "current load";
  else
    LogSink::Line() << "Cathedrix::LoadIR(inbackground=true): starting thread";
  // The running load ends first (on the loader thread itself it is only
  // asked to), and its end is reported before this one starts.
  // A rebuild for a new shape still under way that this load replaces is
  // not reported as cancelled: the file asked for now takes the shape.
  bool replacesRebuild = loader.posted() == rebuildPosted.load();
  if (replacesRebuild) {
    std::lock_guard<std::mutex> statusLock(statusMutex);
    replacesRebuild = loadingStatus.status == kIRLoadingStatus_Loading;
  }
  const std::uint64_t asked = loader.cancel();
  if (!replacesRebuild) setStatus(kIRLoadingStatus_Cancelled);
  // A listener of the cancel may have asked for a newer load already: that
  // one runs, and the record keeps its path.
  if (loader.posted() != asked) return;
  {
    std::lock_guard<std::mutex> statusLock(statusMutex);
    std::memset(loadingStatus.path, 0, sizeof(loadingStatus.path));
    std::memcpy(loadingStatus.path, path.data(), std::min<std::size_t>(path.size(), sizeof(loadingStatus.path) - 1));
  }
  setStatus(kIRLoadingStatus_Loading);
  // A listener of that change may have asked for a newer load already.
  if (loader.posted() != asked) return;
  if (!loader.post(IRRequest{path, shape, false})) setStatus(kIRLoadingStatus_Failed);
}

void Cathedrix::carryOut(const IRRequest& request, const Convolver::CancelFlag& cancel) {
  LogSink::Line() << "THREAD: loadImpulseResponse()"
                  << "\t filename is: " << request.path;
  try {
    if (request.reshape) {
      // A knob turned or automated sends a run of changes: only the newest,
      // once they pause, is built (a newer one cancels this one meanwhile).
      const auto until = std::chrono::steady_clock::now() + kReshapeSettle;
      while (std::chrono::steady_clock::now() < until) {
        checkCancelled(cancel);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Cached since it was asked for (the same file asked twice).
    if (installCached(request.path, request.shape, &cancel)) return;
    loadFileIR(request.path, request.shape, cancel);
    return;
  } catch (const Convolver::Cancelled&) {
    LogSink::Line() << "Cathedrix::LoadIR(): cancelled";
    return;
  } catch (const LoaderError& error) {
    if (!cancel.load())
      LogSink::Line(LogSink::Stream::Err)
          << "Cathedrix::Initialize(): WARNING, couldn't load stuff. An error occurred in " << error.operation;
  } catch (const LoadRefused& refused) {
    if (!cancel.load()) LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): WARNING, " << refused.reason;
  } catch (const std::bad_alloc&) {
    if (!cancel.load())
      LogSink::Line(LogSink::Stream::Err) << "Cathedrix::LoadIR(): WARNING, out of memory while loading "
                                          << request.path;
  } catch (...) {
    if (!cancel.load())
      LogSink::Line() << "Cathedrix::Initialize(): WARNING, couldn't load stuff. An unknown exception occurred.";
  }
  // A cancelled load reports no failure: the canceller reports status 3.
  if (!cancel.load()) setStatus(kIRLoadingStatus_Failed);
}

void Cathedrix::checkCancelled(const Convolver::CancelFlag& cancel) {
  if (cancel.load()) throw Convolver::Cancelled();
}

void Cathedrix::loadUnitImpulse(const Convolver::CancelFlag& cancel) {
  boost::shared_ptr<BlockPattern> pattern;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    pattern = currentPattern;
  }
  if (!pattern) throw LoadRefused{"the effect has no engine"};
  boost::shared_ptr<IR> unit;
  {
    Kernel kernel(pattern);
    unit.reset(new Convolver::UnitIR(kernel, pattern));
  }
  checkCancelled(cancel);
  const std::uint64_t asked = loader.posted();
  if (!installIR(std::string(), unit, nullptr, &cancel, nullptr)) throw Convolver::Cancelled();
  reportInstalled(asked, &cancel);
}

std::shared_ptr<const DecodedFile> Cathedrix::decodedBefore(const std::string& path) {
  std::lock_guard<std::mutex> lock(irMutex);
  auto found = fileCache.find(path);
  return found != fileCache.end() ? found->second : nullptr;
}

void Cathedrix::loadFileIR(const std::string& path, const ResponseShape& shape, const Convolver::CancelFlag& cancel) {
  if (path.empty()) {
    // No file: back to the unit impulse, as a load like any other (the
    // newest request wins, the status ends loaded). Hosts that choose IRs
    // by name have no other way back to it.
    loadUnitImpulse(cancel);
    return;
  }
  // Read before (for another shape): built from the decoded samples.
  if (const std::shared_ptr<const DecodedFile> decoded = decodedBefore(path)) {
    buildShaped(path, *decoded, shape, cancel);
    return;
  }
  LogSink::Line() << "Cathedrix::LoadIR(inbackground=false) {";
  LogSink::Line() << "\t loading IR: " << path;
  double r;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    r = sampleRate;
  }
  checkCancelled(cancel);
  OpenedFile opened;
  openForReading(path, r, opened);
  checkCancelled(cancel);
  FileFrames frames = readFrames(path, opened);
  checkCancelled(cancel);
  // Kept decoded, so that another shape is built without reading again.
  const std::shared_ptr<const DecodedFile> kept = decode(path, std::move(frames), opened.format.mSampleRate, r);
  {
    std::lock_guard<std::mutex> lock(irMutex);
    fileCache[path] = kept;
  }
  checkCancelled(cancel);
  buildShaped(path, *kept, shape, cancel);
  LogSink::Line() << "Cathedrix::LoadIR(): exiting";
}

void Cathedrix::buildShaped(const std::string& path, const DecodedFile& file, const ResponseShape& shape,
                            const Convolver::CancelFlag& cancel) {
  boost::shared_ptr<BlockPattern> pattern;
  double rate;
  {
    std::lock_guard<std::mutex> lock(irMutex);
    pattern = currentPattern;
    rate = sampleRate;
  }
  if (!pattern) throw LoadRefused{"the effect has no engine"};
  response_shape::Channels shaped;
  if (!shape.neutral()) shaped = response_shape::shape(file.channels, rate, shape, &cancel);
  const response_shape::Channels& response = shape.neutral() ? file.channels : shaped;
  std::vector<const float*> channels;
  for (const std::vector<float>& channel : response) channels.push_back(channel.data());
  const unsigned length = static_cast<unsigned>(response.front().size());
  checkCancelled(cancel);
  // A private kernel: the engine's belongs to the render thread.
  boost::shared_ptr<IR> ir;
  {
    Kernel kernel(pattern);
    ir.reset(new IR(kernel, pattern, channels, length, true, irNameFor(path), &cancel));
  }
  shaped.clear();
  checkCancelled(cancel);

  const std::uint64_t asked = loader.posted();
  if (!installIR(path, ir, &path, &cancel, &file.source, &shape)) throw Convolver::Cancelled();
  // (An unshaped load logs as it always has.)
  if (!shape.neutral())
    LogSink::Line() << "Cathedrix::LoadIR(): response built with start " << shape.startMs << " ms, length "
                    << shape.lengthPercent << " %, stretch " << shape.stretchPercent << " %, decay "
                    << shape.decayPercent << " %, reverse " << (shape.reverse ? "on" : "off") << ": " << length
                    << " frames";
  reportInstalled(asked, &cancel);
}

void Cathedrix::cancelIRLoadingThread() {
  loader.cancel();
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
