// The editor's impulse-response file controls: the load button (Cancel while
// a load runs), the open panel, the recent menu, the description line, the
// failure alert, and the waveform and meter reads.
#include <gtk/gtkx.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "editor/EditorLog.h"
#include "editor/QuillmossCathedrix_CocoaView.h"
#include "effect/CathedrixIRText.h"
#include "effect/CathedrixProperties.h"

namespace cathedrix::editor {

namespace {

// The platform's short text for a status code and its four bytes as characters.
std::string CodeText(OSStatus code) {
  char text[64];
  unsigned char bytes[4];
  std::memcpy(bytes, &code, sizeof bytes);
  auto printable = [](unsigned char c) { return c >= 32 && c < 127 ? static_cast<char>(c) : '?'; };
  std::snprintf(text, sizeof text, "%d (%c%c%c%c)", static_cast<int>(code), printable(bytes[0]), printable(bytes[1]),
                printable(bytes[2]), printable(bytes[3]));
  return text;
}

bool IsRegularFile(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a regular file passes, while a folder, a pipe or a
  // missing path gives false.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void QuillmossCathedrix_CocoaView::updateDropPromise() {
  if (!loadIRButton || mLoadIRTooltip.empty()) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(mView);
  const bool ownWindow = GTK_IS_WINDOW(toplevel) && !GTK_IS_PLUG(toplevel);
  const std::string text = mLoadIRTooltip + (ownWindow ? ", or drop one onto the editor" : "");
  gtk_widget_set_tooltip_text(loadIRButton, text.c_str());
}

void QuillmossCathedrix_CocoaView::writePath(const std::string& path) {
  // The path's bytes without a terminating zero; std::string keeps one after them.
  AudioUnitSetProperty(mAU, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, path.c_str(),
                       static_cast<UInt32>(path.size()));
}

bool QuillmossCathedrix_CocoaView::loadFile(const std::string& path) {
  if (mTornDown) return false;
  if (!IsRegularFile(path)) {
    EditorLog() << "WARNING: [QuillmossCathedrix_CocoaView loadIRButtonPressed:] not a file: " << path;
    return false;
  }
  // True means the file passed the check and was handed over, not that it loaded. A failed load
  // shows up later, when updateIRLoadingStatus reads the Failed status.
  writePath(path);
  return true;
}

void QuillmossCathedrix_CocoaView::loadIRButtonPressed() {
  if (mTornDown) return;
  if (mLoadIRButtonCancels) {
    cancelIRLoading();
    return;
  }
  if (mOpenPanel) {  // one panel at a time
    gtk_native_dialog_show(mOpenPanel);
    return;
  }
  GtkWidget* toplevel = gtk_widget_get_toplevel(mView);
  GtkFileChooserNative* panel = gtk_file_chooser_native_new(
      "Load Impulse Response", GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
      GTK_FILE_CHOOSER_ACTION_OPEN, "_Load", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Open where the IR in use lives, so its neighbours are one click away.
  if (!mCurrentPath.empty()) {
    gchar* folder = g_path_get_dirname(mCurrentPath.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    g_free(folder);
  }
  GtkFileFilter* audio = gtk_file_filter_new();
  gtk_file_filter_set_name(audio, "Audio files");
  gtk_file_filter_add_mime_type(audio, "audio/*");
  for (const char* pattern : {"*.wav", "*.WAV", "*.aif", "*.aiff", "*.AIF", "*.AIFF", "*.sdir", "*.SDIR", "*.flac",
                              "*.caf"})
    gtk_file_filter_add_pattern(audio, pattern);
  gtk_file_chooser_add_filter(chooser, audio);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  mOpenPanel = GTK_NATIVE_DIALOG(panel);
  // Not modal to the editor's loop: notifications go on arriving while it is open.
  g_signal_connect(panel, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* self = static_cast<QuillmossCathedrix_CocoaView*>(data);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         self->loadFile(path);
                         g_free(path);
                       }
                     }
                     if (self->mOpenPanel == dialog) {
                       self->mOpenPanel = nullptr;
                       g_object_unref(dialog);
                     }
                   }),
                   this);
  gtk_native_dialog_show(mOpenPanel);
}

void QuillmossCathedrix_CocoaView::cancelIRLoading() {
  IRLoadingStatus record;
  std::memset(&record, 0, sizeof record);  // no path, no stray bytes
  // This only asks for the stop. The button and spinner keep their loading look until
  // updateIRLoadingStatus reads another status.
  record.status = kIRLoadingStatus_CancelRequested;
  const OSStatus result = AudioUnitSetProperty(mAU, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0,
                                               &record, sizeof record);
  if (result != noErr) EditorFailure("[QuillmossCathedrix_CocoaView cancelIRLoading] AudioUnitSetProperty()", result);
}

