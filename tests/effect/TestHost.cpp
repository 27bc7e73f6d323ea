/*
 * Drives one instance of the effect through a typed client, and supplies the capture, file and
 * signal helpers that the tests lean on. A test constructs the unit, which opens the client and
 * sets both stream formats, the slice limit and the input callback; it then initializes, sets the
 * input and renders. Rendering cuts successive slices from the stored input at a moving position,
 * so results depend on what was rendered before. Notifications arrive through a handler into a
 * list guarded by a mutex. Output capture works separately, at the level of file descriptors.
 */
#include "tests/effect/TestHost.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/oracle/Reference.h"

namespace effecttest {

namespace {
// Several tests read the effect's trace lines, so its log shows every line,
// whatever the environment says (the effect reads it when first loaded).
const bool kLogSwitchedOn = (setenv("CATHEDRIX_LOG", "debug", 1), true);
}  // namespace

// The empty initializer leaves the fields not assigned here, the flags and their mask, at zero.
ComponentDescription effectDescription() {
  ComponentDescription description = {};
  description.componentType = kCathedrixComponentType;
  description.componentSubType = kCathedrixComponentSubType;
  description.componentManufacturer = kCathedrixComponentManufacturer;
  return description;
}

TestUnit::TestUnit(UInt32 channels, double sampleRate, UInt32 maxFrames)
    : channels_(channels), sampleRate_(sampleRate) {
  (void)kLogSwitchedOn;
  auto opened = cathedrix::CathedrixClient::open();
  if (!opened.ok()) {
    // A failed open is recorded as a test failure and leaves client_ null, so unit() answers
    // nullptr.
    ADD_FAILURE() << (opened.status.code == fnfErr ? "the effect component was not found (CATHEDRIX_BUNDLE_PATH)"
                                                   : opened.status.text());
    return;
  }
  client_ = std::move(opened.value);
  client_->setNotificationHandler([this](const Notification& note) {
    std::lock_guard<std::mutex> lock(notificationsMutex_);
    notifications_.push_back(note);
  });
  EXPECT_EQ(noErr, setFormat(kAudioUnitScope_Input, channels, sampleRate));
  EXPECT_EQ(noErr, setFormat(kAudioUnitScope_Output, channels, sampleRate));
  EXPECT_EQ(noErr, client_->setMaximumFramesPerSlice(maxFrames).code);
  EXPECT_EQ(noErr, client_->setInputCallback().code);
}

TestUnit::~TestUnit() = default;

OSStatus TestUnit::setFormat(AudioUnitScope scope, UInt32 channels, double sampleRate) {
  const OSStatus result = client_->setStreamFormat(scope, channels, sampleRate).code;
  // Only an accepted output format changes channels_, because render() and renderAll() size their
  // buffers by it. An input-scope change or a refused format leaves both members as they were.
  if (scope == kAudioUnitScope_Output && result == noErr) {
    channels_ = channels;
    sampleRate_ = sampleRate;
  }
  return result;
}

// The status goes back without an expectation, so a test can also check for a refusal.
OSStatus TestUnit::initialize() { return client_->initialize().code; }
OSStatus TestUnit::uninitialize() { return client_->uninitialize().code; }

// Setting an input rewinds to its start. The first channel's length stands for them all in
// render(), so no used channel may be shorter than it.
void TestUnit::setInput(std::vector<std::vector<float>> input) {
  input_ = std::move(input);
  inputPosition_ = 0;
}

OSStatus TestUnit::render(UInt32 frames, std::vector<std::vector<float>>& out, AudioUnitRenderActionFlags* flags) {
  // The next frames of the input, then silence (flagged as such once the
  // input has run out).
  const std::size_t length = input_.empty() ? 0 : input_[0].size();
  // Silence is flagged only for a slice that starts at or past the end. With 1000 input frames in
  // slices of 512, the second slice holds 488 samples and 24 zeros and is not flagged; the third,
  // starting at 1024, is.
  const bool silent = inputPosition_ >= length;
  std::vector<std::vector<float>> slice(channels_, std::vector<float>(frames, 0.0f));
  // Unit channels without a matching input channel stay zero, and surplus input channels are
  // ignored.
  for (UInt32 c = 0; c < channels_ && c < input_.size(); ++c)
    for (UInt32 j = 0; j < frames && inputPosition_ + j < length; ++j) slice[c][j] = input_[c][inputPosition_ + j];
  // The position moves on whatever the render status turns out to be, and keeps growing past the
  // end of the input.
  inputPosition_ += frames;

  // Sized before the pointers below are taken, since a later resize would leave them dangling.
  out.assign(channels_, std::vector<float>(frames, 0.0f));
  std::vector<const float*> in(channels_);
  std::vector<float*> outPointers(channels_);
  for (UInt32 c = 0; c < channels_; ++c) {
    in[c] = slice[c].data();
    outPointers[c] = out[c].data();
  }
  return client_->render(in.data(), outPointers.data(), frames, silent, flags).code;
}

// Starts at the current input position, without rewinding, though the total is counted from the
// full input length.
std::vector<std::vector<float>> TestUnit::renderAll(UInt32 slice, std::size_t extra) {
  const std::size_t total = (input_.empty() ? 0 : input_[0].size()) + extra;
  std::vector<std::vector<float>> result(channels_);
  std::vector<std::vector<float>> block;
  for (std::size_t done = 0; done < total; done += slice) {
    // The last slice is cut to what remains: 1000 input frames plus 100 extra in slices of 512
    // give 512, 512 and 76.
    const UInt32 frames = static_cast<UInt32>(std::min<std::size_t>(slice, total - done));
    EXPECT_EQ(noErr, render(frames, block));
    for (UInt32 c = 0; c < channels_; ++c) result[c].insert(result[c].end(), block[c].begin(), block[c].end());
  }
  return result;
}

void TestUnit::setParameter(AudioUnitParameterID id, float value) {
  EXPECT_EQ(noErr, client_->setParameter(id, value).code);
}

float TestUnit::parameter(AudioUnitParameterID id) {
  const auto value = client_->parameter(id);
  EXPECT_EQ(noErr, value.status.code);
  return value.ok() ? value.value : -1.0f;
}

// The reference stays null if the property call fails.
CFPropertyListRef TestUnit::saveState() {
  CFPropertyListRef state = nullptr;
  UInt32 size = sizeof(state);
  EXPECT_EQ(noErr, AudioUnitGetProperty(unit(), kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size));
  return state;
}

OSStatus TestUnit::restoreState(CFPropertyListRef state) {
  return AudioUnitSetProperty(unit(), kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, sizeof(state));
}

OSStatus TestUnit::setPath(const std::string& path) {
  // As the editor does: the bytes without their zero (which follows in memory).
  return client_->setIRFilename(path, cathedrix::CathedrixClient::PathSize::WithoutZero).code;
}

std::string TestUnit::path() {
  const auto name = client_->irFilename();
  EXPECT_EQ(noErr, name.status.code);
  return name.value;
}

IRLoadingStatus TestUnit::loadingStatus() {
  const auto record = client_->loadingStatus();
  EXPECT_EQ(noErr, record.status.code);
  return record.value;
}

OSStatus TestUnit::requestCancel() { return client_->requestCancel().code; }

IRInfo TestUnit::irInfo() {
  const auto info = client_->irInfo();
  EXPECT_EQ(noErr, info.status.code);
  return info.ok() ? info.value : IRInfo{0xdeadbeefu, -1.0f};
}

std::vector<float> TestUnit::irSamples() {
  const auto samples = client_->irSamples();
  EXPECT_EQ(noErr, samples.status.code);
  return samples.value;
}

float TestUnit::peak() {
  const auto value = client_->peak();
  EXPECT_EQ(noErr, value.status.code);
  return value.ok() ? value.value : -1.0f;
}

// A timeout fails the test without ending it, so the caller can still receive the loading status.
std::int32_t TestUnit::waitForLoad(std::chrono::seconds timeout) {
  const auto record = client_->waitForLoad(timeout);
  EXPECT_EQ(noErr, record.status.code);
  EXPECT_NE(kIRLoadingStatus_Loading, record.value.status) << "the load did not end in time";
  return record.value.status;
}

// Returns a copy made under the lock, so a test can walk it while the handler goes on appending.
std::vector<Notification> TestUnit::notifications() {
  std::lock_guard<std::mutex> lock(notificationsMutex_);
  return notifications_;
}

void TestUnit::clearNotifications() {
  std::lock_guard<std::mutex> lock(notificationsMutex_);
  notifications_.clear();
}

// ------------------------------------------------------------------ capture

OutputCapture::OutputCapture() {
  // mkstemp writes the chosen name over the pattern in place, so path_ is taken after the call.
  std::string name = testsupport::temporaryPattern("cathedrix-capture");
  int fd = mkstemp(name.data());
  path_ = name;
  // Text buffered before the capture must reach the original streams, not the file.
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut_ = dup(1);
  savedErr_ = dup(2);
  // Both descriptors share one file offset, so stdout and stderr append after each other instead
  // of overwriting.
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
}

OutputCapture::~OutputCapture() {
  // Read while the file still exists; restoring the streams and removing the file come later.
  const std::string captured = ::testing::Test::HasFailure() ? text() : std::string();
  // Flushed while 1 and 2 still point at the file, or buffered captured text would spill into the
  // restored streams.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut_, 1);
  dup2(savedErr_, 2);
  close(savedOut_);
  close(savedErr_);
  std::remove(path_.c_str());
  // A failure's own message went into the capture too: show it all.
  if (!captured.empty()) std::fprintf(stderr, "---- captured output ----\n%s---- end ----\n", captured.c_str());
}

std::string OutputCapture::text() {
  std::fflush(stdout);
  std::fflush(stderr);
  // A separate open has its own offset, so reading does not move the position the capture writes
  // at.
  std::ifstream in(path_, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool OutputCapture::waitFor(const std::string& wanted, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searched before the deadline is checked, so even a zero timeout gets one look. Each look
    // covers the whole capture, so text written before the call counts too.
    if (text().find(wanted) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ------------------------------------------------------------------- files

void writeSoundFile(const std::string& path, int format, double sampleRate,
                    const std::vector<std::vector<float>>& channels) {
  EXPECT_TRUE(testsupport::writeSoundFile(path, format, sampleRate, channels)) << path;
}

std::vector<std::vector<float>> makeIR(std::size_t channels, std::size_t frames, std::uint64_t seed) {
  std::vector<std::vector<float>> ir;
  for (std::size_t c = 0; c < channels; ++c) {
    // Consecutive seeds set the channels apart: seed 7 with two channels uses 7 and 8.
    std::vector<float> h = Reference::decayingNoiseIR(seed + c, frames, 30.0);
    for (float& v : h) v *= 0.5f;
    ir.push_back(std::move(h));
  }
  return ir;
}

std::vector<std::vector<float>> makeNoise(std::size_t channels, std::size_t frames, std::uint64_t seed) {
  std::vector<std::vector<float>> noise;
  for (std::size_t c = 0; c < channels; ++c) noise.push_back(Reference::noise(seed + c, frames, 0.5f));
  return noise;
}

// One NaN or infinity in any channel gives false; a signal without samples gives true.
bool allFinite(const std::vector<std::vector<float>>& signal) {
  for (const auto& channel : signal)
    for (float v : channel)
      if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace effecttest
