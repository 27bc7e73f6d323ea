/*
 * Supports tests of a GTK editor for an audio unit: it runs the main loop by hand, hosts the
 * effect, stands in front of it, writes sound files and compares pictures. The waits go through
 * Pump, which dispatches the default main context on the calling thread, so a test must keep
 * pumping for timers and redraws to happen. EffectUnit configures a unit and can render it from a
 * thread of its own, which has to stop before the unit closes. SpyUnit poses as a unit, records or
 * answers some calls itself and passes the others to the real one.
 */
#include "tests/editor/EditorTestSupport.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "platform/CoreFoundation.h"
#include "tests/support/TestFiles.h"

namespace editortest {

namespace {

// A program that has run its tests must end. A hang on the way out (a
// thread left running, a destructor that waits for one) would otherwise be
// stopped only by ctest's time limit, with nothing to show for it: after
// the tests, the process gets kExitPatience to end, then every thread's
// stack is printed (by gdb, where there is one) and the process ends with
// status 1.
constexpr std::chrono::seconds kExitPatience{60};

class ExitWatch : public ::testing::Environment {
 public:
  // The countdown starts once googletest has run the tests. The thread is detached, so a normal
  // end of the process does not wait for it and simply takes it along.
  void TearDown() override {
    std::thread([] {
      std::this_thread::sleep_for(kExitPatience);
      std::fprintf(stderr, "the test program has not ended %lld s after its tests; its threads:\n",
                   static_cast<long long>(kExitPatience.count()));
      std::fflush(stderr);
      // The order of the redirections matters: gdb's output first goes to our stderr, and only
      // then is gdb's own stderr thrown away.
      const std::string command =
          "gdb -q -nx -batch -p " + std::to_string(::getpid()) + " -ex 'thread apply all bt' 1>&2 2>/dev/null";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb did not run)\n");
      // What follows ends the process without exit handlers or static destructors, so it works
      // even when one of those is what hangs. It does not flush stdio either, hence the flush
      // here.
      std::fflush(stderr);
      ::_exit(1);
    }).detach();
  }
};

// Registration happens during static initialisation, before the tests run. googletest takes
// ownership of the object, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const kExitWatch = ::testing::AddGlobalTestEnvironment(new ExitWatch);

}  // namespace

// Each round dispatches whatever is pending, asks done, then sleeps 2 ms. An empty done means
// running for the whole duration. The deadline is checked only between rounds, so a slow callback
// can overrun it.
void Pump(std::chrono::milliseconds duration, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done && done()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Asks done once more after the last dispatch instead of remembering why Pump returned. The
// condition must therefore stay true once reached, and done must not be empty. Even a limit of 0
// gets one check.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  Pump(limit, done);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Runs the loop until a 150 ms timer of its own has fired, which gives work already queued, and
// shorter timers, time to run.
void Settle() {
  bool fired = false;
  g_timeout_add(
      150,
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        // One shot only: a source that stayed would go on writing to a local variable that no
        // longer exists.
        return G_SOURCE_REMOVE;
      },
      &fired);
  EXPECT_TRUE(PumpUntil([&] { return fired; })) << "the main loop did not run";
}

bool WaitForDrawing(GtkWidget* window) {
  bool painted = false;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (!clock) return false;  // not realised: nothing to paint
  // Connected before the redraw is requested, so that its paint cannot be missed.
  const gulong handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                            *static_cast<bool*>(data) = true;
                                          }),
                                          &painted);
  gtk_widget_queue_draw(window);
  const bool done = PumpUntil([&] { return painted; });
  // The handler points at a local variable and must go before the function returns, also when the
  // wait timed out.
  g_signal_handler_disconnect(clock, handler);
  // Waits until the display server has handled the drawing requests, so that a capture made next
  // finds the new pixels.
  gdk_display_sync(gtk_widget_get_display(window));
  return done;
}

// ---------------------------------------------------------------- the effect

EffectUnit::EffectUnit(bool initialize) {
  ComponentDescription description = {kCathedrixComponentType, kCathedrixComponentSubType,
                                      kCathedrixComponentManufacturer, 0, 0};
  Component component = FindNextComponent(nullptr, &description);
  if (!component) {
    ADD_FAILURE() << "the effect was not found (CATHEDRIX_BUNDLE_PATH)";
    return;
  }
  // On failure unit_ becomes null, which keeps the destructor from closing something that never
  // opened.
  if (OpenAComponent(component, &unit_) != noErr) {
    ADD_FAILURE() << "the effect does not open";
    unit_ = nullptr;
    return;
  }
  // Formats, slice size and callback are set before AudioUnitInitialize, because an initialised
  // unit need not accept such changes. The 48000 Hz and 512 frames must agree with Input and with
  // the player thread.
  AudioStreamBasicDescription format = AudioStreamBasicDescriptionMakeCanonical(48000, 2);
  EXPECT_EQ(AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                                 sizeof format),
            noErr);
  EXPECT_EQ(AudioUnitSetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format,
                                 sizeof format),
            noErr);
  UInt32 frames = 512;
  EXPECT_EQ(AudioUnitSetProperty(unit_, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                                 sizeof frames),
            noErr);
  // The unit keeps a pointer to this object, so the object must stay at its address while the unit
  // can render.
  AURenderCallbackStruct input = {&EffectUnit::Input, this};
  EXPECT_EQ(AudioUnitSetProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &input,
                                 sizeof input),
            noErr);
  if (initialize) {
    EXPECT_EQ(AudioUnitInitialize(unit_), noErr);
  }
}

