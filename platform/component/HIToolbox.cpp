// The window-system calls of view components, on the GTK 3 that the editor
// bundle brought into the process: looked up at run time (never linked), so
// that a unit's shared object loads in processes without GTK. Main thread.
#include <dlfcn.h>

#include <mutex>

#include "platform/AudioUnitCarbonView.h"
#include "support/LogSink.h"

namespace {

struct Requisition {
  int width, height;
};
struct Allocation {
  int x, y, width, height;
};

// The few GTK and GObject calls used here.
struct Gtk {
  bool loaded = false;
  int (*init_check)(int*, char***) = nullptr;
  void* (*plug_new)(unsigned long) = nullptr;
  unsigned long (*plug_get_id)(void*) = nullptr;
  void (*container_add)(void*, void*) = nullptr;
  void (*set_size_request)(void*, int, int) = nullptr;
  void (*show_all)(void*) = nullptr;
  void (*hide)(void*) = nullptr;
  void (*get_preferred_size)(void*, Requisition*, Requisition*) = nullptr;
  void (*destroy)(void*) = nullptr;
  void (*size_allocate)(void*, Allocation*) = nullptr;
  void* (*get_window)(void*) = nullptr;
  void (*window_show)(void*) = nullptr;
  unsigned long (*signal_connect_data)(void*, const char*, void (*)(), void*, void*, int) = nullptr;
  void* (*ref_sink)(void*) = nullptr;
  void (*unref)(void*) = nullptr;
};

template <typename F>
bool Find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// GTK as already loaded in the process (RTLD_NOLOAD: never loads it).
const Gtk* LoadedGtk() {
  static std::mutex mutex;
  static Gtk gtk;
  std::lock_guard<std::mutex> lock(mutex);
  if (gtk.loaded) return &gtk;
  void* library = ::dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
  void* objects = ::dlopen("libgobject-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
  void* windows = ::dlopen("libgdk-3.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (!library || !objects || !windows) return nullptr;
  const bool all = Find(library, "gtk_init_check", gtk.init_check) && Find(library, "gtk_plug_new", gtk.plug_new) &&
                   Find(library, "gtk_plug_get_id", gtk.plug_get_id) &&
                   Find(library, "gtk_container_add", gtk.container_add) &&
                   Find(library, "gtk_widget_set_size_request", gtk.set_size_request) &&
                   Find(library, "gtk_widget_show_all", gtk.show_all) && Find(library, "gtk_widget_hide", gtk.hide) &&
                   Find(library, "gtk_widget_get_preferred_size", gtk.get_preferred_size) &&
                   Find(library, "gtk_widget_destroy", gtk.destroy) &&
                   Find(library, "gtk_widget_size_allocate", gtk.size_allocate) &&
                   Find(library, "gtk_widget_get_window", gtk.get_window) &&
                   Find(windows, "gdk_window_show", gtk.window_show) &&
                   Find(objects, "g_object_ref_sink", gtk.ref_sink) &&
                   Find(objects, "g_signal_connect_data", gtk.signal_connect_data) && Find(objects, "g_object_unref", gtk.unref);
  if (!all) {
    LogSink::Line(LogSink::Stream::Err) << "WARNING: HIToolbox: the GTK 3 in this process lacks a call it needs";
    return nullptr;
  }
  gtk.loaded = true;
  return &gtk;
}

// A window that speaks no embedding protocol never answers a plug's resize
// request, so the plug would wait for ever for its allocation: whenever it
// checks its size, it is given the size its contents ask for.
void AllocateAtNaturalSize(void* pane, void*) {
  const Gtk* gtk = LoadedGtk();
  if (!gtk) return;
  Requisition minimum = {0, 0}, natural = {0, 0};
  gtk->get_preferred_size(pane, &minimum, &natural);
  Allocation allocation = {0, 0, natural.width, natural.height};
  gtk->size_allocate(pane, &allocation);
}

}  // namespace

extern "C" {

Boolean NSApplicationLoad(void) {
  const Gtk* gtk = LoadedGtk();
  return gtk && gtk->init_check(nullptr, nullptr);
}

OSStatus HICocoaViewCreate(void* inNSView, OptionBits, ControlRef* outHIView) {
  if (!outHIView) return paramErr;
  *outHIView = nullptr;
  const Gtk* gtk = LoadedGtk();
  if (!gtk || !inNSView) return paramErr;
  // The caller's reference becomes the control's; the pane takes it over.
  *outHIView = static_cast<ControlRef>(gtk->ref_sink(inNSView));
  gtk->unref(inNSView);
  return noErr;
}

OSStatus HICocoaViewGetFrameSize(void* inNSView, Float32* outWidth, Float32* outHeight) {
  const Gtk* gtk = LoadedGtk();
  if (!gtk || !inNSView || !outWidth || !outHeight) return paramErr;
  Requisition minimum = {0, 0}, natural = {0, 0};
  gtk->get_preferred_size(inNSView, &minimum, &natural);
  *outWidth = static_cast<Float32>(natural.width);
  *outHeight = static_cast<Float32>(natural.height);
  return noErr;
}

void SizeControl(ControlRef inControl, SInt16 inWidth, SInt16 inHeight) {
  if (const Gtk* gtk = LoadedGtk(); gtk && inControl) gtk->set_size_request(inControl, inWidth, inHeight);
}

OSStatus HIViewSetVisible(ControlRef inView, Boolean inVisible) {
  const Gtk* gtk = LoadedGtk();
  if (!gtk || !inView) return paramErr;
  if (inVisible)
    gtk->show_all(inView);
  else
    gtk->hide(inView);
  return noErr;
}

OSStatus HIPaneCreateInWindow(WindowRef inWindow, ControlRef* outPane) {
  if (!outPane) return paramErr;
  *outPane = nullptr;
  const Gtk* gtk = LoadedGtk();
  if (!gtk || !inWindow) return paramErr;
  // A plug is a toplevel: its one reference is GTK's own, ended by destroy.
  *outPane = static_cast<ControlRef>(gtk->plug_new(static_cast<unsigned long>(inWindow)));
  if (!*outPane) return paramErr;
  constexpr int kConnectAfter = 1;  // G_CONNECT_AFTER
  gtk->signal_connect_data(*outPane, "check-resize", reinterpret_cast<void (*)()>(&AllocateAtNaturalSize), nullptr,
                           nullptr, kConnectAfter);
  return noErr;
}

OSStatus HIPaneEmbed(ControlRef inPane, ControlRef inControl) {
  const Gtk* gtk = LoadedGtk();
  if (!gtk || !inPane || !inControl) return paramErr;
  gtk->container_add(inPane, inControl);
  gtk->unref(inControl);  // the pane holds it now
  gtk->show_all(inPane);
  AllocateAtNaturalSize(inPane, nullptr);
  // An embedder that speaks the protocol maps the plug; the host's plain
  // window does not, so the pane maps itself.
  if (void* window = gtk->get_window(inPane)) gtk->window_show(window);
  return noErr;
}

UInt64 HIPaneGetWindowID(ControlRef inPane) {
  const Gtk* gtk = LoadedGtk();
  return gtk && inPane ? gtk->plug_get_id(inPane) : 0;
}

void DisposeControl(ControlRef inControl) {
  const Gtk* gtk = LoadedGtk();
  if (!gtk || !inControl) return;
  gtk->destroy(inControl);
}

}  // extern "C"
