/*
 * Turns the edited unit's Cocoa view property into an embedded control. CreateUI asks
 * loadCocoaView for a view, which asks loadAUViewFactoryClass for the bundle's factory; a null
 * from either ends as kAudioUnitErr_FailedInitialization. The view is then measured, wrapped,
 * sized, shown and embedded in that order, and the offsets passed in are ignored.
 */
#include "effect/AUCarbonViewCocoaWrapper.h"

#include "platform/CoreFoundation.h"
#include "support/LogSink.h"

AUCarbonViewCocoaWrapper::AUCarbonViewCocoaWrapper(ComponentInstance inInstance)
    : AUCarbonViewBase(inInstance, 0.1f) {
  NSApplicationLoad();
}

const AUCocoaUIBase* AUCarbonViewCocoaWrapper::loadAUViewFactoryClass() {
  AudioUnitCocoaViewInfo info = {};
  UInt32 size = sizeof info;
  // size goes in as the capacity of info and comes back as the bytes written; a shorter answer is
  // refused because its fields may be incomplete.
  if (AudioUnitGetProperty(GetEditAudioUnit(), kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &info, &size) !=
          noErr ||
      size < sizeof info)
    return nullptr;
  const AUCocoaUIBase* factory = nullptr;
  CFBundleRef bundle = info.mCocoaAUViewBundleLocation ? CFBundleCreate(nullptr, info.mCocoaAUViewBundleLocation)
                                                       : nullptr;
  if (bundle && info.mCocoaAUViewClass[0]) {
    auto entry = reinterpret_cast<AUCocoaUIFactoryEntry>(
        CFBundleGetFunctionPointerForName(bundle, info.mCocoaAUViewClass[0]));
    if (entry) factory = entry();
  }
  // A factory reporting fewer bytes than this build's AUCocoaUIBase may lack members called later,
  // so it counts as none; a larger one passes.
  if (factory && factory->size < sizeof(AUCocoaUIBase)) factory = nullptr;
  // The receiver of property 31 owns the URL and the name; bundles are never released.
  if (info.mCocoaAUViewBundleLocation) CFRelease(info.mCocoaAUViewBundleLocation);
  // CFRelease must not be given null, hence the test.
  if (info.mCocoaAUViewClass[0]) CFRelease(info.mCocoaAUViewClass[0]);
  return factory;
}

void* AUCarbonViewCocoaWrapper::loadCocoaView() {
  const AUCocoaUIBase* factory = loadAUViewFactoryClass();
  if (!factory) return nullptr;
  // The bundle brought GTK into the process: make it usable before the view.
  if (!NSApplicationLoad()) return nullptr;
  return factory->uiViewForAudioUnit(GetEditAudioUnit(), static_cast<Float32>(requestedWidth),
                                     static_cast<Float32>(requestedHeight));
}

OSStatus AUCarbonViewCocoaWrapper::CreateUI(Float32, Float32) {
  void* view = loadCocoaView();
  if (!view) {
    LogSink::Line(LogSink::Stream::Err) << "WARNING: AUCarbonViewCocoaWrapper::CreateUI(): no editor view";
    return kAudioUnitErr_FailedInitialization;
  }
  Float32 width = 0, height = 0;
  HICocoaViewGetFrameSize(view, &width, &height);
  ControlRef control = nullptr;
  OSStatus result = HICocoaViewCreate(view, 0, &control);
  if (result != noErr) {
    // No control exists on this path, so the view itself is disposed; later failures dispose
    // control instead.
    DisposeControl(static_cast<ControlRef>(view));
    return result;
  }
  // The casts drop fractions: a width of 500.7 becomes 500.
  SizeControl(control, static_cast<SInt16>(width), static_cast<SInt16>(height));
  HIViewSetVisible(control, true);
  result = EmbedControl(control);
  if (result != noErr) DisposeControl(control);
  return result;
}

CATHEDRIX_COMPONENT_ENTRY(AUCarbonViewCocoaWrapper, AUCarbonViewCocoaWrapperEntry)