EffectUnit::~EffectUnit() {
  // The player thread renders with unit_, so it is joined before the unit closes.
  stopPlaying();
  if (unit_) CloseComponent(unit_);
}

// The path travels as bare bytes without a terminating null; the size alone marks its end.
OSStatus EffectUnit::setPath(const std::string& path) {
  return AudioUnitSetProperty(unit_, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, path.c_str(),
                              static_cast<UInt32>(path.size()));
}

IRLoadingStatus EffectUnit::status() {
  IRLoadingStatus record = {};
  UInt32 size = sizeof record;
  AudioUnitGetProperty(unit_, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record, &size);
  return record;
}

// Returns the last status polled. After a timeout that is still kIRLoadingStatus_Loading, and -1
// means that no poll took place, as with a timeout of 0.
std::int32_t EffectUnit::waitForLoad(std::chrono::seconds timeout) {
  std::int32_t last = -1;
  Pump(timeout, [&] {
    last = status().status;
    return last != kIRLoadingStatus_Loading;
  });
  // The coalesced notifications of the load reach the editor.
  Settle();
  return last;
}

float EffectUnit::parameter(AudioUnitParameterID id) {
  // Stays the result when the read fails without writing a value.
  AudioUnitParameterValue value = -1000;
  AudioUnitGetParameter(unit_, id, kAudioUnitScope_Global, 0, &value);
  return value;
}

// Called by the unit while it renders, to fetch its input. Every buffer gets the same 440 Hz sine
// or zeros. The phase step is about 0.0576 radians, so one cycle takes about 109 frames, and the
// phase carries over from block to block.
OSStatus EffectUnit::Input(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32,
                           UInt32 frames, AudioBufferList* data) {
  auto* self = static_cast<EffectUnit*>(refCon);
  // Read once, so a block is either all tone or all silence.
  const bool loud = self->loud_.load();
  for (UInt32 i = 0; i < frames; ++i) {
    const float value = loud ? 0.5f * static_cast<float>(std::sin(self->phase_)) : 0.0f;
    self->phase_ += 2 * M_PI * 440.0 / 48000.0;
    for (UInt32 c = 0; c < data->mNumberBuffers; ++c) static_cast<float*>(data->mBuffers[c].mData)[i] = value;
  }
  if (!loud) *flags |= kAudioUnitRenderAction_OutputIsSilence;
  return noErr;
}

