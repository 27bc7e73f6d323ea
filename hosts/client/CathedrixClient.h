// The one typed client of the Cathedrix effect, for every host of ours (the
// renderer, the test host, the LV2 adapter, the standalone program): it
// reaches the component only through the platform's host calls, as any host
// would, and gives each call and custom property a typed form: open a unit,
// stream formats, parameters (rows of the one parameter table), the IR path
// (66800), the IR's samples, peak, loading status and description (66802 to
// 66805), waiting for a load, presets (the class-info state) and render.
//
// Failures are values, never exceptions: every call answers a Status (the
// platform's result code and the call that gave it) or a Result<T> holding
// one beside the value. A host decides what a failure means to it.
//
// Threads. "main": the host's control thread (construction, formats,
// initialisation, properties, presets); one at a time. "render": the one
// thread that renders; render() allocates nothing and takes no lock of the
// client's. "any": any thread. Notifications arrive on the thread that made
// the change: the effect's loader thread for loads, a host thread for
// initialisation, cancels and restores.
//
// Locks (the client's own):
//   notifyMutex_  guards statusChanges_ and handler_; taken by the listener
//                 (loader or host thread) and by waitForLoad and
//                 setNotificationHandler (main); never held while calling
//                 the effect or the handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effect/CathedrixParameters.h"
#include "effect/CathedrixProperties.h"
#include "hosts/client/BufferList.h"
#include "hosts/client/CFReference.h"
#include "platform/AudioUnit.h"

namespace cathedrix {

// A platform result code and the call that answered it.
struct Status {
  OSStatus code = noErr;
  const char* call = "";  // e.g. "AudioUnitInitialize", "IR loading status (66804)"

  bool ok() const { return code == noErr; }
  // "AudioUnitInitialize: -10875 (kAudioUnitErr_FailedInitialization: ...)"
  std::string text() const;
  // The code as the platform names it: "-10875 (kAudioUnitErr_...: ...)".
  std::string codeText() const;
};

// A value and the status of the call that gave it (the value is its default
// when the call failed).
template <typename T>
struct Result {
  T value{};
  Status status;
  bool ok() const { return status.ok(); }
};

// One change notification of the effect as the client saw it: the property
// (66802 or 66804) and, for 66804, the loading status read inside the
// notification (-1 otherwise, or when the read failed).
struct Notification {
  AudioUnitPropertyID id;
  std::int32_t status;
};

// Where the effect's bundle is looked for first (a program of ours in the
// build tree, an LV2 bundle): CathedrixEffect.component in `folder`, else in
// folder/../lib/cathedrix (the installed layout). Registers the first found
// with the platform and answers its path, or "". Main.
std::string registerEffectBundle(const std::string& folder);
// The folder of the running program. Any.
std::string programFolder();

class CathedrixClient {
 public:
  struct OpenOptions {
    // Non-empty: a bundle found here (see registerEffectBundle) is used,
    // before an installed one unless CATHEDRIX_BUNDLE_PATH is set, which
    // then comes first.
    std::string bundleFolder;
    // Non-empty: this very CathedrixEffect.component (an LV2 bundle's own)
    // is registered and opened, before any other.
    std::string componentBundle;
  };

  // Finds the effect among the registered bundles (and the platform's search
  // path) and opens an instance; registers the client's listeners. Main.
  static Result<std::unique_ptr<CathedrixClient>> open(const OpenOptions& options);
  static Result<std::unique_ptr<CathedrixClient>> open() { return open(OpenOptions{}); }
  // close(). Main.
  ~CathedrixClient();
  // Removes the listeners, waiting for a notification that runs on another
  // thread (the effect's loader), then closes the instance, which joins the
  // loader: afterwards the handler is never called again and every call
  // answers badComponentInstance. A host whose handler reaches the host's own
  // objects calls this before it destroys any of them. Main.
  void close();
  CathedrixClient(const CathedrixClient&) = delete;
  CathedrixClient& operator=(const CathedrixClient&) = delete;

  // The instance, for calls the client does not type. Any.
  AudioUnit unit() const { return unit_; }
  // Where the component's bundle is (for messages); "" when unknown. Any.
  const std::string& bundlePath() const { return bundlePath_; }

  // ----- set-up (main; formats and limits while uninitialised) -----

