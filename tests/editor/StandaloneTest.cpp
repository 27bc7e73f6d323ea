// The standalone program as a person runs it: without a JACK server it says
// so and exits 1; with `jackd -d dummy` it shows the editor with the IR given
// on its command line, a dragged mix slider and a typed gain reach the
// effect (read back from the preset it saves), and SIGINT ends it cleanly;
// noise played into it by a JACK client of the test lights the logo (the
// meter) on screen, which fades again when the noise stops. An IR that is
// missing, damaged or still loading stays named in the preset it saves and
// is put in words; a signal at any point of start-up and a JACK server that
// goes away end it with the settings saved.
// Each test runs a JACK server of its own name and a display of its own.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hosts/client/CathedrixClient.h"
#include "hosts/client/PresetState.h"
#include "tests/editor/EditorTestSupport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Starts `command` with its output (both streams) into the file `output`,
// in the test's environment less the variables named in `without`.
pid_t Spawn(const std::vector<std::string>& command, const std::string& output,
            const std::vector<std::string>& without = {}) {
  std::vector<char*> environment;
  for (char** variable = environ; *variable; ++variable) {
    bool dropped = false;
    for (const std::string& name : without)
      dropped = dropped || std::strncmp(*variable, (name + "=").c_str(), name.size() + 1) == 0;
    if (!dropped) environment.push_back(*variable);
  }
  environment.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the process to end, at most `timeout`; its exit status, or -1.
int Wait(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

std::string Read(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// Gives back the entries, segments and files of this user's JACK servers
// that are gone: killed servers keep JACK's machine-wide table of eight full.
void ReclaimDeadJackServers() { Shell("python3 '" JACK_RECLAIM_SCRIPT "'"); }

// Waits until `done` holds, asking every 20 ms, at most `timeout`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void WriteText(const std::string& path, const std::string& text) {
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

// A preset as the effect saves it, with mix `mix` and the IR reference
// `irReference` (written as it stands); false when it cannot be made.
bool WritePreset(const std::string& path, const std::string& irReference, float mix) {
  auto opened = cathedrix::CathedrixClient::open();
  if (!opened.ok() || !opened.value->setParameter(kCathedrixParam_DryWetMix, mix).ok()) return false;
  cathedrix::Result<cathedrix::CFReference> state = opened.value->copyState();
  if (!state.ok()) return false;
  cathedrix::CFReference named = cathedrix::presetWithIRFilename(state.value.get(), irReference);
  cathedrix::PresetXml xml = cathedrix::presetXml(named.get());
  if (!xml.data) return false;
  const auto* data = static_cast<CFDataRef>(xml.data.get());
  WriteText(path, std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                              static_cast<std::size_t>(CFDataGetLength(data))));
  return true;
}

// The value of one parameter in a preset file, read back through the client.
float PresetParameter(const std::string& path, AudioUnitParameterID id) {
  auto opened = cathedrix::CathedrixClient::open();
  cathedrix::CFReference state(CFPropertyListCreateFromXMLFile(path.c_str(), nullptr));
  if (!opened.ok() || !state || !opened.value->restoreState(state.get()).ok()) return -1000.0f;
  return opened.value->parameter(id).value;
}

// A JACK client of the test's own: two outputs that play noise while asked
// to, silence otherwise.
class NoiseSource {
 public:
  NoiseSource() {
    client_ = jack_client_open("noise", JackNoStartServer, nullptr);
    if (!client_) return;
    for (int i = 0; i < 2; ++i)
      ports_[i] = jack_port_register(client_, i ? "out_2" : "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client_, &NoiseSource::process, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~NoiseSource() {
    if (client_) jack_client_close(client_);
  }
  bool connectTo(const std::string& client) {
    return client_ && jack_connect(client_, "noise:out_1", (client + ":in_1").c_str()) == 0 &&
           jack_connect(client_, "noise:out_2", (client + ":in_2").c_str()) == 0;
  }
  void play(bool on) { playing_.store(on); }

 private:
  static int process(jack_nframes_t frames, void* argument) {
    auto* self = static_cast<NoiseSource*>(argument);
    for (jack_port_t* port : self->ports_) {
      auto* out = static_cast<float*>(jack_port_get_buffer(port, frames));
      for (jack_nframes_t i = 0; i < frames; ++i) {
        self->seed_ = self->seed_ * 1664525u + 1013904223u;
        out[i] = self->playing_.load() ? 0.8f * (static_cast<float>(self->seed_ >> 8) / 8388608.0f - 1.0f) : 0.0f;
      }
    }
    return 0;
  }
  jack_client_t* client_ = nullptr;
  jack_port_t* ports_[2] = {nullptr, nullptr};
  std::atomic<bool> playing_{false};
  std::uint32_t seed_ = 1;  // the process thread's
};

// What a shell command prints on its standard output.
std::string Capture(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// Where a window is on screen, as found when asked: the places below are
// offsets in the program's window, wherever it shows.
struct Place {
  int x = -1, y = -1, width = 0, height = 0;
  bool found() const { return width > 0 && height > 0; }
};

// The first visible window whose name matches `pattern` (a regular
// expression, as xdotool takes it), once it is mapped (at most 90 s).
Place WindowPlace(const std::string& pattern) {
  const std::string text = Capture("timeout 90 xdotool search --sync --onlyvisible --name '" + pattern +
                                   "' getwindowgeometry --shell 2> /dev/null");
  Place place;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") place.x = value;
    if (key == "Y") place.y = value;
    if (key == "WIDTH") place.width = value;
    if (key == "HEIGHT") place.height = value;
  }
  return place;
}

// "WxH+X+Y" of the rectangle at (x, y) of the window, w x h large.
std::string Crop(const Place& window, int x, int y, int w, int h) {
  return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(window.x + x) + "+" +
         std::to_string(window.y + y);
}

// A picture of the program's window (900 x 420 from its corner) saved as
// `name` among the pictures; false when it could not be taken.
bool Screenshot(const Place& window, const std::string& name) {
  return Shell("import -window root png:- | convert - -crop " + Crop(window, 0, 0, 900, 420) + " +repage '" +
               editortest::ShotsFolder() + "/" + name + ".png'") == 0;
}

// The share (0 to 1) of the window's rectangle at (x, y), w x h large,
// covered by the waveform's fill (a pale red).
double WaveformFill(const Place& window, int x, int y, int w, int h) {
  const std::string text = Capture("import -window root png:- | convert - -crop " + Crop(window, x, y, w, h) +
                                   " +repage -fuzz 6% -fill black -opaque 'rgb(214,173,173)' -fill white +opaque "
                                   "black -format '%[fx:1-mean]' info: 2> /dev/null");
  return text.empty() ? 0.0 : std::atof(text.c_str());
}
// The waveform drawn beyond the unit impulse's (which ends 130 px into
// the view): a response of its own is in.
bool AResponseIsDrawn(const Place& window) { return WaveformFill(window, 140, 60, 300, 180) > 0.002; }
// The editor has drawn its waveform (the unit impulse's, or any other).
bool TheWaveformIsDrawn(const Place& window) { return WaveformFill(window, 40, 60, 80, 90) > 0.05; }

// How dark the logo's corner of the waveform is on screen (0 white, 255
// black, averaged), from a screenshot saved as `name` among the pictures.
double LogoDarkness(const Place& window, const std::string& name) {
  if (!Screenshot(window, name)) return -1.0;
  const std::string file = editortest::ShotsFolder() + "/" + name + ".png";
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!shot) return -1.0;
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  double sum = 0.0;
  int count = 0;
  for (int y = 205; y < 258; ++y)
    for (int x = 14; x < 94; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      sum += 255.0 - (p[0] + p[1] + p[2]) / 3.0;
      ++count;
    }
  g_object_unref(shot);
  return sum / count;
}

class Standalone : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = editortest::ScratchFolder("standalone");
    // The same name at each run of a test: JACK keeps a machine-wide table
    // of eight servers, and the entry of a server that was killed stays until
    // one of its name starts again.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Its start, and a mark of the whole name and of the build folder: a
    // jackd started under a name in use removes the running server's socket
    // before it gives up, so the same test run from another checkout at the
    // same time would break this one; and the sockets' paths, which hold the
    // name, must stay within the 108 bytes a socket's path may have.
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    char here[4096] = "";
    if (!::getcwd(here, sizeof here)) here[0] = '\0';
    char mark[16];
    std::snprintf(mark, sizeof mark, "%08zx", std::hash<std::string>()(name + "@" + here) & 0xffffffffu);
    server = "cathedrix-" + name.substr(0, 32) + "-" + mark;
    for (char& c : server)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '-';
    ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    ::setenv("CATHEDRIX_LOG", "off", 1);
  }
  void TearDown() override {
    if (program > 0) {
      ::kill(program, SIGKILL);
      Wait(program, 5s);
    }
    StopJack();
  }
  // Ends the server; one that had to be killed leaves its entry in JACK's
  // table, which is given back at once.
  void StopJack() {
    if (jackd <= 0) return;
    ::kill(jackd, SIGTERM);
    if (Wait(jackd, 10s) < 0) {
      ::kill(jackd, SIGKILL);
      Wait(jackd, 5s);
      ReclaimDeadJackServers();
    }
    jackd = -1;
  }
  // A server of the test's own name, up and taking clients. While the
  // machine's table of servers is full (other programs run theirs), or one
  // of that name still runs, jackd ends at once: it is tried again for a
  // minute and a half; before each try, what dead servers still hold in the
  // table is given back. On a busy machine a fresh server now and then
  // refuses its first client ("Cannot create new client"): that one is
  // stopped and another started. The server gets SIGTERM when the test
  // program ends, even by a signal.
  void StartJack() {
    std::string logs;
    const auto giveUp = std::chrono::steady_clock::now() + 90s;
    for (int attempt = 1; std::chrono::steady_clock::now() < giveUp; ++attempt) {
      ReclaimDeadJackServers();
      jackd = Spawn({"setpriv", "--pdeathsig", "TERM", "jackd", "--no-realtime", "-n", server, "-d", "dummy", "-r",
                     "48000", "-p", "512"},
                    folder + "/jackd.log");
      ASSERT_GT(jackd, 0);
      bool ended = false;
      for (int i = 0; i < 20 && !ended; ++i) {
        if (Shell("jack_wait -w -t 1 > /dev/null 2>&1") == 0) return;
        int status = 0;
        ended = ::waitpid(jackd, &status, WNOHANG) == jackd;
      }
      if (attempt <= 3) logs += "attempt " + std::to_string(attempt) + ":\n" + Read(folder + "/jackd.log");
      if (!ended) StopJack();
      jackd = -1;
      std::this_thread::sleep_for(2s);  // room in the table comes when another server ends
    }
    FAIL() << "no JACK server took a client\n" << logs;
  }
  std::string folder, server;
  pid_t jackd = -1, program = -1;
};

