// Reading the input and writing the output with libsndfile.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/files/AtomicFile.h"
#include "hosts/render/Dither.h"
#include "hosts/render/RenderOptions.h"

namespace render {

// An audio file read slice by slice, de-interleaved into float channels.
//
// It is read to its end or not at all: the run fails when the decoder stops
// before the length the header gives, or before the end of a file whose
// header gives none (a damaged or cut-short FLAC file stops early without an
// error at some read sizes), when it reports an error, and when a sample is
// not a finite number. "-" is standard input; a FIFO or a pipe is streamed.
class InputFile {
 public:
  // Throws RunError naming the file and libsndfile's reason.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  unsigned channels() const { return static_cast<unsigned>(info_.channels); }
  double sampleRate() const { return info_.samplerate; }
  // The length the header gives; nullopt for a stream that gives none.
  std::optional<std::uint64_t> frames() const;

  // Fills channels[c][0 .. frames) with the next frames of the file, zeros
  // past its end. Returns how many frames came from the file. Throws RunError
  // when the audio cannot be read to its end or holds a non-finite sample.
  std::size_t read(const std::vector<float*>& channels, std::size_t frames);

 private:
  // Reads the next chunk into interleaved_; false at the end of the audio.
  bool refill();
  // At the end of what the decoder gives: throws unless that is the end of
  // the file's audio.
  void checkComplete() const;
  [[noreturn]] void throwDamaged(const std::string& reason) const;
  [[noreturn]] void throwNotFinite(std::uint64_t frame, std::size_t channel) const;

  std::string path_;
  int fd_ = -1;
  SNDFILE* file_ = nullptr;
  SF_INFO info_{};
  std::vector<float> interleaved_;
  std::size_t chunkFrames_ = 0, chunkPosition_ = 0;
  std::uint64_t chunkStart_ = 0;  // frame number of interleaved_'s first frame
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
