// A GTK 2 host of the plug-in's UI, using suil the way Ardour does: the
// container type is ui:GtkUI, so suil wraps our X11 UI with its x11_in_gtk2
// wrapper. No DSP: the host answers port events itself and prints every port
// write on standard output ("write PORT VALUE" for controls, "atom PORT
// BYTES" for atoms), and "embedded CHILD_PID" once the editor shows.
//
//   cathedrix_gtk2_host BUNDLE_FOLDER
#include <gtk/gtk.h>
#include <suil/suil.h>

#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hosts/lv2/PluginURIs.h"

namespace {

std::map<std::string, LV2_URID> uris;
std::vector<std::string> names;

LV2_URID Map(LV2_URID_Map_Handle, const char* uri) {
  auto found = uris.find(uri);
  if (found != uris.end()) return found->second;
  names.push_back(uri);
  return uris[uri] = static_cast<LV2_URID>(names.size());
}

void Write(SuilController, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
  if (protocol == 0 && size == sizeof(float)) {
    float value;
    std::memcpy(&value, buffer, sizeof value);
    std::printf("write %u %g\n", port, static_cast<double>(value));
  } else {
    std::printf("atom %u %u\n", port, size);
  }
  std::fflush(stdout);
}

uint32_t Index(SuilController, const char*) { return LV2UI_INVALID_PORT_INDEX; }

}  // namespace

int main(int argc, char** argv) {
  suil_init(&argc, &argv, SUIL_ARG_NONE);
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fputs("usage: cathedrix_gtk2_host BUNDLE_FOLDER\n", stderr);
    return 2;
  }
  const std::string bundle = std::string(argv[1]) + "/";
  const std::string binary = bundle + "cathedrix_ui.so";
  LV2_URID_Map map = {nullptr, Map};
  const LV2_Feature mapFeature = {LV2_URID__map, &map};
  const LV2_Feature* features[] = {&mapFeature, nullptr};

  SuilHost* host = suil_host_new(Write, Index, nullptr, nullptr);
  SuilInstance* instance = suil_instance_new(host, nullptr, LV2_UI__GtkUI, CATHEDRIX_LV2_STEREO_URI,
                                             CATHEDRIX_LV2_URI "#ui", LV2_UI__X11UI, bundle.c_str(), binary.c_str(),
                                             features);
  if (!instance) {
    std::puts("no-ui");  // what a host does then: its own controls
    suil_host_free(host);
    return 1;
  }
  // The control values a host sends to a new UI.
  const float mix = 50.0f, gain = 0.0f;
  suil_instance_port_event(instance, cathedrix_lv2::portIndex(cathedrix_lv2::kMix, 2), sizeof mix, 0, &mix);
  suil_instance_port_event(instance, cathedrix_lv2::portIndex(cathedrix_lv2::kGain, 2), sizeof gain, 0, &gain);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "GTK 2 host");
  gtk_container_add(GTK_CONTAINER(window), static_cast<GtkWidget*>(suil_instance_get_widget(instance)));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_timeout_add(500, +[](gpointer) -> gboolean {
    std::puts("embedded");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  suil_instance_free(instance);
  suil_host_free(host);
  return 0;
}
