// The editor view: creation, binding to a unit, listeners, the
// synchronisation pass, the parameter controls and teardown. The file
// controls are in QuillmossCathedrix_FileControls.cpp.
#include "editor/QuillmossCathedrix_CocoaView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "editor/EditorLog.h"
#include "effect/CathedrixParameters.h"
#include "effect/CathedrixProperties.h"

namespace cathedrix::editor {

namespace {

// The root widget carries its view object under this key. connect() stores the pointer with a
// delete function, so the widget's data entry owns the object, and fromWidget() looks it up by the
// same key. Child widgets do not carry it.
const char* const kViewKey = "cathedrix-editor-view";

extern "C" void OnParamChanged(GtkWidget* sender, gpointer data) {
  static_cast<QuillmossCathedrix_CocoaView*>(data)->iaParamChanged(sender);
}
// Returns FALSE so that the entry still does its own focus-out handling. One field losing focus
// commits whichever fields hold unsent text, since commitTextFields() compares each with what was
// last shown.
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
  // In an area 200 high, a pointer at y 30 from the top becomes y 170 from the bottom.
  return {x, static_cast<double>(gtk_widget_get_allocated_height(widget)) - y};
}

// A y-up rectangle as the widget's top-down one, rounded outwards.
void QueueDrawRect(GtkWidget* widget, const Rect& r) {
  // The y-up top edge, r.y + r.height, becomes the smaller y in the widget. With a height of 200
  // and r = {10.5, 20, 30.2, 40}, the queued area starts at 9, 139 and is 34 by 43, which covers x
  // 9 to 43 around the wanted 10.5 to 40.7.
  const double height = gtk_widget_get_allocated_height(widget);
  const int x = static_cast<int>(std::floor(r.x)) - 1;
  const int y = static_cast<int>(std::floor(height - (r.y + r.height))) - 1;
  // The start lies up to two pixels before the rectangle (floor, then minus one), so adding 3 to
  // the size still leaves at least a pixel beyond the far edge. A smaller margin could leave
  // traces of antialiased lines.
  gtk_widget_queue_draw_area(widget, x, y, static_cast<int>(std::ceil(r.width)) + 3,
                             static_cast<int>(std::ceil(r.height)) + 3);
}

// A drawing area that shows a view model: the model asks for redraws, and
// draws at the area's size.
template <class Model>
void DrawnBy(GtkWidget* area, Model* model) {
  // The model keeps the bare widget pointer, so it may ask for redraws only while the area exists.
  // Teardown stops the timer and the listeners that feed the models.
  model->requestRedraw = [area] { gtk_widget_queue_draw(area); };
  model->requestRedrawRect = [area](const Rect& r) { QueueDrawRect(area, r); };
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer data) -> gboolean {
                     auto* shown = static_cast<Model*>(data);
                     // The size is handed over on every draw, just before drawing, so a resized
                     // area needs no handler of its own and the model's geometry matches what is
                     // painted.
                     shown->setFrameSize(gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
                     shown->draw(cr);
                     return TRUE;
                   }),
                   model);
}

// The first button pressed and released in a drawing area, as its view
// model's mouseDown (at the point, y-up) and mouseUp.
template <class Model>
void PressedIn(GtkWidget* area, Model* model) {
  g_signal_connect(area, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer data) -> gboolean {
                     // On a double click GTK sends GDK_2BUTTON_PRESS in addition to the ordinary
                     // presses. The type check drops it, as it would begin a second drag with no
                     // release of its own.
                     if (e->button == 1 && e->type == GDK_BUTTON_PRESS)
                       static_cast<Model*>(data)->mouseDown(ViewPoint(w, e->x, e->y));
                     return TRUE;
                   }),
                   model);
  // While the button is held GDK keeps sending events to the area that was pressed, so the release
  // arrives here even when the pointer has left the area, and a drag gets its end.
  g_signal_connect(area, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     if (e->button == 1) static_cast<Model*>(data)->mouseUp();
                     return TRUE;
                   }),
                   model);
}

// The wheel over the graph: one step per notch (or per smooth scroll event).
extern "C" gboolean OnGraphScroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
  auto* model = static_cast<QuillMossCathedrix_GraphView*>(data);
  int steps = 0;
  if (e->direction == GDK_SCROLL_UP) steps = 1;
  if (e->direction == GDK_SCROLL_DOWN) steps = -1;
  double dx = 0;
  double dy = 0;
  // The size of a smooth delta is ignored: a dy of -0.3 and one of -2 both give one step up. A
  // purely horizontal scroll has dy 0, gives no step and does not reach the model.
  if (e->direction == GDK_SCROLL_SMOOTH && gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(e), &dx, &dy))
    steps = dy < 0 ? 1 : dy > 0 ? -1 : 0;
  if (steps && model->onWheel) model->onWheel(steps);
  // The event counts as handled even when it made no step, so a scrolling container around the
  // editor does not move while the pointer is over the graph.
  return TRUE;
}

// Whether the editor starts dark: CATHEDRIX_EDITOR_THEME=dark or =light
// decides; otherwise a theme whose name says dark, a GTK_THEME of a dark
// variant, or the dark variant asked for in the settings.
bool ThemeIsDark() {
  // A value other than these two exact words decides nothing, and the checks below go on as if the
  // variable were not set.
  if (const char* chosen = std::getenv("CATHEDRIX_EDITOR_THEME")) {
    if (std::strcmp(chosen, "dark") == 0) return true;
    if (std::strcmp(chosen, "light") == 0) return false;
  }
  // GTK_THEME takes the form name:variant, so this matches the variant part. A value without it
  // does not mean light: the settings are still asked.
  if (const char* theme = std::getenv("GTK_THEME"))
    if (std::strstr(theme, ":dark")) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean preferDark = FALSE;
  gchar* name = nullptr;
  // g_object_get() hands out a copy of the string, which is why the name is freed below. It can
  // stay null, and then the preference flag decides alone.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &name, nullptr);
  bool dark = preferDark;
  if (name) {
    // Lower-casing first lets a theme name ending in "-Dark" match as well as one ending in
    // "-dark".
    gchar* lower = g_ascii_strdown(name, -1);
    dark = dark || std::strstr(lower, "dark") != nullptr;
    g_free(lower);
    g_free(name);
  }
  return dark;
}

}  // namespace

