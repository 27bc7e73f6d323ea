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
// Several tests read the effect's log lines, so its log stays on whatever the
// environment says (the effect reads the switch when it is first loaded).
const bool kLogSwitchedOn = (unsetenv("CATHEDRIX_LOG"), true);
}  // namespace

ComponentDescription effectDescription() {
  (void)kLogSwitchedOn;
  ComponentDescription description = {};
  description.componentType = kCathedrixComponentType;
  description.componentSubType = kCathedrixComponentSubType;
  description.componentManufacturer = kCathedrixComponentManufacturer;
  return description;
}

TestUnit::TestUnit(UInt32 channels, double sampleRate, UInt32 maxFrames)
    : channels_(channels), sampleRate_(sampleRate) {
  ComponentDescription description = effectDescription();
  Component component = FindNextComponent(nullptr, &description);
  if (!component) {
    ADD_FAILURE() << "the effect component was not found (CATHEDRIX_BUNDLE_PATH)";
    return;
  }
  OSStatus result = OpenAComponent(component, &unit_);
  if (result != noErr) {
    ADD_FAILURE() << "OpenAComponent answered " << result;
    unit_ = nullptr;
    return;
  }
  EXPECT_EQ(noErr, setFormat(kAudioUnitScope_Input, channels, sampleRate));
  EXPECT_EQ(noErr, setFormat(kAudioUnitScope_Output, channels, sampleRate));
  EXPECT_EQ(noErr, AudioUnitSetProperty(unit_, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                        &maxFrames, sizeof(maxFrames)));
  AURenderCallbackStruct callback = {&TestUnit::renderCallback, this};
  EXPECT_EQ(noErr, AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                                        &callback, sizeof(callback)));
  EXPECT_EQ(noErr, AudioUnitAddPropertyListener(unit_, kCathedrixProperty_IRLoadingStatus, &TestUnit::listener, this));
  EXPECT_EQ(noErr, AudioUnitAddPropertyListener(unit_, kCathedrixProperty_IRSamples, &TestUnit::listener, this));
}

TestUnit::~TestUnit() {
  if (!unit_) return;
  AudioUnitRemovePropertyListenerWithUserData(unit_, kCathedrixProperty_IRLoadingStatus, &TestUnit::listener, this);
  AudioUnitRemovePropertyListenerWithUserData(unit_, kCathedrixProperty_IRSamples, &TestUnit::listener, this);
  CloseComponent(unit_);
}

OSStatus TestUnit::setFormat(AudioUnitScope scope, UInt32 channels, double sampleRate) {
  AudioStreamBasicDescription format = AudioStreamBasicDescriptionMakeCanonical(sampleRate, channels);
  if (scope == kAudioUnitScope_Output) {
    channels_ = channels;
    sampleRate_ = sampleRate;
  }
  return AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, scope, 0, &format, sizeof(format));
}

OSStatus TestUnit::initialize() { return AudioUnitInitialize(unit_); }
OSStatus TestUnit::uninitialize() { return AudioUnitUninitialize(unit_); }

void TestUnit::setInput(std::vector<std::vector<float>> input) {
  input_ = std::move(input);
  inputPosition_ = 0;
}

OSStatus TestUnit::renderCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32,
                                  UInt32 frames, AudioBufferList* data) {
  TestUnit& self = *static_cast<TestUnit*>(refCon);
  const std::size_t length = self.input_.empty() ? 0 : self.input_[0].size();
  const bool silent = self.inputPosition_ >= length;
  for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
    float* samples = static_cast<float*>(data->mBuffers[c].mData);
    for (UInt32 j = 0; j < frames; ++j) {
      const std::size_t at = self.inputPosition_ + j;
      samples[j] = (c < self.input_.size() && at < length) ? self.input_[c][at] : 0.0f;
    }
  }
  self.inputPosition_ += frames;
  if (silent) *flags |= kAudioUnitRenderAction_OutputIsSilence;
  return noErr;
}

OSStatus TestUnit::render(UInt32 frames, std::vector<std::vector<float>>& out, AudioUnitRenderActionFlags* flags) {
  out.assign(channels_, std::vector<float>(frames, 0.0f));
  std::vector<unsigned char> listBytes(AudioBufferListByteSize(channels_));
  AudioBufferList* list = reinterpret_cast<AudioBufferList*>(listBytes.data());
  list->mNumberBuffers = channels_;
  for (UInt32 c = 0; c < channels_; ++c) {
    list->mBuffers[c].mNumberChannels = 1;
    list->mBuffers[c].mDataByteSize = frames * sizeof(float);
    list->mBuffers[c].mData = out[c].data();
  }
  AudioTimeStamp time = {};
  time.mSampleTime = sampleTime_;
  time.mFlags = kAudioTimeStampSampleTimeValid;
  AudioUnitRenderActionFlags actionFlags = 0;
  OSStatus result = AudioUnitRender(unit_, &actionFlags, &time, 0, frames, list);
  sampleTime_ += frames;
  // The unit may have pointed the buffers at its own memory.
  for (UInt32 c = 0; c < channels_; ++c)
    if (list->mBuffers[c].mData != out[c].data() && list->mBuffers[c].mData)
      std::memcpy(out[c].data(), list->mBuffers[c].mData, frames * sizeof(float));
  if (flags) *flags = actionFlags;
  return result;
}

