// The keyboard for the editor's text fields while it is embedded in a
// host's window.
//
// The X server sends keys to the window that has the input focus, which in
// an embedding host is the host's top-level window: the host passes on to the
// embedded editor only the keys it has no shortcut for. Ardour keeps Return,
// Tab, some digits and the decimal point unless the user turns on its
// plug-in window's keyboard-grab button, and offers LV2 UIs no feature to ask
// for the keyboard. So a click on one of the editor's text fields gives the
// editor's window the input focus itself (a window inside the focused top
// level may take it), and the Return (or Escape) that ends the edit hands it
// back to the window that had it. Meanwhile the editor's plug
// is told, as an XEmbed embedder would tell it, that it is active and
// focused, so that the field shows its cursor and GTK's focus moves and
// losses reach the editor; losing the input focus to anyone, or the pointer
// leaving the editor, commits what the user typed.
//
// Threads: the editor's GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace cathedrix_lv2ui {

// Starts this for a realized plug (a GtkPlug in the host's window) holding
// the editor; commit is called whenever a typed value should be taken. It
// lasts as long as the plug.
void TakeKeyboardForTextFields(GtkWidget* plug, std::function<void()> commit);

}  // namespace cathedrix_lv2ui
