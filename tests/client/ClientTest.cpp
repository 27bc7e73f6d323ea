// The typed client of the effect as the hosts use it: failures come back as
// values with the call that gave them, a load is waited for and notified,
// parameters are held to the table's ranges, a state carries over between
// instances, and render works in place and from a specific bundle.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hosts/client/CathedrixClient.h"
#include "hosts/client/PresetState.h"
#include "tests/support/TestFiles.h"

namespace {

using cathedrix::CathedrixClient;
using cathedrix::Notification;

// Both the IR files and the prepared clients use this rate, so an IR's length in seconds is its
// frame count divided by 48000.
constexpr double kRate = 48000.0;

// EXPECT records a failed open but does not end the test, so callers assert the returned pointer
// before they use it.
std::unique_ptr<CathedrixClient> openClient() {
  auto opened = CathedrixClient::open();
  EXPECT_TRUE(opened.ok()) << opened.status.text();
  return std::move(opened.value);
}

// A folder of the test's own under TMPDIR, with a stereo decaying-noise IR.
class ClientFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testsupport::temporaryPattern("cathedrix-client-test");
    // mkdtemp replaces the pattern's trailing characters in place, so from here on folder_ holds
    // the real name that ir() and longIR() build on.
    ASSERT_NE(mkdtemp(folder_.data()), nullptr);
    // 4800 frames at 48 kHz last 0.1 s, the length the load test expects for the IR and the tail.
    writeIR(ir(), 4800);
  }
  // The files go first because rmdir removes only an empty folder. Tests that never wrote the long
  // IR just get an ignored error from its unlink.
  void TearDown() override {
    unlink(ir().c_str());
    unlink(longIR().c_str());
    rmdir(folder_.c_str());
  }
  std::string ir() const { return folder_ + "/room.wav"; }
  std::string longIR() const { return folder_ + "/long.wav"; }

  // A failed ASSERT in here returns from this helper only; the calling test is marked as failed
  // but carries on after the call.
  static void writeIR(const std::string& path, std::size_t frames) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(2 * frames);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      // The noise starts within [-0.5, 0.5) and decays by e every 4000 interleaved samples, which
      // is 2000 frames or about 42 ms. The index counts samples, so the right channel is a touch
      // further along the decay than the left in the same frame.
      samples[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * std::exp(-static_cast<float>(i) / 4000.0f);
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
  }

  std::string folder_;
};

// What a call answers on a unit that is open but not initialised, and for
// ids and states the effect does not have: a code, never an exception.
struct RefusalCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; whatever
  // a call needs, it makes inside its own body.
  cathedrix::Status (*call)(CathedrixClient&);
  OSStatus expected;
  const char* callName;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages instead of the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class ClientRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Each row gets a freshly opened client on which prepare is never called, so the rows that expect
