/*
 * Turns a host's request for a Carbon editor into one pane inside the host's window.
 * ComponentEntryDispatch unpacks the create selector and calls CreateCarbonView, which records the
 * audio unit and window before it calls CreateUI. Controls go through EmbedControl, which needs
 * that recorded window and makes the shared pane for the first control. The pane then lives until
 * the destructor or a failed CreateUI disposes of it.
 */
#include "platform/AUCarbonViewBase.h"

AUCarbonViewBase::AUCarbonViewBase(ComponentInstance inInstance, Float32 inNotificationInterval)
    : ComponentBase(inInstance), mNotificationInterval(inNotificationInterval) {}

AUCarbonViewBase::~AUCarbonViewBase() {
  if (mCarbonPane) DisposeControl(mCarbonPane);
  mCarbonPane = nullptr;
}

OSStatus AUCarbonViewBase::CreateUI(Float32, Float32) { return noErr; }

OSStatus AUCarbonViewBase::CreateCarbonView(AudioUnit inAudioUnit, WindowRef inWindow, ControlRef,
                                            const Float32Point& inLocation, const Float32Point&,
                                            ControlRef& outParentControl) {
  outParentControl = nullptr;
  if (mCarbonPane) return kAudioUnitErr_Initialized;  // one view per component instance
  if (!inAudioUnit || !inWindow) return paramErr;
  mEditAudioUnit = inAudioUnit;
  mCarbonWindow = inWindow;
  // GTK comes with the editor bundle that CreateUI loads; the pane is made
  // when the first control is embedded.
  const OSStatus result = CreateUI(inLocation.x, inLocation.y);
  if (result != noErr) {
    // Controls may have been embedded before the failure. Clearing the pane also lets a later
    // create call get past the one-view check above.
    if (mCarbonPane) DisposeControl(mCarbonPane);
    mCarbonPane = nullptr;
    return result;
  }
  // Still null if CreateUI succeeded without embedding a control, as the base version does.
  outParentControl = mCarbonPane;
  return noErr;
}

OSStatus AUCarbonViewBase::EmbedControl(ControlRef inControl) {
  if (!inControl) return paramErr;
  if (!mCarbonPane) {
    if (!NSApplicationLoad()) return paramErr;
    const OSStatus made = HIPaneCreateInWindow(mCarbonWindow, &mCarbonPane);
    if (made != noErr) return made;
  }
  return HIPaneEmbed(mCarbonPane, inControl);
}

bool AUCarbonViewBase::CanDo(SInt32 selector) const {
  return selector == kAudioUnitCarbonViewCreateSelect || selector == kAudioUnitCarbonViewSetEventListenerSelect ||
         ComponentBase::CanDo(selector);
}

OSStatus AUCarbonViewBase::ComponentEntryDispatch(ComponentParameters* params) {
  auto& p = params->params;
  switch (params->what) {
    case kAudioUnitCarbonViewCreateSelect: {
      if (!p.carbonViewCreate.outControl) return paramErr;
      const Float32Point zero = {0, 0};
      // A null location or size pointer is read as {0, 0}.
      const Float32Point location =
          p.carbonViewCreate.inLocation ? Float32Point{p.carbonViewCreate.inLocation[0], p.carbonViewCreate.inLocation[1]}
                                        : zero;
      const Float32Point size =
          p.carbonViewCreate.inSize ? Float32Point{p.carbonViewCreate.inSize[0], p.carbonViewCreate.inSize[1]} : zero;
      // Written back whether or not creation succeeds, so after a failure the host reads null and
      // not an old control.
      ControlRef control = nullptr;
      const OSStatus result =
          CreateCarbonView(p.carbonViewCreate.inAudioUnit, p.carbonViewCreate.inWindow,
                           static_cast<ControlRef>(p.carbonViewCreate.inParentControl), location, size, control);
      *p.carbonViewCreate.outControl = control;
      return result;
    }
    case kAudioUnitCarbonViewSetEventListenerSelect:
      mEventListener = p.carbonViewEventListener.inCallback;
      mEventListenerUserData = p.carbonViewEventListener.inUserData;
      return noErr;
    default:
      return ComponentBase::ComponentEntryDispatch(params);
  }
}
