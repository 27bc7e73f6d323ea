// The LV2 UI object of cathedrix.lv2, an ui:X11UI that links Xlib and
// nothing of GTK: it starts the editor program of the bundle as a child
// process, which embeds its window into the host's parent window (a host
// that gives none gets a window of the editor's own, shown and hidden by
// ui:showInterface), and relays between that editor and the DSP object
// (control ports, patch:Set / patch:Get on the control port, the notify and
// peak ports, ui:touch for the editor's drags).
//
// Threads: every call here is on the host's UI thread.
// The LV2 headers before Xlib's, whose macros (Bool, Status) they would meet.
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "effect/CathedrixProperties.h"
#include "hosts/lv2/FactoryContent.h"
#include "hosts/lv2/IRSourceAtom.h"
#include "hosts/lv2/PluginURIs.h"
#include "hosts/lv2ui/EditorPipe.h"

extern char** environ;

namespace cathedrix_lv2ui {
namespace {

using cathedrix_lv2::portIndex;

constexpr int kStartSeconds = 5;
constexpr const char* kEditorProgram = "cathedrix-lv2-editor";

struct URIs {
  LV2_URID atomEventTransfer, atomPath, atomString, atomInt, atomURID, atomObject;
  LV2_URID patchSet, patchGet, patchProperty, patchValue;
  LV2_URID ir, loadingStatus, irDescription, error, irWaveform;
  LV2_URID irSource, cancelLoad;
  cathedrix_lv2::IRSourceKeys source;
};

struct UI {
  LV2UI_Write_Function write = nullptr;
  LV2UI_Controller controller = nullptr;
  LV2_URID_Map* map = nullptr;
  URIs uris{};
  unsigned channels = 2;
  int fd = -1;
  pid_t child = -1;
  MessageReader reader;
  float peak = 0;
  bool closed = false;  // the user closed the editor's own window
  // ui:touch, when the host gives it: the editor's drags as gestures.
  const LV2UI_Touch* touch = nullptr;
  // The Impulse port as the host last told it (-1: not told yet).
  float impulse = -1.0f;
};

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Ends the editor: the socket closes (it quits by itself), then signals if it
// lingers; always reaped.
void EndChild(UI& ui) {
  if (ui.fd >= 0) ::close(ui.fd);
  ui.fd = -1;
  if (ui.child <= 0) return;
  int status;
  const double deadline = Now() + 1.0;
  while (::waitpid(ui.child, &status, WNOHANG) == 0) {
    if (Now() > deadline) {
      ::kill(ui.child, SIGKILL);
      ::waitpid(ui.child, &status, 0);
      break;
    }
    ::usleep(5000);
  }
  ui.child = -1;
}

// patch:Set of the IR (or, with cancel, of cancelLoad to true), or patch:Get,
// to the control port.
void SendPatch(UI& ui, bool set, const std::string& path, bool cancel = false) {
  std::vector<std::uint8_t> buffer(path.size() + 256);
  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, ui.map);
  lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
  LV2_Atom_Forge_Frame frame;
  auto* atom = reinterpret_cast<LV2_Atom*>(lv2_atom_forge_object(&forge, &frame, 0, set ? ui.uris.patchSet : ui.uris.patchGet));
  if (set && cancel) {
    lv2_atom_forge_key(&forge, ui.uris.patchProperty);
    lv2_atom_forge_urid(&forge, ui.uris.cancelLoad);
    lv2_atom_forge_key(&forge, ui.uris.patchValue);
    lv2_atom_forge_bool(&forge, true);
  } else if (set) {
    lv2_atom_forge_key(&forge, ui.uris.patchProperty);
    lv2_atom_forge_urid(&forge, ui.uris.ir);
    lv2_atom_forge_key(&forge, ui.uris.patchValue);
    lv2_atom_forge_path(&forge, path.data(), static_cast<uint32_t>(path.size()));
  }
  lv2_atom_forge_pop(&forge, &frame);
  if (!atom) return;
  ui.write(ui.controller, portIndex(cathedrix_lv2::kControl, ui.channels), lv2_atom_total_size(atom),
           ui.uris.atomEventTransfer, atom);
}

void FromEditor(UI& ui, const MessageHeader& header, const std::string& payload) {
  switch (header.kind) {
    case kSetParameter:
      if (payload.size() == 8) {
        std::uint32_t id;
        float value;
        std::memcpy(&id, payload.data(), 4);
        std::memcpy(&value, payload.data() + 4, 4);
        const unsigned port = cathedrix_lv2::parameterPort(id, ui.channels);
        if (port == cathedrix_lv2::kNoPort) return;
        ui.write(ui.controller, port, sizeof value, 0, &value);
      }
      break;
    case kSetIRPath: {
      SendPatch(ui, true, payload);
      // A file chosen in the editor is the Impulse choice File: the host's
      // control says so too (setting File loads nothing of its own).
      if (ui.impulse != static_cast<float>(cathedrix_lv2::kImpulseFile)) {
        const float file = static_cast<float>(cathedrix_lv2::kImpulseFile);
        ui.impulse = file;
        ui.write(ui.controller, portIndex(cathedrix_lv2::kImpulse, ui.channels), sizeof file, 0, &file);
      }
      break;
    }
    case kGesture:
      if (payload.size() == 8 && ui.touch) {
        std::uint32_t id, begins;
        std::memcpy(&id, payload.data(), 4);
        std::memcpy(&begins, payload.data() + 4, 4);
        const unsigned port = cathedrix_lv2::parameterPort(id, ui.channels);
        if (port != cathedrix_lv2::kNoPort) ui.touch->touch(ui.touch->handle, port, begins != 0);
      }
      break;
    case kGetIR: SendPatch(ui, false, std::string()); break;
    case kCancelLoad: SendPatch(ui, true, std::string(), true); break;
    case kClosed: ui.closed = true; break;
    default: break;
  }
}

// The editor's first message, within the start time: its window and size.
bool AwaitReady(UI& ui, std::uint32_t ready[3]) {
  const double deadline = Now() + kStartSeconds;
  MessageHeader header;
  std::string payload;
  for (;;) {
    const double left = deadline - Now();
    if (left <= 0) return false;
    pollfd p = {ui.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) return false;
    if (!ui.reader.fill(ui.fd)) return false;
    if (ui.reader.next(&header, &payload)) {
      if (header.kind != kReady || payload.size() != 3 * sizeof(std::uint32_t)) return false;
      std::memcpy(ready, payload.data(), payload.size());
      return ready[0] != 0;
    }
  }
}

// What hosts read for the widget's size.
void SetSizeHints(Window window, std::uint32_t width, std::uint32_t height) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XSizeHints hints = {};
  hints.flags = PSize | PBaseSize | PMinSize;
  hints.width = hints.base_width = hints.min_width = static_cast<int>(width);
  hints.height = hints.base_height = hints.min_height = static_cast<int>(height);
  XSetWMNormalHints(display, window, &hints);
  XMapWindow(display, window);
  XSync(display, False);
  XCloseDisplay(display);
}

