// cathedrix-lv2-editor: the editor for the LV2 UI object, in a process of its
// own so that a GTK 2 host never loads GTK 3. Started by the UI object with
//
//   cathedrix-lv2-editor PARENT_WINDOW SOCKET_FD BUNDLE_FOLDER
//
// it embeds the editor into the host's window (a GtkPlug on it; with
// PARENT_WINDOW 0, a window of its own, shown on kShow), binds it to a remote
// unit fed from the socket, says kReady with its window and size, and exits
// when the socket closes. kShow and kHide map and unmap the window.
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "editor/QuillmossCathedrix_CocoaView.h"
#include "effect/CathedrixProperties.h"
#include "hosts/lv2ui/EditorPipe.h"
#include "hosts/lv2ui/KeyboardFocus.h"
#include "hosts/lv2ui/RemoteUnit.h"

using namespace cathedrix_lv2ui;

namespace {

struct Editor {
  int fd = -1;
  AudioUnit unit = nullptr;
  MessageReader reader;
  GtkWidget* window = nullptr;  // the plug, or the window of our own
  bool own = false;
};

void Apply(Editor& editor, const MessageHeader& header, const std::string& payload) {
  RemoteUnit* unit = RemoteUnit::fromHandle(editor.unit);
  if (!unit) return;
  switch (header.kind) {
    case kShow:
      gtk_widget_show(editor.window);
      if (editor.own) {
        gtk_window_present(GTK_WINDOW(editor.window));
      } else if (GdkWindow* window = gtk_widget_get_window(editor.window)) {
        // A parent that is no XEmbed socket never maps a plug that hid
        // itself. Mapped here, after any hide before it: the host mapping
        // it itself would race with a hide still on its way.
        gdk_window_show(window);
      }
      break;
    case kHide: gtk_widget_hide(editor.window); break;
    case kParameter:
      if (payload.size() == 8) {
        std::uint32_t id;
        float value;
        std::memcpy(&id, payload.data(), 4);
        std::memcpy(&value, payload.data() + 4, 4);
        unit->parameterChanged(id, value);
      }
      break;
    case kPeak:
      if (payload.size() == 4) {
        float value;
        std::memcpy(&value, payload.data(), 4);
        unit->peak(value);
      }
      break;
    case kIRPath: unit->irPath(payload); break;
    case kLoadingStatus:
      if (payload.size() == 4) {
        std::int32_t status;
        std::memcpy(&status, payload.data(), 4);
        unit->loadingStatus(status);
      }
      break;
    case kDescription: unit->description(payload); break;
    case kError: unit->error(payload); break;
    case kWaveform: unit->waveform(payload); break;
    case kIRSource:
      if (payload.size() == sizeof(IRSource)) {
        IRSource source;
        std::memcpy(&source, payload.data(), sizeof source);
        unit->irSource(source);
      }
      break;
    default: break;
  }
}

gboolean OnSocket(GIOChannel*, GIOCondition condition, gpointer data) {
  auto& editor = *static_cast<Editor*>(data);
  const bool open = editor.reader.fill(editor.fd);
  MessageHeader header;
  std::string payload;
  while (editor.reader.next(&header, &payload)) Apply(editor, header, payload);
  if (!open || (condition & (G_IO_HUP | G_IO_ERR))) {
    gtk_main_quit();  // the host has gone, or closed the editor
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: cathedrix-lv2-editor PARENT_WINDOW SOCKET_FD BUNDLE_FOLDER\n", stderr);
    return 2;
  }
  char* end = nullptr;
  const unsigned long parent = std::strtoul(argv[1], &end, 0);  // 0: a window of our own
  if (*end) return 2;
  Editor editor;
  editor.fd = std::atoi(argv[2]);
  const std::string resources = std::string(argv[3]) +
                                "/CathedrixEffect.component/Contents/Resources/" kCathedrixEditorBundleName
                                ".bundle/Contents/Resources";
  // Hosts show what their children print. GTK would reach for the desktop's
  // settings daemon (the file dialog stores its settings there) and its
  // accessibility bus, and warn about each when the session has neither, as
  // studio sessions often do: the editor keeps its settings in memory and
  // needs no bus.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("cathedrix-lv2-editor: cannot open the display\n", stderr);
    return 1;
  }
  const int fd = editor.fd;
  editor.unit = RemoteUnit::open([fd](std::uint32_t kind, const std::string& payload) {
    SendMessage(fd, kind, payload.data(), static_cast<std::uint32_t>(payload.size()));
  });
  if (editor.unit) RemoteUnit::fromHandle(editor.unit)->relayGestures();
  GtkWidget* view = editor.unit ? cathedrix::editor::QuillmossCathedrix_CocoaView::create(editor.unit, resources)
                                : nullptr;
  if (!view) return 1;
  editor.own = parent == 0;
  GtkWidget* plug = editor.own ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : gtk_plug_new(static_cast<Window>(parent));
  editor.window = plug;
  gtk_container_add(GTK_CONTAINER(plug), view);
  g_object_unref(view);  // the window holds it
  if (editor.own) {
    gtk_window_set_title(GTK_WINDOW(plug), "Cathedrix");
    gtk_window_set_resizable(GTK_WINDOW(plug), TRUE);  // the displays grow with it
    // Closing it hides it; the host hears of it through the idle call and
    // may show it again.
    g_signal_connect(plug, "delete-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer data) -> gboolean {
                       gtk_widget_hide(window);
                       SendMessage(static_cast<Editor*>(data)->fd, kClosed, nullptr, 0);
                       return TRUE;
                     }),
                     &editor);
    gtk_widget_show_all(view);
    gtk_widget_realize(plug);  // its window id, shown on kShow
  } else {
    gtk_widget_show_all(plug);
    auto* editorView = cathedrix::editor::QuillmossCathedrix_CocoaView::fromWidget(view);
    TakeKeyboardForTextFields(plug, [editorView] { editorView->commitTextFields(); });
  }
  GtkRequisition size;
  gtk_widget_get_preferred_size(plug, nullptr, &size);

  GIOChannel* channel = g_io_channel_unix_new(fd);
  g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnSocket, &editor);
  g_io_channel_unref(channel);

  const Window id = editor.own ? GDK_WINDOW_XID(gtk_widget_get_window(plug)) : gtk_plug_get_id(GTK_PLUG(plug));
  const std::uint32_t ready[3] = {static_cast<std::uint32_t>(id),
                                  static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)};
  if (!SendMessage(fd, kReady, ready, sizeof ready)) return 1;
  SendMessage(fd, kGetIR, nullptr, 0);
  gtk_main();
  // A host usually destroys its window, and the plug's window inside it,
  // before it closes the socket: the plug's own requests then name a window
  // that is gone, which is no fault to report.
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  gtk_widget_destroy(plug);
  gdk_display_sync(display);
  gdk_x11_display_error_trap_pop_ignored(display);
  CloseComponent(editor.unit);
  return 0;
}
