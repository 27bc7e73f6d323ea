// The Cathedrix effect: an Audio Unit effect that convolves its input with an
// impulse response (IR) and mixes it with the dry signal.
//
// Threads and what they may touch:
// - render thread: ProcessBufferLists. No file or console I/O, no lock of
//   the effect's, and no allocation once warm. Slices of any length go to
//   the engine as they come (it keeps the pattern chosen at initialisation),
//   so a slice-size change re-partitions nothing and leaves no slice dry.
// - host threads: construction, Initialize, properties, presets, LoadIR,
//   cancelIRLoadingThread.
// - loader thread (IRLoader: at most one, minimum priority): carries out
//   the newest IR request (carryOut): reads the file and builds its IR on a
//   private kernel, then installs it under irMutex. Each request has its
//   own cancel flag. Listeners it calls may ask for a load or a cancel:
//   those are posted to the loader like any other, never waited for.
//
// Locks (taken in this order; none is held while calling a listener):
// - the loader's own (IRLoader.h): held while a host thread joins the
//   loader thread (a cancel, Initialize, the close), so never taken while
//   one of the effect's locks is held.
// - irMutex: currentIR, retiredIR, currentPattern, fileName, irCache,
//   currentSource, sourceCache, shapeCache, fileCache, wantedShape,
//   requestedPath,
//   frameSize, and the hand-over of filters to the engine (so it is taken
//   before the engine's setupMutex). Host threads and the loader lock it,
//   only for pointer swaps (partitioning happens before it is taken); the
//   render thread never takes it.
// - statusMutex: loadingStatus (path and status). Any thread but the render
//   thread; held only to copy or set it.
//
// Files: Cathedrix.cpp (construction, initialisation, parameters, render),
// CathedrixLoading.cpp (IR loading, cache, what the loader does, rebuilds
// of the shaped response), ResponseShape.cpp (the shaping itself),
// IRLoader.cpp (the loader thread and its requests),
// CathedrixCustomProperties.cpp, CathedrixPresets.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Convolver/ConvolverFilter.h"
#include "Convolver/ConvolverTypes.h"
#include "effect/AUConvolver.h"
#include "effect/CathedrixParameters.h"
#include "effect/CathedrixProperties.h"
#include "effect/IRLoader.h"
#include "effect/ResponseShape.h"
#include "effect/WetShaper.h"
#include "platform/AUEffectBase.h"