// kAudioUnitErr_Uninitialized depend neither on their order nor on what another row did.
TEST_P(ClientRefusals, AnswerTheEffectsCodeAndTheCall) {
  const RefusalCase& c = GetParam();
  auto client = openClient();
  ASSERT_TRUE(client);
  const cathedrix::Status status = c.call(*client);
  EXPECT_EQ(status.code, c.expected);
  EXPECT_STREQ(status.call, c.callName);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClientRefusals,
    ::testing::Values(
        RefusalCase{"IRPathBeforeInitialisation", [](CathedrixClient& c) { return c.irFilename().status; },
                    kAudioUnitErr_Uninitialized, "the IR path (66800)"},
        RefusalCase{"IRInfoBeforeInitialisation", [](CathedrixClient& c) { return c.irInfo().status; },
                    kAudioUnitErr_Uninitialized, "the IR description (66805)"},
        RefusalCase{"SamplesBeforeInitialisation", [](CathedrixClient& c) { return c.irSamples().status; },
                    kAudioUnitErr_Uninitialized, "the IR's samples (66802)"},
        RefusalCase{"RenderBeforeAFormat",
                    [](CathedrixClient& c) {
                      float sample = 0.0f;
                      float* channel = &sample;
                      return c.render(&channel, &channel, 1);
                    },
                    kAudioUnitErr_Uninitialized, "AudioUnitRender"},
        RefusalCase{"ParameterOutsideTheTable", [](CathedrixClient& c) { return c.parameter(kCathedrixParameterCount).status; },
                    kAudioUnitErr_InvalidParameter, "AudioUnitGetParameter"},
        RefusalCase{"SettingAParameterOutsideTheTable", [](CathedrixClient& c) { return c.setParameter(kCathedrixParameterCount + 5, 1.0f); },
                    kAudioUnitErr_InvalidParameter, "AudioUnitSetParameter"},
        RefusalCase{"AStateOfAnotherKind",
                    [](CathedrixClient& c) {
                      cathedrix::CFReference text(CFStringCreateWithCString(nullptr, "no state", kCFStringEncodingUTF8));
                      return c.restoreState(text.get());
                    },
                    kAudioUnitErr_InvalidPropertyValue, "the effect's state (class info)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(Client, AFailureNamesTheCallAndTheCode) {
  auto client = openClient();
  ASSERT_TRUE(client);
  const auto info = client->irInfo();
  EXPECT_FALSE(info.ok());
  // rfind with position 0 can match only at the start, so this checks a prefix and lets more text
  // follow. -10867 is the numeric value of kAudioUnitErr_Uninitialized.
  EXPECT_EQ(info.status.text().rfind("the IR description (66805): -10867", 0), 0u) << info.status.text();
}

// A load through the client: the wait returns once the handler has seen the
// end, and what the client tells about the IR matches the file.
TEST_F(ClientFiles, ALoadIsWaitedForAndNotifiedBeforeTheWaitReturns) {
  auto client = openClient();
  ASSERT_TRUE(client);
  std::mutex mutex;
  std::vector<Notification> seen;
  // The handler captures the mutex and the vector by reference, and both it and the checks below
  // take the lock before touching the vector.
  client->setNotificationHandler([&](const Notification& note) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(note);
  });
  ASSERT_TRUE(client->prepare(2, kRate, 256).ok());
  ASSERT_TRUE(client->setIRFilename(ir()).ok());
  const auto record = client->waitForLoad(std::chrono::seconds(60));
  ASSERT_TRUE(record.ok()) << record.status.text();
  EXPECT_EQ(record.value.status, kIRLoadingStatus_Loaded);
  EXPECT_EQ(std::string(record.value.path), ir());
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(seen.empty());
    // Only the last notification is checked, so earlier ones may be of other kinds or report other
    // stages of the load.
    EXPECT_EQ(seen.back().id, kCathedrixProperty_IRLoadingStatus);
    EXPECT_EQ(seen.back().status, kIRLoadingStatus_Loaded) << "the handler saw the end before the wait returned";
  }
  EXPECT_EQ(client->irFilename().value, ir());
  EXPECT_EQ(client->irInfo().value.numChannels, 2u);
  // 4800 frames divided by 48000 are 0.1 s. The sample count expected next is 4800 as well, the
  // file's frames and not its 9600 interleaved values.
  EXPECT_FLOAT_EQ(client->irInfo().value.seconds, 0.1f);
  EXPECT_EQ(client->irSamples().value.size(), 4800u);
  EXPECT_NEAR(client->tailTimeSeconds().value, 0.1, 1e-9);
  EXPECT_EQ(client->latencySeconds().value, 0.0);
  // The client was declared before the mutex and the vector, so it is destroyed after them.
  // Clearing the handler here keeps it from being called with references to objects that are gone.
  client->setNotificationHandler({});
}

// A wait asked to stop ends at once with the load still running; a cancel
// then ends the load.
TEST_F(ClientFiles, AWaitThatIsStoppedLeavesTheLoadToACancel) {
  // 960000 frames make 20 s of IR, 200 times the usual one, because the test needs the load to be
  // still running when the wait is stopped.
  writeIR(longIR(), 20 * 48000);
  auto client = openClient();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->prepare(2, kRate, 512).ok());
  ASSERT_TRUE(client->setIRFilename(longIR()).ok());
  // The predicate asks to stop from the first time it is consulted. The stopped wait is expected
  // to be a success whose record still says Loading, not an error, so callers have to look at the
  // record's status.
  const auto stopped = client->waitForLoad(std::chrono::seconds(60), [] { return true; });
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value.status, kIRLoadingStatus_Loading);
  ASSERT_TRUE(client->requestCancel().ok());
  // This wait has no stop predicate, so it runs until the load ends or the 60 s are up, and the
  // end must be Cancelled.
  EXPECT_EQ(client->waitForLoad(std::chrono::seconds(60)).value.status, kIRLoadingStatus_Cancelled);
}

