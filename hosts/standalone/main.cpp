// cathedrix: the effect as a JACK program with its editor in a window of its
// own. Exit status: 0, 1 for a failure while running (no JACK server, an
// effect that does not open, a preset that cannot be read), 2 for a usage
// error.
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
#include "hosts/standalone/StandaloneWindow.h"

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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = Parse(argc, argv, options)) return status < 0 ? 0 : status;
  // Read by the effect's log when it is loaded, below.
  if (options.verbose) setenv("CATHEDRIX_LOG", "debug", 1);

  std::string error;
  std::unique_ptr<cathedrix::standalone::JackHost> host = cathedrix::standalone::JackHost::open(options.name, &error);
  if (!host) {
    std::fprintf(stderr, "cathedrix: %s\n", error.c_str());
    return 1;
  }
  cathedrix::CathedrixClient& effect = host->effect();
  if (!options.preset.empty()) {
    cathedrix::CFReference state(CFPropertyListCreateFromXMLFile(options.preset.c_str(), nullptr));
    if (!state) {
      std::fprintf(stderr, "cathedrix: cannot read the preset %s\n", options.preset.c_str());
      return 1;
    }
    const std::string irPath =
        cathedrix::resolveBesidePreset(cathedrix::presetIRFilename(state.get()), options.preset);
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

  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("cathedrix: cannot open the display\n", stderr);
    return 1;
  }
  cathedrix::standalone::StandaloneWindow window(effect, host->name(), options.savePreset);
  if (!window.show(&error)) {
    std::fprintf(stderr, "cathedrix: %s\n", error.c_str());
    return 1;
  }
  // Quit cleanly on SIGINT and SIGTERM: the loop ends, the editor goes, then JACK.
  for (int signal : {SIGINT, SIGTERM})
    g_unix_signal_add(signal, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  gtk_main();
  int status = 0;
  if (!options.savePreset.empty() && !window.savePreset(options.savePreset, &error)) {
    std::fprintf(stderr, "cathedrix: %s\n", error.c_str());
    status = 1;
  }
  window.close();
  host.reset();
  return status;
}
