// The remote unit next to the local one: fed what the DSP object reports
// for an effect's state, every client call the editor makes answers the
// same, and the editor's waveform draws the same pixels through either.
#include <gtest/gtest.h>
#include <dirent.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "editor/QuillmossCathedrix_CocoaView.h"
#include "effect/CathedrixParameters.h"
#include "hosts/lv2/IRSourceAtom.h"
#include "hosts/lv2/SharedWaveform.h"
#include "hosts/lv2ui/EditorPipe.h"
#include "hosts/lv2ui/RemoteUnit.h"
#include "hosts/lv2/PluginURIs.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/lv2/OfflineHost.h"

using cathedrix_lv2ui::RemoteUnit;
using namespace std::chrono_literals;

namespace {

// What one unit says to one call, in a form that compares in one go. Two answers are equal only if
// the result codes and all the bytes agree, so a refusal with the same code and no bytes counts as
// the same answer.
struct Answer {
  OSStatus result;
  std::vector<unsigned char> bytes;
  bool operator==(const Answer& o) const { return result == o.result && bytes == o.bytes; }
};

// Asks for the size first and then reads that many bytes, as a client that doesn't know the
// property's type would. If the first call fails, its code is the whole answer and the bytes stay
// empty.
Answer Property(AudioUnit unit, AudioUnitPropertyID id) {
  UInt32 size = 0;
  Boolean writable = false;
  Answer answer{AudioUnitGetPropertyInfo(unit, id, kAudioUnitScope_Global, 0, &size, &writable), {}};
  if (answer.result != noErr) return answer;
  // One byte more than reported, so that data() points at real storage even for a size of 0. The
  // read is still offered only size bytes.
  answer.bytes.assign(size + 1, 0);
  UInt32 read = size;
  answer.result = AudioUnitGetProperty(unit, id, kAudioUnitScope_Global, 0, answer.bytes.data(), &read);
  // Cuts the buffer to what the read returned, then adds the writable flag as the last byte. A
  // 4-byte property thus makes 5 bytes, and two units that differ only in writability differ at
  // index 4.
  answer.bytes.resize(read);
  answer.bytes.push_back(writable);
  return answer;
}

// Looks only at the length both have, for the failure message. {1, 5} and {1, 7} give "1 (5 here,
// 7)"; {1, 2} and {1, 2, 3} give "the end", as one is the start of the other and the sizes in the
// message tell the rest.
std::string FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return std::to_string(i) + " (" + std::to_string(a[i]) + " here, " + std::to_string(b[i]) + ")";
  return "the end";
}

// The value is copied as raw bytes, so equal means the same bits and not just nearly the same
// number. It starts at -1 and is copied even if the call fails, so for a refusal compare the
// result alone.
Answer Parameter(AudioUnit unit, AudioUnitParameterID id, AudioUnitScope scope = kAudioUnitScope_Global) {
  AudioUnitParameterValue value = -1;
  Answer answer{AudioUnitGetParameter(unit, id, scope, 0, &value), {}};
  answer.bytes.resize(sizeof value);
  std::memcpy(answer.bytes.data(), &value, sizeof value);
  return answer;
}

// What the UI object relays from the DSP object, which reads the effect as here.
void Mirror(AudioUnit local, RemoteUnit& remote, cathedrix_lv2::SharedWaveform& share) {
  // Parameters 0 and 1 only: a test that compares or draws anything depending on another parameter
  // has to relay that one itself.
  for (AudioUnitParameterID id = 0; id < 2; ++id) {
    AudioUnitParameterValue value = 0;
    AudioUnitGetParameter(local, id, kAudioUnitScope_Global, 0, &value);
    remote.parameterChanged(id, value);
  }
  // Zero-filled, so that the remote unit is told an empty path if the read writes nothing.
  char path[1100] = {};
  UInt32 size = sizeof path;
  AudioUnitGetProperty(local, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, path, &size);
  remote.irPath(path);
  IRLoadingStatus status = {};
  // The size goes in as the room offered and comes back as the bytes written, so it is set anew
  // before each read.
  size = sizeof status;
  AudioUnitGetProperty(local, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &status, &size);
  // Only the code is passed on. The path that the status record also carries is left for the
  // remote unit to fill in by itself.
  remote.loadingStatus(status.status);
  IRInfo info = {};
  size = sizeof info;
  AudioUnitGetProperty(local, kCathedrixProperty_IRInfo, kAudioUnitScope_Global, 0, &info, &size);
  UInt32 bytes = 0;
  AudioUnitGetPropertyInfo(local, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, &bytes, nullptr);
  // The size is in bytes: 96000 of them make 24000 floats. After the read the vector is cut again
  // to what really came, so that no zeros left over at the end are published as samples.
  std::vector<float> samples(bytes / sizeof(float));
  AudioUnitGetProperty(local, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, samples.data(), &bytes);
  samples.resize(bytes / sizeof(float));
  IRSource source = {};
  size = sizeof source;
  AudioUnitGetProperty(local, kCathedrixProperty_IRSource, kAudioUnitScope_Global, 0, &source, &size);
  remote.irSource(source);  // before the waveform, as the DSP object reports them
  // The remote unit gets only the line of text that publish returns, and the samples reach it
  // through the shared object the line names. The share is the caller's, so that the object
  // doesn't go when this function returns.
  remote.waveform(share.publish(samples, info.numChannels, info.seconds));
}