TEST_F(Standalone, WithoutAJackServerItSaysSoAndExitsWithStatusOne) {
  const pid_t pid = Spawn({CATHEDRIX_PROGRAM}, folder + "/out.txt");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Wait(pid, 30s), 1);
  EXPECT_NE(Read(folder + "/out.txt").find("cathedrix: no JACK server is running"), std::string::npos)
      << Read(folder + "/out.txt");
}

TEST_F(Standalone, ShowsTheEditorTakesEditsAndQuitsCleanly) {
  StartJack();
  const std::string ir = editortest::WriteIR(folder + "/hall.wav", 2, 2.0);
  const std::string preset = folder + "/settings.aupreset";
  program = Spawn({CATHEDRIX_PROGRAM, "--ir", ir, "--save-preset", preset, "--name", "cx"}, folder + "/out.txt");
  ASSERT_GT(program, 0);
  // Away from the screen's corner, so that every place below is found from
  // the window's own.
  ASSERT_TRUE(WindowPlace("Cathedrix \\(cx\\)").found()) << "no window";
  ASSERT_EQ(Shell("xdotool search --onlyvisible --name 'Cathedrix \\(cx\\)' windowmove --sync %1 37 23"), 0);
  const Place window = WindowPlace("Cathedrix \\(cx\\)");
  ASSERT_TRUE(window.found());
  EXPECT_EQ(37, window.x);
  EXPECT_EQ(23, window.y);
  // The load and the editor's first reports: the hall is drawn.
  ASSERT_TRUE(WaitFor([&] { return AResponseIsDrawn(window); }, 90s)) << "hall.wav is not drawn";
  EXPECT_TRUE(Screenshot(window, "standalone-loaded"));
  EXPECT_EQ(Shell("jack_lsp cx > " + folder + "/ports.txt"), 0);
  const std::string ports = Read(folder + "/ports.txt");
  for (const char* port : {"cx:in_1", "cx:in_2", "cx:out_1", "cx:out_2"})
    EXPECT_NE(ports.find(port), std::string::npos) << ports;

  // Drag the mix knob (at 70 %) towards the left end; type a gain.
  auto at = [&window](int x, int y) {
    return " mousemove " + std::to_string(window.x + x) + " " + std::to_string(window.y + y);
  };
  EXPECT_EQ(Shell("xdotool" + at(556, 282) + " mousedown 1" + at(400, 282) + at(250, 282) + " mouseup 1"), 0);
  EXPECT_EQ(Shell("xdotool" + at(800, 320) + " click --repeat 3 1 key ctrl+a type -- '-6'"), 0);
  EXPECT_EQ(Shell("xdotool key Return"), 0);
  // The window takes its events in order: once the preset that Ctrl+S saves
  // is there, the edits before it have reached the effect (a loaded machine
  // may take a while; a quit before then would save the old settings).
  std::remove(preset.c_str());
  EXPECT_EQ(Shell("xdotool key ctrl+s"), 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::access(preset.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::access(preset.c_str(), F_OK), 0) << "Ctrl+S saved no preset";
  EXPECT_TRUE(Screenshot(window, "standalone-edited"));

  ::kill(program, SIGINT);
  EXPECT_EQ(Wait(program, 20s), 0) << Read(folder + "/out.txt");
  program = -1;

  // What the program saved, read back through the client.
  auto opened = cathedrix::CathedrixClient::open();
  ASSERT_TRUE(opened.ok()) << opened.status.text();
  cathedrix::CFReference state(CFPropertyListCreateFromXMLFile(preset.c_str(), nullptr));
  ASSERT_TRUE(state) << "no preset at " << preset;
  ASSERT_TRUE(opened.value->restoreState(state.get()).ok());
  const float mix = opened.value->parameter(kCathedrixParam_DryWetMix).value;
  EXPECT_LT(mix, 60.0f) << "the drag moved the mix";
  EXPECT_GE(mix, 0.0f);
  EXPECT_FLOAT_EQ(opened.value->parameter(kCathedrixParam_OutputGain).value, -6.0f);
  EXPECT_NE(Read(preset).find("hall.wav"), std::string::npos);
}

TEST_F(Standalone, TheLogoLightsWhileAudioPlaysThroughItAndFadesAfter) {
  StartJack();
  program = Spawn({CATHEDRIX_PROGRAM, "--name", "cm"}, folder + "/out.txt");
  ASSERT_GT(program, 0);
  const Place window = WindowPlace("Cathedrix \\(cm\\)");
  ASSERT_TRUE(window.found()) << "no window";
  ASSERT_TRUE(WaitFor([&] { return TheWaveformIsDrawn(window); }, 90s)) << "the editor drew no waveform";
  const double atRest = LogoDarkness(window, "standalone-meter-at-rest");
  ASSERT_GT(atRest, 0.0);

  NoiseSource noise;
  ASSERT_TRUE(noise.connectTo("cm")) << "the noise client does not reach cm's inputs";
  noise.play(true);
  double playing = 0.0;
  EXPECT_TRUE(WaitFor([&] { return (playing = LogoDarkness(window, "standalone-meter-playing")) > 2.0 * atRest; }, 60s))
      << "at rest " << atRest << ", playing " << playing;

  noise.play(false);
  double after = 0.0;
  EXPECT_TRUE(WaitFor([&] { return (after = LogoDarkness(window, "standalone-meter-after")) < atRest * 1.2 + 1.0; }, 60s))
      << "at rest " << atRest << ", after " << after;

  ::kill(program, SIGINT);
  EXPECT_EQ(Wait(program, 20s), 0) << Read(folder + "/out.txt");
  program = -1;
}

// A real drag under the display: a file dragged from a window of another
// program (the test's drag source) and dropped onto the waveform loads it.
TEST_F(Standalone, AFileDraggedFromAnotherProgramAndDroppedOnTheEditorLoads) {
  StartJack();
  const std::string dropped = editortest::WriteIR(folder + "/dropped.wav", 2, 0.5);
  const std::string preset = folder + "/settings.aupreset";
  program = Spawn({CATHEDRIX_PROGRAM, "--save-preset", preset, "--name", "cd"}, folder + "/out.txt");
  ASSERT_GT(program, 0);
  const Place window = WindowPlace("Cathedrix \\(cd\\)");
  ASSERT_TRUE(window.found()) << "no window";
  const pid_t source = Spawn({DRAG_SOURCE_PROGRAM, dropped, "300", "600"}, folder + "/source.txt");
  ASSERT_GT(source, 0);
  const Place from = WindowPlace("^drag source$");
  ASSERT_TRUE(from.found()) << "no drag source";
  // The editor ready: its unit impulse drawn.
  ASSERT_TRUE(WaitFor([&] { return TheWaveformIsDrawn(window); }, 90s)) << "the editor drew no waveform";
  // Press on the source's button, move in small steps (past the drag
  // threshold, then over the editor's waveform), release there; the pauses
  // are the hand's pace, which the drop protocol's messages keep up with.
  const int x0 = from.x + from.width / 2, y0 = from.y + from.height / 2;
  const int x1 = window.x + 200, y1 = window.y + 160;
  std::string drag = "xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1";
  for (int step = 1; step <= 20; ++step)
    drag += " sleep 0.05 mousemove " + std::to_string(x0 + (x1 - x0) * step / 20) + " " +
            std::to_string(y0 + (y1 - y0) * step / 20);
  drag += " sleep 0.3 mousemove " + std::to_string(x1) + " " + std::to_string(y1) + " sleep 0.3 mouseup 1";
  EXPECT_EQ(Shell(drag), 0);
  EXPECT_TRUE(WaitFor([&] { return Read(folder + "/source.txt").find("drag ended") != std::string::npos; }, 60s))
      << "no drag took place";
  EXPECT_TRUE(WaitFor([&] { return AResponseIsDrawn(window); }, 90s)) << "the dropped file is not drawn";
  EXPECT_TRUE(Screenshot(window, "standalone-dropped"));
  ::kill(source, SIGTERM);
  Wait(source, 5s);

  ::kill(program, SIGINT);
  EXPECT_EQ(Wait(program, 20s), 0) << Read(folder + "/out.txt");
  program = -1;
  EXPECT_NE(Read(preset).find("dropped.wav"), std::string::npos) << "the dropped file is not the IR in use";
}

// ----- an IR that does not play stays named, and is put in words -----

// Runs the program from spawn to SIGTERM on a server of the fixture's.
class StandaloneEnding : public Standalone {
 protected:
  // Waits for the window titled with `name`; false when none came.
  bool WaitForWindow(const std::string& name) {
    return Shell("timeout 90 xdotool search --sync --onlyvisible --name 'Cathedrix \\(" + name + "\\)' > /dev/null") ==
           0;
  }
  std::string Output() { return Read(folder + "/out.txt"); }
};

struct KeptIRCase {
  const char* name;
  // Makes the case's files in `folder`; the program's arguments but its name.
  std::function<std::vector<std::string>(const std::string& folder)> arrange;
  std::string said;       // a line of the program's output ("{dir}": the folder), "" for none
  std::string reference;  // the IR reference the saved preset holds (as text)
  std::string savedTo;    // the preset it saves, in the folder
  float mix;              // the mix the saved preset holds
};

void PrintTo(const KeptIRCase& c, std::ostream* out) { *out << c.name; }

std::string InFolder(std::string text, const std::string& folder) {
  for (std::string::size_type at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, folder);
  return text;
}

class KeptIR : public StandaloneEnding, public ::testing::WithParamInterface<KeptIRCase> {};

TEST_P(KeptIR, TheSavedPresetNamesTheIRAskedFor) {
  const KeptIRCase& c = GetParam();
  StartJack();
  std::vector<std::string> command = {CATHEDRIX_PROGRAM, "--name", "ck"};
  for (const std::string& word : c.arrange(folder)) command.push_back(word);
  const std::string saved = folder + "/" + c.savedTo;
  program = Spawn(command, folder + "/out.txt");
  ASSERT_GT(program, 0);
  ASSERT_TRUE(WaitForWindow("ck")) << Output();
  const std::string said = InFolder(c.said, folder);
  if (!said.empty()) {
    EXPECT_TRUE(WaitFor([&] { return Output().find("cathedrix: " + said) != std::string::npos; }, 60s))
        << "expected \"" << said << "\" in:\n" << Output();
    // The same words in the window, beside Save Preset.
    EXPECT_TRUE(Screenshot(WindowPlace("Cathedrix \\(ck\\)"), std::string("standalone-kept-") + c.name));
  }
  ::kill(program, SIGTERM);
  EXPECT_EQ(Wait(program, 30s), 0) << Output();
  program = -1;
  const std::string preset = Read(saved);
  EXPECT_NE(preset.find("<string>" + InFolder(c.reference, folder) + "</string>"), std::string::npos) << preset;
  EXPECT_NEAR(PresetParameter(saved, kCathedrixParam_DryWetMix), c.mix, 0.01f);
}

// A file that calls itself a WAVE file and holds none.
std::vector<std::string> DamagedIR(const std::string& folder) {
  WriteText(folder + "/damaged.wav", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20) + "not a sound at all");
  return {"--ir", folder + "/damaged.wav", "-s", folder + "/saved.aupreset"};
}

