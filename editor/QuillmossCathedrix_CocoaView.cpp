// The editor view: creation, binding to a unit, listeners, the
// synchronisation pass, the parameter controls and teardown. The file
// controls are in QuillmossCathedrix_FileControls.cpp.
#include "editor/QuillmossCathedrix_CocoaView.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "editor/EditorLog.h"
#include "effect/CathedrixParameters.h"
#include "effect/CathedrixProperties.h"

namespace cathedrix::editor {

namespace {

const char* const kViewKey = "cathedrix-editor-view";

extern "C" void OnParamChanged(GtkWidget* sender, gpointer data) {
  static_cast<QuillmossCathedrix_CocoaView*>(data)->iaParamChanged(sender);
}
extern "C" gboolean OnParamFocusOut(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<QuillmossCathedrix_CocoaView*>(data)->commitTextFields();
  return FALSE;
}
extern "C" void OnLoadIRButton(GtkWidget*, gpointer data) {
  static_cast<QuillmossCathedrix_CocoaView*>(data)->loadIRButtonPressed();
}
extern "C" void OnRecentIRButton(GtkWidget*, gpointer data) {
  static_cast<QuillmossCathedrix_CocoaView*>(data)->recentIRButtonPressed();
}

// y-up view coordinates of a point GTK gives top-down.
Point ViewPoint(GtkWidget* widget, double x, double y) {
  return {x, static_cast<double>(gtk_widget_get_allocated_height(widget)) - y};
}

// A y-up rectangle as the widget's top-down one, rounded outwards.
void QueueDrawRect(GtkWidget* widget, const Rect& r) {
  const double height = gtk_widget_get_allocated_height(widget);
  const int x = static_cast<int>(std::floor(r.x)) - 1;
  const int y = static_cast<int>(std::floor(height - (r.y + r.height))) - 1;
  gtk_widget_queue_draw_area(widget, x, y, static_cast<int>(std::ceil(r.width)) + 3,
                             static_cast<int>(std::ceil(r.height)) + 3);
}

}  // namespace

GtkWidget* QuillmossCathedrix_CocoaView::create(AudioUnit unit, const std::string& resourcesFolder) {
  GtkBuilder* builder = gtk_builder_new();
  GError* error = nullptr;
  const std::string layout = resourcesFolder + "/QuillmossCathedrix_CocoaView.ui";
  if (!gtk_builder_add_from_file(builder, layout.c_str(), &error)) {
    EditorLog() << "Unable to load nib for view.";
    if (error) {
      EditorLog() << "WARNING: [QuillmossCathedrix_CocoaViewFactory uiViewForAudioUnit:] " << error->message;
      g_error_free(error);
    }
    g_object_unref(builder);
    return nullptr;
  }
  auto* self = new QuillmossCathedrix_CocoaView;
  if (!self->connect(builder, resourcesFolder)) {
    EditorLog() << "Unable to load nib for view.";
    g_object_unref(builder);
    delete self;
    return nullptr;
  }
  g_object_unref(builder);
  self->setAU(unit);
  return self->mView;
}

QuillmossCathedrix_CocoaView* QuillmossCathedrix_CocoaView::fromWidget(GtkWidget* widget) {
  return widget ? static_cast<QuillmossCathedrix_CocoaView*>(g_object_get_data(G_OBJECT(widget), kViewKey)) : nullptr;
}

GtkWidget* QuillmossCathedrix_CocoaView::control(const char* id) const {
  GObject* object = mBuilder ? gtk_builder_get_object(mBuilder, id) : nullptr;
  return object && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

bool QuillmossCathedrix_CocoaView::connect(GtkBuilder* builder, const std::string& resourcesFolder) {
  GObject* view = gtk_builder_get_object(builder, "QuillmossCathedrix_CocoaView");
  if (!view || !GTK_IS_WIDGET(view)) return false;
  mBuilder = GTK_BUILDER(g_object_ref(builder));
  mView = GTK_WIDGET(g_object_ref(view));
  graphView = control("graphView");
  sampleViewArea = control("sampleView");
  loadIRButton = control("loadIRButton");
  loadIRProgressIndicator = control("loadIRProgressIndicator");
  fileInfoTextField = control("fileInfoTextField");
  recentIRButton = control("recentIRButton");
  uiParameters[0] = {control("wetdrySlider"), control("wetdryTextField")};
  uiParameters[1] = {control("gainSlider"), control("gainTextField")};

  // Slider ranges from the one parameter table.
  for (int row = 0; row < 2; ++row) {
    const CathedrixParameter& p = cathedrixParameter(static_cast<std::uint32_t>(row));
    if (uiParameters[row].slider) {
      gtk_range_set_range(GTK_RANGE(uiParameters[row].slider), p.minimum, p.maximum);
      gtk_range_set_value(GTK_RANGE(uiParameters[row].slider), p.defaultValue);
    }
    parameter[row] = {nullptr, p.id, kAudioUnitScope_Global, 0};
  }

  gtk_builder_add_callback_symbol(builder, "iaParamChanged", G_CALLBACK(OnParamChanged));
  gtk_builder_add_callback_symbol(builder, "iaParamFocusOut", G_CALLBACK(OnParamFocusOut));
  gtk_builder_add_callback_symbol(builder, "loadIRButtonPressed", G_CALLBACK(OnLoadIRButton));
  gtk_builder_add_callback_symbol(builder, "recentIRButtonPressed", G_CALLBACK(OnRecentIRButton));
  mUpdatingControls = true;
  gtk_builder_connect_signals(builder, this);
  mUpdatingControls = false;

  // The waveform and meter, and the grid: drawing areas fed by their models.
  const std::string logoPath = resourcesFolder + "/logo.png";
  cairo_surface_t* logo = cairo_image_surface_create_from_png(logoPath.c_str());
  if (cairo_surface_status(logo) != CAIRO_STATUS_SUCCESS) {
    EditorLog() << "LOADING TITLE IMAGE FAILED";
    cairo_surface_destroy(logo);
    logo = nullptr;
  }
  int width = 460, height = 200;
  if (sampleViewArea) gtk_widget_get_size_request(sampleViewArea, &width, &height);
  mSampleModel = std::make_unique<QuillMossCathedrix_SampleView>(width, height, logo);
  if (logo) cairo_surface_destroy(logo);
  width = 400;
  height = 250;
  if (graphView) gtk_widget_get_size_request(graphView, &width, &height);
  mGraphModel = std::make_unique<QuillMossCathedrix_GraphView>(width, height);

  if (sampleViewArea) {
    GtkWidget* area = sampleViewArea;
    mSampleModel->requestRedraw = [area] { gtk_widget_queue_draw(area); };
    mSampleModel->requestRedrawRect = [area](const Rect& r) { QueueDrawRect(area, r); };
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer data) -> gboolean {
                       auto* model = static_cast<QuillMossCathedrix_SampleView*>(data);
                       model->setFrameSize(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
                       model->draw(cr);
                       return TRUE;
                     }),
                     mSampleModel.get());
  }
  if (graphView) {
    GtkWidget* area = graphView;
    mGraphModel->requestRedraw = [area] { gtk_widget_queue_draw(area); };
    mGraphModel->requestRedrawRect = [area](const Rect& r) { QueueDrawRect(area, r); };
    gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer data) -> gboolean {
                       auto* model = static_cast<QuillMossCathedrix_GraphView*>(data);
                       model->setFrameSize(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
                       model->draw(cr);
                       return TRUE;
                     }),
                     mGraphModel.get());
    g_signal_connect(area, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer data) -> gboolean {
                       if (e->button == 1 && e->type == GDK_BUTTON_PRESS)
                         static_cast<QuillMossCathedrix_GraphView*>(data)->mouseDown(ViewPoint(w, e->x, e->y));
                       return TRUE;
                     }),
                     mGraphModel.get());
    g_signal_connect(area, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer data) -> gboolean {
                       static_cast<QuillMossCathedrix_GraphView*>(data)->mouseDragged(ViewPoint(w, e->x, e->y));
                       return TRUE;
                     }),
                     mGraphModel.get());
    g_signal_connect(area, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                       if (e->button == 1) static_cast<QuillMossCathedrix_GraphView*>(data)->mouseUp();
                       return TRUE;
                     }),
                     mGraphModel.get());
  }

  // A file dropped onto the editor loads as the IR. Drag sources deliver to
  // top-level windows only (they read XdndAware there and look no deeper),
  // so an editor embedded in a host's window never sees a drop: the load
  // button promises drops only in a window of the editor's own.
  if (loadIRButton) {
    gchar* tooltip = gtk_widget_get_tooltip_text(loadIRButton);
    mLoadIRTooltip = tooltip ? tooltip : "";
    g_free(tooltip);
  }
  g_signal_connect(mView, "hierarchy-changed", G_CALLBACK(+[](GtkWidget*, GtkWidget*, gpointer self) {
                     static_cast<QuillmossCathedrix_CocoaView*>(self)->updateDropPromise();
                   }),
                   this);
  updateDropPromise();
  GtkTargetEntry uris = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(mView, GTK_DEST_DEFAULT_ALL, &uris, 1, GDK_ACTION_COPY);
  g_signal_connect(mView, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                  guint time, gpointer self) {
                     gchar** list = gtk_selection_data_get_uris(data);
                     bool loaded = false;
                     if (list && list[0]) {
                       if (gchar* path = g_filename_from_uri(list[0], nullptr, nullptr)) {
                         loaded = static_cast<QuillmossCathedrix_CocoaView*>(self)->loadFile(path);
                         g_free(path);
                       }
                     }
                     g_strfreev(list);
                     gtk_drag_finish(context, loaded, FALSE, time);
                   }),
                   this);

  // The meter reads the unit's peak ten times a second, for as long as the
  // view lives (stopped at teardown).
  mPeakTimer = g_timeout_add(100, +[](gpointer data) -> gboolean {
    static_cast<QuillmossCathedrix_CocoaView*>(data)->updatePeakTimerTick();
    return G_SOURCE_CONTINUE;
  }, this);

  mLoadIRButtonCancels = false;
  if (recentIRButton) gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(recentIRButton));

  g_object_set_data_full(G_OBJECT(mView), kViewKey, this,
                         +[](gpointer data) { delete static_cast<QuillmossCathedrix_CocoaView*>(data); });
  g_signal_connect(mView, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<QuillmossCathedrix_CocoaView*>(data)->teardown();
                   }),
                   this);
  return true;
}