LV2UI_Handle Instantiate(const LV2UI_Descriptor*, const char* pluginURI, const char* bundlePath,
                         LV2UI_Write_Function write, LV2UI_Controller controller, LV2UI_Widget* widget,
                         const LV2_Feature* const* features) {
  void* parent = nullptr;
  LV2_URID_Map* map = nullptr;
  const LV2UI_Resize* resize = nullptr;
  const LV2UI_Touch* touch = nullptr;
  for (int i = 0; features && features[i]; ++i) {
    if (!std::strcmp(features[i]->URI, LV2_UI__parent)) parent = features[i]->data;
    else if (!std::strcmp(features[i]->URI, LV2_URID__map)) map = static_cast<LV2_URID_Map*>(features[i]->data);
    else if (!std::strcmp(features[i]->URI, LV2_UI__resize)) resize = static_cast<const LV2UI_Resize*>(features[i]->data);
    else if (!std::strcmp(features[i]->URI, LV2_UI__touch)) touch = static_cast<const LV2UI_Touch*>(features[i]->data);
  }
  if (!map || !write || !bundlePath) {
    std::fputs("cathedrix.lv2 UI: the host gives no urid:map\n", stderr);
    return nullptr;
  }
  auto* ui = new UI;
  ui->write = write;
  ui->controller = controller;
  ui->map = map;
  ui->touch = touch && touch->touch ? touch : nullptr;
  ui->channels = pluginURI && !std::strcmp(pluginURI, CATHEDRIX_LV2_MONO_URI) ? 1 : 2;
  URIs& u = ui->uris;
  auto m = [map](const char* uri) { return map->map(map->handle, uri); };
  u = {m(LV2_ATOM__eventTransfer), m(LV2_ATOM__Path), m(LV2_ATOM__String), m(LV2_ATOM__Int), m(LV2_ATOM__URID),
       m(LV2_ATOM__Object), m(LV2_PATCH__Set), m(LV2_PATCH__Get), m(LV2_PATCH__property), m(LV2_PATCH__value),
       m(CATHEDRIX_LV2__ir), m(CATHEDRIX_LV2__loadingStatus), m(CATHEDRIX_LV2__irDescription), m(CATHEDRIX_LV2__error),
       m(CATHEDRIX_LV2__irWaveform), m(CATHEDRIX_LV2__irSource), m(CATHEDRIX_LV2__cancelLoad), {}};
  u.source.map(map);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    delete ui;
    return nullptr;
  }
  ui->fd = ends[0];
  // The editor's end as descriptor 3 there (dup2 onto another number clears close-on-exec).
  const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  ::close(ends[1]);
  std::string folder = bundlePath;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string program = folder + "/" + kEditorProgram;
  const std::string parentText = std::to_string(reinterpret_cast<std::uintptr_t>(parent));
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(parentText.c_str()),
                  const_cast<char*>("3"), const_cast<char*>(folder.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs, 3);
  pid_t pid = -1;
  const int spawned = theirs >= 0 ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  if (theirs >= 0) ::close(theirs);
  if (spawned != 0) {
    std::fprintf(stderr, "cathedrix.lv2 UI: cannot start %s\n", program.c_str());
    EndChild(*ui);
    delete ui;
    return nullptr;
  }
  ui->child = pid;
  std::uint32_t ready[3] = {};
  if (!AwaitReady(*ui, ready)) {
    std::fprintf(stderr, "cathedrix.lv2 UI: the editor did not come up within %d s\n", kStartSeconds);
    EndChild(*ui);
    delete ui;
    return nullptr;  // the host shows its own controls instead
  }
  // Embedded, the window is the host's to size; a window of the editor's
  // own sizes itself and shows when the host asks (ui:showInterface).
  if (parent) SetSizeHints(static_cast<Window>(ready[0]), ready[1], ready[2]);
  if (resize) resize->ui_resize(resize->handle, static_cast<int>(ready[1]), static_cast<int>(ready[2]));
  *widget = reinterpret_cast<LV2UI_Widget>(static_cast<std::uintptr_t>(ready[0]));
  // Whatever the editor said after kReady.
  MessageHeader header;
  std::string payload;
  while (ui->reader.next(&header, &payload)) FromEditor(*ui, header, payload);
  return ui;
}