INSTANTIATE_TEST_SUITE_P(
    Standalone, KeptIR,
    ::testing::Values(
        KeptIRCase{"MissingIR",
                   [](const std::string& dir) {
                     return std::vector<std::string>{"--ir", dir + "/missing.wav", "-s", dir + "/saved.aupreset"};
                   },
                   "{dir}/missing.wav: not found", "{dir}/missing.wav", "saved.aupreset", 70.0f},
        KeptIRCase{"DamagedIR", DamagedIR, "{dir}/damaged.wav: An error occurred in ExtAudioFileOpen",
                   "{dir}/damaged.wav", "saved.aupreset", 70.0f},
        // Saved over itself: the reference comes back as it was stored.
        KeptIRCase{"PresetWhoseIRIsMissing",
                   [](const std::string& dir) {
                     WritePreset(dir + "/kept.aupreset", "gone.wav", 25.0f);
                     return std::vector<std::string>{"-p", dir + "/kept.aupreset", "-s", dir + "/kept.aupreset"};
                   },
                   "{dir}/gone.wav: not found", "gone.wav", "kept.aupreset", 25.0f},
        // Ended while a long IR still loads (or just after: it is named either way).
        KeptIRCase{"SignalDuringALoad",
                   [](const std::string& dir) {
                     editortest::WriteIR(dir + "/long.wav", 2, 30.0);
                     return std::vector<std::string>{"--ir", dir + "/long.wav", "-s", dir + "/saved.aupreset"};
                   },
                   "", "{dir}/long.wav", "saved.aupreset", 70.0f}),
    [](const ::testing::TestParamInfo<KeptIRCase>& info) { return std::string(info.param.name); });

