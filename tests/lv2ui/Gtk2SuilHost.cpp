// A GTK 2 host of the plug-in and its UI, using suil the way Ardour does: the
// container type is ui:GtkUI, so suil wraps our X11 UI with its x11_in_gtk2
// wrapper. The DSP object runs in this process (loaded with lilv), one block
// of 512 frames about every 11 ms on the GTK thread, its worker called
// synchronously; its notify and peak ports go to the UI as a host sends them.
//
// Standard output: "write PORT VALUE" for each control the UI writes,
// "atom PORT BYTES" for each atom, "notify KEY VALUE" for each patch:Set
// the DSP reports (KEY after the '#', Int, String and Path values),
// "touch PORT 1" and "touch PORT 0" for each gesture begun and ended
// (ui:touch), "embedded" once the editor shows, "tail ENERGY" for each
// "impulse".
// Standard input, one command a line: "noise on", "noise off" (the input
// plays noise or silence), "impulse" (a unit impulse goes in, and the
// energy of the output from 64 frames after it to half a second is told),
// "close" (the window closes, and the host ends, as when a user closes it).
//
//   cathedrix_gtk2_host BUNDLE_FOLDER
#include <gtk/gtk.h>
#include <lilv/lilv.h>
#include <suil/suil.h>

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/PluginURIs.h"