// The GTK setting belongs to the whole screen's settings object, so other widgets in the same
// process that follow it change too. The two drawn models paint their own colours and have to be
// told separately.
void QuillmossCathedrix_CocoaView::applyTheme(bool dark) {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  if (mSampleModel) mSampleModel->setDark(dark);
  if (mGraphModel) mGraphModel->setDark(dark);
}

// Builds the widgets, wires them up with connect(), and binds the unit last, because binding fills
// controls and models that must already exist. Returns null if the layout cannot be read or lacks
// the root widget.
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
  // connect() can fail only before it has taken references, started the timer or tied the object
  // to the widget, so the object can simply be deleted here. Later failure points in connect()
  // would have to undo those first.
  if (!self->connect(builder, resourcesFolder)) {
    EditorLog() << "Unable to load nib for view.";
    g_object_unref(builder);
    delete self;
    return nullptr;
  }
  // connect() took its own reference to the builder, which control() needs for as long as the view
  // lives.
  g_object_unref(builder);
  self->setAU(unit);
  return self->mView;
}

QuillmossCathedrix_CocoaView* QuillmossCathedrix_CocoaView::fromWidget(GtkWidget* widget) {
  return widget ? static_cast<QuillmossCathedrix_CocoaView*>(g_object_get_data(G_OBJECT(widget), kViewKey)) : nullptr;
}

// Finds controls of the layout and also those added later through gtk_builder_expose_object(). A
// missing id or an object that is no widget gives null, so callers test the result before use.
GtkWidget* QuillmossCathedrix_CocoaView::control(const char* id) const {
  GObject* object = mBuilder ? gtk_builder_get_object(mBuilder, id) : nullptr;
  return object && GTK_IS_WIDGET(object) ? GTK_WIDGET(object) : nullptr;
}

bool QuillmossCathedrix_CocoaView::connect(GtkBuilder* builder, const std::string& resourcesFolder) {
  GObject* view = gtk_builder_get_object(builder, "QuillmossCathedrix_CocoaView");
  if (!view || !GTK_IS_WIDGET(view)) return false;
  // This must be set before the first control() call below, which looks ids up in mBuilder and
  // gives null without it.
  mBuilder = GTK_BUILDER(g_object_ref(builder));
  mView = GTK_WIDGET(g_object_ref(view));
  graphView = control("graphView");
  sampleViewArea = control("sampleView");
  loadIRButton = control("loadIRButton");
  loadIRProgressIndicator = control("loadIRProgressIndicator");
  fileInfoTextField = control("fileInfoTextField");
  recentIRButton = control("recentIRButton");
  connectParameterControls(builder);
  connectSampleView(resourcesFolder);
  connectGraphView();
  connectDrops();

  // The meter reads the unit's peak ten times a second, for as long as the
  // view lives (stopped at teardown).
  mPeakTimer = g_timeout_add(100, +[](gpointer data) -> gboolean {
    static_cast<QuillmossCathedrix_CocoaView*>(data)->updatePeakTimerTick();
    return G_SOURCE_CONTINUE;
  }, this);
  // Comes after both models have been made, since it applies the theme to them at once.
  addThemeSwitch();

  mLoadIRButtonCancels = false;
  if (recentIRButton) gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(recentIRButton));

  g_object_set_data_full(G_OBJECT(mView), kViewKey, this,
                         +[](gpointer data) { delete static_cast<QuillmossCathedrix_CocoaView*>(data); });
  // "destroy" comes before the widget's data is dropped. teardown() therefore stops the timer and
  // listeners while the object still exists, and calls arriving in between find mTornDown set.
  g_signal_connect(mView, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<QuillmossCathedrix_CocoaView*>(data)->teardown();
                   }),
                   this);
  return true;
}