// The sample view of an editor on unit, drawn off-screen.
std::vector<unsigned char> DrawSampleView(AudioUnit unit, const std::string& name) {
  // A static, so GTK is initialised here on the first call only, and later calls check the
  // remembered outcome again.
  static const bool display = gtk_init_check(nullptr, nullptr);
  EXPECT_TRUE(display);
  GtkWidget* view = cathedrix::editor::QuillmossCathedrix_CocoaView::create(unit, EDITOR_RESOURCES);
  EXPECT_NE(view, nullptr);
  if (!view) return {};
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  // The window holds its own reference by now, so the one from create is given up. From here the
  // view lives as long as the window, and destroying the window at the end takes the editor down
  // too.
  g_object_unref(view);
  gtk_widget_show_all(window);
  editortest::Settle();  // laid out, and what the listeners bring is in
  GtkWidget* area = cathedrix::editor::QuillmossCathedrix_CocoaView::fromWidget(view)->control("sampleView");
  // The sizes are known only after the window was shown and laid out, so this has to stay behind
  // the Settle call.
  const int width = gtk_widget_get_allocated_width(area), height = gtk_widget_get_allocated_height(area);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(area, cr);
  cairo_destroy(cr);
  // The pixels are read directly from the surface's memory below, which cairo asks to be flushed
  // first.
  cairo_surface_flush(surface);
  cairo_surface_write_to_png(surface, (editortest::ShotsFolder() + "/" + name + ".png").c_str());
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Copies whole rows, stride times height bytes, while the surface that owns them still exists.
  // Drawings of different sizes give vectors of different lengths and so never compare equal by
  // chance.
  std::vector<unsigned char> pixels(data, data + cairo_image_surface_get_stride(surface) * height);
  cairo_surface_destroy(surface);
  gtk_widget_destroy(window);
  return pixels;
}

// The description line of an editor on unit.
std::string Description(AudioUnit unit) {
  // Opens an editor as DrawSampleView does, but reads a label instead of pixels. The texts in
  // brackets for a failure would be equal for two units that both fail, so a caller should also
  // look for words of a real description.
  static const bool display = gtk_init_check(nullptr, nullptr);
  EXPECT_TRUE(display);
  GtkWidget* view = cathedrix::editor::QuillmossCathedrix_CocoaView::create(unit, EDITOR_RESOURCES);
  if (!view) return "(no editor)";
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_object_unref(view);
  gtk_widget_show_all(window);
  editortest::Settle();
  GtkWidget* label = cathedrix::editor::QuillmossCathedrix_CocoaView::fromWidget(view)->control("fileInfoTextField");
  // Copied into a string here, since the label owns its text and goes with the window on the next
  // line.
  const std::string text = label ? gtk_label_get_text(GTK_LABEL(label)) : "(no label)";
  gtk_widget_destroy(window);
  return text;
}

// One message the remote unit handed to its sender. The payload is raw bytes: an IR path comes
// without a terminating zero, while a parameter change is a 4-byte id followed by a 4-byte float.
struct Sent {
  std::uint32_t kind;
  std::string payload;
};