void Cleanup(LV2UI_Handle handle) {
  auto* ui = static_cast<UI*>(handle);
  EndChild(*ui);
  delete ui;
}

void ToEditor(UI& ui, std::uint32_t kind, const void* payload, std::uint32_t size) {
  if (ui.fd >= 0) SendMessage(ui.fd, kind, payload, size);
}

void PortEvent(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
  auto& ui = *static_cast<UI*>(handle);
  if (format == 0 && size == sizeof(float)) {
    float value;
    std::memcpy(&value, buffer, sizeof value);
    for (std::uint32_t id = 0; id < kCathedrixParameterCount; ++id) {
      if (port == cathedrix_lv2::parameterPort(id, ui.channels)) {
        char payload[8];
        std::memcpy(payload, &id, 4);
        std::memcpy(payload + 4, &value, 4);
        ToEditor(ui, kParameter, payload, sizeof payload);
      }
    }
    if (port == portIndex(cathedrix_lv2::kPeak, ui.channels)) ToEditor(ui, kPeak, &value, sizeof value);
    if (port == portIndex(cathedrix_lv2::kImpulse, ui.channels)) ui.impulse = value;
    return;
  }
  if (format != ui.uris.atomEventTransfer || port != portIndex(cathedrix_lv2::kNotify, ui.channels) ||
      size < sizeof(LV2_Atom))
    return;
  const auto* atom = static_cast<const LV2_Atom*>(buffer);
  if (atom->type != ui.uris.atomObject || lv2_atom_total_size(atom) > size) return;
  const auto* object = reinterpret_cast<const LV2_Atom_Object*>(atom);
  if (object->body.otype != ui.uris.patchSet) return;
  const LV2_Atom* property = nullptr;
  const LV2_Atom* value = nullptr;
  lv2_atom_object_get(object, ui.uris.patchProperty, &property, ui.uris.patchValue, &value, 0);
  if (!property || !value || property->type != ui.uris.atomURID) return;
  const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
  auto text = [&](std::uint32_t kind) {
    const char* bytes = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    ToEditor(ui, kind, bytes, static_cast<std::uint32_t>(strnlen(bytes, value->size)));
  };
  if (key == ui.uris.ir && value->type == ui.uris.atomPath) text(kIRPath);
  else if (key == ui.uris.irDescription && value->type == ui.uris.atomString) text(kDescription);
  else if (key == ui.uris.error && value->type == ui.uris.atomString) text(kError);
  else if (key == ui.uris.irWaveform && value->type == ui.uris.atomString) text(kWaveform);
  else if (key == ui.uris.loadingStatus && value->type == ui.uris.atomInt && value->size >= 4)
    ToEditor(ui, kLoadingStatus, LV2_ATOM_BODY_CONST(value), 4);
  else if (key == ui.uris.irSource) {
    IRSource source;
    if (cathedrix_lv2::ReadIRSource(value, ui.uris.source, &source)) ToEditor(ui, kIRSource, &source, sizeof source);
  }
}

