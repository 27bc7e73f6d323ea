// cathedrix: the effect as a JACK program with its editor in a window of its
// own. Exit status: 0, 1 for a failure while running (no JACK server, an
// effect that does not open, a preset that cannot be read or written, the
// JACK server gone away), 2 for a usage error.
#include <getopt.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "hosts/client/PresetState.h"
#include "hosts/standalone/JackHost.h"
#include "hosts/standalone/PresetSave.h"
#include "hosts/standalone/StandaloneWindow.h"
#include "hosts/standalone/Wakeup.h"

#if defined(__SANITIZE_ADDRESS__)
// A build with LeakSanitizer checks at exit what is still allocated. The
// system libraries under GTK and JACK keep caches and singletons for the
// life of the process (fonts, the type system, the bus and display
// connections): not leaks of ours, and a user of that build should get a
// clean exit without a suppression file. System libraries only; anything of
// ours stays reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libjack.so\n";
}
#endif

namespace {

struct Options {
  std::string ir;
  std::string preset;
  std::string savePreset;
  std::string name = "cathedrix";
  bool connect = false;
  bool verbose = false;
};

void Usage(FILE* to) {
  std::fputs(
      "Usage: cathedrix [OPTIONS]\n"
      "Plays the Cathedrix convolution reverb live as a JACK client (two inputs, two\n"
      "outputs; PipeWire's JACK serves it too), with its editor in a window.\n"
      "\n"
      "  -i, --ir FILE            impulse response to load (WAV, AIFF, SDIR, FLAC, ...)\n"
      "  -p, --preset FILE        settings to start from (an .aupreset-shaped preset)\n"
      "  -s, --save-preset FILE   where Save Preset (Ctrl+S) writes; also written when the program ends\n"
      "  -c, --connect            connect to the system's capture and playback ports\n"
      "  -n, --name NAME          JACK client name (default cathedrix)\n"
      "  -v, --verbose            also show the engine's own log lines\n"
      "  -h, --help               this text\n"
      "      --version            the version\n"
      "\n"
      "Without a JACK server running it says so and exits with status 1; a usage\n"
      "error exits with status 2.\n",
      to);
}

// 0 to go on, else the exit status.
int Parse(int argc, char** argv, Options& options) {
  static const option longOptions[] = {{"ir", required_argument, nullptr, 'i'},
                                       {"preset", required_argument, nullptr, 'p'},
                                       {"save-preset", required_argument, nullptr, 's'},
                                       {"connect", no_argument, nullptr, 'c'},
                                       {"name", required_argument, nullptr, 'n'},
                                       {"verbose", no_argument, nullptr, 'v'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, 'V'},
                                       {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "i:p:s:cn:vh", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'i': options.ir = optarg; break;
      case 'p': options.preset = optarg; break;
      case 's': options.savePreset = optarg; break;
      case 'c': options.connect = true; break;
      case 'n': options.name = optarg; break;
      case 'v': options.verbose = true; break;
      case 'h': Usage(stdout); return -1;
      case 'V': std::printf("cathedrix %s\n", CATHEDRIX_VERSION); return -1;
      default: Usage(stderr); return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "cathedrix: unexpected argument '%s'\n", argv[optind]);
    Usage(stderr);
    return 2;
  }
  if (options.name.empty()) {
    std::fputs("cathedrix: the client name must not be empty\n", stderr);
    return 2;
  }
  return 0;
}

// What ends the program: SIGINT or SIGTERM (at any point of start-up too),
// the window closed, or the JACK server gone. Main thread.
struct Ending {
  bool asked = false;
  int status = 0;
  void now(int exitStatus) {
    asked = true;
    if (exitStatus > status) status = exitStatus;
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  // Runs what waits on the main loop (a signal, a wakeup) between the steps
  // of start-up; whether the program is to end.
  bool due() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    return asked;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = Parse(argc, argv, options)) return status < 0 ? 0 : status;
  // Read by the effect's log when it is loaded, below.
  if (options.verbose) setenv("CATHEDRIX_LOG", "debug", 1);