// A real effect beside a remote unit with no DSP object behind it. The tests play the DSP object's
// part through Mirror, and what the remote unit sends outwards ends up in sent_, where nothing
// answers it.
class RemoteUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = RemoteUnit::open([this](std::uint32_t kind, const std::string& payload) {
      sent_.push_back({kind, payload});
    });
    ASSERT_NE(remote_, nullptr);
  }
  // The sender given in SetUp writes into sent_ through this, so the remote unit is closed while
  // the members still exist.
  void TearDown() override { CloseComponent(remote_); }

  RemoteUnit& remote() { return *RemoteUnit::fromHandle(remote_); }

  editortest::EffectUnit local_;
  AudioUnit remote_ = nullptr;
  std::vector<Sent> sent_;
  cathedrix_lv2::SharedWaveform share_;
};

// Each case changes the local effect, mirrors it and then puts the same questions to both units.
// The local answers are the expected values, so the test needs no numbers of its own and follows
// the effect when that changes.
TEST_F(RemoteUnitTest, EveryCallOfTheEditorAnswersAsTheLocalUnitForTheSameState) {
  const std::string folder = editortest::ScratchFolder("remote-unit");
  struct Case {
    const char* name;
    std::string ir;  // empty: the unit impulse the effect starts with
    float mix, gain;
  };
  // The cases run in this order on the same two units. The first one loads nothing and relies on
  // the effect's starting state, so it has to stay first: after any other case the effect would
  // still hold that case's IR.
  const Case cases[] = {
      {"unit impulse, defaults", "", 50.0f, 0.0f},
      {"stereo IR, mix and gain moved", editortest::WriteIR(folder + "/stereo.wav", 2, 1.5), 20.0f, -6.0f},
      {"mono IR at another rate", editortest::WriteIR(folder + "/mono.wav", 1, 0.4, 44100), 100.0f, 3.0f},
      {"true-stereo IR", editortest::WriteIR(folder + "/quad.wav", 4, 0.8), 0.0f, -20.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ir.empty()) {
      ASSERT_EQ(local_.setPath(c.ir), noErr);
      ASSERT_EQ(local_.waitForLoad(), kIRLoadingStatus_Loaded);
    }
    AudioUnitSetParameter(local_.unit(), kCathedrixParam_DryWetMix, kAudioUnitScope_Global, 0, c.mix, 0);
    AudioUnitSetParameter(local_.unit(), kCathedrixParam_OutputGain, kAudioUnitScope_Global, 0, c.gain, 0);
    // Mirror copies the state of this moment, so it comes after the load has finished and both
    // parameters are set.
    Mirror(local_.unit(), remote(), share_);

    for (AudioUnitParameterID id : {kCathedrixParam_DryWetMix, kCathedrixParam_OutputGain})
      EXPECT_TRUE(Parameter(remote_, id) == Parameter(local_.unit(), id)) << "parameter " << id;
    for (AudioUnitPropertyID id : {kCathedrixProperty_IRFilename, kCathedrixProperty_IRSamples,
                                   kCathedrixProperty_IRLoadingStatus, kCathedrixProperty_IRInfo,
                                   kCathedrixProperty_IRSource}) {
      // The result codes are compared apart from the bytes, so that a refusal by just one unit
      // shows as such and not only as a difference in size.
      const Answer mine = Property(remote_, id), theirs = Property(local_.unit(), id);
      EXPECT_EQ(mine.result, theirs.result) << "property " << id;
      EXPECT_TRUE(mine.bytes == theirs.bytes) << "property " << id << ": " << mine.bytes.size() << " bytes, "
                                              << theirs.bytes.size() << " locally, first difference at "
                                              << FirstDifference(mine.bytes, theirs.bytes);
    }
    // Refusals as the effect refuses.
    EXPECT_EQ(Parameter(remote_, 7).result, Parameter(local_.unit(), 7).result);
    // A known id in a scope it doesn't belong to. As with id 7 above, only the code has to match,
    // not the bytes.
    EXPECT_EQ(Parameter(remote_, 0, kAudioUnitScope_Input).result,
              Parameter(local_.unit(), 0, kAudioUnitScope_Input).result);
  }
}

