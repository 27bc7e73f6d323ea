// The LV2 DSP object: one instance of the Cathedrix effect behind the LV2
// plug-in interface (stereo or mono).
//
// Threads (LV2's threading classes):
// - audio: run(). Reads the control ports and the atom input, hands
//   patch:Set / patch:Get and Impulse choices to the worker (the host's, or
//   our own thread when the host has none), renders through the effect
//   (the one client of the effect, as the renderer does),
//   writes peak, latency and the queued notifications. No allocation (also
//   when a new IR swaps in), no lock of its own, no file I/O; the engine's
//   threaded path takes its channel states' accumulator locks (so the
//   plug-in is not declared hard real-time). One wait: the first cycle of
//   a host without a worker that sets the Impulse choice only then waits
//   for our own worker to load it.
// - worker: work(). Starts loads (the effect reads and builds the IR on its
//   own loader thread), cancels them and answers patch:Get.
// - state: save() and restore(), on host threads, concurrently with run()
//   (restore is thread-safe: it only talks to the effect through its host
//   calls, which are safe beside the render thread, and to the queue).
// - the effect's status listener: the worker, a restore, or the effect's
//   loader thread; it queues the notifications.
//
// Locks: hostMutex_ guards missing_ and changed_ (non-real-time threads
// only). The note queue has its own writer lock, never taken by run().
//
// No host feature is required: without urid:map the plug-in runs on its
// control ports alone (the atom ports and the state are unused), without a
// worker on its own thread, without options on slices of its own length,
// without log:log on standard error, without state:mapPath on absolute
// paths.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "hosts/client/CathedrixClient.h"
#include "hosts/lv2/IRSourceAtom.h"
#include "effect/CathedrixParameters.h"
#include "hosts/lv2/NoteQueue.h"
#include "hosts/lv2/OwnWorker.h"
#include "hosts/lv2/SharedWaveform.h"

namespace cathedrix_lv2 {

struct URIDs {
  LV2_URID atomPath, atomString, atomURI, atomURID, atomInt, atomLong, atomFloat, atomObject, atomSequence, atomEventTransfer;
  LV2_URID patchSet, patchGet, patchProperty, patchValue, patchSubject;
  LV2_URID ir, irAbsolutePath, irFingerprint, irName, mix, gain, loadingStatus, irDescription, error, irWaveform;
  LV2_URID irSource, cancelLoad, atomBool, status, impulse;
  IRSourceKeys source;
  LV2_URID maxBlockLength, nominalBlockLength;
  LV2_URID logNote, logError;
  void map(LV2_URID_Map* map);
};

class Plugin {
 public:
  // Null (with a line on the host's log or standard error) when the effect
  // cannot be opened.
  static Plugin* create(unsigned channels, double sampleRate, const char* bundlePath,
                        const LV2_Feature* const* features);
  ~Plugin();

  void connect(uint32_t port, void* data);
  // Instantiation thread: an Impulse choice the host set before the first
  // cycle (ffmpeg's c=impulse=N, ecasound, PipeWire) is in place when
  // audio starts, so that an offline render is exact from its first sample.
  void activate();
  void run(uint32_t frames);
  void deactivate() {}

  LV2_Worker_Status work(const void* data, uint32_t size);

  LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle, const LV2_Feature* const* features);
  LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                           const LV2_Feature* const* features);

 private:
  Plugin(unsigned channels, double sampleRate, std::unique_ptr<cathedrix::CathedrixClient> client);

  // Audio thread.
  void readControl();
  // Without a nominal block length from the host: notes the cycle's length
  // and, after the first few, asks the worker for an engine frame of the
  // longest.
  void observeCycle(uint32_t frames);
  // False when the worker's queue had no room. Audio thread.
  bool schedule(std::uint32_t kind, const char* bytes, std::size_t length);
  // Sets the parameters that shape the response from their ports where
  // they changed (a rebuild follows); true when one did. Not the audio
  // thread's: activate.
  bool applyShapePorts();
  void writeNotes();
  bool writeNote(const Note& note);

  // Non-real-time threads.
  // `changedName`: the name of a restored IR found only as a file whose
  // samples differ from the saved fingerprint ("" otherwise); its reports
  // say so.
  void requestLoad(const std::string& path, const std::string& changedName = std::string());
  // A patch:Set path longer than the effect takes, by its first bytes.
  void refuseLongPath(const std::string& start);
  // Loads an Impulse choice (a factory IR, the unit impulse) unless it is
  // already what plays or loads.
  void requestChoice(int choice);
  std::string factoryPath(int choice) const;
  // A line of the plug-in's own: the host's log, else standard error.
  void complain(const std::string& text) const;
  void statusChanged();
  Note report();
  // The host's log (when it gave one): the outcome of each load. Non-real-
  // time threads.
  void log(const Note& note);

  unsigned channels_;
  double sampleRate_;
  unsigned maxFrames_ = 0;
  URIDs uris_{};
  LV2_URID_Map* map_ = nullptr;
  LV2_Worker_Schedule* schedule_ = nullptr;
  LV2_Log_Log* log_ = nullptr;
  std::string bundle_;  // ends with '/'
  std::unique_ptr<cathedrix::CathedrixClient> unit_;
  NoteQueue notes_;
  SharedWaveform waveform_;  // the IR's samples for an editor elsewhere

  // Ports.
  const float* in_[2] = {nullptr, nullptr};
  float* out_[2] = {nullptr, nullptr};
  const float* mix_ = nullptr;
  const float* gain_ = nullptr;
  const LV2_Atom_Sequence* control_ = nullptr;
  LV2_Atom_Sequence* notify_ = nullptr;
  float* peak_ = nullptr;
  float* latency_ = nullptr;
  const float* impulse_ = nullptr;
  const float* wetPath_[kCathedrixParameterCount] = {};  // by parameter id; mix and gain have their own

  // Audio thread: whether the engine's frame is settled (the host gave its
  // nominal block length, or the first cycles were seen), and those cycles.
  bool frameChosen_ = false;
  unsigned cyclesSeen_ = 0;
  uint32_t longestCycle_ = 0;
  // Audio thread: the values last handed to the effect.
  float appliedMix_, appliedGain_;
  float appliedWetPath_[kCathedrixParameterCount];
  int appliedImpulse_;
  bool firstCycle_ = true;  // no frames rendered since activate()
  LV2_Atom_Forge forge_{};

  // What a save writes when the restored IR was not found: the references
  // as they came, so saving again loses nothing.
  struct Missing {
    std::string mappedPath, absolutePath, fingerprint, name;
  };
  // Where the IR in use (or loading) came from, an ImpulseChoice: saved in
  // the state. Any thread.
  std::atomic<int> choice_;
  // A restore named a file: the Impulse port's value the host restores
  // beside it (the port as it was, often not "File") does not replace it.
  // Set by restore(), taken by the next activate() or cycle.
  std::atomic<bool> fileRestored_{false};
  std::mutex hostMutex_;
  std::unique_ptr<Missing> missing_;
  std::string changed_;  // see requestLoad

  // Last: stopped before anything its jobs call is destroyed.
  std::unique_ptr<OwnWorker> ownWorker_;
};

}  // namespace cathedrix_lv2
