// The Cathedrix effect: an Audio Unit effect that convolves its input with an
// impulse response (IR) and mixes it with the dry signal.
//
// Threads and what they may touch:
// - render thread: ProcessBufferLists. No file or console I/O, no lock of
//   the effect's, and no allocation once warm. Slices of any length go to
//   the engine as they come (it keeps the pattern chosen at initialisation),
//   so a slice-size change re-partitions nothing and leaves no slice dry.
// - host threads: construction, Initialize, properties, presets, LoadIR with
//   background loading, cancelIRLoadingThread.
// - loader thread (at most one, minimum priority): reads a file and builds
//   its IR on a private kernel, then installs it under irMutex. It is
//   cancelled cooperatively through loaderCancel. A load asked for by a
//   listener on this thread cancels the running one and follows it here.
//
// Locks (taken in this order; none is held while waiting for another thread
// except loaderMutex, which is held while joining the loader):
// - loaderMutex (recursive): starting, cancelling and joining the loader
//   thread, and loaderStarted. Host threads only, never the loader itself;
//   recursive because listeners called while it is held (status changes)
//   may ask for a load or a cancel on the same thread.
// - irMutex: currentIR, retiredIR, currentPattern, fileName, irCache,
//   currentSource, sourceCache,
//   frameSize, and the hand-over of filters to the engine (so it is taken
//   before the engine's setupMutex). Host threads and the loader lock it,
//   only for pointer swaps (partitioning happens before it is taken); the
//   render thread never takes it.
// - statusMutex: loadingStatus (path and status), followUp and
//   loaderStopping. Any thread but the render thread; held only to copy or
//   set them (never while calling out).
//
// Files: Cathedrix.cpp (construction, initialisation, parameters, render),
// CathedrixLoading.cpp (IR loading, cache, loader thread),
// CathedrixCustomProperties.cpp, CathedrixPresets.cpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverTypes.h"
#include "effect/AUConvolver.h"
#include "effect/CathedrixParameters.h"
#include "effect/CathedrixProperties.h"
#include "platform/AUEffectBase.h"

class Cathedrix : public AUEffectBase {
 public:
  // The parameter table every host and the editor read too.
  static constexpr const auto& parameters = kCathedrixParameters;

  explicit Cathedrix(ComponentInstance component);
  ~Cathedrix() override;

  // Host thread, before destruction: stops the loader thread.
  void PreDestructor() override;
  OSStatus Version() override { return 0x00010002; }
  OSStatus Initialize() override;

