// The IR's samples for an editor in another process, without a multi-megabyte
// atom: each report puts channel 0 of the IR in use into a POSIX shared-memory
// object of its own and the notify port carries only its name, with the
// channel count, length and sample count ("CHANNELS SECONDS COUNT NAME").
// The editor maps it and reads the very samples the effect answers, so its
// waveform draws as it does in process. The object of the previous report
// is unlinked when a new one is published, and the last at destruction; the
// first report also removes the objects of processes that have gone (a host
// that was killed).
//
// Threads: publish() from any non-real-time thread (serialised by mutex_).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace cathedrix_lv2 {

class SharedWaveform {
 public:
  SharedWaveform() = default;
  SharedWaveform(const SharedWaveform&) = delete;
  SharedWaveform& operator=(const SharedWaveform&) = delete;
  ~SharedWaveform();

  // The line for the notify port; the name part is empty when the shared
  // object cannot be made (the editor then draws no waveform).
  std::string publish(const std::vector<float>& samples, std::uint32_t channels, float seconds);

  // The editor's side: the samples a line names (empty, false when the
  // object has gone or the line is not one of ours).
  struct Parsed {
    std::uint32_t channels = 0;
    float seconds = 0;
    std::vector<float> samples;
  };
  static bool read(const std::string& line, Parsed* out);

 private:
  std::mutex mutex_;
  std::string current_;  // name of the object last published
  std::uint64_t generation_ = 0;
};

}  // namespace cathedrix_lv2