TEST_F(RemoteUnitTest, TheWaveformDrawsTheSamePixelsAsInProcess) {
  const std::string folder = editortest::ScratchFolder("remote-drawing");
  ASSERT_EQ(local_.setPath(editortest::WriteIR(folder + "/hall.wav", 2, 3.0)), noErr);
  ASSERT_EQ(local_.waitForLoad(), kIRLoadingStatus_Loaded);
  Mirror(local_.unit(), remote(), share_);
  const std::vector<unsigned char> here = DrawSampleView(local_.unit(), "waveform-local");
  const std::vector<unsigned char> there = DrawSampleView(remote_, "waveform-remote");
  // Two editors that both failed to open would give equal, empty drawings, so an empty one has to
  // end the test before the comparison.
  ASSERT_FALSE(here.empty());
  EXPECT_TRUE(here == there);
  // And a waveform is drawn at all: more than the background and the zero line.
  std::vector<unsigned char> empty;
  {
    RemoteUnit& unit = remote();
    // Replaces the waveform mirrored above in the same remote unit, so it can only come after the
    // drawing for the comparison was made.
    unit.waveform("1 0 0 ");
    empty = DrawSampleView(remote_, "waveform-none");
  }
  EXPECT_FALSE(here == empty);
}

TEST_F(RemoteUnitTest, WhatTheEditorSetsGoesOutAsMessages) {
  // 250 is beyond the parameter's range. The call still succeeds, and it is the message that must
  // carry the maximum instead.
  EXPECT_EQ(AudioUnitSetParameter(remote_, kCathedrixParam_DryWetMix, kAudioUnitScope_Global, 0, 250.0f, 0), noErr);
  const std::string path = "/some/where/ir.wav";
  // The size given counts the terminating zero, which the payload checked below must not contain.
  EXPECT_EQ(AudioUnitSetProperty(remote_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, path.c_str(),
                                 static_cast<UInt32>(path.size() + 1)),
            noErr);
  // An empty path is refused, and without a message: the count of two below covers only the calls
  // before this one.
  EXPECT_NE(AudioUnitSetProperty(remote_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, "", 1), noErr);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].kind, cathedrix_lv2ui::kSetParameter);
  float value = 0;
  // The value follows the 4-byte id. It is copied out because bytes in a string need not be
  // aligned for a float.
  std::memcpy(&value, sent_[0].payload.data() + 4, 4);
  EXPECT_EQ(value, cathedrixParameter(kCathedrixParam_DryWetMix).maximum);  // held to the range, as locally
  EXPECT_EQ(sent_[1].kind, cathedrix_lv2ui::kSetIRPath);
  EXPECT_EQ(sent_[1].payload, path);
  // The loading status names the load the editor asked for, as the effect's does.
  IRLoadingStatus status = {};
  UInt32 size = sizeof status;
  ASSERT_EQ(AudioUnitGetProperty(remote_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &status,
                                 &size),
            noErr);
  EXPECT_EQ(std::string(status.path), path);

  // A cancel goes out as its message; other status writes are refused as
  // the effect refuses them.
  sent_.clear();
  // Both units get the same three requests and must return the same codes. Only the first may lead
  // to a message, which is why exactly one is expected after the loop.
  for (std::int32_t requested : {kIRLoadingStatus_CancelRequested, kIRLoadingStatus_Loaded, kIRLoadingStatus_Cancelled}) {
    SCOPED_TRACE(requested);
    IRLoadingStatus record = {};
    record.status = requested;
    const OSStatus mine = AudioUnitSetProperty(remote_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global,
                                               0, &record, sizeof record);
    EXPECT_EQ(mine, AudioUnitSetProperty(local_.unit(), kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global,
                                         0, &record, sizeof record));
  }
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].kind, cathedrix_lv2ui::kCancelLoad);
}


