// The effect's view component ('auvw' 'cdRx' 'Quil'): shows the editor bundle
// that property 31 names inside a window the host made, for hosts that take
// no editor widget of their own. It reaches the editor only through the
// bundle's factory and GTK only at run time. Main (UI) thread only.
#pragma once

#include "platform/AUCarbonViewBase.h"
#include "platform/AUCocoaUIView.h"

class AUCarbonViewCocoaWrapper : public AUCarbonViewBase {
 public:
  explicit AUCarbonViewCocoaWrapper(ComponentInstance inInstance);

  // Embeds the editor at its own size. An error, and nothing embedded, when
  // no view can be made (property 31 fails, the bundle or its factory is
  // missing, or the factory answers none).
  OSStatus CreateUI(Float32 inXOffset, Float32 inYOffset) override;

  // The editor's factory, or NULL.
  const AUCocoaUIBase* loadAUViewFactoryClass();
  // A new editor view (a GtkWidget* the caller owns), or NULL.
  void* loadCocoaView();

 private:
  UInt32 requestedWidth = 500;
  UInt32 requestedHeight = 350;
};