void QuillmossCathedrix_CocoaView::connectParameterControls(GtkBuilder* builder) {
  // The index into uiParameters is the parameter's id, the same one that indexes parameter,
  // mValues and mShownText. The panels below fill their entries by place.id. The toggle, left out
  // here, is null.
  uiParameters[0] = {control("wetdrySlider"), control("wetdryTextField")};
  uiParameters[1] = {control("gainSlider"), control("gainTextField")};
  // Panels of their own under everything else, so that the controls above
  // keep their places: on the left pre-delay, width and the cuts, on the
  // right the peak band; under them the response's cut and its shape.
  const ParameterPlace wetPath[] = {{kCathedrixParam_PreDelay, 0, 0},      {kCathedrixParam_Width, 0, 1},
                                    {kCathedrixParam_LowCut, 0, 2},        {kCathedrixParam_HighCut, 0, 3},
                                    {kCathedrixParam_PeakFrequency, 4, 0}, {kCathedrixParam_PeakGain, 4, 1},
                                    {kCathedrixParam_PeakQ, 4, 2}};
  // Each place is an id, a grid column and a row. A parameter takes up to four columns (name,
  // slider, field, unit), so the right-hand side starts at column 4.
  addParameterPanel("Wet path: pre-delay, width, equaliser", "wetPathPanel", wetPath, std::size(wetPath));
  const ParameterPlace shape[] = {{kCathedrixParam_Start, 0, 0},   {kCathedrixParam_Length, 0, 1},
                                  {kCathedrixParam_Stretch, 4, 0}, {kCathedrixParam_Decay, 4, 1},
                                  {kCathedrixParam_Reverse, 4, 2}};
  addParameterPanel("Response: start, length, stretch, decay, reverse", "responsePanel", shape, std::size(shape));

  // Slider ranges from the one parameter table. Setting them moves the
  // sliders, which is no edit: the unit is not bound yet, and binding shows
  // its values.
  mUpdatingControls = true;
  // Runs after the panels are added, because it reads the sliders they put into uiParameters. The
  // entries of parameter have no unit yet; addListeners() fills that in.
  for (int row = 0; row < static_cast<int>(kCathedrixParameterCount); ++row) {
    const CathedrixParameter& p = cathedrixParameter(static_cast<std::uint32_t>(row));
    parameter[row] = {nullptr, p.id, kAudioUnitScope_Global, 0};
    mValues[row] = p.defaultValue;
    GtkWidget* slider = uiParameters[row].slider;
    // Toggles and controls missing from the layout have no slider, but their address and default
    // value are already set above, as the rest of the class relies on both for each row.
    if (!slider) continue;
    // The range goes in before the value, because GTK limits a value to the current range. On a
    // logarithmic parameter both are exponents: limits of 100 and 10000 give a slider from 2 to 4.
    gtk_range_set_range(GTK_RANGE(slider), sliderPosition(row, p.minimum), sliderPosition(row, p.maximum));
    gtk_range_set_value(GTK_RANGE(slider), sliderPosition(row, p.defaultValue));
    // A drag is a gesture: hosts record touch automation from it.
    g_object_set_data(G_OBJECT(slider), "cathedrix-parameter", GINT_TO_POINTER(row + 1));
    // The row is stored plus one, so that row 0 differs from the null that means no data. Without
    // data the handler would compute -1, which becomes a huge unsigned id that notifyGesture()
    // ignores.
    for (const char* signal : {"button-press-event", "button-release-event"})
      g_signal_connect(slider, signal, G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer self) -> gboolean {
                         if (e->button == 1)
                           static_cast<QuillmossCathedrix_CocoaView*>(self)->notifyGesture(
                               GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "cathedrix-parameter")) - 1,
                               e->type != GDK_BUTTON_RELEASE);
                         // FALSE passes the event on to the slider, which needs it to start and
                         // end its own drag.
                         return FALSE;
                       }),
                       this);
  }

  // The names must be registered before gtk_builder_connect_signals() resolves the handlers named
  // in the layout. The view goes along as user data, which is what the callbacks cast back.
  gtk_builder_add_callback_symbol(builder, "iaParamChanged", G_CALLBACK(OnParamChanged));
  gtk_builder_add_callback_symbol(builder, "iaParamFocusOut", G_CALLBACK(OnParamFocusOut));
  gtk_builder_add_callback_symbol(builder, "loadIRButtonPressed", G_CALLBACK(OnLoadIRButton));
  gtk_builder_add_callback_symbol(builder, "recentIRButtonPressed", G_CALLBACK(OnRecentIRButton));
  gtk_builder_connect_signals(builder, this);
  mUpdatingControls = false;
}

void QuillmossCathedrix_CocoaView::connectSampleView(const std::string& resourcesFolder) {
  // The waveform and meter: a drawing area fed by its model.
  const std::string logoPath = resourcesFolder + "/logo.png";
  cairo_surface_t* logo = cairo_image_surface_create_from_png(logoPath.c_str());
  // cairo returns a surface object even when the file cannot be read, so failure shows in the
  // status and not as null. The failed surface still has to be destroyed; the meter then works
  // without a logo.
  if (cairo_surface_status(logo) != CAIRO_STATUS_SUCCESS) {
    EditorLog() << "LOADING TITLE IMAGE FAILED";
    cairo_surface_destroy(logo);
    logo = nullptr;
  }
  int width = 460, height = 200;
  if (sampleViewArea) gtk_widget_get_size_request(sampleViewArea, &width, &height);
  mSampleModel = std::make_unique<QuillMossCathedrix_SampleView>(width, height, logo);
  // The model holds its own reference to the logo, so the one from loading is given back here.
  if (logo) cairo_surface_destroy(logo);
  // The model exists even without a drawing area, because placeResponseInFile() uses it without a
  // check.
  if (!sampleViewArea) return;
  GtkWidget* area = sampleViewArea;
  DrawnBy(area, mSampleModel.get());
  // The start and end markers: pressed and dragged with the first button;
  // over one, the pointer shows that it moves sideways.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  PressedIn(area, mSampleModel.get());
  g_signal_connect(area, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer data) -> gboolean {
                     auto* model = static_cast<QuillMossCathedrix_SampleView*>(data);
                     const Point p = ViewPoint(w, e->x, e->y);
                     // Motion arrives with or without a button held, since the cursor has to
                     // follow plain hovering too. The model reports a time only while a marker is
                     // being dragged.
                     model->mouseDragged(p);
                     // During a drag the pointer can run ahead of a marker that has stopped at a
                     // limit. Asking for the dragged marker first keeps the resize cursor in that
                     // case.
                     const bool over = model->draggedMarker() != QuillMossCathedrix_SampleView::Marker::Neither ||
                                       model->markerAt(p) != QuillMossCathedrix_SampleView::Marker::Neither;
                     GdkWindow* window = gtk_widget_get_window(w);
                     GdkCursor* cursor =
                         over ? gdk_cursor_new_from_name(gdk_window_get_display(window), "col-resize") : nullptr;
                     // A null cursor makes the window use its parent's again. The window keeps its
                     // own reference to a cursor, so ours is released right after.
                     gdk_window_set_cursor(window, cursor);
                     if (cursor) g_object_unref(cursor);
                     return FALSE;
                   }),
                   mSampleModel.get());
  mSampleModel->onBeginMarkerDrag = [this](QuillMossCathedrix_SampleView::Marker marker) {
    // The start marker keeps the end where it is: it sets the length too.
    mDragEndMs = mSampleModel->span().endMs;
    // Moving the start changes two parameters, moving the end only the length. onEndMarkerDrag
    // closes the same set for the same marker; a gesture left open would keep a host recording.
    if (marker == QuillMossCathedrix_SampleView::Marker::Start) notifyGesture(kCathedrixParam_Start, true);
    notifyGesture(kCathedrixParam_Length, true);
  };
  mSampleModel->onEndMarkerDrag = [this](QuillMossCathedrix_SampleView::Marker marker) {
    if (marker == QuillMossCathedrix_SampleView::Marker::Start) notifyGesture(kCathedrixParam_Start, false);
    notifyGesture(kCathedrixParam_Length, false);
  };
  mSampleModel->onMarkerDragged = [this](QuillMossCathedrix_SampleView::Marker marker, double ms) {
    markerDragged(marker == QuillMossCathedrix_SampleView::Marker::Start, ms);
  };
}