QuillmossCathedrix_CocoaView::~QuillmossCathedrix_CocoaView() {
  teardown();
  if (mBuilder) g_object_unref(mBuilder);
}

void QuillmossCathedrix_CocoaView::teardown() {
  if (mTornDown) return;
  mTornDown = true;
  if (mPeakTimer) g_source_remove(mPeakTimer);
  mPeakTimer = 0;
  removeListeners();
  if (mAlert) gtk_widget_destroy(mAlert);
  mAlert = nullptr;
  if (mOpenPanel) {
    gtk_native_dialog_destroy(mOpenPanel);
    g_object_unref(mOpenPanel);
  }
  mOpenPanel = nullptr;
  mSamples.clear();
  mSamples.shrink_to_fit();
}

// ---------------------------------------------------------------- binding

void QuillmossCathedrix_CocoaView::setAU(AudioUnit unit) {
  if (mTornDown) return;
  if (mAU) removeListeners();
  mAU = unit;
  addListeners();
  synchronizeUIWithParameterValues();
}

void QuillmossCathedrix_CocoaView::ParameterListenerDispatcher(void* refCon, void* object,
                                                                const AudioUnitParameter* parameter, Float32 value) {
  (void)object;
  static_cast<QuillmossCathedrix_CocoaView*>(refCon)->parameterListener(parameter, value);
}