void EffectUnit::startPlaying() {
  // Set before the check below, so a call while the thread runs still turns the tone on. The
  // exchange prevents a second thread; assigning over a joinable std::thread would terminate the
  // program.
  loud_ = true;
  if (playing_.exchange(true)) return;
  player_ = std::thread([this] {
    std::vector<float> left(512), right(512);
    std::vector<unsigned char> bytes(AudioBufferListByteSize(2));
    auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
    double sampleTime = 0;
    while (playing_.load()) {
      // Filled in again on each pass, because a render may change the buffer pointers and sizes.
      list->mNumberBuffers = 2;
      float* channels[2] = {left.data(), right.data()};
      for (int c = 0; c < 2; ++c) list->mBuffers[c] = {1, 512 * sizeof(float), channels[c]};
      AudioTimeStamp time = {};
      time.mSampleTime = sampleTime;
      time.mFlags = kAudioTimeStampSampleTimeValid;
      AudioUnitRenderActionFlags flags = 0;
      AudioUnitRender(unit_, &flags, &time, 0, 512, list);
      sampleTime += 512;
      // 512 frames at 48000 Hz last about 10.7 ms, so with this pause rendering goes at roughly
      // real time.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

void EffectUnit::stopPlaying() {
  loud_ = false;
  // Makes repeated calls harmless: without a running thread there is nothing to join. Otherwise
  // the join waits for the current pass to finish.
  if (!playing_.exchange(false)) return;
  player_.join();
}

// ---------------------------------------------------------------- the spy

SpyUnit::SpyUnit(AudioUnit real) : real_(real) {
  // The instance record is built by hand, with Entry as its entry point and this object as its
  // storage. The real unit must not be null; it is neither opened nor closed here.
  record_.magic = kComponentInstanceRecordMagic;
  record_.recordSize = sizeof record_;
  record_.entry = &SpyUnit::Entry;
  record_.storage = this;
  record_.description = real->description;
}

SpyUnit::~SpyUnit() {
  // Reports the end of the hand-built instance to the listener hooks, if there are any, while the
  // record still exists.
  if (ComponentListenerHooks* hooks = cathedrix::component::ListenerHooks(&record_))
    hooks->instanceClosed(hooks->context, &record_);
}

// A case that returns answers the caller itself and the real unit never sees the call; a case that
// breaks has at most taken notes before the call is forwarded.
OSStatus SpyUnit::Entry(ComponentParameters* params, void* storage) {
  auto* self = static_cast<SpyUnit*>(storage);
  auto& p = params->params;
  switch (params->what) {
    case kAudioUnitSetParameterSelect:
      ++self->setParameterCalls;
      break;
    case kAudioUnitGetPropertyInfoSelect:
      // Size and contents are both answered from forcedPath, so a caller that asks for the size
      // first makes the right amount of room.
      if (p.getPropertyInfo.inID == kCathedrixProperty_IRFilename && !self->forcedPath.empty()) {
        if (p.getPropertyInfo.outDataSize)
          *p.getPropertyInfo.outDataSize = static_cast<UInt32>(self->forcedPath.size());
        return noErr;
      }
      break;
    case kAudioUnitGetPropertySelect:
      // Mode 1 makes the view lookup fail; mode 2 lets it succeed but names missingBundleFolder as
      // the bundle. Other modes reach the real unit.
      if (p.getProperty.inID == kAudioUnitProperty_CocoaUI && self->cocoaUIMode.load() == 1) return fnfErr;
      if (p.getProperty.inID == kAudioUnitProperty_CocoaUI && self->cocoaUIMode.load() == 2) {
        AudioUnitCocoaViewInfo info;
        info.mCocoaAUViewBundleLocation = CFURLCreateFromFileSystemRepresentation(
            nullptr, reinterpret_cast<const UInt8*>(self->missingBundleFolder.c_str()),
            static_cast<CFIndex>(self->missingBundleFolder.size()), true);
        info.mCocoaAUViewClass[0] = CFStringCreateWithCString(nullptr, kCathedrixEditorFactoryClass, kCFStringEncodingUTF8);
        // The URL and the string just created are handed over with the struct and not released
        // here.
        std::memcpy(p.getProperty.outData, &info, sizeof info);
        *p.getProperty.ioDataSize = sizeof info;
        return noErr;
      }
      if (p.getProperty.inID == kCathedrixProperty_Peak) ++self->peakReads;
      if (p.getProperty.inID == kCathedrixProperty_IRFilename && !self->forcedPath.empty()) {
        // Cut to the caller's room: a path of 20 bytes read into 8 gives 8 bytes and a reported
        // size of 8, with no terminating null.
        const UInt32 n = std::min<UInt32>(*p.getProperty.ioDataSize, static_cast<UInt32>(self->forcedPath.size()));
        std::memcpy(p.getProperty.outData, self->forcedPath.data(), n);
        *p.getProperty.ioDataSize = n;
        return noErr;
      }
      // A negative forcedStatus means that nothing is forced, so 0 counts as a forced status.
      if (p.getProperty.inID == kCathedrixProperty_IRLoadingStatus && self->forcedStatus.load() >= 0) {
        IRLoadingStatus record = {};
        std::snprintf(record.path, sizeof record.path, "%s", "/forced/status.wav");
        record.status = self->forcedStatus.load();
        std::memcpy(p.getProperty.outData, &record, std::min<std::size_t>(*p.getProperty.ioDataSize, sizeof record));
        return noErr;
      }
      break;
    case kAudioUnitSetPropertySelect:
      // Only the latest status write is kept, as raw bytes, whereas path writes pile up in order.
      // Both still go on to the real unit.
      if (p.setProperty.inID == kCathedrixProperty_IRLoadingStatus) {
        const auto* bytes = static_cast<const unsigned char*>(p.setProperty.inData);
        self->lastStatusWrite.assign(bytes, bytes + p.setProperty.inDataSize);
      }
      if (p.setProperty.inID == kCathedrixProperty_IRFilename)
        self->pathWrites.emplace_back(static_cast<const char*>(p.setProperty.inData), p.setProperty.inDataSize);
      break;
    default:
      break;
  }
  return cathedrix::component::CallInstance(self->real_, *params);
}

// ---------------------------------------------------------------- files

std::string ScratchFolder(const std::string& name) {
  // mkdtemp writes the chosen name into its argument, hence the writable, null-terminated copy.
  // The result is an empty string when no folder could be made.
  std::string base = testsupport::temporaryPattern("cathedrix-editor-" + name);
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');
  const char* made = ::mkdtemp(buffer.data());
  return made ? made : "";
}

std::string ShotsFolder() {
  // Worked out once per process, since ScratchFolder makes a new folder at each call and the
  // pictures of a run belong together. A variable that is set but empty counts as unset.
  static const std::string folder = [] {
    const char* given = std::getenv("CATHEDRIX_EDITOR_SHOTS");
    if (given && *given) {
      ::mkdir(given, 0755);
      return std::string(given);
    }
    return ScratchFolder("shots");
  }();
  return folder;
}

// Writes decaying noise from a fixed seed, so equal arguments give equal samples. The path is
// returned even when the file could not be opened; the failed expectation reports that.
std::string WriteIR(const std::string& path, int channels, double seconds, int rate) {
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << path;
  if (!file) return path;
  const auto frames = static_cast<sf_count_t>(seconds * rate);
  std::mt19937 random(1234);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> block(static_cast<std::size_t>(channels));
  for (sf_count_t i = 0; i < frames; ++i) {
    // Falls from 1 to about exp(-5), or 0.0067, over the file, whatever its length.
    const float envelope = std::exp(-5.0f * static_cast<float>(i) / static_cast<float>(frames));
    // One interleaved frame, with a separate random draw per channel, so the channels differ.
    for (int c = 0; c < channels; ++c) block[static_cast<std::size_t>(c)] = 0.8f * envelope * noise(random);
    sf_writef_float(file, block.data(), 1);
  }
  sf_close(file);
  return path;
}

// ---------------------------------------------------------------- pictures

double CompareWithOffscreen(GtkWidget* window, const std::string& name) {
  // Gives the share of pixels, from 0 to 1, in which the window on screen differs from the same
  // widget drawn into memory. It returns 1.0 when there is no usable capture.
  Settle();
  EXPECT_TRUE(WaitForDrawing(window)) << name << ": the window was not painted";
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  int width = gtk_widget_get_allocated_width(window);
  int height = gtk_widget_get_allocated_height(window);
  GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, width, height);
  EXPECT_NE(screen, nullptr);
  if (!screen) return 1.0;
  // At a desktop scale of 2 the window has twice the pixels; so does the reference.
  const int scale = gtk_widget_get_scale_factor(window);
  // The comparison below indexes the capture by the scaled width, so a capture of another width
  // must not get that far.
  if (gdk_pixbuf_get_width(screen) != width * scale) {
    ADD_FAILURE() << "capture of " << gdk_pixbuf_get_width(screen) << " pixels for " << width << " at scale " << scale;
    g_object_unref(screen);
    return 1.0;
  }
  // From here on both sizes are in device pixels: 400 at scale 2 becomes 800.
  width *= scale;
  height *= scale;

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // Lets the widget draw in its own units while filling all the pixels of the larger surface.
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  const std::string folder = ShotsFolder();
  const std::string file = scale == 1 ? name : name + "-scale" + std::to_string(scale);
  // Both pictures are saved before the comparison, so they exist whatever its outcome.
  gdk_pixbuf_save(screen, (folder + "/" + file + ".png").c_str(), "png", nullptr, nullptr);
  cairo_surface_write_to_png(surface, (folder + "/" + file + "-reference.png").c_str());

  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* reference = cairo_image_surface_get_data(surface);
  // Rows may be padded and a pixbuf may have three or four channels, so pixels are found by row
  // stride and channel count.
  const int screenStride = gdk_pixbuf_get_rowstride(screen);
  const int screenChannels = gdk_pixbuf_get_n_channels(screen);
  const unsigned char* shown = gdk_pixbuf_get_pixels(screen);
  long differing = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* r = reference + y * stride + x * 4;  // B G R x
      const unsigned char* s = shown + y * screenStride + x * screenChannels;  // R G B
      // The largest of the three channel differences decides: a pixel off by 40 in each channel
      // still matches, one off by 41 in a single channel does not.
      const int d = std::max({std::abs(r[2] - s[0]), std::abs(r[1] - s[1]), std::abs(r[0] - s[2])});
      if (d > 40) ++differing;
    }
  }
  cairo_surface_destroy(surface);
  g_object_unref(screen);
  return static_cast<double>(differing) / (static_cast<double>(width) * height);
}

// Subclasses of the type match too. Only the list is freed; the widgets still belong to GTK, so
// the pointers hold only as long as the windows exist.
std::vector<GtkWidget*> VisibleToplevels(GType type) {
  std::vector<GtkWidget*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    GtkWidget* w = GTK_WIDGET(it->data);
    if (G_TYPE_CHECK_INSTANCE_TYPE(w, type) && gtk_widget_get_visible(w)) found.push_back(w);
  }
  g_list_free(all);
  return found;
}

}  // namespace editortest