TEST(Client, ParametersOutOfRangeAreHeldToTheTablesRange) {
  auto client = openClient();
  ASSERT_TRUE(client);
  // Setting a value beyond the range is expected to succeed; it is holdParametersInRange that
  // brings it back. The expected values come from the parameter table, so a changed range needs no
  // change here.
  ASSERT_TRUE(client->setParameter(kCathedrixParam_DryWetMix, 150.0f).ok());
  ASSERT_TRUE(client->setParameter(kCathedrixParam_OutputGain, -60.0f).ok());
  ASSERT_TRUE(client->holdParametersInRange().ok());
  EXPECT_EQ(client->parameter(kCathedrixParam_DryWetMix).value, cathedrixParameter(kCathedrixParam_DryWetMix).maximum);
  EXPECT_EQ(client->parameter(kCathedrixParam_OutputGain).value, cathedrixParameter(kCathedrixParam_OutputGain).minimum);
}

// A state saved from one instance brings its parameters and IR to another,
// which then renders the same output; rendering in place gives it too. The
// second is opened once the first is gone, as a session reopened is, so that
// its engine takes the same places in the large partitions' cycles (two
// engines alive at once take different ones, and differ by rounding).
TEST_F(ClientFiles, AStateCarriesOverAndRendersTheSameInPlace) {
  constexpr int kSlices = 8;
  std::vector<float> left(128), right(128), outLeft(128), outRight(128);
  const auto impulses = [&](int slice) {
    for (std::size_t i = 0; i < 128; ++i) {
      left[i] = slice == 0 && i == 3 ? 1.0f : 0.0f;
      right[i] = slice == 0 && i == 9 ? -0.5f : 0.0f;
    }
  };
  std::vector<std::vector<float>> firstLeft, firstRight;
  cathedrix::CFReference saved;
  {
    auto first = openClient();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->prepare(2, kRate, 128).ok());
    ASSERT_TRUE(first->setParameter(kCathedrixParam_DryWetMix, 40.0f).ok());
    ASSERT_TRUE(first->setIRFilename(ir()).ok());
    ASSERT_EQ(first->waitForLoad(std::chrono::seconds(60)).value.status, kIRLoadingStatus_Loaded);
    auto state = first->copyState();
    ASSERT_TRUE(state.ok()) << state.status.text();
    saved = std::move(state.value);
    // The first renders from separate buffers.
    for (int slice = 0; slice < kSlices; ++slice) {
      impulses(slice);
      const float* in[] = {left.data(), right.data()};
      float* out[] = {outLeft.data(), outRight.data()};
      ASSERT_TRUE(first->render(in, out, 128).ok());
      firstLeft.push_back(outLeft);
      firstRight.push_back(outRight);
    }
    EXPECT_EQ(first->sampleTime(), kSlices * 128.0);
  }

  auto second = openClient();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->restoreState(saved.get()).ok());
  ASSERT_TRUE(second->prepare(2, kRate, 128).ok());
  ASSERT_EQ(second->waitForLoad(std::chrono::seconds(60)).value.status, kIRLoadingStatus_Loaded);
  EXPECT_EQ(second->parameter(kCathedrixParam_DryWetMix).value, 40.0f);
  EXPECT_EQ(second->irFilename().value, ir());
  // The second renders in place.
  for (int slice = 0; slice < kSlices; ++slice) {
    impulses(slice);
    float* inPlace[] = {left.data(), right.data()};
    ASSERT_TRUE(second->render(inPlace, inPlace, 128).ok());
    EXPECT_EQ(left, firstLeft[std::size_t(slice)]) << "slice " << slice;
    EXPECT_EQ(right, firstRight[std::size_t(slice)]) << "slice " << slice;
  }
}

