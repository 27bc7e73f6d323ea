// A unit whose calls go to the plug-in's DSP object in another process: an
// instance handle like any other, so the editor's platform calls (parameters,
// the custom properties, listeners) reach it unchanged. What it answers is
// what the DSP last reported through the UI object (control ports, the
// notify port, the peak port); what the editor sets goes out as messages.
//
// Threads: one, the editor's GTK thread, for every call and every update.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effect/CathedrixParameters.h"
#include "effect/CathedrixProperties.h"
#include "platform/AudioUnit.h"
#include "platform/AudioUnitUtilities.h"

namespace cathedrix_lv2ui {

class RemoteUnit {
 public:
  // send carries one message to the UI object (EditorPipe.h kinds).
  using Send = std::function<void(std::uint32_t kind, const std::string& payload)>;

  // The unit's handle (closed with CloseComponent, which deletes the unit).
  static AudioUnit open(Send send);
  static RemoteUnit* fromHandle(AudioUnit unit);

  // Updates from the DSP; each tells the unit's listeners as the effect does.
  void parameterChanged(std::uint32_t id, float value);
  void peak(float value);
  void irPath(const std::string& path);
  void loadingStatus(std::int32_t status);
  void description(const std::string& text);
  void error(const std::string& text) { error_ = text; }
  // Where the IR in use came from (told before its waveform).
  void irSource(const IRSource& source) { source_ = source; }
  // The IR's samples, channel count and length (a SharedWaveform line).
  void waveform(const std::string& line);

  // The begin and end gestures the editor notifies on the unit
  // (AUEventListenerNotify) go out as kGesture messages from now on, so
  // that hosts can write touch automation. Each goes out as it is
  // notified, in order with the kSetParameter messages of the values it
  // covers: a host that heard a value before its gesture's begin would
  // not record it as touched. GTK thread; once.
  void relayGestures();

  // The entry the handle calls.
  static OSStatus Entry(ComponentParameters* params, void* storage);

 private:
  explicit RemoteUnit(Send send);
  ~RemoteUnit();
  OSStatus dispatch(ComponentParameters& p);
  OSStatus getPropertyInfo(AudioUnitPropertyID id, UInt32* size, Boolean* writable);
  OSStatus getProperty(AudioUnitPropertyID id, void* data, UInt32* size);
  OSStatus setProperty(AudioUnitPropertyID id, const void* data, UInt32 size);

  // One row per property the unit answers, read by the three calls above.
  // A get writes at most *size bytes and sets *size to what it wrote.
  struct Property {
    AudioUnitPropertyID id;
    UInt32 (RemoteUnit::*measure)() const;  // null: the effect's fixed size
    OSStatus (RemoteUnit::*get)(void* data, UInt32* size);
    OSStatus (RemoteUnit::*set)(const void* data, UInt32 size);  // null: read-only
  };
  static const Property kProperties[];
  static const Property* property(AudioUnitPropertyID id);
  template <typename T>
  static OSStatus putRecord(const T& value, void* data, UInt32* size);
  UInt32 irFilenameSize() const;
  UInt32 irSamplesSize() const;
  OSStatus getIRFilename(void* data, UInt32* size);
  OSStatus setIRFilename(const void* data, UInt32 size);
  OSStatus getIRSamples(void* data, UInt32* size);
  OSStatus getIRInfo(void* data, UInt32* size);
  OSStatus getIRSource(void* data, UInt32* size);
  OSStatus getPeak(void* data, UInt32* size);
  OSStatus getIRLoadingStatus(void* data, UInt32* size);
  OSStatus setIRLoadingStatus(const void* data, UInt32 size);
  void propertyChanged(AudioUnitPropertyID id);

  struct Listener {
    AudioUnitPropertyID id;
    AudioUnitPropertyListenerProc proc;
    void* userData;
  };

  // The gesture relay: registrations listed on the unit's listener hooks
  // like any listener's, whose post sends the message at once instead of
  // queueing it for a main context.
  struct GestureRelay;
  void stopRelayingGestures();

  Send send_;
  AudioUnit handle_ = nullptr;
  std::unique_ptr<GestureRelay> gestures_;
  float parameters_[kCathedrixParameterCount];
  float peak_ = 0;
  std::string path_;             // the IR in use
  std::string loadingPath_;      // the latest load
  std::int32_t status_ = kIRLoadingStatus_Loaded;
  std::string description_, error_;
  std::vector<Listener> listeners_;
  std::vector<float> samples_;
  IRInfo info_ = {1, 0};
  IRSource source_ = {0, 0, 1, 0};
};

}  // namespace cathedrix_lv2ui