void QuillmossCathedrix_CocoaView::connectGraphView() {
  // The grid: a drawing area fed by its model.
  int width = 400, height = 250;
  if (graphView) gtk_widget_get_size_request(graphView, &width, &height);
  // Made even when the layout has no graph area, because eventListener() calls it without a check.
  mGraphModel = std::make_unique<QuillMossCathedrix_GraphView>(width, height);
  if (!graphView) return;
  GtkWidget* area = graphView;
  DrawnBy(area, mGraphModel.get());
  // Asks for motion only while the first button is held, as the graph shows no hover cursor,
  // unlike the waveform.
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
  PressedIn(area, mGraphModel.get());
  g_signal_connect(area, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer data) -> gboolean {
                     static_cast<QuillMossCathedrix_GraphView*>(data)->mouseDragged(ViewPoint(w, e->x, e->y));
                     return TRUE;
                   }),
                   mGraphModel.get());
  gtk_widget_add_events(area, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(area, "scroll-event", G_CALLBACK(OnGraphScroll), mGraphModel.get());
  // The control point is the peaking band: its frequency and gain; the
  // wheel sets its Q (up: narrower).
  mGraphModel->onBeginGesture = [this] {
    notifyGesture(kCathedrixParam_PeakFrequency, true);
    notifyGesture(kCathedrixParam_PeakGain, true);
  };
  mGraphModel->onEndGesture = [this] {
    notifyGesture(kCathedrixParam_PeakFrequency, false);
    notifyGesture(kCathedrixParam_PeakGain, false);
  };
  mGraphModel->onDataChanged = [this](double freq, double db) {
    // Both values pass through the parameter limits, and the gain is rounded to tenths, so 3.14 dB
    // becomes 3.1. The graph is then drawn from the values held, which puts the control point
    // where the parameters are and not where the pointer is.
    setFromView(kCathedrixParam_PeakFrequency, freq, graphView);
    setFromView(kCathedrixParam_PeakGain, std::round(db * 10) / 10, graphView);
    showEqualiserInGraph();
  };
  mGraphModel->onWheel = [this](int steps) {
    // A wheel step has no press or release, so each one is wrapped in a gesture of its own.
    notifyGesture(kCathedrixParam_PeakQ, true);
    // Steps multiply, so they feel alike at low and high Q and one down undoes one up: from 1.0,
    // up gives 1.15 and down gives about 0.87, until a limit is met.
    setFromView(kCathedrixParam_PeakQ, mValues[kCathedrixParam_PeakQ] * std::pow(1.15, steps), graphView);
    notifyGesture(kCathedrixParam_PeakQ, false);
    showEqualiserInGraph();
  };
}

void QuillmossCathedrix_CocoaView::connectDrops() {
  // A file dropped onto the editor loads as the IR. Drag sources deliver to
  // top-level windows only (they read XdndAware there and look no deeper),
  // so an editor embedded in a host's window never sees a drop: the load
  // button promises drops only in a window of the editor's own.
  if (loadIRButton) {
    gchar* tooltip = gtk_widget_get_tooltip_text(loadIRButton);
    mLoadIRTooltip = tooltip ? tooltip : "";
    g_free(tooltip);
  }
  // The view is not in a window yet when it is built, and a host may move it later. The signal
  // fires on each such change and the tooltip is worked out again.
  g_signal_connect(mView, "hierarchy-changed", G_CALLBACK(+[](GtkWidget*, GtkWidget*, gpointer self) {
                     static_cast<QuillmossCathedrix_CocoaView*>(self)->updateDropPromise();
                   }),
                   this);
  updateDropPromise();
  GtkTargetEntry uris = {const_cast<gchar*>("text/uri-list"), 0, 0};
  // With these defaults GTK checks the type, highlights the view and asks for the data by itself,
  // so handling the received data is enough.
  gtk_drag_dest_set(mView, GTK_DEST_DEFAULT_ALL, &uris, 1, GDK_ACTION_COPY);
  g_signal_connect(mView, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                  guint time, gpointer self) {
                     gchar** list = gtk_selection_data_get_uris(data);
                     bool loaded = false;
                     // Only the first of several dropped files is used. The list is null when the
                     // data holds no URIs, which g_strfreev() accepts.
                     if (list && list[0]) {
                       // Gives null for a URI that is not a local file, such as a web address; the
                       // drop is then reported as failed.
                       if (gchar* path = g_filename_from_uri(list[0], nullptr, nullptr)) {
                         loaded = static_cast<QuillmossCathedrix_CocoaView*>(self)->loadFile(path);
                         g_free(path);
                       }
                     }
                     g_strfreev(list);
                     gtk_drag_finish(context, loaded, FALSE, time);
                   }),
                   this);
}