// An LV2 bundle carries the effect's bundle inside it and opens that one.
TEST(Client, OpensTheComponentOfTheBundleItIsGiven) {
  const char* search = std::getenv("CATHEDRIX_BUNDLE_PATH");
  // Checks for an unset variable before the string is built, since a std::string must not be made
  // from a null pointer; an empty value fails here too.
  ASSERT_TRUE(search && *search);
  const std::string bundle = std::string(search) + "/CathedrixEffect.component";
  CathedrixClient::OpenOptions options;
  options.componentBundle = bundle;
  auto opened = CathedrixClient::open(options);
  ASSERT_TRUE(opened.ok()) << opened.status.text();
  EXPECT_EQ(opened.value->bundlePath(), bundle);

  options.componentBundle = std::string(search) + "/Nothing.component";
  auto missing = CathedrixClient::open(options);
  EXPECT_FALSE(missing.ok());
  // The name of the call shows that opening stopped at registering the bundle, not at some later
  // step.
  EXPECT_STREQ(missing.status.call, "RegisterComponentBundle");
}

// A state becomes XML that any parser reads, or says why it cannot; IR
// paths relative to a preset are taken from its folder.
TEST(PresetState, XmlTextHoldsOnlyWhatXmlCanHold) {
  auto client = openClient();
  ASSERT_TRUE(client);
  const auto state = client->copyState();
  ASSERT_TRUE(state.ok());
  // The state is copied into a mutable dictionary so that a name can be set in it; capacity 0 puts
  // no limit on its size.
  cathedrix::CFReference named(CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(state.value.get())));
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // b would become part of the escape.
  cathedrix::CFReference oddName(CFStringCreateWithCString(nullptr, "a\x01" "b", kCFStringEncodingUTF8));
  // get() hands out a const pointer, so the cast takes the const off again. That is valid because
  // the object behind it was created as a mutable dictionary.
  CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(named.get())), CFSTR("name"), oddName.get());
  const cathedrix::PresetXml xml = cathedrix::presetXml(named.get());
  ASSERT_TRUE(xml.problem.empty()) << xml.problem;
  const auto data = static_cast<CFDataRef>(xml.data.get());
  // The length is passed explicitly because the bytes of a CFData carry no terminating zero.
  const std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), CFDataGetLength(data));
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. A control character in a name is thus
  // replaced, and the rest of the name survives.
  EXPECT_NE(text.find("<string>a\xEF\xBF\xBD" "b</string>"), std::string::npos) << text;

  // In the IR path a control character is not replaced but makes the conversion refuse, since an
  // altered path would name a different file. The dictionary itself still gives the path back
  // unchanged.
  const cathedrix::CFReference withPath = cathedrix::presetWithIRFilename(named.get(), "/irs/odd\x1b.wav");
  EXPECT_EQ(cathedrix::presetIRFilename(withPath.get()), "/irs/odd\x1b.wav");
  const cathedrix::PresetXml refused = cathedrix::presetXml(withPath.get());
  EXPECT_FALSE(refused.data);
  EXPECT_EQ(refused.problem, "the IR path holds U+001B, which an XML property list cannot hold");

  // A relative path is joined to the preset's folder, so irs/hall.wav beside /presets/p.aupreset
  // becomes /presets/irs/hall.wav. Absolute and empty paths stay as they are, a preset without a
  // folder adds nothing, and .. is kept, not resolved.
  for (const auto& [ir, preset, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"irs/hall.wav", "/presets/p.aupreset", "/presets/irs/hall.wav"},
           {"/abs/hall.wav", "/presets/p.aupreset", "/abs/hall.wav"},
           {"hall.wav", "p.aupreset", "hall.wav"},
           {"../hall.wav", "sets/p.aupreset", "sets/../hall.wav"},
           {"", "/presets/p.aupreset", ""}})
    EXPECT_EQ(cathedrix::resolveBesidePreset(ir, preset), expected) << ir << " in " << preset;
}

// "Loaded" comes when the new IR is heard, for a host that renders on a
// thread of its own while another asks for the IR (the standalone program,
// any live host of the client): no render call made after the notification
// renders with the old IR. The old IR is an impulse, the new
// one the same impulse inverted, under a steady input.
struct HeardCase {
  const char* name;
  UInt32 maxFrames;
  UInt32 nominalFrames;  // 0: not given
  UInt32 callFrames;
};

void PrintTo(const HeardCase& c, std::ostream* os) { *os << c.name; }

