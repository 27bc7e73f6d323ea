// Editor views: the protocol between a host and an editor bundle.
//
// A unit names its editor in property 31 (kAudioUnitProperty_CocoaUI): the
// editor bundle's URL and a factory class name. The bundle's executable
// exports a C function of that name which answers the factory; the factory
// makes GTK 3 widgets. A host (or the unit's own X11 view component) does:
//
//   AudioUnitCocoaViewInfo info;  UInt32 size = sizeof info;
//   AudioUnitGetProperty(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &info, &size);
//   CFBundleRef bundle = CFBundleCreate(NULL, info.mCocoaAUViewBundleLocation);
//   AUCocoaUIFactoryEntry entry = (AUCocoaUIFactoryEntry)
//       CFBundleGetFunctionPointerForName(bundle, info.mCocoaAUViewClass[0]);
//   const AUCocoaUIBase* factory = entry();
//   GtkWidget* view = factory->uiViewForAudioUnit(unit, 500, 350);
//   CFRelease(info.mCocoaAUViewBundleLocation); CFRelease(info.mCocoaAUViewClass[0]);
//
// The host has initialised GTK (gtk_init) on the thread that calls the
// factory; that thread's main context runs the editor. Everything here is
// called on that thread.
#pragma once

#include "platform/AudioUnit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AUCocoaUIBase {
  UInt32 size;  // sizeof(AUCocoaUIBase)
  // The protocol version the factory speaks: 0.
  UInt32 (*interfaceVersion)(void);
  // The editor's display name (UTF-8, owned by the bundle).
  const char* (*description)(void);
  // A new editor view (a GtkWidget*) bound to unit, or NULL. The caller owns
  // the one reference it answers (already sunk) and ends the view with
  // gtk_widget_destroy. The preferred size is a hint; the view has its own.
  void* (*uiViewForAudioUnit)(AudioUnit unit, Float32 preferredWidth, Float32 preferredHeight);
} AUCocoaUIBase;

// What an editor bundle exports under its factory class name.
typedef const AUCocoaUIBase* (*AUCocoaUIFactoryEntry)(void);

#ifdef __cplusplus
}  // extern "C"
#endif
