// The editor bundle's factory: the one symbol the bundle exports, named as the
// factory class the effect gives in its property 31.
#include <string>

#include "editor/QuillmossCathedrix_CocoaView.h"
#include "effect/CathedrixProperties.h"
#include "platform/AUCocoaUIView.h"
#include "platform/CoreFoundation.h"

namespace {

UInt32 InterfaceVersion() { return 0; }
const char* Description() { return "Quillmoss Convolution Reverb"; }

void* UIViewForAudioUnit(AudioUnit unit, Float32, Float32) {
  // The bundle holding this shared object: its resources are the layout and the logo.
  CFStringRef identifier = CFStringCreateWithCString(nullptr, kCathedrixEditorBundleIdentifier, kCFStringEncodingUTF8);
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(identifier);
  CFRelease(identifier);
  std::string resources;
  if (bundle) {
    if (CFURLRef url = CFBundleCopyResourcesDirectoryURL(bundle)) {
      resources = CFURLGetPathPtr(url);
      CFRelease(url);
    }
  }
  return cathedrix::editor::QuillmossCathedrix_CocoaView::create(unit, resources);
}

const AUCocoaUIBase kFactory = {sizeof(AUCocoaUIBase), InterfaceVersion, Description, UIViewForAudioUnit};

}  // namespace

extern "C" __attribute__((visibility("default"))) const AUCocoaUIBase* QuillmossCathedrix_CocoaViewFactory(void) {
  return &kFactory;
}
