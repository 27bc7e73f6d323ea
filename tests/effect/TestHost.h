// A small host for the effect's tests, on the one typed client of the effect
// (hosts/client): it reaches the built component only through the
// platform's host calls, as a real host would. Each call the client answers
// with a status is checked here as a test expectation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "effect/CathedrixProperties.h"
#include "hosts/client/CathedrixClient.h"
#include "platform/AudioUnit.h"
#include "tests/support/TestFiles.h"

namespace effecttest {

// One property notification as a listener saw it, with the loading status
// read inside the listener (for 66804) or -1.
using Notification = cathedrix::Notification;

class TestUnit {
 public:
  // Opens an instance of the effect; channels apply to input and output.
  explicit TestUnit(UInt32 channels = 2, double sampleRate = 44100.0, UInt32 maxFrames = 512);
  ~TestUnit();
  TestUnit(const TestUnit&) = delete;
  TestUnit& operator=(const TestUnit&) = delete;

  AudioUnit unit() const { return client_ ? client_->unit() : nullptr; }
  cathedrix::CathedrixClient& client() { return *client_; }
  UInt32 channels() const { return channels_; }
  double sampleRate() const { return sampleRate_; }

  OSStatus initialize();
  OSStatus uninitialize();
  OSStatus setFormat(AudioUnitScope scope, UInt32 channels, double sampleRate);

  // Input the render callback hands out: one vector per channel, played from
  // the start and followed by silence (flagged as such once it runs out).
  void setInput(std::vector<std::vector<float>> input);
  // Renders one slice into `out` (channels x frames); returns the status and
  // the action flags the unit left.
  OSStatus render(UInt32 frames, std::vector<std::vector<float>>& out, AudioUnitRenderActionFlags* flags = nullptr);
  // Renders the whole input (plus `extra` frames) in slices of `slice`.
  std::vector<std::vector<float>> renderAll(UInt32 slice, std::size_t extra = 0);

  // Parameters, global scope.
  void setParameter(AudioUnitParameterID id, float value);
  float parameter(AudioUnitParameterID id);

  // Properties, global scope.
  OSStatus setPath(const std::string& path);  // 66800 with the editor's size (no zero)
  std::string path();                          // 66800
  IRLoadingStatus loadingStatus();             // 66804
  std::int32_t status() { return loadingStatus().status; }
  OSStatus requestCancel();                    // 66804 with status 4
  IRInfo irInfo();                             // 66805
  std::vector<float> irSamples();              // 66802
  float peak();                                // 66803
  // The class-info dictionary (a preset); the caller releases it.
  CFPropertyListRef saveState();
  OSStatus restoreState(CFPropertyListRef state);

  // Waits until the status is neither 0 nor, after a start, stale; answers
  // the final status. Fails the test after the timeout.
  std::int32_t waitForLoad(std::chrono::seconds timeout = std::chrono::seconds(60));

  // Listener log of 66802 and 66804.
  std::vector<Notification> notifications();
  void clearNotifications();

 private:
  UInt32 channels_;
  double sampleRate_;
  std::vector<std::vector<float>> input_;
  std::size_t inputPosition_ = 0;
  std::mutex notificationsMutex_;
  std::vector<Notification> notifications_;
  // Last: it goes first, and with it the notifications into the members above.
  std::unique_ptr<cathedrix::CathedrixClient> client_;
};

// The platform's component description of the effect.
ComponentDescription effectDescription();

// Captures what this process writes to stdout and stderr (the effect's log
// lines included, which its own log thread writes) into a temporary file.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Waits (up to timeout) until the captured text contains `text`.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Everything captured so far.
  std::string text();

 private:
  std::string path_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

// A fresh temporary folder (under TMPDIR), removed with everything in it on
// destruction.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("cathedrix-effect") {}
};

// testsupport::writeSoundFile, failing the test when the file cannot be
// written.
void writeSoundFile(const std::string& path, int format, double sampleRate,
                    const std::vector<std::vector<float>>& channels);
using testsupport::readBytes;
using testsupport::writeBytes;

// A short decaying-noise IR of `frames` frames per channel, different per
// channel.
std::vector<std::vector<float>> makeIR(std::size_t channels, std::size_t frames, std::uint64_t seed = 7);
std::vector<std::vector<float>> makeNoise(std::size_t channels, std::size_t frames, std::uint64_t seed = 11);

bool allFinite(const std::vector<std::vector<float>>& signal);

}  // namespace effecttest