void QuillmossCathedrix_CocoaView::EventListenerDispatcher(void* refCon, void*, const AudioUnitEvent* event, UInt64,
                                                            Float32) {
  static_cast<QuillmossCathedrix_CocoaView*>(refCon)->eventListener(event);
}

void QuillmossCathedrix_CocoaView::addListeners() {
  OSStatus result = AUListenerCreate(ParameterListenerDispatcher, this, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode,
                                     0.1f, &mParameterListener);
  if (result != noErr) {
    EditorFailure("[QuillmossCathedrix_CocoaView _addListeners] AUListenerCreate()", result);
    mParameterListener = nullptr;
    return;
  }
  for (AudioUnitParameter& p : parameter) {
    p.mAudioUnit = mAU;
    result = AUListenerAddParameter(mParameterListener, nullptr, &p);
    if (result != noErr) {
      EditorFailure("[QuillmossCathedrix_CocoaView _addListeners] AUListenerAddParameter()", result);
      return;
    }
  }
  if (!mAU) return;
  if (AUEventListenerCreate(EventListenerDispatcher, this, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0.05f, 0.05f,
                            &mAUEventListener) != noErr) {
    mAUEventListener = nullptr;
    return;
  }
  for (AudioUnitPropertyID id : {kCathedrixProperty_IRSamples, kCathedrixProperty_IRLoadingStatus}) {
    AudioUnitEvent event = {};
    event.mEventType = kAudioUnitEvent_PropertyChange;
    event.mArgument.mProperty = {mAU, id, kAudioUnitScope_Global, 0};
    AUEventListenerAddEventType(mAUEventListener, this, &event);
  }
}