void QuillmossCathedrix_CocoaView::addThemeSwitch() {
  // Dark or light: as the GTK theme is (a dark theme, or the dark variant
  // asked for), or as CATHEDRIX_EDITOR_THEME says; the user may switch.
  GtkWidget* box = control("fileControls");
  // Without this box there is no switch, and applyTheme() is not called either.
  if (!box) return;
  GtkWidget* dark = gtk_check_button_new_with_label("Dark");
  gtk_widget_set_name(dark, "darkToggle");
  gtk_widget_set_tooltip_text(dark, "Dark colours for the editor");
  gtk_box_pack_end(GTK_BOX(box), dark, FALSE, FALSE, 0);
  gtk_builder_expose_object(mBuilder, "darkToggle", G_OBJECT(dark));
  // Set before "toggled" is connected, so it does not run the handler. The theme is applied
  // explicitly below, which also covers light: setting an inactive button inactive emits nothing.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dark), ThemeIsDark());
  applyTheme(ThemeIsDark());
  g_signal_connect(dark, "toggled", G_CALLBACK(+[](GtkToggleButton* button, gpointer self) {
                     static_cast<QuillmossCathedrix_CocoaView*>(self)->applyTheme(gtk_toggle_button_get_active(button));
                   }),
                   this);
  gtk_widget_show(dark);
}

QuillmossCathedrix_CocoaView::~QuillmossCathedrix_CocoaView() {
  // Does nothing if the widget's "destroy" signal has already run it. It must come first, as the
  // listeners and the timer still point to this object.
  teardown();
  for (GtkSizeGroup* group : mLabelColumns)
    if (group) g_object_unref(group);
  if (mBuilder) g_object_unref(mBuilder);
}

void QuillmossCathedrix_CocoaView::teardown() {
  if (mTornDown) return;
  // Set before anything is released: destroying dialogs can move the focus and emit signals, and
  // the handlers that test this flag then return at once.
  mTornDown = true;
  if (mPeakTimer) g_source_remove(mPeakTimer);
  mPeakTimer = 0;
  removeListeners();
  if (mAlert) gtk_widget_destroy(mAlert);
  mAlert = nullptr;
  if (mOpenPanel) {
    // A native dialog is not a widget: destroying it closes it but leaves our reference, which is
    // dropped separately.
    gtk_native_dialog_destroy(mOpenPanel);
    g_object_unref(mOpenPanel);
  }
  mOpenPanel = nullptr;
  mSamples.clear();
  // clear() keeps the allocated memory; this asks for it to be returned, as the object may outlive
  // its teardown for a while.
  mSamples.shrink_to_fit();
}

// ---------------------------------------------------------------- binding