// The editor's drags notify begin and end gestures on its unit and set the
// values between them: the remote unit relays each as a message as it
// comes, so that the host hears a gesture's begin before the values it
// covers (a click on a slider sets its value in the same event as the
// begin) and its end after them.
TEST_F(RemoteUnitTest, TheEditorsGesturesGoOutInOrderWithTheValuesTheyCover) {
  remote().relayGestures();
  enum Step { kBegin, kSet, kEnd };
  // The second and third gestures overlap: both begin before either ends, and the values come in
  // the opposite order to the begins. A relay that grouped its messages by parameter, or held
  // values back until the end, would give a different sequence.
  const std::pair<Step, std::uint32_t> made[] = {
      {kBegin, kCathedrixParam_DryWetMix},     {kSet, kCathedrixParam_DryWetMix},     {kEnd, kCathedrixParam_DryWetMix},
      {kBegin, kCathedrixParam_PeakFrequency}, {kBegin, kCathedrixParam_PeakGain},    {kSet, kCathedrixParam_PeakGain},
      {kSet, kCathedrixParam_PeakFrequency},   {kEnd, kCathedrixParam_PeakFrequency}, {kEnd, kCathedrixParam_PeakGain}};
  std::vector<std::pair<Step, std::uint32_t>> relayed;
  for (const auto& [step, id] : made) {
    const AudioUnitParameter parameter = {remote_, id, kAudioUnitScope_Global, 0};
    if (step == kSet) {
      // One above the default, so that the set is a real change. Only the id and the place in the
      // sequence are checked later, not the value.
      ASSERT_EQ(AUParameterSet(nullptr, nullptr, &parameter, cathedrixParameter(id).defaultValue + 1, 0), noErr);
      continue;
    }
    AudioUnitEvent event = {};
    event.mEventType = step == kBegin ? kAudioUnitEvent_BeginParameterChangeGesture
                                      : kAudioUnitEvent_EndParameterChangeGesture;
    event.mArgument.mParameter = parameter;
    ASSERT_EQ(AUEventListenerNotify(nullptr, nullptr, &event), noErr);
  }
  // No turn of the main loop: what went out went out as it was made.
  for (const Sent& message : sent_) {
    // Both kinds of message have 8 bytes with the id first. The second half is the float value for
    // a parameter change, and for a gesture a number that is nonzero at the begin and zero at the
    // end.
    ASSERT_EQ(message.payload.size(), 8u);
    std::uint32_t id, second;
    std::memcpy(&id, message.payload.data(), 4);
    std::memcpy(&second, message.payload.data() + 4, 4);
    if (message.kind == cathedrix_lv2ui::kSetParameter) {
      relayed.push_back({kSet, id});
    } else {
      ASSERT_EQ(message.kind, cathedrix_lv2ui::kGesture);
      relayed.push_back({second ? kBegin : kEnd, id});
    }
  }
  const std::vector<std::pair<Step, std::uint32_t>> expected(std::begin(made), std::end(made));
  EXPECT_EQ(relayed, expected);
}

}  // namespace

