// The editor view: every parameter of the table as a slider with a text
// field, or a check button for an on/off one (the wet path's and the
// response's in compact panels under the mix and gain), the impulse-response
// file controls (load button that turns into Cancel, a spinner, the recent
// menu, the description line), the waveform with the output meter and the
// response's start and end markers, and the frequency grid. It talks to its unit only through the
// platform's client and listener calls, so the unit may be local or remote.
//
// Threads: everything here runs on the thread whose main context GTK
// iterates (the host's UI thread); listener callbacks arrive there too.
// Failing platform calls are logged as warnings naming the operation and the
// call; the operation ends there and the editor stays usable.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "editor/QuillMossCathedrix_GraphView.h"
#include "editor/QuillMossCathedrix_SampleView.h"
#include "editor/RecentIRs.h"
#include "effect/CathedrixParameters.h"
#include "platform/AudioUnitUtilities.h"

namespace cathedrix::editor {

class QuillmossCathedrix_CocoaView {
 public:
  // Builds the view from the layout resource in resourcesFolder (the .ui
  // file and logo.png) and binds it to unit. NULL, with "Unable to load nib
  // for view." logged, when the layout cannot be loaded. The answer is a
  // sunk reference the caller owns; gtk_widget_destroy ends the editor.
  static GtkWidget* create(AudioUnit unit, const std::string& resourcesFolder);
  // The editor behind a widget create() answered (NULL for any other widget).
  static QuillmossCathedrix_CocoaView* fromWidget(GtkWidget* widget);

  ~QuillmossCathedrix_CocoaView();

  void setAU(AudioUnit unit);
  AudioUnit au() const { return mAU; }

  // ---- controls' actions (wired by the layout) ----
  void iaParamChanged(GtkWidget* sender);
  void loadIRButtonPressed();
  void recentIRButtonPressed();
  // Loads path as the IR, as a chosen or dropped file does: only regular
  // files are written to the unit (false otherwise).
  bool loadFile(const std::string& path);

  // Takes what the user typed into a text field and has not yet committed
  // (Return, or leaving the field, commits it too): for hosts whose window
  // keeps the keyboard focus, so the field never hears that it lost it.
  void commitTextFields();

  // ---- updates from the unit ----
  void updateRecentIRButton();
  void updateIRLoadingStatus();
  void updateFileInfoTextField();
  void updateSamples();
  void cancelIRLoading();
  void updatePeakTimerTick();

  // ---- for tests and hosts ----
  GtkWidget* widget() const { return mView; }
  GtkWidget* control(const char* id) const;
  QuillMossCathedrix_SampleView& sampleModel() { return *mSampleModel; }
  QuillMossCathedrix_GraphView& graphModel() { return *mGraphModel; }
  const RecentIRs& recentIRs() const { return mRecentIRs; }
  bool loadIRButtonCancels() const { return mLoadIRButtonCancels; }
  GtkWidget* failureAlert() const { return mAlert; }
  GtkNativeDialog* openPanel() const { return mOpenPanel; }
  bool peakTimerRunning() const { return mPeakTimer != 0; }
  bool hasListeners() const { return mParameterListener || mAUEventListener; }
  // Rebuilds the description, menu and waveform from a fresh read.
  void refreshAll();