  OSStatus GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                           UInt32& outDataSize, Boolean& outWritable) override;
  OSStatus GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                       void* outData) override;
  OSStatus SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                       const void* inData, UInt32 inDataSize) override;
  OSStatus GetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                            AudioUnitParameterInfo& outParameterInfo) override;
  OSStatus SaveState(CFPropertyListRef* outData) override;
  OSStatus RestoreState(CFPropertyListRef inData) override;
  OSStatus GetParameterValueStrings(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                    CFArrayRef* outStrings) override;
  int GetNumCustomUIComponents() override { return 1; }
  void GetUIComponentDescs(ComponentDescription* inDescArray) override;
  Float64 GetLatency() override { return 0.0; }
  // Any thread.
  Float64 GetTailTime() override { return tailTime.load(std::memory_order_acquire); }
  bool SupportsTail() override { return true; }

  // Render thread.
  OSStatus ProcessBufferLists(AudioUnitRenderActionFlags& ioActionFlags, const AudioBufferList& inBuffer,
                              AudioBufferList& outBuffer, UInt32 inFramesToProcess) override;

  // Installs a cached IR at once, or (inbackground) starts the loader
  // thread, or (not inbackground, loader thread only) reads the file and
  // installs it. Host threads with inbackground = true.
  void LoadIR(const std::string& path, bool inbackground);
  // Loader thread: LoadIR(path, false) and the failure reports.
  void LoadIRInBackground(const std::string& path);
  // Loader thread entry; takes a LoaderRequest.
  static void* loadIR(void* request);
  // Host thread (Initialize): installs the unit impulse in the engine and
  // clears fileName; Initialize reports it. False when there is no engine.
  bool LoadUnitIR();
  // Makes ir the IR in use; source tells what file it came from (none when
  // null). Host or loader thread, never the render thread.
  void SetIR(const std::string& name, boost::shared_ptr<Convolver::IR> ir, const IRSource* source = nullptr);
  // Channel 0 of the IR in use, or empty. Any thread but the render thread.
  boost::shared_ptr<Convolver::Filter> getMonoIR();
  // Cancels and joins a running loader, then reports status 3. Host threads
  // (from the loader thread itself it only asks the loader to stop).
  void cancelIRLoadingThread();

  // Block pattern of the engine for slices of n frames (n > 0).
  static boost::shared_ptr<Convolver::BlockPattern> patternFor(unsigned n);
  // Whether the engine for slices of n frames runs its large partitions on
  // worker threads: live, so that the render call does only the urgent
  // work; offline (kAudioUnitProperty_OfflineRender set) never, since no
  // call has a deadline and the threads' hand-overs and wake-ups only add
  // CPU time. The output is the same within float rounding either way.
  static bool threadedFor(unsigned n, bool offline);

  boost::shared_ptr<Convolver::AUConvolver> convolver;
  boost::shared_ptr<Convolver::IR> currentIR;
  std::map<std::string, boost::shared_ptr<Convolver::IR>> irCache;
  // See the lock table above.
  std::mutex irMutex;
  std::string fileName;
  pthread_t loaderThread;
  IRLoadingStatus loadingStatus;
  std::atomic<double> tailTime{0.0};
  unsigned frameSize = 0;  // slice size the engine's pattern was chosen for (Initialize)

 private:
  struct LoaderRequest;

  // True on the loader thread of this instance (a listener it calls).
  bool onLoaderThread() const;
  // Loader thread, after a load: takes the load a listener asked to follow
  // (false when there is none or the loader is being stopped).
  bool takeFollowUp(std::string& path);
  // Any thread: a listener on the loader thread asked for a load to follow.
  bool followUpPending();

  // SetIR's body: re-partitions ir (outside irMutex) if it was built for
  // another pattern than the engine's, then under irMutex drops the install
  // when *cancel is set, installs it and, when cachePath is given, stores it
  // in the cache. False when cancelled.
  // source (may be null) is what file the IR was read from; the gain is
  // taken from the IR itself.
  bool installIR(const std::string& name, const boost::shared_ptr<Convolver::IR>& ir,
                 const std::string* cachePath, const Convolver::CancelFlag* cancel,
                 const IRSource* source = nullptr);
  // Loader thread: the file read and IR build of LoadIR(path, false).
  void loadFileIR(const std::string& path);
  // Cancels and joins a running loader without reporting. Host threads.
  void stopLoaderThread();
  // Throws Convolver::Cancelled when the loader was asked to stop.
  void checkCancelled() const;
  void setStatus(SInt32 status);
  void readStatus(IRLoadingStatus& out);
  void writeDryOnly(const AudioBufferList& in, AudioBufferList& out, UInt32 frames, float dry);
  void notePeak(const AudioBufferList& out, UInt32 frames);

  // The pattern of the engine, chosen at initialisation; guarded by irMutex.
  // Loads build on a snapshot and are re-partitioned in installIR if the
  // engine was replaced meanwhile.
  boost::shared_ptr<Convolver::BlockPattern> currentPattern;
  // The IR replaced by the latest install, kept one install longer so that
  // the render thread rarely drops the last reference to a large IR.
  boost::shared_ptr<Convolver::IR> retiredIR;
  // What 66807 answers for the IR in use, and the same for each cached IR;
  // irMutex.
  IRSource currentSource{0.0, 0.0, 1.0f, 0};
  std::map<std::string, IRSource> sourceCache;
  // True inside a successful Initialize, from the base's answer on: the
  // notifications made there can already be read back by a listener.
  std::atomic<bool> initializing{false};
  // True when the unit answers the IR properties.
  bool ready() const { return IsInitialized() || initializing.load(); }
  // Sample rate of the unit at the latest Initialize; irMutex.
  double sampleRate = 44100.0;
  // kAudioUnitProperty_OfflineRender as the host last set it; read by the
  // next Initialize, which chooses the engine. Host threads.
  std::atomic<bool> offlineRender{false};

  // See the lock table above.
  std::mutex statusMutex;
  std::recursive_mutex loaderMutex;
  bool loaderStarted = false;  // loaderMutex
  // The load a listener on the loader thread asked for, run by the loader
  // when its current load returns; and whether a host thread is stopping
  // the loader (then no follow-up starts). statusMutex.
  std::optional<std::string> followUp;
  bool loaderStopping = false;
  Convolver::CancelFlag loaderCancel{false};

  // Largest output sample since the last read of the peak property; per
  // instance, written by this instance's render thread.
  std::atomic<float> peak{0.0f};
};