namespace {

// A host that was killed could not remove its objects: the next plug-in's
// first report removes those whose process has gone, and no other.
TEST(SharedWaveform, ObjectsLeftByAProcessThatHasGoneAreRemoved) {
  // The child is there only to provide a pid that was real and is now free. It leaves with _exit,
  // so that it runs none of the test program's exit handlers, and it is waited for because an
  // unreaped child would still count as a process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its pid names no process now
  // Closing the descriptor doesn't remove the object: its name stays until shm_unlink, just as
  // after a process that died.
  auto make = [](const std::string& name) {
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  auto exists = [](const std::string& name) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  // The number after the first dot is the owner's pid. For a child 4321 the name is
  // /cathedrix-ir.4321.0x1.1; the other object carries the pid of this running test.
  const std::string stale = "/cathedrix-ir." + std::to_string(child) + ".0x1.1";
  const std::string alive = "/cathedrix-ir." + std::to_string(::getpid()) + ".0x2.1";
  ASSERT_TRUE(make(stale));
  ASSERT_TRUE(make(alive));
  {
    cathedrix_lv2::SharedWaveform share;
    // The publishing is what clears up. Both checks are made while the share still exists, so its
    // destructor plays no part in them.
    share.publish({1.0f, 0.5f}, 1, 0.1f);
    EXPECT_FALSE(exists(stale)) << "the object of a process that has gone is still there";
    EXPECT_TRUE(exists(alive)) << "the object of a running process was removed";
  }
  ::shm_unlink(stale.c_str());
  ::shm_unlink(alive.c_str());
}

// A host killed with -9 removes nothing itself: what it shared goes with
// the process, and nothing of it stays in /dev/shm.
TEST(SharedWaveform, AHostKilledWithSignal9LeavesNothingBehind) {
  // Carries the line from the child to the parent, which has no other way to learn the name of
  // what the child shared.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Never destroyed: the child stays in the loop below until it is killed, so no destructor can
    // do the clearing up that is tested here.
    cathedrix_lv2::SharedWaveform share;
    const std::string line = share.publish({1.0f, 0.5f, 0.25f}, 1, 0.1f);
    if (::write(channel[1], line.data(), line.size()) < 0) ::_exit(1);
    ::close(channel[1]);
    // In a loop, since pause returns after a signal that was handled.
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  ::close(channel[1]);
  std::string line;
  char bytes[256];
  // Reads until end of file, which comes only once each writing end is closed. That is why the
  // parent closes its own copy first and the child closes its end after writing; otherwise this
  // would wait forever.
  for (ssize_t n; (n = ::read(channel[0], bytes, sizeof bytes)) > 0;) line.append(bytes, static_cast<std::size_t>(n));
  ::close(channel[0]);
  cathedrix_lv2::SharedWaveform::Parsed parsed;
  // While the child lives, the line alone must be enough for another process to get at the
  // samples. Without this, the failing read after the kill would prove nothing.
  EXPECT_TRUE(cathedrix_lv2::SharedWaveform::read(line, &parsed)) << line;
  EXPECT_EQ(parsed.samples, (std::vector<float>{1.0f, 0.5f, 0.25f}));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  cathedrix_lv2::SharedWaveform::Parsed after;
  EXPECT_FALSE(cathedrix_lv2::SharedWaveform::read(line, &after)) << "what the killed host shared is still there";
  // The leading slash of a shared object's name is not part of its file name in /dev/shm. The dot
  // at the end keeps pid 431 from matching the objects of pid 4312.
  const std::string prefix = "cathedrix-ir." + std::to_string(child) + ".";
  if (DIR* folder = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(folder))
      EXPECT_NE(std::string(entry->d_name).rfind(prefix, 0), 0u) << "left in /dev/shm: " << entry->d_name;
    ::closedir(folder);
  }
}

// The DSP object's side: after a load its notify port names a shared object
// holding the very samples the effect answers in process, gone with the
// plug-in.
TEST(SharedWaveform, TheDSPObjectSharesTheSamplesTheEffectAnswers) {
  const std::string ir = editortest::WriteIR(editortest::ScratchFolder("shared-waveform") + "/plate.wav", 2, 1.2);
  // Declared outside the block, so that the line can be tried again once the host is gone.
  std::string line;
  {
    lv2test::OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 512);
    ASSERT_TRUE(host.ok());
    host.activate();
    host.sendPath(ir);
    ASSERT_EQ(host.waitForLoad(), kIRLoadingStatus_Loaded);
    const lv2test::Notification* waveform = host.latest(CATHEDRIX_LV2__irWaveform);
    ASSERT_NE(waveform, nullptr);
    line = waveform->text;
    cathedrix_lv2::SharedWaveform::Parsed parsed;
    ASSERT_TRUE(cathedrix_lv2::SharedWaveform::read(line, &parsed)) << line;

    editortest::EffectUnit local;
    ASSERT_EQ(local.setPath(ir), noErr);
    ASSERT_EQ(local.waitForLoad(), kIRLoadingStatus_Loaded);
    UInt32 bytes = 0;
    AudioUnitGetPropertyInfo(local.unit(), kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, &bytes, nullptr);
    std::vector<float> samples(bytes / sizeof(float));
    AudioUnitGetProperty(local.unit(), kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, samples.data(), &bytes);
    // Compared exactly, with no tolerance: the samples are shared as they are, so any difference
    // is an error. Only the length in seconds is allowed 10 ms.
    EXPECT_EQ(parsed.samples, samples);
    EXPECT_EQ(parsed.channels, 2u);
    EXPECT_NEAR(parsed.seconds, 1.2, 0.01);
    host.deactivate();
  }
  cathedrix_lv2::SharedWaveform::Parsed after;
  EXPECT_FALSE(cathedrix_lv2::SharedWaveform::read(line, &after)) << "the shared object outlived the plug-in";
}

}  // namespace

namespace {

// What the DSP object tells of the IR's source is the effect's record, and
// the editor fed from it shows the description it shows in process
// ("Mono, 0.4 seconds, 44.1 kHz file, -6.0 dB").
TEST(DSPObjectNotifications, TheIRsSourceReachesTheEditorAsTheEffectTellsIt) {
  // The file has 44100 Hz and the host below runs at 48000, so a record giving the host's rate as
  // the file's would be noticed.
  const std::string ir = editortest::WriteIR(editortest::ScratchFolder("ir-source") + "/room.wav", 1, 0.4, 44100);
  lv2test::OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 512);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.sendPath(ir);
  ASSERT_EQ(host.waitForLoad(), kIRLoadingStatus_Loaded);
  const lv2test::Notification* told = host.latest(CATHEDRIX_LV2__irSource);
  ASSERT_NE(told, nullptr) << "no source on the notify port";
  cathedrix_lv2::IRSourceKeys keys;
  // The ids inside an atom are plain numbers handed out by the host's map, so the keys have to
  // come from the same map or none would match.
  keys.map(lv2test::World::get().mapFeature());
  IRSource source;
  ASSERT_TRUE(cathedrix_lv2::ReadIRSource(reinterpret_cast<const LV2_Atom*>(told->value.data()), keys, &source));