  // Canonical float format of `channels` channels at `sampleRate` in one
  // scope. The client renders with the output scope's channel count.
  Status setStreamFormat(AudioUnitScope scope, UInt32 channels, double sampleRate);
  // The same in the input and output scopes.
  Status setStreamFormats(UInt32 channels, double sampleRate);
  Status setMaximumFramesPerSlice(UInt32 frames);
  // Tells the unit it renders offline (kAudioUnitProperty_OfflineRender):
  // no call has a deadline, so it may choose an engine for throughput. It
  // takes effect at the next initialisation.
  Status setOfflineRender(bool offline);
  Result<bool> offlineRender() const;
  // The slice length the host renders with as a rule (0: not known): the
  // engine's frame, so that a new IR is heard within one such slice. Takes
  // effect at the next initialisation.
  Status setNominalFramesPerSlice(UInt32 frames);
  // Makes the client the unit's input: render() hands the unit its input
  // through this callback.
  Status setInputCallback();
  // Formats, maximum frames, the client's input callback, then Initialize:
  // the usual sequence of a host.
  Status prepare(UInt32 channels, double sampleRate, UInt32 maxFramesPerSlice);
  // AudioUnitReset: the unit forgets what it rendered (its wet path starts
  // afresh at the parameters' values, without a glide from the old ones).
  Status reset();
  Status initialize();
  Status uninitialize();

  // ----- parameters (main or render; ids of the parameter table) -----

  Status setParameter(AudioUnitParameterID id, float value);
  Result<float> parameter(AudioUnitParameterID id) const;
  // Sets every parameter whose value lies outside the table's range to the
  // nearest value in range (what the effect renders with), so that what a
  // host shows and saves is what it hears. Main.
  Status holdParametersInRange();

  // ----- the IR (main, unless noted) -----

  // How the path of 66800 is sent: with its terminating zero, or as the
  // editor sends it (the length without the zero, which still follows).
  enum class PathSize { WithZero, WithoutZero };
  // 66800: installs a cached IR at once or starts a background load (after
  // initialisation); before it, the path is kept for the next one.
  Status setIRFilename(const std::string& path, PathSize size = PathSize::WithZero);
  // 66800: the IR in use, "" for the unit impulse.
  Result<std::string> irFilename() const;
  // 66804, the path zero-terminated.
  Result<IRLoadingStatus> loadingStatus() const;
  // 66804 with status 4: asks the effect to stop a load in progress.
  Status requestCancel();
  // 66805.
  Result<IRInfo> irInfo() const;
  // 66807: the file the IR in use was read from and the gain applied to it.
  Result<IRSource> irSource() const;
  // 66802: channel 0 of the IR in use, at the unit's rate.
  Result<std::vector<float>> irSamples() const;
  // 66803: the largest output sample since the last read (which resets it).
  Result<float> peak();
  Result<double> tailTimeSeconds() const;
  Result<double> latencySeconds() const;

  // Waits until the loading status is no longer "loading", at most
  // `timeout`; `stop` (may be empty) is asked a few times a second and ends
  // the wait early. Answers the record as the effect reports it then: status
  // 0 still after a timeout or a stop. Main (never the render or loader
  // thread: the load it waits for needs them).
  Result<IRLoadingStatus> waitForLoad(std::chrono::milliseconds timeout, const std::function<bool()>& stop = {});

  // Called for each notification of 66802 and 66804, on the notifying thread
  // (see the file comment); it must not block on the main thread. An empty
  // handler stops the calls. Main.
  void setNotificationHandler(std::function<void(const Notification&)> handler);

  // ----- presets (main) -----

  // The effect's class-info state (parameters, name and the IR path).
  Result<CFReference> copyState() const;
  // Restores a state: parameters at once, the IR loaded as 66800 would.
  Status restoreState(CFPropertyListRef state);

  // ----- render -----

  // Renders one slice of `frames` frames: input[c] and output[c] for each of
  // the output scope's channels (they may be the same buffers). With
  // inputIsSilent the input callback flags its silence, as a host does after
  // the end of its material. `flags` (may be null) receives the action flags
  // the unit left. Render; no allocation once prepared.
  Status render(const float* const* input, float* const* output, UInt32 frames, bool inputIsSilent = false,
                AudioUnitRenderActionFlags* flags = nullptr);
  Status render(const std::vector<float*>& input, const std::vector<float*>& output, UInt32 frames) {
    return render(input.data(), output.data(), frames);
  }
  // Frames rendered since the instance was opened (the next slice's time).
  double sampleTime() const { return sampleTime_; }

 private:
  explicit CathedrixClient(AudioUnit unit, std::string bundlePath);
  static OSStatus supplyInput(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                              UInt32 bus, UInt32 frames, AudioBufferList* data);
  static void propertyChanged(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element);

  AudioUnit unit_;
  std::string bundlePath_;
  bool listening_ = false;

  // Render state (render thread once prepared).
  UInt32 channels_ = 0;
  std::unique_ptr<BufferList> output_;
  const float* const* currentInput_ = nullptr;
  bool currentInputSilent_ = false;
  double sampleTime_ = 0.0;

  mutable std::mutex notifyMutex_;
  std::condition_variable statusChanged_;
  std::uint64_t statusChanges_ = 0;
  std::function<void(const Notification&)> handler_;
};

}  // namespace cathedrix