namespace {

using cathedrix_lv2::portIndex;

constexpr unsigned kBlock = 512;
constexpr double kRate = 48000;
constexpr unsigned kTailStart = 64, kTailEnd = 24000;

std::map<std::string, LV2_URID> uris;
std::vector<std::string> names;

LV2_URID Map(LV2_URID_Map_Handle, const char* uri) {
  auto found = uris.find(uri);
  if (found != uris.end()) return found->second;
  names.push_back(uri);
  return uris[uri] = static_cast<LV2_URID>(names.size());
}

LV2_URID MapText(const char* uri) { return Map(nullptr, uri); }

// The DSP object and its port buffers.
struct Dsp {
  LilvInstance* instance = nullptr;
  const LV2_Worker_Interface* worker = nullptr;
  float in[2][kBlock] = {}, out[2][kBlock] = {};
  float mix = 50.0f, gain = 0.0f, peak = 0.0f, latency = 0.0f;
  // The unit impulse, so that a loaded IR is heard as a change (a new
  // instance plays the factory hall).
  float impulseChoice = static_cast<float>(cathedrix_lv2::kImpulseUnit);
  alignas(8) std::uint8_t control[16384] = {};
  alignas(8) std::uint8_t notify[65536] = {};
  LV2_Atom_Forge forge{};  // writes the control sequence between runs
  LV2_Atom_Forge_Frame sequence{};
  bool noise = false;
  std::uint32_t seed = 1;
  bool impulse = false;    // goes in at the next block
  long tailAt = -1;        // frames since the impulse, while measuring
  double tail = 0.0;
  SuilInstance* ui = nullptr;
  GtkWidget* window = nullptr;  // the host's window, while it shows
};

Dsp dsp;

void StartControlSequence() {
  lv2_atom_forge_set_buffer(&dsp.forge, dsp.control, sizeof dsp.control);
  lv2_atom_forge_sequence_head(&dsp.forge, &dsp.sequence, 0);
}

LV2_Worker_Status ScheduleWork(LV2_Worker_Schedule_Handle, uint32_t size, const void* data) {
  // The DSP's work only hands loads to the effect's own thread: done at once.
  return dsp.worker->work(lilv_instance_get_handle(dsp.instance), [](LV2_Worker_Respond_Handle, uint32_t,
                                                                     const void*) { return LV2_WORKER_SUCCESS; },
                          nullptr, size, data);
}

void Write(SuilController, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
  if (protocol == 0 && size == sizeof(float)) {
    float value;
    std::memcpy(&value, buffer, sizeof value);
    if (port == portIndex(cathedrix_lv2::kMix, 2)) dsp.mix = value;
    if (port == portIndex(cathedrix_lv2::kGain, 2)) dsp.gain = value;
    std::printf("write %u %g\n", port, static_cast<double>(value));
  } else {
    if (protocol == MapText(LV2_ATOM__eventTransfer) && port == portIndex(cathedrix_lv2::kControl, 2) &&
        size >= sizeof(LV2_Atom)) {
      const auto* atom = static_cast<const LV2_Atom*>(buffer);
      lv2_atom_forge_frame_time(&dsp.forge, 0);
      lv2_atom_forge_write(&dsp.forge, atom, lv2_atom_total_size(atom));
    }
    std::printf("atom %u %u\n", port, size);
  }
  std::fflush(stdout);
}

uint32_t Index(SuilController, const char*) { return LV2UI_INVALID_PORT_INDEX; }

void Touch(LV2UI_Feature_Handle, uint32_t port, bool grabbed) {
  std::printf("touch %u %d\n", port, grabbed ? 1 : 0);
  std::fflush(stdout);
}

// A patch:Set on the notify port, as a line.
void Tell(const LV2_Atom* atom) {
  if (atom->type != MapText(LV2_ATOM__Object)) return;
  const auto* object = reinterpret_cast<const LV2_Atom_Object*>(atom);
  if (object->body.otype != MapText(LV2_PATCH__Set)) return;
  const LV2_Atom* property = nullptr;
  const LV2_Atom* value = nullptr;
  lv2_atom_object_get(object, MapText(LV2_PATCH__property), &property, MapText(LV2_PATCH__value), &value, 0);
  if (!property || !value || property->type != MapText(LV2_ATOM__URID)) return;
  std::string key = names[reinterpret_cast<const LV2_Atom_URID*>(property)->body - 1];
  key = key.substr(key.find('#') + 1);
  if (value->type == MapText(LV2_ATOM__Int))
    std::printf("notify %s %d\n", key.c_str(), reinterpret_cast<const LV2_Atom_Int*>(value)->body);
  else if (value->type == MapText(LV2_ATOM__String) || value->type == MapText(LV2_ATOM__Path))
    std::printf("notify %s %.*s\n", key.c_str(), static_cast<int>(value->size),
                static_cast<const char*>(LV2_ATOM_BODY_CONST(value)));
  else
    std::printf("notify %s\n", key.c_str());
  std::fflush(stdout);
}

gboolean RunBlock(gpointer) {
  for (unsigned j = 0; j < kBlock; ++j)
    for (unsigned c = 0; c < 2; ++c) {
      dsp.seed = dsp.seed * 1664525u + 1013904223u;
      dsp.in[c][j] = dsp.noise ? 0.8f * (static_cast<float>(dsp.seed >> 8) / 8388608.0f - 1.0f) : 0.0f;
    }
  if (dsp.impulse) {
    dsp.in[0][0] += 1.0f;
    dsp.in[1][0] += 1.0f;
    dsp.impulse = false;
    dsp.tailAt = 0;
    dsp.tail = 0.0;
  }
  lv2_atom_forge_pop(&dsp.forge, &dsp.sequence);
  auto* notify = reinterpret_cast<LV2_Atom_Sequence*>(dsp.notify);
  notify->atom.type = 0;
  notify->atom.size = sizeof dsp.notify - sizeof(LV2_Atom);
  lilv_instance_run(dsp.instance, kBlock);
  StartControlSequence();

  if (dsp.tailAt >= 0) {
    for (unsigned j = 0; j < kBlock; ++j, ++dsp.tailAt)
      if (dsp.tailAt >= kTailStart && dsp.tailAt < kTailEnd)
        for (unsigned c = 0; c < 2; ++c) dsp.tail += static_cast<double>(dsp.out[c][j]) * dsp.out[c][j];
    if (dsp.tailAt >= kTailEnd) {
      std::printf("tail %g\n", dsp.tail);
      std::fflush(stdout);
      dsp.tailAt = -1;
    }
  }
  if (!dsp.ui) return G_SOURCE_CONTINUE;
  const LV2_URID transfer = MapText(LV2_ATOM__eventTransfer);
  LV2_ATOM_SEQUENCE_FOREACH(notify, event) {
    suil_instance_port_event(dsp.ui, portIndex(cathedrix_lv2::kNotify, 2), lv2_atom_total_size(&event->body),
                             transfer, &event->body);
    Tell(&event->body);
  }
  suil_instance_port_event(dsp.ui, portIndex(cathedrix_lv2::kPeak, 2), sizeof dsp.peak, 0, &dsp.peak);
  return G_SOURCE_CONTINUE;
}

gboolean OnCommand(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
  if (line) {
    const std::string command = g_strstrip(line);
    if (command == "noise on") dsp.noise = true;
    else if (command == "noise off") dsp.noise = false;
    else if (command == "impulse") dsp.impulse = true;
    else if (command == "close" && dsp.window) gtk_widget_destroy(dsp.window);  // as a user closes it
    g_free(line);
  }
  return G_SOURCE_CONTINUE;
}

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

