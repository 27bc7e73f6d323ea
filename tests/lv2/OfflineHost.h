// A small offline LV2 host on lilv for the plug-in's tests: URID map and
// unmap, options (maxBlockLength, nominalBlockLength), boundedBlockLength, a
// worker, state save and restore through lilv (with its mapPath and
// makePath), patch:Set of an atom:Path with or without its terminating zero,
// control values, and the notify port read back as a list of patch:Set
// notifications.
//
// The worker is run by the host right after each run() call, on the same
// thread but outside it (as a host's worker thread would, only
// deterministically); its messages go into storage reserved beforehand, so
// run() itself allocates nothing of the host's.
#pragma once

#include <lilv/lilv.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cstdarg>

#include <lv2/atom/atom.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "tests/support/TestFiles.h"

namespace lv2test {

// The bundle under test: CATHEDRIX_LV2_BUNDLE, else the build's.
std::string bundlePath();

// The world, loaded once with the bundle under test and the system's
// specifications.
class World {
 public:
  static World& get();
  LilvWorld* world() const { return world_; }
  const LilvPlugin* plugin(const std::string& uri) const;
  LV2_URID map(const std::string& uri);
  const char* unmap(LV2_URID urid);
  LV2_URID_Map* mapFeature() { return &map_; }
  LV2_URID_Unmap* unmapFeature() { return &unmap_; }

 private:
  World();
  LilvWorld* world_;
  std::mutex mutex_;
  std::map<std::string, LV2_URID> ids_;
  std::vector<std::unique_ptr<std::string>> uris_;
  LV2_URID_Map map_;
  LV2_URID_Unmap unmap_;
};

// One patch:Set the plug-in sent: property URI and value (text for
// strings and paths, number for ints and floats).
struct Notification {
  std::string property;
  std::string text;
  double number = 0;
  std::vector<std::uint8_t> value;  // the value atom as it came (header and body)
};

// The features the host gives (as hosts differ: ecasound gives none,
// ffmpeg little more than urid:map). Without map the atom ports stay
// unconnected and nothing is sent or read there.
struct HostFeatures {
  bool map = true;      // urid:map and unmap
  bool worker = true;   // worker:schedule
  bool options = true;  // options (maxBlockLength, nominalBlockLength) and boundedBlockLength
  bool log = false;     // log:log, collected in logLines()
};

// One line the plug-in gave the host's log.
struct LogLine {
  std::string type;  // the log:Entry's URI
  std::string text;
};

class OfflineHost {
 public:
  // Instantiates the plug-in; null instance (see ok()) when it refused.
  OfflineHost(const std::string& uri, double sampleRate, int maxBlock, int nominalBlock = -1,
              const HostFeatures& features = HostFeatures());
  ~OfflineHost();
  OfflineHost(const OfflineHost&) = delete;
  OfflineHost& operator=(const OfflineHost&) = delete;

  bool ok() const { return instance_ != nullptr; }
  unsigned channels() const { return channels_; }
  LilvInstance* instance() const { return instance_; }

  void activate();
  void deactivate();

  // Control input values by symbol (mix, gain); output values (peak,
  // latency) after the latest run.
  void setControl(const std::string& symbol, float value);
  float control(const std::string& symbol) const;

  // Queues a patch:Set of the IR for the next run: the path as an
  // atom:Path, its size with or without the terminating zero.
  void sendPath(const std::string& path, bool withZero = true);
  void sendGet();
  // Queues a patch:Set of another property of the plug-in's (its URI) to
  // an atom:Bool.
  void sendBool(const std::string& property, bool value);

  // One run() of `frames` (input and output per channel, frames long); then
  // its notifications are collected and the worker's queued jobs run.
  void run(const std::vector<const float*>& input, const std::vector<float*>& output, std::uint32_t frames);
  // A cycle of no frames (notifications and worker jobs only).
  void idle();

  // Renders `input` (channels x frames) in blocks whose lengths cycle
  // through `blocks`, followed by `tail` frames of silence.
  std::vector<std::vector<float>> process(const std::vector<std::vector<float>>& input,
                                          const std::vector<std::uint32_t>& blocks, std::size_t tail = 0);

  // Runs empty cycles until a load starts ("loading") and ends; returns the
  // final status (-1 on timeout).
  int waitForLoad(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

  // The lines of log:log so far (any thread may add to them).
  std::vector<LogLine> logLines() const;

  const std::vector<Notification>& notifications() const { return notifications_; }
  void clearNotifications() { notifications_.clear(); }
  // The latest notification of a property ("" / nullptr when none).
  const Notification* latest(const std::string& property) const;

  // State through lilv: saved into folder (as state.ttl), restored from a
  // folder's state.ttl. save returns false when lilv fails.
  bool saveState(const std::string& folder);
  bool restoreState(const std::string& folder);
  bool restorePreset(const std::string& uri);

  // Work items queued by the latest run (for the allocation test: none
  // allocated there).
  std::size_t pendingWork() const { return pending_.size(); }

  // Called right before (true) and after (false) each call of the plug-in's
  // run(), e.g. to arm an allocation trap around it alone.
  void (*runHook)(bool entering) = nullptr;

 private:
  static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
  static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...);
  static int logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list arguments);
  static const void* portValue(const char* symbol, void* user, uint32_t* size, uint32_t* type);
  static void setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type);
  void readNotify();
  void runWork();
  void writeControl();

  const LilvPlugin* plugin_ = nullptr;
  LilvInstance* instance_ = nullptr;
  const LV2_Worker_Interface* worker_ = nullptr;
  unsigned channels_ = 0;
  int maxBlock_;
  std::int32_t maxBlockValue_, nominalBlockValue_;
  std::vector<LV2_Options_Option> options_;
  LV2_Worker_Schedule schedule_{};
  LV2_Log_Log log_{};
  mutable std::mutex logMutex_;
  std::vector<LogLine> logLines_;
  std::vector<LV2_Feature> featureStorage_;
  std::vector<const LV2_Feature*> features_;

  std::map<std::string, std::uint32_t> portIndex_;
  std::vector<float> controls_;  // one per port (audio and atom ports unused)
  std::vector<std::uint32_t> audioIn_, audioOut_;
  std::uint32_t controlPort_ = 0, notifyPort_ = 0;
  std::vector<std::uint8_t> controlBuffer_, notifyBuffer_;
  std::vector<std::vector<std::uint8_t>> queuedMessages_;  // for the next run's control sequence

  // Worker jobs queued during run(): fixed slots.
  struct Job {
    std::uint32_t size;
    std::uint8_t data[4096];
  };
  std::vector<Job> pending_;
  std::vector<Notification> notifications_;
  LV2_URID sequence_ = 0, chunk_ = 0;
};

using testsupport::TempDir;

// Writes a float WAVE file (throws when libsndfile refuses).
void writeSoundFile(const std::string& path, double sampleRate, const std::vector<std::vector<float>>& channels);

}  // namespace lv2test
