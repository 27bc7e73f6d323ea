// The Cathedrix effect as the renderer drives it: found, opened and run only
// through the host side of the platform layer, as any host would (stream
// format, maximum frames per slice, Initialize, parameters, the IR path of
// property 66800, the loading status of 66804, AudioUnitRender with an input
// callback, the tail time).
//
// Threads: every call comes from the renderer's main thread, which is also
// the render thread here (offline rendering). The effect's loader thread only
// calls the loading-status listener.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "effect/CathedrixProperties.h"
#include "platform/AudioUnit.h"

namespace render {

class EffectHost {
 public:
  // Finds the component in CathedrixEffect.component (see findEffectBundle)
  // and opens an instance. Throws RunError.
  EffectHost();
  ~EffectHost();
  EffectHost(const EffectHost&) = delete;
  EffectHost& operator=(const EffectHost&) = delete;

  // Stream format of input and output (32-bit float, one buffer per channel),
  // maximum frames per slice and the input callback; then Initialize.
  void initialize(double sampleRate, unsigned channels, unsigned maxFramesPerSlice);

  void setParameter(AudioUnitParameterID id, float value);
  float parameter(AudioUnitParameterID id) const;

  // Property 66800: starts loading the file in the background.
  void loadIR(const std::string& path);

  // Waits until the loading status is no longer "loading", at most
  // timeoutSeconds; `interrupted` is polled a few times a second. Returns the
  // status record as the effect reports it then (status 0 on a timeout or an
  // interruption).
  IRLoadingStatus waitForLoad(double timeoutSeconds, const std::function<bool()>& interrupted);
  // Asks the effect to stop a load in progress (66804, cancelRequested).
  void cancelLoad();

  IRLoadingStatus loadingStatus() const;
  IRInfo irInfo() const;
  std::string irFilename() const;        // "" for the unit impulse
  std::vector<float> irSamples() const;  // channel 0 of the IR in use, at the stream's rate
  double tailTimeSeconds() const;

  // The effect's state as a class-info dictionary, and back (property 0).
  // copyClassInfo's result is the caller's to release.
  CFPropertyListRef copyClassInfo() const;
  // Returns the effect's result code (0 when it took the state).
  OSStatus restoreClassInfo(CFPropertyListRef classInfo);

  // Renders one slice: `input` holds `frames` frames per channel, `output`
  // receives as many. Throws RunError when the effect reports an error.
  void render(const std::vector<float*>& input, const std::vector<float*>& output, unsigned frames);

  // Where the bundle was found, for messages.
  const std::string& bundlePath() const { return bundlePath_; }

 private:
  static OSStatus renderInput(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
                              UInt32 bus, UInt32 frames, AudioBufferList* data);
  static void loadingStatusChanged(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                                   AudioUnitElement element);

  AudioUnit unit_ = nullptr;
  std::string bundlePath_;
  unsigned channels_ = 0;
  double sampleTime_ = 0.0;
  const std::vector<float*>* currentInput_ = nullptr;
  std::vector<unsigned char> outputListStorage_;
  bool listening_ = false;

  // Raised by the loading-status listener on the effect's loader thread.
  std::mutex statusMutex_;
  std::condition_variable statusChanged_;
  std::uint64_t statusChanges_ = 0;
};

// Registers the bundle beside the program (a program in the build tree uses
// the bundle built beside it), else the one in ../lib/cathedrix (the
// installed layout). Returns the bundle path used, or "".
std::string registerEffectBundle();

}  // namespace render