void QuillmossCathedrix_CocoaView::setAU(AudioUnit unit) {
  if (mTornDown) return;
  // The old listeners go first, while the entries of parameter still name the old unit, because
  // removal passes those entries. addListeners() then overwrites them with the new unit.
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
  // Both listeners deliver on the run loop of the thread that calls this, so binding has to happen
  // on the thread that owns the widgets. The 0.1 limits how often, in seconds, parameter changes
  // are reported.
  OSStatus result = AUListenerCreate(ParameterListenerDispatcher, this, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode,
                                     0.1f, &mParameterListener);
  if (result != noErr) {
    EditorFailure("[QuillmossCathedrix_CocoaView _addListeners] AUListenerCreate()", result);
    mParameterListener = nullptr;
    return;
  }
  for (AudioUnitParameter& p : parameter) {
    // These entries are used again for setting, notifying and removing, so the unit written here
    // is the one the view talks to from now on.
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
  // The samples and the loading status are watched separately, so eventListener() can refresh the
  // waveform and the file texts without touching the status, and the other way round.
  for (AudioUnitPropertyID id : {kCathedrixProperty_IRSamples, kCathedrixProperty_IRLoadingStatus}) {
    AudioUnitEvent event = {};
    event.mEventType = kAudioUnitEvent_PropertyChange;
    event.mArgument.mProperty = {mAU, id, kAudioUnitScope_Global, 0};
    AUEventListenerAddEventType(mAUEventListener, this, &event);
  }
}

// Errors are logged and removal carries on, so one failing call does not leave the rest in place.
// Both pointers end up null, which makes a second call harmless.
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
    // Disposing of an event listener also drops the event types added to it, so they are not
    // removed one by one.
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
    // The value read here only shows that the unit answers. The controls get theirs when the
    // notification reaches parameterListener(). The first error ends the loop, but the rest of the
    // view is still refreshed.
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
  // A mono unit has no width.
  AudioStreamBasicDescription format = {};
  UInt32 size = sizeof format;
  // If the format cannot be read the unit counts as not mono, so the width controls stay visible.
  const bool mono = AudioUnitGetProperty(mAU, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format,
                                         &size) == noErr &&
                    format.mChannelsPerFrame == 1;
  for (GtkWidget* widget : mWidthWidgets)
    if (widget) gtk_widget_set_visible(widget, !mono);
  // mValues may still hold table defaults or older values at this point; parameterListener() draws
  // the curve again for each equaliser value that arrives.
  showEqualiserInGraph();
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
      // A change of samples can come with a change of file, so the recent list and the file text
      // are refreshed together with the waveform.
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

double QuillmossCathedrix_CocoaView::sliderPosition(int row, float value) {
  const CathedrixParameter& p = cathedrixParameter(static_cast<std::uint32_t>(row));
  // Logarithmic sliders work in powers of ten: 1000 sits at 3. Values below 1 are taken as 1,
  // position 0, which keeps zero and negative input away from the logarithm.
  if (p.flags & kCathedrixFlag_DisplayLogarithmic) return std::log10(std::max(value, 1.0f));
  return value;
}

float QuillmossCathedrix_CocoaView::valueAtPosition(int row, double position) {
  const CathedrixParameter& p = cathedrixParameter(static_cast<std::uint32_t>(row));
  // The inverse of sliderPosition(): position 3 gives 1000. The two must change together, or a
  // slider would jump after each edit.
  if (p.flags & kCathedrixFlag_DisplayLogarithmic) return static_cast<float>(std::pow(10.0, position));
  return static_cast<float>(position);
}

void QuillmossCathedrix_CocoaView::addParameterPanel(const char* title, const char* name,
                                                     const ParameterPlace* places, std::size_t count) {
  // If the root is not a box, no panel is made and the entries in uiParameters stay empty, which
  // the later code checks for.
  if (!mView || !GTK_IS_BOX(mView)) return;
  GtkWidget* frame = gtk_frame_new(title);
  gtk_widget_set_name(frame, name);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
  gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 6);
  gtk_container_add(GTK_CONTAINER(frame), grid);
  gtk_box_pack_start(GTK_BOX(mView), frame, FALSE, FALSE, 0);
  gtk_widget_show(grid);
  gtk_widget_show(frame);
  // The panels' columns line up: their names (per side) and units share widths.
  for (GtkSizeGroup*& group : mLabelColumns)
    if (!group) group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
  for (std::size_t i = 0; i < count; ++i) {
    const ParameterPlace& place = places[i];
    const CathedrixParameter& p = cathedrixParameter(place.id);
    const std::string symbol = p.symbol;
    GtkWidget* label = gtk_label_new(p.name);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // Group 0 holds the names on the left, group 1 those on the right and group 2 the units. Both
    // panels share the groups, which is why they are created once and kept by the view.
    gtk_size_group_add_widget(mLabelColumns[place.column == 0 ? 0 : 1], label);
    gtk_grid_attach(GTK_GRID(grid), label, place.column, place.row, 1, 1);
    gtk_widget_show(label);
    if (p.unit == kCathedrixUnit_Boolean) {
      // On or off: a check button where the slider would be.
      GtkWidget* toggle = gtk_check_button_new();
      gtk_widget_set_name(toggle, (symbol + "Toggle").c_str());
      gtk_widget_set_tooltip_text(toggle, p.name);
      gtk_grid_attach(GTK_GRID(grid), toggle, place.column + 1, place.row, 1, 1);
      g_signal_connect(toggle, "toggled", G_CALLBACK(OnParamChanged), this);
      gtk_widget_show(toggle);
      // With no slider in its entry, a toggle is passed over when ranges and drag gestures are set
      // up; iaParamChanged() sends its gesture.
      uiParameters[place.id] = {nullptr, nullptr, toggle};
      gtk_builder_expose_object(mBuilder, (symbol + "Toggle").c_str(), G_OBJECT(toggle));
      continue;
    }
    GtkWidget* slider = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, nullptr);
    gtk_scale_set_draw_value(GTK_SCALE(slider), FALSE);
    gtk_widget_set_hexpand(slider, TRUE);
    // On a logarithmic slider a step is an exponent: 0.01 changes the value by about 2.3 % and a
    // page of 0.1 by about 26 %. Linear sliders move by 0.1 and 1 in the parameter's unit.
    gtk_range_set_increments(GTK_RANGE(slider), (p.flags & kCathedrixFlag_DisplayLogarithmic) ? 0.01 : 0.1,
                             (p.flags & kCathedrixFlag_DisplayLogarithmic) ? 0.1 : 1.0);
    GtkWidget* field = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(field), 8);
    gtk_entry_set_alignment(GTK_ENTRY(field), 1);
    GtkWidget* unit = gtk_label_new(p.unitLabel);
    gtk_label_set_xalign(GTK_LABEL(unit), 0);
    gtk_size_group_add_widget(mLabelColumns[2], unit);
    gtk_widget_set_name(slider, (symbol + "Slider").c_str());
    gtk_widget_set_name(field, (symbol + "TextField").c_str());
    gtk_grid_attach(GTK_GRID(grid), slider, place.column + 1, place.row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), field, place.column + 2, place.row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), unit, place.column + 3, place.row, 1, 1);
    g_signal_connect(slider, "value-changed", G_CALLBACK(OnParamChanged), this);
    g_signal_connect(field, "activate", G_CALLBACK(OnParamChanged), this);
    g_signal_connect(field, "focus-out-event", G_CALLBACK(OnParamFocusOut), this);
    gtk_widget_show(slider);
    gtk_widget_show(field);
    gtk_widget_show(unit);
    uiParameters[place.id] = {slider, field, nullptr};
    if (place.id == kCathedrixParam_Width) {
      // The name and unit labels are remembered along with the controls, so that a mono unit hides
      // the whole row. Excluding them from show-all keeps a host that shows everything from
      // bringing them back.
      GtkWidget* widgets[4] = {label, slider, field, unit};
      for (int w = 0; w < 4; ++w) {
        mWidthWidgets[w] = widgets[w];
        gtk_widget_set_no_show_all(widgets[w], TRUE);  // shown by the unit's channel count
      }
    }
    // Found by name, as the layout's own controls are by id.
    gtk_builder_expose_object(mBuilder, (symbol + "Slider").c_str(), G_OBJECT(slider));
    gtk_builder_expose_object(mBuilder, (symbol + "TextField").c_str(), G_OBJECT(field));
  }
}

