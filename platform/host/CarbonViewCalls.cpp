// Host side: the view components' call, one record through the component's entry.
#include "platform/AudioUnitCarbonView.h"
#include "platform/internal/ComponentRecords.h"

// Packs the arguments into one ComponentParameters record and sends it through the view instance's
// entry. A null location or size is passed as 0, 0, and both float pairs are stack arrays, valid
// only during the call. *outControl starts null and then takes whatever the component stored, even
// when the result is an error.
extern "C" OSStatus AudioUnitCarbonViewCreate(AudioUnitCarbonView inView, AudioUnit inAudioUnit, WindowRef inWindow,
                                              ControlRef inParentControl, const Float32Point* inLocation,
                                              const Float32Point* inSize, ControlRef* outControl) {
  if (!outControl) return paramErr;
  *outControl = nullptr;
  const Float32 location[2] = {inLocation ? inLocation->x : 0.0f, inLocation ? inLocation->y : 0.0f};
  const Float32 size[2] = {inSize ? inSize->x : 0.0f, inSize ? inSize->y : 0.0f};
  void* control = nullptr;
  ComponentParameters params = {};
  params.what = kAudioUnitCarbonViewCreateSelect;
  params.params.carbonViewCreate = {inAudioUnit, inWindow, inParentControl, location, size, &control};
  const OSStatus result = cathedrix::component::CallInstance(inView, params);
  *outControl = static_cast<ControlRef>(control);
  return result;
}
