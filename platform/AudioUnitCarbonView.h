// View components (type 'auvw'): a unit's editor shown inside a window the
// host made itself, for hosts that take no editor widget of their own.
//
// Here a "window" is an X11 window id the host created; a "control" is a
// GTK 3 widget of the editor, embedded into that window through a GtkPlug.
// The calls below reach GTK only at run time, in the process's already
// loaded copy (the editor bundle brings it), so nothing that links this layer
// links GTK. The host iterates GLib's default main context on the thread that
// makes these calls; everything here runs on that thread.
#pragma once

#include "platform/AudioUnit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ComponentInstance AudioUnitCarbonView;
typedef UInt64 WindowRef;               // an X11 window id
typedef struct OpaqueControlRef* ControlRef;  // a GtkWidget*
typedef UInt32 OptionBits;

typedef struct Float32Point {
  Float32 x, y;
} Float32Point;

// ----- host side (cathedrix_platform_host) -----

// Makes the view's editor inside inWindow at inLocation; *outControl is the
// embedded pane. The view component owns what it made: CloseComponent takes
// it out of the window again.
OSStatus AudioUnitCarbonViewCreate(AudioUnitCarbonView inView, AudioUnit inAudioUnit, WindowRef inWindow,
                                   ControlRef inParentControl, const Float32Point* inLocation,
                                   const Float32Point* inSize, ControlRef* outControl);

// ----- window-system calls a view component uses (cathedrix_platform_component) -----

// Makes GTK usable on this thread (gtk_init_check), once GTK is in the
// process. False when it is not, or when there is no display.
Boolean NSApplicationLoad(void);
// Wraps an editor view (a GtkWidget*) as a control: the caller's reference
// becomes the control's, and HIPaneEmbed hands it to the pane.
OSStatus HICocoaViewCreate(void* inNSView, OptionBits inOptions, ControlRef* outHIView);
// The size the view asks for (its frame).
OSStatus HICocoaViewGetFrameSize(void* inNSView, Float32* outWidth, Float32* outHeight);
void SizeControl(ControlRef inControl, SInt16 inWidth, SInt16 inHeight);
OSStatus HIViewSetVisible(ControlRef inView, Boolean inVisible);
// Our own: a pane embedded into the host's window (a GtkPlug), a control put
// into it (the pane owns it from then on), the pane's X window id, and the
// end of a pane or of a control never embedded.
OSStatus HIPaneCreateInWindow(WindowRef inWindow, ControlRef* outPane);
OSStatus HIPaneEmbed(ControlRef inPane, ControlRef inControl);
UInt64 HIPaneGetWindowID(ControlRef inPane);
void DisposeControl(ControlRef inControl);

#ifdef __cplusplus
}  // extern "C"
#endif