void QuillmossCathedrix_CocoaView::notifyGesture(std::uint32_t id, bool begin) {
  // The listener is gone after teardown, and ids beyond the table would read past the end of
  // parameter.
  if (mTornDown || id >= kCathedrixParameterCount) return;
  AudioUnitEvent event = {};
  event.mEventType = begin ? kAudioUnitEvent_BeginParameterChangeGesture : kAudioUnitEvent_EndParameterChangeGesture;
  event.mArgument.mParameter = parameter[id];
  event.mArgument.mParameter.mAudioUnit = mAU;
  AUEventListenerNotify(mAUEventListener, this, &event);
}

void QuillmossCathedrix_CocoaView::setFromView(std::uint32_t id, double value, GtkWidget* sender) {
  const float held = cathedrixParameter(id).clamp(static_cast<float>(value));
  // Pointer movement that rounds or clamps to the value already held sends nothing, so dragging on
  // past a limit does not flood the host with equal values.
  if (held == mValues[id]) return;
  // mValues and the controls follow only when the set succeeded, so callers can read the value
  // really in force from mValues afterwards.
  if (AUParameterSet(mParameterListener, sender, &parameter[id], held, 0) == noErr)
    showParameterValue(static_cast<int>(id), held);
}

void QuillmossCathedrix_CocoaView::markerDragged(bool start, double ms) {
  if (mFileMs <= 0) return;
  // Tenths of a millisecond and of a percent, as the fields show them.
  auto tenths = [](double v) { return std::round(v * 10) / 10; };
  // The start cannot pass the end as it was when the drag began. In a 4000 ms file with start 1000
  // and length 50 %, the end is at 2500; dragging the start to 1500 leaves 2500 ms after it, and
  // the length becomes 1000 / 2500, or 40 %.
  if (start) setFromView(kCathedrixParam_Start, tenths(std::min(ms, mDragEndMs)), sampleViewArea);
  // Read back after the set, because rounding, the limits or a refused set may have left a start
  // other than the one asked for. The length has to fit the start in force.
  const double startMs = mValues[kCathedrixParam_Start];
  const double left = mFileMs - startMs;
  const double endMs = start ? mDragEndMs : ms;
  // With the start at or past the end of the file nothing is left to take a share of, and the
  // division is skipped. An end dragged before the start gives a negative length, which
  // setFromView() clamps.
  if (left > 0) setFromView(kCathedrixParam_Length, tenths((endMs - startMs) / left * 100), sampleViewArea);
  showShapeInSamples();
}

void QuillmossCathedrix_CocoaView::showShapeInSamples() {
  if (!mSampleModel || mFileMs <= 0) return;
  // The length is a share of what follows the start, not of the whole file: 4000 ms with start
  // 1000 and length 25 % puts the end at 1750. A start beyond the file puts both markers at its
  // end.
  const double startMs = std::min<double>(mValues[kCathedrixParam_Start], mFileMs);
  mSampleModel->setMarkers(startMs, startMs + (mFileMs - startMs) * mValues[kCathedrixParam_Length] / 100);
}

void QuillmossCathedrix_CocoaView::placeResponseInFile(double responseMs) {
  if (mCurrentPath.empty() || responseMs <= 0) {  // the unit impulse is never shaped
    // A length of 0 also switches off markerDragged() and showShapeInSamples(), which both test
    // it.
    mFileMs = 0;
    mFileMsPath.clear();
    mSampleModel->setSpan({});
    return;
  }
  // The shape it was built with: the unit's values now (a newer shape
  // still being built shows once it is in use).
  auto value = [this](std::uint32_t id) {
    AudioUnitParameterValue v = mValues[id];
    // The unit is asked directly because mValues may lag behind it until a notification arrives.
    // If the call fails, v keeps the value from mValues.
    AudioUnitGetParameter(mAU, id, kAudioUnitScope_Global, 0, &v);
    return static_cast<double>(cathedrixParameter(id).clamp(v));
  };
  const double startMs = value(kCathedrixParam_Start);
  const double share = value(kCathedrixParam_Length) / 100;
  const double keptMs = responseMs * 100 / value(kCathedrixParam_Stretch);  // before the stretch
  // Works the file's length back from the response. A response of 3000 ms at 150 % stretch was cut
  // as 2000 ms; with start 500 and length 50 %, those 2000 ms are half of what follows the start,
  // so the file is 500 + 4000 = 4500 ms.
  const double estimate = startMs + keptMs / share;
  // Kept for the same file while it agrees within 1 %, so rebuilds do not
  // make the axis creep; never changed under a dragged marker.
  const bool dragging = mSampleModel->draggedMarker() != QuillMossCathedrix_SampleView::Marker::Neither;
  // Another path takes its estimate at once, even during a drag. For the same file, a held length
  // of 4500 ms stays while the estimate is within 45 ms of it.
  if (mFileMsPath != mCurrentPath || (!dragging && std::fabs(estimate - mFileMs) > 0.01 * mFileMs)) {
    mFileMs = estimate;
    mFileMsPath = mCurrentPath;
  }
  QuillMossCathedrix_SampleView::Span span;
  span.fileMs = mFileMs;
  // The built part uses the unit's values and the markers use those the editor shows. The two
  // differ while a new shape is on its way, which greys out what will be cut.
  span.builtStartMs = std::min(startMs, mFileMs);
  span.builtEndMs = span.builtStartMs + (mFileMs - span.builtStartMs) * share;
  const double shownStart = std::min<double>(mValues[kCathedrixParam_Start], mFileMs);
  span.startMs = shownStart;
  span.endMs = shownStart + (mFileMs - shownStart) * mValues[kCathedrixParam_Length] / 100;
  mSampleModel->setSpan(span);
}