void QuillmossCathedrix_CocoaView::updateIRLoadingStatus() {
  IRLoadingStatus record;
  std::memset(&record, 0, sizeof record);
  UInt32 size = sizeof record;
  const OSStatus result =
      AudioUnitGetProperty(mAU, kCathedrixProperty_IRLoadingStatus, kAudioUnitScope_Global, 0, &record, &size);
  // After a failed read the button, its flag and the spinner stay as they were, still in step with
  // each other.
  if (result != noErr) {
    EditorFailure("[QuillmossCathedrix_CocoaView priv_eventListener] AudioUnitGetProperty()", result);
    return;
  }
  if (record.status == kIRLoadingStatus_Loading) {
    if (loadIRProgressIndicator) gtk_spinner_start(GTK_SPINNER(loadIRProgressIndicator));
    mLoadIRButtonCancels = true;
    if (loadIRButton) gtk_button_set_label(GTK_BUTTON(loadIRButton), "Cancel");
    return;
  }
  // Every status but Loading ends up here and makes the button a load button again, before any
  // alert, so it is usable while the alert is up.
  if (loadIRProgressIndicator) gtk_spinner_stop(GTK_SPINNER(loadIRProgressIndicator));
  mLoadIRButtonCancels = false;
  if (loadIRButton) gtk_button_set_label(GTK_BUTTON(loadIRButton), "Load IR...");
  // The length is bounded by the field's size because a path that fills the field may have no
  // terminating zero.
  if (record.status == kIRLoadingStatus_Failed)
    showFailureAlert(std::string(record.path, strnlen(record.path, sizeof record.path)));
}

// One alert at a time and not modal: a nested loop would let further
// notifications re-enter the editor while it is shown. A second failure
// updates the alert that is up.
void QuillmossCathedrix_CocoaView::showFailureAlert(const std::string& path) {
  if (!mAlert) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(mView);
    mAlert = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                                    GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                    "Failed to load IR");
    gtk_window_set_modal(GTK_WINDOW(mAlert), FALSE);
    gtk_window_set_title(GTK_WINDOW(mAlert), "Cathedrix");
    g_signal_connect(mAlert, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer) {
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     nullptr);
    // Covers every way the alert can end, its OK button or its parent window's destruction, so the
    // next failure builds a new one. The handler writes to the editor, so the alert must not
    // outlive it still connected.
    g_signal_connect(mAlert, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
                       auto* self = static_cast<QuillmossCathedrix_CocoaView*>(data);
                       if (self->mAlert == dialog) self->mAlert = nullptr;
                     }),
                     this);
  }
  // The path is an argument of the format, never part of it.
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(mAlert), "Failed to load an impulse response from file %s. Is it a valid WAV/AIFF/SDIR file?",
      g_utf8_validate(path.c_str(), -1, nullptr) ? path.c_str() : "(a path that is not UTF-8)");
  gtk_widget_show_all(mAlert);
}

void QuillmossCathedrix_CocoaView::updateFileInfoTextField() {
  IRInfo info = {};
  UInt32 size = sizeof info;
  const OSStatus result = AudioUnitGetProperty(mAU, kCathedrixProperty_IRInfo, kAudioUnitScope_Global, 0, &info, &size);
  if (result != noErr) {
    EditorFailure("[QuillmossCathedrix_CocoaView updateFileInfoTextField] AudioUnitGetProperty()", result);
    return;
  }
  std::string description = CathedrixIRShapeText(info.numChannels, info.seconds);
  // Where the IR came from: its file's rate when it was resampled, and the
  // normalisation gain. An effect without 66807 keeps the short line.
  IRSource source = {};
  size = sizeof source;
  const bool sourced =
      AudioUnitGetProperty(mAU, kCathedrixProperty_IRSource, kAudioUnitScope_Global, 0, &source, &size) == noErr;
  if (sourced) description += CathedrixIRSourceText(source, "normalised by ");
  // No file in use (the unit impulse): say what to do instead of its shape.
  if (sourced && source.fileChannels == 0 && mCurrentPath.empty())
    description = "No impulse response: click Load IR... or drop a file here";
  if (fileInfoTextField) gtk_label_set_text(GTK_LABEL(fileInfoTextField), description.c_str());
}

