// Reading the input and writing the output with libsndfile.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/render/AtomicFile.h"
#include "hosts/render/Dither.h"
#include "hosts/render/RenderOptions.h"

namespace render {

// An audio file read slice by slice, de-interleaved into float channels.
class InputFile {
 public:
  // Throws RunError naming the file and libsndfile's reason.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  unsigned channels() const { return static_cast<unsigned>(info_.channels); }
  double sampleRate() const { return info_.samplerate; }
  std::int64_t frames() const { return info_.frames; }

  // Fills channels[c][0 .. frames) with the next frames of the file, zeros
  // past its end. Returns how many frames came from the file. Throws RunError
  // on a read error.
  std::size_t read(const std::vector<float*>& channels, std::size_t frames);

 private:
  // Reads the next chunk into interleaved_; false at the end of the file.
  bool refill();

  std::string path_;
  SNDFILE* file_ = nullptr;
  SF_INFO info_{};
  // Read ahead in large chunks: slices may be a single frame.
  std::vector<float> interleaved_;
  std::size_t chunkFrames_ = 0, chunkPosition_ = 0;
  bool ended_ = false;
};

// What OUTPUT's name and --format make of the file to write.
struct OutputType {
  int sndfileFormat = 0;  // major | subtype, ready for sf_open
  SampleFormat samples = SampleFormat::Float;
  std::string typeName;  // "WAV", "FLAC", ...
};

// Throws UsageError for an unknown extension or a sample format the type
// cannot hold.
OutputType chooseOutputType(const std::string& path, std::optional<SampleFormat> requested, unsigned channels,
                            double sampleRate);

// The output file, written beside its final name and renamed into place by
// commit(). Destroying it uncommitted leaves no trace.
class OutputFile {
 public:
  // Throws RunError when the file cannot be created.
  OutputFile(const std::string& path, const OutputType& type, unsigned channels, double sampleRate);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends frames of every channel (kept in memory a while and written in
  // large chunks). Throws RunError on a write error.
  void write(const std::vector<float*>& channels, std::size_t frames);

  // Finishes the file and moves it to its name. Throws RunError.
  void commit();

  std::uint64_t clippedSamples() const { return dither_ ? dither_->clippedSamples() : 0; }

 private:
  std::string path_;
  AtomicFile file_;
  SNDFILE* sndfile_ = nullptr;
  unsigned channels_;
  SampleFormat samples_;
  void flush();

  std::unique_ptr<TpdfDither> dither_;
  std::size_t pendingFrames_ = 0;  // interleaved frames waiting in one of:
  std::vector<float> floats_;
  std::vector<int> ints_;
  std::vector<short> shorts_;
};

}  // namespace render