void QuillmossCathedrix_CocoaView::showEqualiserInGraph() {
  if (!mGraphModel) return;
  mGraphModel->setEqualiser(mValues[kCathedrixParam_LowCut], mValues[kCathedrixParam_HighCut],
                            mValues[kCathedrixParam_PeakFrequency], mValues[kCathedrixParam_PeakGain],
                            mValues[kCathedrixParam_PeakQ]);
}

void QuillmossCathedrix_CocoaView::showParameterValue(int row, float value) {
  // Setting a slider or toggle emits the same signal as a user's edit. The flag makes
  // iaParamChanged() return, so showing a value does not send it back to the unit. It is a plain
  // flag, cleared at the end, so calls cannot be nested inside another guarded stretch.
  mUpdatingControls = true;
  mValues[row] = value;
  if (uiParameters[row].slider) gtk_range_set_value(GTK_RANGE(uiParameters[row].slider), sliderPosition(row, value));
  if (uiParameters[row].toggle) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(uiParameters[row].toggle), value >= 0.5f);
  if (uiParameters[row].textField) {
    // As many decimals as the unit needs.
    char text[32];
    const int decimals = cathedrixParameter(static_cast<std::uint32_t>(row)).decimals;
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
    // A small negative value can round to a signed zero: -0.04 with one decimal prints as "-0.0"
    // and is replaced by "0.0".
    if (std::strtod(text, nullptr) == 0.0 && text[0] == '-') std::snprintf(text, sizeof text, "%.*f", decimals, 0.0);
    gtk_entry_set_text(GTK_ENTRY(uiParameters[row].textField), text);
    // Remembers exactly what was written, so commitTextFields() can tell typed text from shown
    // text.
    mShownText[row] = text;
  }
  mUpdatingControls = false;
}

void QuillmossCathedrix_CocoaView::parameterListener(const AudioUnitParameter* p, Float32 value) {
  const UInt32 id = p->mParameterID;
  // Checked before the id is used as an index, since the arrays hold only the table's parameters.
  if (id >= kCathedrixParameterCount) {
    EditorLog() << "WARNING: trying to set unknown parameter " << static_cast<int>(id);
    return;
  }
  if (!uiParameters[id].slider && !uiParameters[id].textField && !uiParameters[id].toggle) {
    EditorLog() << "WARNING: unknown parameter " << static_cast<int>(id);
    return;
  }
  showParameterValue(static_cast<int>(id), value);
  // Relies on the equaliser's ids forming one unbroken run from LowCut to PeakQ; a parameter added
  // between them would redraw the curve too.
  if (id >= kCathedrixParam_LowCut && id <= kCathedrixParam_PeakQ) showEqualiserInGraph();
  if (cathedrixParameter(id).shapesResponse) showShapeInSamples();
}

void QuillmossCathedrix_CocoaView::commitTextFields() {
  if (mTornDown) return;
  for (int row = 0; row < static_cast<int>(kCathedrixParameterCount); ++row) {
    GtkWidget* field = uiParameters[row].textField;
    // Compares text and not numbers, so that leaving an untouched field does not send its rounded
    // form: a value of 3.14159 shown as 3.1 stays 3.14159. After a successful commit the texts
    // agree again, and a repeated call does nothing.
    if (field && mShownText[row] != gtk_entry_get_text(GTK_ENTRY(field))) iaParamChanged(field);
  }
}

void QuillmossCathedrix_CocoaView::iaParamChanged(GtkWidget* sender) {
  // Returns when showParameterValue() or the range setup moved the control, as that is no edit,
  // and after teardown, when there is no listener to send through.
  if (mUpdatingControls || mTornDown) return;
  int row = -1;
  bool isSlider = false, isToggle = false;
  // The sender alone tells which parameter is meant and how to read its value. Null senders are
  // excluded, because empty entries are null as well and would match.
  for (int r = 0; r < static_cast<int>(kCathedrixParameterCount) && row < 0; ++r) {
    if (sender && sender == uiParameters[r].slider) {
      row = r;
      isSlider = true;
    } else if (sender && sender == uiParameters[r].toggle) {
      row = r;
      isToggle = true;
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
  if (isToggle) {
    value = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(sender)) ? 1.0f : 0.0f;
  } else if (isSlider) {
    value = valueAtPosition(row, gtk_range_get_value(GTK_RANGE(sender)));
  } else {
    const char* text = gtk_entry_get_text(GTK_ENTRY(sender));
    char* end = nullptr;
    const double typed = std::strtod(text, &end);
    // strtod() reads a leading number and ignores what follows, so "12.5 ms" counts as 12.5. Empty
    // text, words, "nan" and "inf" are refused, and the field goes back to the unit's value.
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
  // A click on a check button is a whole gesture of its own.
  if (isToggle) notifyGesture(static_cast<std::uint32_t>(row), true);
  // Unlike setFromView(), this sends the value even if it equals the one held, so that text typed
  // differently for the same number is rewritten in its usual form below.
  const OSStatus result = AUParameterSet(mParameterListener, sender, &parameter[row], value, 0);
  if (isToggle) notifyGesture(static_cast<std::uint32_t>(row), false);
  if (result != noErr) {
    EditorFailure("[QuillmossCathedrix_CocoaView iaParam1Changed:] AUParameterSet()", result);
    return;
  }
  // Shows the clamped value in the slider and the field together, so a number typed beyond the
  // range turns into the limit. It also updates mValues, which the graph and the markers below
  // read.
  showParameterValue(row, value);
  if (row >= static_cast<int>(kCathedrixParam_LowCut) && row <= static_cast<int>(kCathedrixParam_PeakQ))
    showEqualiserInGraph();
  if (table.shapesResponse) showShapeInSamples();
  gtk_widget_queue_draw(mView);
}

}  // namespace cathedrix::editor