  using cathedrix::standalone::IRChoice;
  using cathedrix::standalone::JackHost;
  using cathedrix::standalone::StandaloneWindow;
  // Signals first: from here on SIGINT and SIGTERM end the program as a
  // closed window does, settings saved, however far start-up has come.
  Ending ending;
  for (int signal : {SIGINT, SIGTERM})
    g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
      static_cast<Ending*>(data)->now(0);
      return G_SOURCE_REMOVE;  // a second signal ends it at once
    }, &ending);

  std::unique_ptr<JackHost> host;
  std::unique_ptr<IRChoice> choice;
  std::unique_ptr<StandaloneWindow> window;
  bool saidServerGone = false;
  // Declared before what raises it (JACK's threads, the effect's loader),
  // so it outlives them.
  cathedrix::standalone::Wakeup wakeup([&] {
    if (host && host->serverGone() && !saidServerGone) {
      saidServerGone = true;
      const std::string reason = host->shutdownReason();
      std::fprintf(stderr, "cathedrix: the JACK server has gone away%s%s; the program ends\n",
                   reason.empty() ? "" : ": ", reason.c_str());
      ending.now(1);
    }
    if (!choice) return;
    const std::string failure = choice->newFailure();
    if (!failure.empty()) std::fprintf(stderr, "cathedrix: %s\n", failure.c_str());
    if (window) window->showFailure(choice->failure());
  });

  std::string error;
  host = JackHost::open(options.name, &wakeup, &error);
  if (!host) {
    std::fprintf(stderr, "cathedrix: %s\n", error.c_str());
    return 1;
  }
  cathedrix::CathedrixClient& effect = host->effect();
  choice.reset(new IRChoice(effect, host->sampleRate()));
  effect.setNotificationHandler([&wakeup](const cathedrix::Notification& note) {
    if (note.id == kCathedrixProperty_IRLoadingStatus) wakeup.raise();
  });
  if (!options.preset.empty()) {
    cathedrix::CFReference state(CFPropertyListCreateFromXMLFile(options.preset.c_str(), nullptr));
    if (!state) {
      std::fprintf(stderr, "cathedrix: cannot read the preset %s\n", options.preset.c_str());
      return 1;
    }
    const std::string stored = cathedrix::presetIRFilename(state.get());
    const std::string irPath = cathedrix::resolveBesidePreset(stored, options.preset);
    choice->fromPreset(options.preset, stored, irPath);
    cathedrix::CFReference resolved = cathedrix::presetWithIRFilename(state.get(), irPath);
    const cathedrix::Status restored = effect.restoreState(resolved ? resolved.get() : state.get());
    if (!restored.ok()) {
      std::fprintf(stderr, "cathedrix: cannot restore the preset %s: %s\n", options.preset.c_str(),
                   restored.text().c_str());
      return 1;
    }
  }
  if (!options.ir.empty()) effect.setIRFilename(options.ir);
  if (!host->start(&error)) {
    std::fprintf(stderr, "cathedrix: %s\n", error.c_str());
    return 1;
  }
  if (options.connect && host->connectToSystemPorts() == 0)
    std::fputs("cathedrix: no system ports to connect to\n", stderr);

  if (!ending.due()) {
    if (!gtk_init_check(&argc, &argv)) {
      std::fputs("cathedrix: cannot open the display\n", stderr);
      return 1;
    }
    window.reset(new StandaloneWindow(effect, *choice, host->name(), options.savePreset));
    window->showFailure(choice->failure());
    if (!window->show(&error)) {
      std::fprintf(stderr, "cathedrix: %s\n", error.c_str());
      return 1;
    }
    g_signal_connect(window->widget(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Ending*>(data)->now(0);
                       return TRUE;  // the program closes the window itself, after the loop
                     }),
                     &ending);
    if (!ending.due()) gtk_main();
  }
  if (!options.savePreset.empty() && !cathedrix::standalone::savePreset(*choice, options.savePreset, &error)) {
    std::fprintf(stderr, "cathedrix: %s\n", error.c_str());
    ending.now(1);
  }
  effect.setNotificationHandler({});
  if (window) window->close();
  window.reset();
  host.reset();
  return ending.status;
}