  // The DSP object.
  LilvWorld* world = lilv_world_new();
  LilvNode* bundleUri = lilv_new_file_uri(world, nullptr, bundle.c_str());
  lilv_world_load_bundle(world, bundleUri);
  LilvNode* pluginUri = lilv_new_uri(world, CATHEDRIX_LV2_STEREO_URI);
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri);
  if (!plugin) {
    std::fprintf(stderr, "no plug-in in %s\n", bundle.c_str());
    return 1;
  }
  LV2_Worker_Schedule schedule = {nullptr, ScheduleWork};
  const LV2_Feature scheduleFeature = {LV2_WORKER__schedule, &schedule};
  const LV2_Feature bounded = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
  const int32_t block = kBlock;
  const LV2_Options_Option options[] = {
      {LV2_OPTIONS_INSTANCE, 0, MapText(LV2_BUF_SIZE__maxBlockLength), sizeof block, MapText(LV2_ATOM__Int), &block},
      {LV2_OPTIONS_INSTANCE, 0, MapText(LV2_BUF_SIZE__nominalBlockLength), sizeof block, MapText(LV2_ATOM__Int),
       &block},
      {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
  const LV2_Feature optionsFeature = {LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)};
  const LV2_Feature* dspFeatures[] = {&mapFeature, &scheduleFeature, &bounded, &optionsFeature, nullptr};
  dsp.instance = lilv_plugin_instantiate(plugin, kRate, dspFeatures);
  if (!dsp.instance) {
    std::fputs("the DSP object did not instantiate\n", stderr);
    return 1;
  }
  dsp.worker = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(dsp.instance,
                                                                                         LV2_WORKER__interface));
  for (unsigned c = 0; c < 2; ++c) {
    lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kAudioIn, 2, c), dsp.in[c]);
    lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kAudioOut, 2, c), dsp.out[c]);
  }
  lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kMix, 2), &dsp.mix);
  lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kGain, 2), &dsp.gain);
  lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kControl, 2), dsp.control);
  lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kNotify, 2), dsp.notify);
  lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kPeak, 2), &dsp.peak);
  lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kLatency, 2), &dsp.latency);
  lilv_instance_connect_port(dsp.instance, portIndex(cathedrix_lv2::kImpulse, 2), &dsp.impulseChoice);
  lv2_atom_forge_init(&dsp.forge, &map);
  StartControlSequence();
  lilv_instance_activate(dsp.instance);
  g_timeout_add(11, RunBlock, nullptr);
  GIOChannel* commands = g_io_channel_unix_new(0);
  g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnCommand, nullptr);

  LV2UI_Touch touch = {nullptr, Touch};
  const LV2_Feature touchFeature = {LV2_UI__touch, &touch};
  const LV2_Feature* features[] = {&mapFeature, &touchFeature, nullptr};
  SuilHost* host = suil_host_new(Write, Index, nullptr, nullptr);
  SuilInstance* instance = suil_instance_new(host, nullptr, LV2_UI__GtkUI, CATHEDRIX_LV2_STEREO_URI,
                                             CATHEDRIX_LV2_URI "#ui", LV2_UI__X11UI, bundle.c_str(), binary.c_str(),
                                             features);
  int result = 0;
  if (!instance) {
    std::puts("no-ui");  // what a host does then: its own controls
    result = 1;
  } else {
    // The control values a host sends to a new UI.
    suil_instance_port_event(instance, portIndex(cathedrix_lv2::kMix, 2), sizeof dsp.mix, 0, &dsp.mix);
    suil_instance_port_event(instance, portIndex(cathedrix_lv2::kGain, 2), sizeof dsp.gain, 0, &dsp.gain);
    dsp.ui = instance;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "GTK 2 host");
    dsp.window = window;
    gtk_container_add(GTK_CONTAINER(window), static_cast<GtkWidget*>(suil_instance_get_widget(instance)));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    g_timeout_add(500, +[](gpointer) -> gboolean {
      std::puts("embedded");
      std::fflush(stdout);
      return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();
    dsp.window = nullptr;
    dsp.ui = nullptr;
    suil_instance_free(instance);
  }
  suil_host_free(host);
  g_io_channel_unref(commands);
  lilv_instance_deactivate(dsp.instance);
  lilv_instance_free(dsp.instance);
  lilv_node_free(pluginUri);
  lilv_node_free(bundleUri);
  lilv_world_free(world);
  return result;
}