  editortest::EffectUnit local;
  ASSERT_EQ(local.setPath(ir), noErr);
  ASSERT_EQ(local.waitForLoad(), kIRLoadingStatus_Loaded);
  IRSource expected = {};
  UInt32 size = sizeof expected;
  ASSERT_EQ(AudioUnitGetProperty(local.unit(), kCathedrixProperty_IRSource, kAudioUnitScope_Global, 0, &expected,
                                 &size),
            noErr);
  EXPECT_EQ(source.fileSampleRate, 44100.0);
  EXPECT_EQ(source.fileSampleRate, expected.fileSampleRate);
  EXPECT_EQ(source.convertedSampleRate, expected.convertedSampleRate);
  EXPECT_EQ(source.normalisationGain, expected.normalisationGain);
  EXPECT_EQ(source.fileChannels, expected.fileChannels);

  // Nothing sent outwards matters here, so the sender drops it.
  AudioUnit remote = RemoteUnit::open([](std::uint32_t, const std::string&) {});
  cathedrix_lv2::SharedWaveform share;
  Mirror(local.unit(), *RemoteUnit::fromHandle(remote), share);
  RemoteUnit::fromHandle(remote)->irSource(source);  // the DSP's, not the local unit's
  const std::string here = Description(local.unit()), there = Description(remote);
  EXPECT_EQ(there, here);
  EXPECT_NE(here.find("44.1 kHz file"), std::string::npos) << here;
  EXPECT_NE(here.find(" dB"), std::string::npos) << here;
  CloseComponent(remote);
  host.deactivate();
}

// The cancel message: a load in progress ends as cancelled and the IR in
// use stays; a patch:Set to false cancels nothing.
TEST(DSPObjectNotifications, ACancelMessageStopsTheLoadAndKeepsTheIRInUse) {
  const std::string folder = editortest::ScratchFolder("lv2-cancel");
  const std::string small = editortest::WriteIR(folder + "/small.wav", 2, 0.2);
  const std::string other = editortest::WriteIR(folder + "/other.wav", 2, 0.3);
  // Four channels of 40 seconds, to keep the loader busy long enough for the cancel to arrive
  // before the load is done.
  const std::string huge = editortest::WriteIR(folder + "/huge.wav", 4, 40.0);
  lv2test::OfflineHost host(CATHEDRIX_LV2_STEREO_URI, 48000, 512);
  ASSERT_TRUE(host.ok());
  host.activate();
  host.sendPath(small);
  ASSERT_EQ(host.waitForLoad(), kIRLoadingStatus_Loaded);

  // Without this, latest could find the notification of the first load, and the check that the
  // small IR is still in use would pass without a new report.
  host.clearNotifications();
  host.sendPath(huge);
  host.idle();  // the load starts on the effect's loader thread
  host.sendBool(CATHEDRIX_LV2__cancelLoad, true);
  ASSERT_EQ(host.waitForLoad(), kIRLoadingStatus_Cancelled);
  const lv2test::Notification* inUse = host.latest(CATHEDRIX_LV2__ir);
  ASSERT_NE(inUse, nullptr);
  EXPECT_EQ(inUse->text, small);
  const lv2test::Notification* error = host.latest(CATHEDRIX_LV2__error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "") << "a cancel is not a failure";

  host.clearNotifications();
  host.sendPath(other);
  // Sent right behind the path, so it would hit this load if a false were taken for a cancel.
  host.sendBool(CATHEDRIX_LV2__cancelLoad, false);
  ASSERT_EQ(host.waitForLoad(), kIRLoadingStatus_Loaded);
  ASSERT_NE(host.latest(CATHEDRIX_LV2__ir), nullptr);
  EXPECT_EQ(host.latest(CATHEDRIX_LV2__ir)->text, other);
  host.deactivate();
}

}  // namespace
