// What the editor suite stands on: the built effect opened through the
// platform's host calls, a spy unit in front of it that counts and bends
// calls, impulse-response files, a loop pump, and window captures compared
// with the same widgets drawn off-screen.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "effect/CathedrixProperties.h"
#include "platform/AudioUnit.h"
#include "platform/internal/ComponentRecords.h"

namespace editortest {

// How long a test waits for what it expects: what a loaded two-core
// machine may need, reached only when the expected never comes.
constexpr std::chrono::seconds kPatience{60};

// Iterates the default main context for a while (or until done() holds).
void Pump(std::chrono::milliseconds duration, const std::function<bool()>& done = nullptr);
// Iterates it until done() holds, at most for limit; answers done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);
// Iterates it until every listener delivery posted so far has reached its
// listener: the listeners deliver on timeouts of at most their interval
// (0.1 s), so a timeout due after all of them has fired once they have.
// Whatever else is pending then is dispatched too.
void Settle();
// Queues a redraw of the window and iterates until it has been painted and
// the X server holds the picture.
bool WaitForDrawing(GtkWidget* window);

// The effect, stereo 48 kHz, 512 frames a slice, fed with input from a test
// thread on request.
class EffectUnit {
 public:
  explicit EffectUnit(bool initialize = true);
  ~EffectUnit();
  AudioUnit unit() const { return unit_; }
  OSStatus setPath(const std::string& path);
  IRLoadingStatus status();
  // Pumps the main loop until the load ends; answers the final status.
  std::int32_t waitForLoad(std::chrono::seconds timeout = std::chrono::seconds(60));
  float parameter(AudioUnitParameterID id);
  // Renders a loud sine from a thread of its own until stopPlaying().
  void startPlaying();
  void stopPlaying();

 private:
  static OSStatus Input(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32, UInt32 frames,
                        AudioBufferList* data);
  AudioUnit unit_ = nullptr;
  std::atomic<bool> playing_{false};
  std::atomic<bool> loud_{false};
  std::thread player_;
  double phase_ = 0;
};

// A unit handle of its own in front of a real one: forwards every call, and
// counts or bends a few.
class SpyUnit {
 public:
  explicit SpyUnit(AudioUnit real);
  ~SpyUnit();
  AudioUnit unit() { return &record_; }

  std::atomic<int> setParameterCalls{0};
  std::atomic<int> peakReads{0};
  // Loading status answered instead of the real one (-1: the real one).
  std::atomic<int> forcedStatus{-1};
  // When set, 66800 answers this text, announced and copied without a zero.
  std::string forcedPath;
  // Property 31: 0 as the unit answers, 1 refused, 2 naming a folder that
  // holds no editor bundle.
  std::atomic<int> cocoaUIMode{0};
  std::string missingBundleFolder;
  // The last records written to 66804 and 66800.
  std::vector<unsigned char> lastStatusWrite;
  std::vector<std::string> pathWrites;

 private:
  static OSStatus Entry(ComponentParameters* params, void* storage);
  ComponentInstanceRecord record_{};
  AudioUnit real_;
};

// Writes a WAV file of decaying noise: channels, seconds, rate; deterministic.
std::string WriteIR(const std::string& path, int channels, double seconds, int rate = 48000);
// A fresh folder under TMPDIR.
std::string ScratchFolder(const std::string& name);
// Where screenshots go (CATHEDRIX_EDITOR_SHOTS, else a folder under TMPDIR).
std::string ShotsFolder();

// The window as the X server shows it, and the same window drawn off-screen
// by the same widgets; both saved as PNG under name. Answers the fraction of
// pixels that differ noticeably.
double CompareWithOffscreen(GtkWidget* window, const std::string& name);

// All toplevel windows of a type that are shown.
std::vector<GtkWidget*> VisibleToplevels(GType type);

}  // namespace editortest