std::vector<std::vector<float>> TestUnit::renderAll(UInt32 slice, std::size_t extra) {
  const std::size_t total = (input_.empty() ? 0 : input_[0].size()) + extra;
  std::vector<std::vector<float>> result(channels_);
  std::vector<std::vector<float>> block;
  for (std::size_t done = 0; done < total; done += slice) {
    const UInt32 frames = static_cast<UInt32>(std::min<std::size_t>(slice, total - done));
    EXPECT_EQ(noErr, render(frames, block));
    for (UInt32 c = 0; c < channels_; ++c) result[c].insert(result[c].end(), block[c].begin(), block[c].end());
  }
  return result;
}

void TestUnit::setParameter(AudioUnitParameterID id, float value) {
  EXPECT_EQ(noErr, AudioUnitSetParameter(unit_, id, kAudioUnitScope_Global, 0, value, 0));
}

float TestUnit::parameter(AudioUnitParameterID id) {
  AudioUnitParameterValue value = -1.0f;
  EXPECT_EQ(noErr, AudioUnitGetParameter(unit_, id, kAudioUnitScope_Global, 0, &value));
  return value;
}

OSStatus TestUnit::setPath(const std::string& path) {
  // As the editor does: the bytes without their zero (which follows in memory).
  return AudioUnitSetProperty(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, path.c_str(),
                              static_cast<UInt32>(path.size()));
}

std::string TestUnit::path() {
  UInt32 size = 0;
  Boolean writable = false;
  EXPECT_EQ(noErr, AudioUnitGetPropertyInfo(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, &size,
                                            &writable));
  std::vector<char> buffer(size + 1, 0);
  EXPECT_EQ(noErr,
            AudioUnitGetProperty(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, buffer.data(), &size));
  return std::string(buffer.data());
}

IRLoadingStatus TestUnit::loadingStatus() {
  IRLoadingStatus record;
  std::memset(&record, 0x55, sizeof(record));
  UInt32 size = sizeof(record);
  EXPECT_EQ(noErr,
            AudioUnitGetProperty(unit_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record, &size));
  EXPECT_EQ(sizeof(record), size);
  return record;
}

OSStatus TestUnit::requestCancel() {
  IRLoadingStatus record = {};
  record.status = kIRLoadingStatus_CancelRequested;
  return AudioUnitSetProperty(unit_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record,
                              sizeof(record));
}

IRInfo TestUnit::irInfo() {
  IRInfo info = {0xdeadbeefu, -1.0f};
  UInt32 size = sizeof(info);
  EXPECT_EQ(noErr, AudioUnitGetProperty(unit_, kCathedrixProperty_IRInfo, kAudioUnitScope_Global, 0, &info, &size));
  return info;
}

std::vector<float> TestUnit::irSamples() {
  UInt32 size = 0;
  Boolean writable = true;
  EXPECT_EQ(noErr, AudioUnitGetPropertyInfo(unit_, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, &size,
                                            &writable));
  std::vector<float> samples(size / sizeof(float));
  EXPECT_EQ(noErr, AudioUnitGetProperty(unit_, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0,
                                        samples.data(), &size));
  samples.resize(size / sizeof(float));
  return samples;
}

float TestUnit::peak() {
  Float32 value = -1.0f;
  UInt32 size = sizeof(value);
  EXPECT_EQ(noErr, AudioUnitGetProperty(unit_, kCathedrixProperty_Peak, kAudioUnitScope_Global, 0, &value, &size));
  return value;
}

std::int32_t TestUnit::waitForLoad(std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::int32_t now = status();
  while (now == kIRLoadingStatus_Loading && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now = status();
  }
  EXPECT_NE(kIRLoadingStatus_Loading, now) << "the load did not end in time";
  return now;
}

void TestUnit::listener(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement) {
  TestUnit& self = *static_cast<TestUnit*>(refCon);
  Notification note = {id, -1};
  if (id == kCathedrixProperty_IRLoadingStatus) {
    IRLoadingStatus record = {};
    UInt32 size = sizeof(record);
    if (AudioUnitGetProperty(unit, id, kAudioUnitScope_Global, 0, &record, &size) == noErr) note.status = record.status;
  }
  std::lock_guard<std::mutex> lock(self.notificationsMutex_);
  self.notifications_.push_back(note);
}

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
  char name[] = "/tmp/cathedrix-capture-XXXXXX";
  int fd = mkstemp(name);
  path_ = name;
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut_ = dup(1);
  savedErr_ = dup(2);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
}

OutputCapture::~OutputCapture() {
  const std::string captured = ::testing::Test::HasFailure() ? text() : std::string();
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
  std::ifstream in(path_, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool OutputCapture::waitFor(const std::string& wanted, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (text().find(wanted) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ------------------------------------------------------------------- files

TempDir::TempDir() {
  char name[] = "/tmp/cathedrix-effect-XXXXXX";
  path_ = mkdtemp(name);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeSoundFile(const std::string& path, int format, double sampleRate,
                    const std::vector<std::vector<float>>& channels) {
  SF_INFO info = {};
  info.samplerate = static_cast<int>(sampleRate);
  info.channels = static_cast<int>(channels.size());
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(nullptr, file) << sf_strerror(nullptr) << " for " << path;
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  std::vector<float> interleaved(frames * channels.size());
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
  // Integer files keep full scale without clipping surprises.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  EXPECT_EQ(static_cast<sf_count_t>(frames), sf_writef_float(file, interleaved.data(), frames));
  sf_close(file);
}

void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::vector<float>> makeIR(std::size_t channels, std::size_t frames, std::uint64_t seed) {
  std::vector<std::vector<float>> ir;
  for (std::size_t c = 0; c < channels; ++c) {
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

bool allFinite(const std::vector<std::vector<float>>& signal) {
  for (const auto& channel : signal)
    for (float v : channel)
      if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace effecttest