void QuillmossCathedrix_CocoaView::removeListeners() {
  if (mParameterListener) {
    for (const AudioUnitParameter& p : parameter) {
      const OSStatus result = AUListenerRemoveParameter(mParameterListener, nullptr, &p);
      if (result != noErr)
        EditorFailure("[QuillmossCathedrix_CocoaView _removeListeners] AUListenerRemoveParameter()", result);
    }
    const OSStatus result = AUListenerDispose(mParameterListener);
    if (result != noErr) EditorFailure("[QuillmossCathedrix_CocoaView _removeListeners] AUListenerDispose()", result);
    mParameterListener = nullptr;
  }
  if (mAUEventListener) {
    const OSStatus result = AUListenerDispose(mAUEventListener);
    if (result != noErr) EditorFailure("[QuillmossCathedrix_CocoaView _removeListeners] AUListenerDispose()", result);
    mAUEventListener = nullptr;
  }
}

// Fills the controls from the unit. Only notifies: setting each parameter to
// its own value would make hosts record automation or an undo step every
// time the editor opens.
void QuillmossCathedrix_CocoaView::synchronizeUIWithParameterValues() {
  for (const AudioUnitParameter& p : parameter) {
    AudioUnitParameterValue value = 0;
    OSStatus result = AudioUnitGetParameter(mAU, p.mParameterID, p.mScope, p.mElement, &value);
    if (result != noErr) {
      EditorFailure("[QuillmossCathedrix_CocoaView synchronizeUIWithParameterValues] (x.1)", result);
      break;
    }
    result = AUParameterListenerNotify(mParameterListener, this, &p);
    if (result != noErr) {
      EditorFailure("[QuillmossCathedrix_CocoaView synchronizeUIWithParameterValues] (x.3)", result);
      break;
    }
  }
  updateRecentIRButton();
  updateSamples();
  updateIRLoadingStatus();
  updateFileInfoTextField();
}

void QuillmossCathedrix_CocoaView::refreshAll() {
  updateRecentIRButton();
  updateSamples();
  updateFileInfoTextField();
}