// A file as read and decoded (at the unit's rate, one vector per channel),
// before any shaping; shared, immutable, between the cache and the loader.
struct DecodedFile {
  response_shape::Channels channels;
  IRSource source;
};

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
  // Any thread: the wet path starts afresh at the next slice (no glide from
  // what it rendered before).
  OSStatus Reset(AudioUnitScope inScope, AudioUnitElement inElement) override;

  OSStatus GetPropertyInfo(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                           UInt32& outDataSize, Boolean& outWritable) override;
  OSStatus GetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                       void* outData) override;
  OSStatus SetProperty(AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                       const void* inData, UInt32 inDataSize) override;
  // The host's parameter call: a row that shapes the response asks for a
  // rebuild when its value changes (setResponseShape). Host threads: like
  // any expensive parameter, never from the audio thread (a scheduled
  // parameter event stores the value only; the next rebuild takes it).
  using AUEffectBase::SetParameter;
  OSStatus SetParameter(AudioUnitParameterID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                        AudioUnitParameterValue inValue, UInt32 inBufferOffsetInFrames) override;
  OSStatus GetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                            AudioUnitParameterInfo& outParameterInfo) override;
  OSStatus SaveState(CFPropertyListRef* outData) override;
  OSStatus RestoreState(CFPropertyListRef inData) override;
  OSStatus GetParameterValueStrings(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                    CFArrayRef* outStrings) override;
  int GetNumCustomUIComponents() override { return 1; }
  void GetUIComponentDescs(ComponentDescription* inDescArray) override;
  Float64 GetLatency() override { return 0.0; }
  // Any thread: the IR's length and the pre-delay in use.
  Float64 GetTailTime() override;
  bool SupportsTail() override { return true; }

  // Render thread.
  OSStatus ProcessBufferLists(AudioUnitRenderActionFlags& ioActionFlags, const AudioBufferList& inBuffer,
                              AudioBufferList& outBuffer, UInt32 inFramesToProcess) override;

  // Installs a cached IR at once, or asks the loader for it (reporting the
  // cancel of a running load, then "loading"). Host threads, and listeners
  // on the loader thread.
  void LoadIR(const std::string& path);
  // Makes `shape` the shape of the response: when it differs from the one
  // asked for last, the response of the file being loaded (else of the one
  // in use) is rebuilt
  // with it on the loader thread, from the decoded file kept in the cache
  // (read again only when it is not there), and swapped in like a new IR.
  // Newest wins: a change that comes while a rebuild waits or runs replaces
  // it. The unit impulse is never shaped. Host threads, and listeners on
  // the loader thread; never the render thread.
  // With rebuild false the shape is only noted, for the next load.
  void setResponseShape(const ResponseShape& shape, bool rebuild = true);
  // The shape the parameters give (held to their ranges). Any thread.
  ResponseShape shapeFromParameters();

  // Host thread (Initialize): installs the unit impulse in the engine and
  // clears fileName; Initialize reports it. False when there is no engine.
  bool LoadUnitIR();
  // Channel 0 of the IR in use, or empty. Any thread but the render thread.
  boost::shared_ptr<Convolver::Filter> getMonoIR();
  // Cancels a running load (joined, from a host thread), then reports
  // status 3. Host threads, and listeners on the loader thread.
  void cancelIRLoadingThread();
  // Waits until the IR installed last is what the render thread plays from
  // now on, so that its report ("loaded" and the new samples) comes when it
  // is heard. The render thread only publishes what it installed; this
  // thread polls it. A host that stopped rendering inside a frame gets the
  // report after a short while all the same (it hears nothing meanwhile).
  // False, at once, when *cancel is set. Loader or host thread.
  bool waitUntilHeard(const Convolver::CancelFlag* cancel);

  // Gives the engine a frame of n (held to 1 .. the maximum frames per
  // slice) while the unit renders: a new engine for that frame, with the IR
  // in use, is handed to the render thread, which renders with it from its
  // next call on while the old engine, fed silence, rings out what it owes
  // for the input it had, so nothing is lost or doubled. Nothing happens
  // when the frame is n already, or the previous change has not rung out
  // (false then). Host threads, initialised unit.
  bool changeFrame(unsigned n);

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
  IRLoadingStatus loadingStatus;
  std::atomic<double> tailTime{0.0};
  unsigned frameSize = 0;  // the engine's frame: the slice size its pattern was chosen for (Initialize)

 private:
  // The properties the effect answers itself, one row each (the custom ones
  // as CathedrixProperties.h describes them); the rest are the base's.
  static const PropertyRow<Cathedrix> kProperties[];
  static const PropertyRow<Cathedrix>* propertyRow(AudioUnitPropertyID inID, AudioUnitScope inScope);
  OSStatus getCocoaUIProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus getOfflineRenderProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus setOfflineRenderProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus measureIRFilenameProperty(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus getIRFilenameProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus setIRFilenameProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus getReserved1Property(AudioUnitScope, AudioUnitElement, void*);
  OSStatus measureIRSamplesProperty(AudioUnitScope, AudioUnitElement, UInt32&, Boolean&);
  OSStatus getIRSamplesProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus getPeakProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus getIRLoadingStatusProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus setIRLoadingStatusProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);
  OSStatus getIRInfoProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus getReserved6Property(AudioUnitScope, AudioUnitElement, void*);
  OSStatus getIRSourceProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus getNominalFramesProperty(AudioUnitScope, AudioUnitElement, void*);
  OSStatus setNominalFramesProperty(AudioUnitScope, AudioUnitElement, const void*, UInt32);

  // Loader thread: one request, read from the cache or the file; reports
  // "loaded" or "failed" unless it was cancelled.
  void carryOut(const IRRequest& request, const Convolver::CancelFlag& cancel);
  // Installs the cached IR of path built with `shape` (nothing when cancel,
  // may be null, is set) and reports it; false when path is not cached with
  // that shape. Host or loader thread.
  bool installCached(const std::string& path, const ResponseShape& shape, const Convolver::CancelFlag* cancel);
  // Loader thread: builds the response of a decoded file with `shape`,
  // installs it (caching it under path) and reports it.
  void buildShaped(const std::string& path, const DecodedFile& file, const ResponseShape& shape,
                   const Convolver::CancelFlag& cancel);
  // After an install, once the render thread plays it (waitUntilHeard;
  // nothing when cancel, may be null, is set meanwhile): tells the listeners
  // of the samples, then reports "loaded" unless one of them asked for a
  // newer load (posted() is no longer `asked`). Host or loader thread.
  void reportInstalled(std::uint64_t asked, const Convolver::CancelFlag* cancel);

  // Re-partitions ir (outside irMutex) if it was built for another pattern
  // than the engine's, then under irMutex drops the install when *cancel is
  // set, installs it and, when cachePath is given, stores it in the cache.
  // False when cancelled. source (may be null) is what file the IR was read
  // from; the gain is taken from the IR itself.
  // shape (may be null) is what the cached IR was shaped with.
  bool installIR(const std::string& name, const boost::shared_ptr<Convolver::IR>& ir,
                 const std::string* cachePath, const Convolver::CancelFlag* cancel,
                 const IRSource* source = nullptr, const ResponseShape* shape = nullptr);
  // Loader thread: reads path (or takes it from the cache of decoded files),
  // builds its IR with `shape` and installs it.
  void loadFileIR(const std::string& path, const ResponseShape& shape, const Convolver::CancelFlag& cancel);
  // Loader thread: the unit impulse for the engine's pattern, installed and
  // reported.
  void loadUnitImpulse(const Convolver::CancelFlag& cancel);
  // The decoded samples of path when it was read before; null otherwise.
  // Any thread.
  std::shared_ptr<const DecodedFile> decodedBefore(const std::string& path);
  // Throws Convolver::Cancelled when the request was cancelled.
  static void checkCancelled(const Convolver::CancelFlag& cancel);
  void setStatus(SInt32 status);
  void readStatus(IRLoadingStatus& out);
  void writeDryOnly(const AudioBufferList& in, AudioBufferList& out, UInt32 frames, float dry);
  void notePeak(const AudioBufferList& out, UInt32 frames);

  // The pattern of the engine, chosen at initialisation; guarded by irMutex.
  // Loads build on a snapshot and are re-partitioned in installIR if the
  // engine was replaced meanwhile.
  boost::shared_ptr<Convolver::BlockPattern> currentPattern;
  // ---- the engine as the render thread has it, and frame changes ----
  // An engine handed to the render thread (changeFrame): it owns the new
  // engine and the one it replaces, which rings out for ringFrames.
  struct EngineHandover {
    boost::shared_ptr<Convolver::AUConvolver> engine, previous;
    std::uint64_t ringFrames = 0;
  };
  // The engine the render thread renders with (render thread; Initialize
  // sets it while no call runs).
  Convolver::AUConvolver* renderEngine = nullptr;
  std::atomic<EngineHandover*> handedEngine{nullptr};  // waiting for the render thread
  EngineHandover* ringing = nullptr;                    // render thread: the one ringing out
  std::uint64_t ringLeft = 0;                           // render thread
  std::atomic<EngineHandover*> spentEngine{nullptr};    // rung out, released by host threads
  // True from a handover until the old engine has rung out and gone back.
  std::atomic<bool> handoverBusy{false};
  // True while ProcessBufferLists runs; the render thread sets it before it
  // looks for a handed engine (sequentially consistent, as the handover).
  std::atomic<bool> inRender{false};
  // The engine the render thread took last (waitUntilHeard).
  std::atomic<const Convolver::AUConvolver*> adoptedEngine{nullptr};
  // Silence in and the old engine's wet out while it rings out: channels x
  // the maximum frames per slice, made at initialisation.
  std::vector<float> ringSilence, ringWet;
  std::vector<const float*> ringInputs;
  std::vector<float*> ringOutputs;
  // Render thread.
  void adoptEngine();
  // Adds the old engine's wet signal (times wet) of the next frames into
  // the targets (channels of the unit, none may be missing).
  void ringOut(float* const* targets, UInt32 numTargets, UInt32 frames, float wet);
  // One slice through the wet path: the engines' wet signal, shaped, mixed
  // with the dry (one or two channels in and out).
  void renderShaped(const AudioBufferList& in, AudioBufferList& out, UInt32 frames,
                    const Convolver::WetShaper::Settings& settings);
  // The wet path of the unit: one for every engine it renders with, so a
  // frame change keeps its delay line and filter states. Prepared by
  // Initialize while no call runs; render thread otherwise (Reset: any).
  Convolver::WetShaper shaper;

  // Releases a rung-out engine and, when no call runs, forgets any other
  // (Initialize, destruction). Host threads.
  void releaseSpentEngine();
  void releaseAllEngines();

  // The engine's ticket of the set-up that installs the IR in use
  // (waitUntilHeard); irMutex.
  std::uint64_t installedTicket = 0;
  // The IR replaced by the latest install, kept one install longer so that
  // the render thread rarely drops the last reference to a large IR.
  boost::shared_ptr<Convolver::IR> retiredIR;
  // What 66807 answers for the IR in use, and the same for each cached IR;
  // irMutex.
  IRSource currentSource{0.0, 0.0, 1.0f, 0};
  std::map<std::string, IRSource> sourceCache;
  // The shape each cached IR was built with; irMutex.
  std::map<std::string, ResponseShape> shapeCache;
  // Each file read since the latest Initialize, decoded at the unit's rate,
  // so that a new shape is built without reading the file again; irMutex.
  std::map<std::string, std::shared_ptr<const DecodedFile>> fileCache;
  // The shape asked for last, and the file asked for last (what a new shape
  // rebuilds while its load is under way); irMutex.
  ResponseShape wantedShape;
  std::string requestedPath;
  // posted() of the loader after the latest rebuild for a new shape was
  // asked for (LoadIR tells whether it replaces one). Any thread.
  std::atomic<std::uint64_t> rebuildPosted{~std::uint64_t(0)};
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
  // kCathedrixProperty_NominalFramesPerSlice as the host last set it (0:
  // not known); read by the next Initialize. Host threads.
  std::atomic<UInt32> nominalFrames{0};

  // See the lock table above.
  std::mutex statusMutex;

  // Largest output sample since the last read of the peak property; per
  // instance, written by this instance's render thread.
  std::atomic<float> peak{0.0f};

  // Last, so that it is destroyed (its thread joined) before anything its
  // requests reach; PreDestructor stops it earlier still.
  IRLoader loader{[this](const IRRequest& request, const Convolver::CancelFlag& cancel) { carryOut(request, cancel); }};
};