void QuillmossCathedrix_CocoaView::updateRecentIRButton() {
  UInt32 size = 0;
  OSStatus result =
      AudioUnitGetPropertyInfo(mAU, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, &size, nullptr);
  if (result != noErr) {
    EditorFailure("[QuillmossCathedrix_CocoaView updateRecentIRButton] AUGetPropertInfo()", result);
    return;
  }
  // One byte more than announced, zeroed, so the text always ends.
  std::string buffer(static_cast<std::size_t>(size) + 1, '\0');
  UInt32 read = size;
  result = AudioUnitGetProperty(mAU, kCathedrixProperty_IRFilename, kAudioUnitScope_Global, 0, buffer.data(), &read);
  if (result != noErr) {
    EditorFailure("[QuillmossCathedrix_CocoaView updateRecentIRButton] AudioUnitGetProperty()", result);
    return;
  }
  const std::string path(buffer.c_str(), strnlen(buffer.c_str(), std::min<std::size_t>(read, size)));
  mCurrentPath = path;
  if (path.empty()) return;
  mRecentIRs.add(path);
  if (!recentIRButton) return;
  // One item per list entry, so a position in the menu is a position in the list.
  mUpdatingControls = true;
  GtkComboBoxText* menu = GTK_COMBO_BOX_TEXT(recentIRButton);
  gtk_combo_box_text_remove_all(menu);
  for (const std::string& title : mRecentIRs.titles()) gtk_combo_box_text_append_text(menu, title.c_str());
  gtk_combo_box_set_active(GTK_COMBO_BOX(menu), 0);
  gtk_widget_set_tooltip_text(recentIRButton, path.c_str());
  mUpdatingControls = false;
}

void QuillmossCathedrix_CocoaView::recentIRButtonPressed() {
  if (mUpdatingControls || mTornDown || !recentIRButton) return;
  const int index = gtk_combo_box_get_active(GTK_COMBO_BOX(recentIRButton));
  if (index < 0) return;
  // A copy, so the path stays valid if the list is reordered while it is being written.
  const std::string path = mRecentIRs.pathAt(static_cast<std::size_t>(index));
  if (!path.empty()) writePath(path);
}

void QuillmossCathedrix_CocoaView::updateSamples() {
  UInt32 size = 0;
  OSStatus result =
      AudioUnitGetPropertyInfo(mAU, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0, &size, nullptr);
  if (result != noErr) {
    EditorLog() << "[CocoaView updateSamples]: ERROR AUGetPropertyInfo(): " << CodeText(result);
    size = 0;
  }
  mSamples.assign(size / sizeof(float), 0.0f);
  float none = 0;
  UInt32 read = static_cast<UInt32>(mSamples.size() * sizeof(float));
  result = AudioUnitGetProperty(mAU, kCathedrixProperty_IRSamples, kAudioUnitScope_Global, 0,
                                mSamples.empty() ? &none : mSamples.data(), &read);
  if (result == noErr) {
    mSamples.resize(read / sizeof(float));
    // At the rate the IR was converted to.
    IRSource source = {};
    UInt32 sourceSize = sizeof source;
    double rate = 48000.0;
    if (AudioUnitGetProperty(mAU, kCathedrixProperty_IRSource, kAudioUnitScope_Global, 0, &source, &sourceSize) ==
            noErr &&
        source.convertedSampleRate > 0)
      rate = source.convertedSampleRate;
    // The response as the effect plays it (shaped), in the part of its file
    // it was cut from.
    placeResponseInFile(1000.0 * static_cast<double>(mSamples.size()) / rate);
    mSampleModel->plotData(mSamples.data(), mSamples.size());
    mGraphModel->setResponse(mSamples, rate);
  } else if (result == kAudioUnitErr_Uninitialized) {
    EditorLog() << "[CocoaView updateSamples]: ERROR, audio unit uninitialized";
    mSampleModel->disableGraphCurve();
  } else {
    EditorLog() << "[CocoaView updateSamples]: ERROR AUGetProperty(): " << CodeText(result);
  }
}

void QuillmossCathedrix_CocoaView::updatePeakTimerTick() {
  Float32 peak = 0;
  UInt32 size = sizeof peak;
  // A failed read leaves the meter at its last value and is not logged, as repeated ticks would
  // fill the log.
  if (AudioUnitGetProperty(mAU, kCathedrixProperty_Peak, kAudioUnitScope_Global, 0, &peak, &size) != noErr) return;
  mSampleModel->setPeak(peak);
}

}  // namespace cathedrix::editor