void QuillmossCathedrix_CocoaView::eventListener(const AudioUnitEvent* event) {
  switch (event->mEventType) {
    case kAudioUnitEvent_BeginParameterChangeGesture:
      mGraphModel->handleBeginGesture();
      break;
    case kAudioUnitEvent_EndParameterChangeGesture:
      mGraphModel->handleEndGesture();
      break;
    case kAudioUnitEvent_PropertyChange:
      if (event->mArgument.mProperty.mPropertyID == kCathedrixProperty_IRSamples) {
        updateRecentIRButton();
        updateSamples();
        updateFileInfoTextField();
      } else if (event->mArgument.mProperty.mPropertyID == kCathedrixProperty_IRLoadingStatus) {
        updateIRLoadingStatus();
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- parameters

void QuillmossCathedrix_CocoaView::showParameterValue(int row, float value) {
  mUpdatingControls = true;
  if (uiParameters[row].slider) gtk_range_set_value(GTK_RANGE(uiParameters[row].slider), value);
  if (uiParameters[row].textField) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", static_cast<double>(value));
    gtk_entry_set_text(GTK_ENTRY(uiParameters[row].textField), text);
    mShownText[row] = text;
  }
  mUpdatingControls = false;
}

void QuillmossCathedrix_CocoaView::parameterListener(const AudioUnitParameter* p, Float32 value) {
  const UInt32 id = p->mParameterID;
  if (id > 1) {
    EditorLog() << "WARNING: trying to set unknown parameter " << static_cast<int>(id);
    return;
  }
  if (!uiParameters[id].slider && !uiParameters[id].textField) {
    EditorLog() << "WARNING: unknown parameter " << static_cast<int>(id);
    return;
  }
  showParameterValue(static_cast<int>(id), value);
}

void QuillmossCathedrix_CocoaView::commitTextFields() {
  if (mTornDown) return;
  for (int row = 0; row < 2; ++row) {
    GtkWidget* field = uiParameters[row].textField;
    if (field && mShownText[row] != gtk_entry_get_text(GTK_ENTRY(field))) iaParamChanged(field);
  }
}

void QuillmossCathedrix_CocoaView::iaParamChanged(GtkWidget* sender) {
  if (mUpdatingControls || mTornDown) return;
  int row = -1;
  bool isSlider = false;
  for (int r = 0; r < 2 && row < 0; ++r) {
    if (sender && sender == uiParameters[r].slider) {
      row = r;
      isSlider = true;
    } else if (sender && sender == uiParameters[r].textField) {
      row = r;
    }
  }
  if (row < 0) {
    EditorFailure("[QuillmossCathedrix_CocoaView iaParamChanged:] received values from an unknown control, add to "
                  "uiParameters.",
                  noErr);
    return;
  }
  const CathedrixParameter& table = cathedrixParameter(static_cast<std::uint32_t>(row));
  float value = 0;
  if (isSlider) {
    value = static_cast<float>(gtk_range_get_value(GTK_RANGE(sender)));
  } else {
    const char* text = gtk_entry_get_text(GTK_ENTRY(sender));
    char* end = nullptr;
    const double typed = std::strtod(text, &end);
    if (end == text || !std::isfinite(typed)) {
      // Not a number: show the value in force again.
      AudioUnitParameterValue current = 0;
      if (AudioUnitGetParameter(mAU, parameter[row].mParameterID, parameter[row].mScope, parameter[row].mElement,
                                &current) == noErr)
        showParameterValue(row, current);
      return;
    }
    value = static_cast<float>(typed);
  }
  // Edits stay within the parameter's range.
  value = table.clamp(value);
  const OSStatus result = AUParameterSet(mParameterListener, sender, &parameter[row], value, 0);
  if (result != noErr) {
    EditorFailure("[QuillmossCathedrix_CocoaView iaParam1Changed:] AUParameterSet()", result);
    return;
  }
  showParameterValue(row, value);
  gtk_widget_queue_draw(mView);
}

}  // namespace cathedrix::editor
