/*
 * Builds a GTK window around the effect's editor view and saves presets from it. show() gets the
 * view from the factory in the editor bundle, packs it under a row with the save button and the
 * failure label, and routes both a click and Ctrl+S to savePressed(). showFailure() may be called
 * before show() or after close(), because the text is kept apart from the label. The effect and
 * the IR choice are held by reference only, so both must outlive the window.
 */
#include "hosts/standalone/StandaloneWindow.h"

#include <cstdio>

#include "hosts/standalone/PresetSave.h"
#include "platform/AUCocoaUIView.h"

namespace cathedrix::standalone {

namespace {

// The editor view a host gets for the unit: property 31, the bundle, its factory.
GtkWidget* MakeEditor(AudioUnit unit, std::string* error) {
  AudioUnitCocoaViewInfo info = {};
  UInt32 size = sizeof info;
  const OSStatus result = AudioUnitGetProperty(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &info, &size);
  if (result != noErr) {
    *error = "the effect names no editor (property 31: " + std::to_string(result) + ")";
    return nullptr;
  }
  CFBundleRef bundle = CFBundleCreate(nullptr, info.mCocoaAUViewBundleLocation);
  auto entry = bundle ? reinterpret_cast<AUCocoaUIFactoryEntry>(
                            CFBundleGetFunctionPointerForName(bundle, info.mCocoaAUViewClass[0]))
                      : nullptr;
  // The caller owns both references the property hands out. They are dropped here, after the
  // bundle and the factory lookup have used them and before the failure return below.
  CFRelease(info.mCocoaAUViewBundleLocation);
  CFRelease(info.mCocoaAUViewClass[0]);
  const AUCocoaUIBase* factory = entry ? entry() : nullptr;
  if (!factory) {
    *error = "the editor bundle cannot be loaded";
    return nullptr;
  }
  auto* view = static_cast<GtkWidget*>(factory->uiViewForAudioUnit(unit, 0, 0));
  if (!view) *error = "the editor bundle made no view";
  return view;
}

}  // namespace

StandaloneWindow::StandaloneWindow(CathedrixClient& effect, const IRChoice& choice, const std::string& clientName,
                                   const std::string& presetPath)
    : effect_(effect), choice_(choice), clientName_(clientName), presetPath_(presetPath) {}

StandaloneWindow::~StandaloneWindow() { close(); }

bool StandaloneWindow::show(std::string* error) {
  GtkWidget* editor = MakeEditor(effect_.unit(), error);
  if (!editor) return false;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), ("Cathedrix (" + clientName_ + ")").c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);  // the displays grow with it
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(row), 6);
  GtkWidget* save = gtk_button_new_with_mnemonic("_Save Preset...");
  gtk_widget_set_tooltip_text(save, "Save the settings and the IR's path as a preset (Ctrl+S)");
  gtk_box_pack_end(GTK_BOX(row), save, FALSE, FALSE, 0);
  failure_ = gtk_label_new("");
  gtk_widget_set_name(failure_, "ir-failure");
  gtk_label_set_ellipsize(GTK_LABEL(failure_), PANGO_ELLIPSIZE_START);
  gtk_label_set_xalign(GTK_LABEL(failure_), 0.0f);
  gtk_label_set_max_width_chars(GTK_LABEL(failure_), 70);
  gtk_style_context_add_class(gtk_widget_get_style_context(failure_), GTK_STYLE_CLASS_ERROR);
  gtk_box_pack_start(GTK_BOX(row), failure_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), editor, TRUE, TRUE, 0);
  g_object_unref(editor);  // the box holds it
  gtk_container_add(GTK_CONTAINER(window_), column);
  g_signal_connect(save, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<StandaloneWindow*>(self)->savePressed();
                   }),
                   this);
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  gtk_widget_add_accelerator(save, "clicked", accelerators, GDK_KEY_s, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_object_unref(accelerators);
  gtk_widget_show_all(window_);
  // show_all has just made the label visible even when empty; this hides it again, or brings in a
  // text set before the window existed.
  showFailure(failureText_);
  return true;
}

// Clears both pointers before draining the events, since a handler run by the drain may call
// showFailure(), which must then only store its text. A second call, as from the destructor, finds
// no window and just drains.
void StandaloneWindow::close() {
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  failure_ = nullptr;
  while (gtk_events_pending()) gtk_main_iteration();
}

void StandaloneWindow::showFailure(const std::string& text) {
  failureText_ = text;
  if (!failure_) return;
  gtk_label_set_text(GTK_LABEL(failure_), text.c_str());
  // The label cuts the start of a long text and keeps its end, so the tooltip carries it whole;
  // null removes the tooltip.
  gtk_widget_set_tooltip_text(failure_, text.empty() ? nullptr : text.c_str());
  gtk_widget_set_visible(failure_, !text.empty());
}

void StandaloneWindow::savePressed() {
  // A path chosen below stays local to this press: with no preset path given, the dialog comes up
  // each time, and cancelling leaves the path empty and writes nothing.
  std::string path = presetPath_;
  if (path.empty()) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Save Preset", GTK_WINDOW(window_),
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "Cathedrix.aupreset");
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      if (chosen) path = chosen;
      g_free(chosen);
    }
    g_object_unref(chooser);
    if (path.empty()) return;
  }
  std::string error;
  if (!savePreset(choice_, path, &error)) {
    // No nested loop here: the alert is shown, this method returns, and the response destroys it.
    // The "%s" keeps percent signs in the error from being read as a format.
    GtkWidget* alert = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                              GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", error.c_str());
    g_signal_connect(alert, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(alert);
  }
}

}  // namespace cathedrix::standalone
