#include "hosts/lv2ui/KeyboardFocus.h"

#include <gdk/gdkx.h>

#include <X11/Xlib.h>

namespace cathedrix_lv2ui {
namespace {

// The XEmbed messages an embedder sends its plug, and the focus detail that
// keeps the plug's own focus widget.
constexpr long kXEmbedWindowActivate = 1;
constexpr long kXEmbedWindowDeactivate = 2;
constexpr long kXEmbedFocusIn = 4;
constexpr long kXEmbedFocusOut = 5;
constexpr long kXEmbedFocusCurrent = 0;

struct Focus {
  GtkWidget* plug = nullptr;
  std::function<void()> commit;
  GdkDisplay* gdkDisplay = nullptr;
  Display* display = nullptr;
  Window window = None;      // the plug's
  Window previous = None;    // what had the input focus before the editor took it
  bool held = false;         // the plug's window has the input focus
  guint handBack = 0;        // the idle call that hands it back after Return or Escape
};

// An embedder's message to the plug, sent by the plug's own process.
void TellPlug(const Focus& f, long message, long detail = 0) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = f.window;
  event.xclient.message_type = XInternAtom(f.display, "_XEMBED", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = message;
  event.xclient.data.l[2] = detail;
  XSendEvent(f.display, f.window, False, NoEventMask, &event);
  XFlush(f.display);
}

// Focus requests may name windows that have just gone (the host's, at its
// end): no fault to report.
void SetInputFocus(const Focus& f, Window target, Time time) {
  if (!f.gdkDisplay) return;
  GdkDisplay* display = f.gdkDisplay;
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(f.display, target, RevertToParent, time);
  XFlush(f.display);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// On every release, not on the press: a window manager that focuses the
// host's window on a press (with the press's time) then cannot take the
// focus back from the editor, whichever request the X server sees first,
// also within a double or triple click.
gboolean OnFieldRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& f = *static_cast<Focus*>(data);
  if (event->button == 1) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(f.display, &focus, &revert);
    if (focus != f.window) f.previous = focus;
    SetInputFocus(f, f.window, event->time);
  }
  return FALSE;  // the field takes the release as ever
}

void ConnectFields(GtkWidget* widget, gpointer data) {
  if (GTK_IS_ENTRY(widget)) g_signal_connect(widget, "button-release-event", G_CALLBACK(OnFieldRelease), data);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), ConnectFields, data);
}

// The plug's window got or lost the input focus (GDK tells, grabs and moves
// within the window aside).
gboolean OnFocus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto& f = *static_cast<Focus*>(data);
  if (event->in && !f.held) {
    f.held = true;
    TellPlug(f, kXEmbedWindowActivate);
    TellPlug(f, kXEmbedFocusIn, kXEmbedFocusCurrent);
  } else if (!event->in && f.held) {
    f.held = false;
    if (f.commit) f.commit();
    TellPlug(f, kXEmbedFocusOut);
    TellPlug(f, kXEmbedWindowDeactivate);
  }
  return FALSE;
}

gboolean HandBack(gpointer data) {
  auto& f = *static_cast<Focus*>(data);
  f.handBack = 0;
  if (f.held && f.previous != None && f.previous != PointerRoot) SetInputFocus(f, f.previous, CurrentTime);
  return G_SOURCE_REMOVE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& f = *static_cast<Focus*>(data);
  const bool ends = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                    event->keyval == GDK_KEY_ISO_Enter || event->keyval == GDK_KEY_Escape;
  if (ends && f.held && !f.handBack && GTK_IS_ENTRY(gtk_window_get_focus(GTK_WINDOW(f.plug))))
    f.handBack = g_idle_add(HandBack, &f);  // once the field has taken the key
  return FALSE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto& f = *static_cast<Focus*>(data);
  if (event->detail != GDK_NOTIFY_INFERIOR && f.commit) f.commit();
  return FALSE;
}

}  // namespace

void TakeKeyboardForTextFields(GtkWidget* plug, std::function<void()> commit) {
  GdkWindow* window = gtk_widget_get_window(plug);
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  auto* f = new Focus;
  f->plug = plug;
  f->commit = std::move(commit);
  f->gdkDisplay = gdk_window_get_display(window);
  f->display = GDK_WINDOW_XDISPLAY(window);
  f->window = GDK_WINDOW_XID(window);
  g_signal_connect(plug, "focus-in-event", G_CALLBACK(OnFocus), f);
  g_signal_connect(plug, "focus-out-event", G_CALLBACK(OnFocus), f);
  ConnectFields(plug, f);
  gtk_widget_add_events(plug, GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(plug, "key-press-event", G_CALLBACK(OnKey), f);
  g_signal_connect(plug, "leave-notify-event", G_CALLBACK(OnLeave), f);
  g_signal_connect(plug, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* focus = static_cast<Focus*>(data);
                     focus->gdkDisplay = nullptr;
                     if (focus->handBack) g_source_remove(focus->handBack);
                     focus->handBack = 0;
                     focus->commit = nullptr;
                   }),
                   f);
  g_object_set_data_full(G_OBJECT(plug), "cathedrix-keyboard-focus", f,
                         +[](gpointer data) { delete static_cast<Focus*>(data); });
}

}  // namespace cathedrix_lv2ui
