// Component side of view components (type 'auvw'): the edited unit, the pane
// embedded into the host's window, and the entry's view selectors. A subclass
// overrides CreateUI, makes its controls and hands them to EmbedControl.
// Main (UI) thread only.
#pragma once

#include "platform/AudioUnitCarbonView.h"
#include "platform/ComponentBase.h"

class AUCarbonViewBase : public ComponentBase {
 public:
  explicit AUCarbonViewBase(ComponentInstance inInstance, Float32 inNotificationInterval = 0.1f);
  ~AUCarbonViewBase() override;

  // Makes the pane in the host's window and calls CreateUI; on failure the
  // pane goes again and nothing stays in the window.
  OSStatus CreateCarbonView(AudioUnit inAudioUnit, WindowRef inWindow, ControlRef inParentControl,
                            const Float32Point& inLocation, const Float32Point& inSize, ControlRef& outParentControl);
  // Builds the editor inside the pane; 0 on success.
  virtual OSStatus CreateUI(Float32 inXOffset, Float32 inYOffset);

  OSStatus ComponentEntryDispatch(ComponentParameters* params) override;
  bool CanDo(SInt32 selector) const override;

  AudioUnit GetEditAudioUnit() const { return mEditAudioUnit; }
  ControlRef GetCarbonPane() const { return mCarbonPane; }
  Float32 GetNotificationInterval() const { return mNotificationInterval; }

 protected:
  // Puts a control into the pane, which then takes the control's size.
  OSStatus EmbedControl(ControlRef inControl);

 private:
  Float32 mNotificationInterval;
  AudioUnit mEditAudioUnit = nullptr;
  WindowRef mCarbonWindow = 0;
  ControlRef mCarbonPane = nullptr;
  Float32Point mBottomRight = {0, 0};
  void* mEventListener = nullptr;
  void* mEventListenerUserData = nullptr;
};