// Messages from the editor; 1 (close the UI) once it has gone, or while its
// own window stays closed by the user.
int Idle(LV2UI_Handle handle) {
  auto& ui = *static_cast<UI*>(handle);
  if (ui.fd < 0) return 1;
  const bool open = ui.reader.fill(ui.fd);
  MessageHeader header;
  std::string payload;
  while (ui.reader.next(&header, &payload)) FromEditor(ui, header, payload);
  if (!open) {
    EndChild(ui);
    return 1;
  }
  return ui.closed ? 1 : 0;
}

// The editor shows and hides its window itself, embedded or not, in the
// order the host asked.
int Show(LV2UI_Handle handle) {
  auto& ui = *static_cast<UI*>(handle);
  if (ui.fd < 0) return 1;
  ui.closed = false;
  ToEditor(ui, kShow, nullptr, 0);
  return 0;
}

int Hide(LV2UI_Handle handle) {
  auto& ui = *static_cast<UI*>(handle);
  if (ui.fd < 0) return 1;
  ToEditor(ui, kHide, nullptr, 0);
  return 0;
}

const LV2UI_Idle_Interface kIdle = {Idle};
const LV2UI_Show_Interface kShowInterface = {Show, Hide};

const void* ExtensionData(const char* uri) {
  if (!std::strcmp(uri, LV2_UI__idleInterface)) return &kIdle;
  if (!std::strcmp(uri, LV2_UI__showInterface)) return &kShowInterface;
  return nullptr;
}

const LV2UI_Descriptor kDescriptor = {CATHEDRIX_LV2_URI "#ui", Instantiate, Cleanup, PortEvent, ExtensionData};

}  // namespace
}  // namespace cathedrix_lv2ui

extern "C" __attribute__((visibility("default"))) const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index) {
  return index == 0 ? &cathedrix_lv2ui::kDescriptor : nullptr;
}
