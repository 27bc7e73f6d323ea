// The IR's samples for an editor in another process, without a multi-megabyte
// atom: each report puts channel 0 of the IR in use into an anonymous memory
// file of its own (memfd) and the notify port carries only a name that opens
// it from another process, "/proc/PID/fd/N", with the channel count, length
// and sample count ("CHANNELS SECONDS COUNT NAME"). The editor opens and
// maps it and reads the very samples the effect answers, so its waveform
// draws as it does in process. Nothing has a name in the file system: the
// file lives while this process holds it (the previous report's is closed
// when a new one is published, the last at destruction), so a host killed
// with -9 leaves nothing behind. The first report still removes the POSIX
// shared-memory objects that earlier versions left for processes that have
// gone.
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

  // The line for the notify port; the name part is empty when the memory
  // file cannot be made (the editor then draws no waveform).
  std::string publish(const std::vector<float>& samples, std::uint32_t channels, float seconds);

  // The editor's side: the samples a line names (empty, false when the
  // file has gone or the line is not one of ours).
  struct Parsed {
    std::uint32_t channels = 0;
    float seconds = 0;
    std::vector<float> samples;
  };
  static bool read(const std::string& line, Parsed* out);

 private:
  std::mutex mutex_;
  int current_ = -1;  // the memory file last published
  std::uint64_t generation_ = 0;
};

}  // namespace cathedrix_lv2