void writeImpulse(const std::string& path, float value) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  const float frame[2] = {value, value};
  sf_writef_float(file, frame, 1);
  sf_close(file);
}

class ClientHeard : public ::testing::TestWithParam<HeardCase> {};

TEST_P(ClientHeard, NoCallMadeAfterTheLoadedNotificationRendersTheOldIR) {
  const HeardCase& c = GetParam();
  std::string folder = testsupport::temporaryPattern("cathedrix-heard-test");
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string before = folder + "/before.wav", after = folder + "/after.wav";
  writeImpulse(before, 1.0f);
  writeImpulse(after, -1.0f);

  auto client = openClient();
  ASSERT_TRUE(client);
  if (c.nominalFrames) {
    ASSERT_TRUE(client->setNominalFramesPerSlice(c.nominalFrames).ok());
  }
  ASSERT_TRUE(client->prepare(2, kRate, c.maxFrames).ok());
  ASSERT_TRUE(client->setParameter(kCathedrixParam_DryWetMix, 100.0f).ok());
  ASSERT_TRUE(client->setIRFilename(before).ok());
  ASSERT_EQ(client->waitForLoad(std::chrono::seconds(60)).value.status, kIRLoadingStatus_Loaded);

  // The render thread counts, per call, the frames made with the old IR.
  constexpr std::size_t kCalls = 4000;
  std::vector<std::uint32_t> oldFrames(kCalls, 0);
  std::atomic<std::size_t> started{0}, completed{0};
  std::atomic<long> startedAtNotice{-1};
  std::atomic<bool> asked{false};
  client->setNotificationHandler([&](const Notification& note) {
    if (asked.load() && note.id == kCathedrixProperty_IRLoadingStatus && note.status == kIRLoadingStatus_Loaded) {
      long expected = -1;
      startedAtNotice.compare_exchange_strong(expected, static_cast<long>(started.load()));
    }
  });
  std::vector<float> steady(c.callFrames, 0.25f), left(c.callFrames), right(c.callFrames);
  std::thread render([&] {
    const float* in[2] = {steady.data(), steady.data()};
    float* out[2] = {left.data(), right.data()};
    for (std::size_t i = 0; i < kCalls; ++i) {
      started.store(i + 1);
      client->render(in, out, c.callFrames);
      std::uint32_t old = 0;
      for (UInt32 j = 0; j < c.callFrames; ++j) old += left[j] > 0.0f || right[j] > 0.0f ? 1 : 0;
      oldFrames[i] = old;
      completed.store(i + 1);
      // Enough calls after the notification to see the new IR for long.
      const long notice = startedAtNotice.load();
      if (notice >= 0 && i > static_cast<std::size_t>(notice) + 200) break;
      if (i % 8 == 0) std::this_thread::yield();
    }
  });
  while (completed.load() < 20) std::this_thread::yield();
  asked.store(true);
  ASSERT_TRUE(client->setIRFilename(after).ok());
  render.join();
  client->setNotificationHandler({});

  const long notice = startedAtNotice.load();
  ASSERT_GE(notice, 0) << "no loaded notification while rendering " << completed.load() << " calls";
  std::size_t late = 0, heard = 0;
  for (std::size_t i = static_cast<std::size_t>(notice); i < completed.load(); ++i) {
    late += oldFrames[i];
    heard += c.callFrames - oldFrames[i];
  }
  EXPECT_EQ(0u, late) << "frames on the old IR in calls made after the notification";
  EXPECT_GT(heard, 0u);
  EXPECT_EQ(after, client->irFilename().value);
  client.reset();
  unlink(before.c_str());
  unlink(after.c_str());
  rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, ClientHeard,
                         ::testing::Values(HeardCase{"Max512Calls512", 512, 0, 512},
                                           HeardCase{"Max8192Nominal512Calls512", 8192, 512, 512},
                                           HeardCase{"Max8192Calls512", 8192, 0, 512},
                                           HeardCase{"Max4096Calls1000", 4096, 0, 1000},
                                           HeardCase{"Max256Calls256", 256, 0, 256}),
                         [](const ::testing::TestParamInfo<HeardCase>& info) { return std::string(info.param.name); });

}  // namespace