 private:
  QuillmossCathedrix_CocoaView() = default;
  bool connect(GtkBuilder* builder, const std::string& resourcesFolder);
  // The stages of connect: the parameter rows and panels, the waveform with
  // its markers, the grid with its point, file drops, the Dark switch.
  void connectParameterControls(GtkBuilder* builder);
  void connectSampleView(const std::string& resourcesFolder);
  void connectGraphView();
  void connectDrops();
  void addThemeSwitch();
  void teardown();
  void addListeners();
  void removeListeners();
  void synchronizeUIWithParameterValues();
  void parameterListener(const AudioUnitParameter* parameter, Float32 value);
  void eventListener(const AudioUnitEvent* event);
  void showFailureAlert(const std::string& path);
  void writePath(const std::string& path);
  void showParameterValue(int row, float value);
  // A row's place in a panel: its name's grid column (0 or 4) and row.
  struct ParameterPlace {
    std::uint32_t id;
    int column, row;
  };
  // Builds a titled panel of parameter rows under the other controls.
  void addParameterPanel(const char* title, const char* name, const ParameterPlace* places, std::size_t count);
  // Sets parameter id from a view (held to its range) and shows it.
  void setFromView(std::uint32_t id, double value, GtkWidget* sender);
  // A marker dragged to ms of the file: the start sets IR Start (and the
  // length that keeps the end in place), the end sets IR Length.
  void markerDragged(bool start, double ms);
  // The markers where IR Start and IR Length put them now.
  void showShapeInSamples();
  // Where the response in use sits in its file: estimated from its length
  // and the shape it was built with (the effect tells the shaped response only).
  void placeResponseInFile(double responseMs);
  // The slider position of a value and back (frequencies on a log scale).
  static double sliderPosition(int row, float value);
  static float valueAtPosition(int row, double position);
  // Tells the unit's listeners (and a host, through them) that the user
  // begins or ends a drag of parameter id.
  void notifyGesture(std::uint32_t id, bool begin);
  // Dark or light colours for the whole editor.
  void applyTheme(bool dark);
  // The wet path's values as the graph shows them.
  void showEqualiserInGraph();
  void updateDropPromise();

  static void ParameterListenerDispatcher(void* refCon, void* object, const AudioUnitParameter* parameter,
                                          Float32 value);
  static void EventListenerDispatcher(void* refCon, void* object, const AudioUnitEvent* event, UInt64 hostTime,
                                      Float32 value);

  struct Row {
    GtkWidget* slider = nullptr;
    GtkWidget* textField = nullptr;
    GtkWidget* toggle = nullptr;  // an on/off row's check button (no slider or field)
  };

  GtkWidget* mView = nullptr;  // the editor's top widget (a box)
  GtkBuilder* mBuilder = nullptr;
  GtkWidget* graphView = nullptr;
  GtkWidget* sampleViewArea = nullptr;
  GtkWidget* loadIRButton = nullptr;
  GtkWidget* loadIRProgressIndicator = nullptr;
  GtkWidget* fileInfoTextField = nullptr;
  GtkWidget* recentIRButton = nullptr;
  Row uiParameters[kCathedrixParameterCount];
  std::string mShownText[kCathedrixParameterCount];  // what each text field was last given to show
  AudioUnitParameter parameter[kCathedrixParameterCount] = {};
  float mValues[kCathedrixParameterCount] = {};  // as last shown
  GtkWidget* mWidthWidgets[4] = {};               // the width row: hidden on a mono unit
  GtkSizeGroup* mLabelColumns[3] = {};            // names left, names right, units
  bool mLoadIRButtonCancels = false;
  bool mUpdatingControls = false;  // set while the editor itself moves a control

  AudioUnit mAU = nullptr;
  AUEventListenerRef mAUEventListener = nullptr;
  AUParameterListenerRef mParameterListener = nullptr;
  std::vector<float> mSamples;
  RecentIRs mRecentIRs;
  guint mPeakTimer = 0;
  GtkWidget* mAlert = nullptr;
  GtkNativeDialog* mOpenPanel = nullptr;
  std::string mCurrentPath;  // the IR in use, "" for none
  // The length (ms) of the file the response in use was cut from, and that file.
  double mFileMs = 0;
  std::string mFileMsPath;
  double mDragEndMs = 0;  // where the end marker stood when a drag of the start began
  std::string mLoadIRTooltip;  // the layout's, without the promise of drops
  bool mTornDown = false;

  std::unique_ptr<QuillMossCathedrix_SampleView> mSampleModel;
  std::unique_ptr<QuillMossCathedrix_GraphView> mGraphModel;
};

}  // namespace cathedrix::editor