// ----- what ends the program -----

TEST_F(StandaloneEnding, TheJackServerGoingAwayIsSaidAndEndsItWithStatusOneAfterSaving) {
  StartJack();
  const std::string ir = editortest::WriteIR(folder + "/hall.wav", 2, 0.5);
  const std::string saved = folder + "/saved.aupreset";
  program = Spawn({CATHEDRIX_PROGRAM, "--ir", ir, "-s", saved, "--name", "cg"}, folder + "/out.txt");
  ASSERT_GT(program, 0);
  ASSERT_TRUE(WaitForWindow("cg")) << Output();
  ::kill(jackd, SIGTERM);
  EXPECT_GE(Wait(jackd, 20s), 0);
  jackd = -1;
  EXPECT_EQ(Wait(program, 30s), 1) << Output();
  program = -1;
  EXPECT_NE(Output().find("cathedrix: the JACK server has gone away"), std::string::npos) << Output();
  EXPECT_NE(Read(saved).find("hall.wav"), std::string::npos) << "no preset saved";
}

// SIGTERM as soon as the program's JACK ports exist, long before its window.
TEST_F(StandaloneEnding, ASignalBeforeTheWindowShowsEndsItCleanlyWithThePresetSaved) {
  StartJack();
  const std::string ir = editortest::WriteIR(folder + "/hall.wav", 2, 0.5);
  const std::string saved = folder + "/saved.aupreset";
  jack_client_t* watcher = jack_client_open("watcher", JackNoStartServer, nullptr);
  ASSERT_NE(watcher, nullptr);
  program = Spawn({CATHEDRIX_PROGRAM, "--ir", ir, "-s", saved, "--name", "cs"}, folder + "/out.txt");
  ASSERT_GT(program, 0);
  const bool registered = WaitFor([&] { return jack_port_by_name(watcher, "cs:in_1") != nullptr; }, 60s);
  ::kill(program, SIGTERM);
  jack_client_close(watcher);
  ASSERT_TRUE(registered) << Output();
  EXPECT_EQ(Wait(program, 30s), 0) << Output();
  program = -1;
  EXPECT_NE(Read(saved).find("hall.wav"), std::string::npos) << "no preset saved";
}

// A build with LeakSanitizer checks the program at exit; what the system
// libraries under GTK keep for the life of the process is no leak of ours, so
// a user of that build needs no suppression file for a clean exit. (In a
// build without it this only shows a clean exit.)
TEST_F(StandaloneEnding, ItEndsCleanlyWithoutASuppressionFileOfTheUsers) {
  StartJack();
  program = Spawn({CATHEDRIX_PROGRAM, "--name", "cl"}, folder + "/out.txt", {"LSAN_OPTIONS"});
  ASSERT_GT(program, 0);
  ASSERT_TRUE(WaitForWindow("cl")) << Output();
  ::kill(program, SIGINT);
  EXPECT_EQ(Wait(program, 60s), 0) << Output();
  program = -1;
  EXPECT_EQ(Output().find("LeakSanitizer"), std::string::npos) << Output();
}

}  // namespace
